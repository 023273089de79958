#pragma once
// The service-driver mailbox: one message slot in a named section, guarded by a named mutex
// (".LOK") and signalled by three manual-reset events: ".REQ" (a message may be waiting), ".RSP"
// (a message that wanted a reply was answered) and ".IDL" (the slot is free). Any party posts a
// message addressed to another party's id and may wait for the answer; every party polls the
// slot and handles what is addressed to it. The service creates the objects, drivers open them.
//
// The other processes are not trusted: the opener checks the section's sizes, lengths read from
// the slot are clamped to the capacity, and a message that was answered already is never handled
// a second time.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "exproc/security.h"
#include "foundation/namedobjects.h"
#include "foundation/sharedmemory.h"
#include "foundation/uuid.h"

namespace ExProc {

enum class MailboxState : uint32_t
{
    Idle = 0,         // the slot is free
    Posted = 1,       // a message that wants no reply
    ReplyWanted = 2,  // its sender waits; stays so after the answer until the sender collects
};

enum class MessageResult : uint32_t
{
    Ok = 0,
    Pending = 1,     // posted, not yet handled
    WaitFailed = 2,  // waiting for the slot (or its lock) failed
    TimedOut = 3,
    Lost = 4,        // the message left the slot unanswered (superseded, lease over, reply wait failed)
    TooLong = 5,     // the data does not fit into the payload
    Rejected = 7,    // a handler refused the request
};

// The slot's header, at the start of the section's payload; the payload proper follows it.
struct MailboxHeader
{
    uint64_t HeaderSize;    // 96
    uint32_t State;         // MailboxState
    uint32_t Reserved;
    uint64_t PostCounter;   // incremented by every post
    uint64_t MessageId;     // the PostCounter value of the message in the slot
    uint64_t LeaseExpiry;   // counter value after which the message counts as abandoned
    Random::UUID Sender;
    Random::UUID Target;    // all zero: the null target
    uint32_t Type;
    uint32_t Result;        // Pending when posted; the handler's result once handled
    uint64_t DataLength;    // data after the type word; once handled, the reply's length
    uint64_t ReplyCapacity; // reply bytes the sender accepts
};
static_assert(sizeof(Random::UUID) == 16, "UUID");
static_assert(sizeof(MailboxHeader) == 96, "MailboxHeader");
static_assert(offsetof(MailboxHeader, State) == 8 && offsetof(MailboxHeader, PostCounter) == 16 &&
                  offsetof(MailboxHeader, MessageId) == 24 && offsetof(MailboxHeader, LeaseExpiry) == 32 &&
                  offsetof(MailboxHeader, Sender) == 40 && offsetof(MailboxHeader, Target) == 56 &&
                  offsetof(MailboxHeader, Type) == 72 && offsetof(MailboxHeader, Result) == 76 &&
                  offsetof(MailboxHeader, DataLength) == 80 && offsetof(MailboxHeader, ReplyCapacity) == 88,
              "MailboxHeader offsets");

class InterprocEventPair
{
public:
    explicit InterprocEventPair(const wchar_t* baseName);
    bool Create(SECURITY_ATTRIBUTES* sa);  // both or none
    bool Open();                           // both or none
    bool IsOpen() const { return request_.IsOpen() && response_.IsOpen(); }
    void Close();
    uint32_t LastError() const { return lastError_; }
    os::NamedEvent& GetRequestEvent() { return request_; }
    os::NamedEvent& GetResponseEvent() { return response_; }

private:
    bool Fail(uint32_t error);

    os::NamedEvent request_, response_;
    uint32_t lastError_ = 0;
};

class InterprocSignals
{
public:
    explicit InterprocSignals(const wchar_t* baseName);
    bool Create(SECURITY_ATTRIBUTES* sa);  // all or nothing
    bool Open();                           // all or nothing
    bool IsOpen() const { return lock_.IsOpen() && events_.IsOpen(); }
    void Close();
    uint32_t LastError() const { return lastError_; }

    void SignalRequest() { events_.GetRequestEvent().Set(); }
    void SignalResponse() { events_.GetResponseEvent().Set(); }
    // 0 signalled (the event is then reset), 1 time-out, 2 failure.
    unsigned WaitResponse(unsigned ms);
    os::NamedMutex& GetLock() { return lock_; }
    InterprocEventPair& Events() { return events_; }

private:
    os::NamedMutex lock_;
    InterprocEventPair events_;
    uint32_t lastError_ = 0;
};

// Holds ".LOK" for a scope. Another process may keep the lock as long as it likes, so a party
// that has a time-out waits for it no longer than that (INFINITE: without end). When the lock is
// not held, the caller must not touch the slot.
using MailboxLock = os::NamedMutexLock;

class InterprocessMessageBuffer
{
public:
    static constexpr uint64_t HeaderBytes = sizeof(MailboxHeader);

    // Opens nothing. capacity: payload bytes (type word and data), the same at both ends.
    InterprocessMessageBuffer(const wchar_t* baseName, uint64_t capacity, const wchar_t* sddl);
    virtual ~InterprocessMessageBuffer();
    InterprocessMessageBuffer(const InterprocessMessageBuffer&) = delete;
    InterprocessMessageBuffer& operator=(const InterprocessMessageBuffer&) = delete;

    // Service end: creates the section and the signals; all or nothing.
    bool Create();
    // Driver end: opens them; all or nothing. A section whose header size or payload size differs
    // from what this end needs is refused with ERROR_INVALID_DATA, and nothing in it is written.
    bool Open();
    bool IsOpen() const { return memory_.IsOpen() && signals_.IsOpen() && header_ != nullptr; }
    void Close();
    // Why the last Create or Open failed (0 after success).
    uint32_t LastError() const { return lastError_; }

    void SetAcceptNullTarget(bool accept) { acceptNullTarget_ = accept; }
    void SetLeaseMs(uint64_t ms) { leaseMs_ = ms; }
    const Random::UUID& Id() const { return id_; }
    uint64_t Capacity() const { return capacity_; }

    // Posts a message and, with wantReply, waits for the answer and copies at most replyLength
    // bytes of it into reply. timeoutMs < 0: no time-out (the lease still ends a lost message).
    // With a time-out, the lock too is waited for no longer, but for a short grace (a holder put
    // aside by a loaded machine): a process that keeps the lock costs TimedOut. A message that could not be taken back then is dropped by this end's next post,
    // or else by its lease.
    // A message that wants no reply stays in the slot no longer than timeoutMs: whoever looks at
    // the slot after that drops it. While it waits for the slot, a sender handles a message that
    // the slot holds for its own end instead of waiting for itself.
    MessageResult Send(const Random::UUID& target, uint32_t type, const void* data, uint64_t length, void* reply,
                       uint64_t replyLength, int32_t timeoutMs, bool wantReply);
    // Posts a message that wants no reply only when the slot is free now, and never waits for it
    // (nor for the lock beyond a short step): Ok, or TimedOut when the slot or the lock is taken.
    // The message stays in the slot for lifetimeMs at most.
    MessageResult TryPost(const Random::UUID& target, uint32_t type, const void* data, uint64_t length,
                          uint32_t lifetimeMs);
    // Posts a message whose answer this end collects later (Collect) instead of waiting for it: a
    // sender that must know whether its message was taken, and cannot wait. Only when the slot is
    // free now, never waiting for it (nor for the lock beyond a short step): Ok with the message's
    // id, or TimedOut when the slot or the lock is taken. The message keeps the slot until it is
    // collected or withdrawn, or its lease is over.
    MessageResult TryPostForAnswer(const Random::UUID& target, uint32_t type, const void* data, uint64_t length,
                                   uint64_t replyLength, uint64_t& messageId);
    // One look at such a message, waiting for the lock a short step at most. Pending: it waits
    // unanswered (or the lock was taken: look again). Lost: it left the slot unanswered (its lease
    // ran out, someone dropped it after that) or has been withdrawn now. Otherwise the handler's
    // result: the addressee took it, at most replyLength bytes of its answer are copied into reply,
    // and the slot is free again. withdraw: a message still unanswered is taken back (Lost).
    MessageResult Collect(uint64_t messageId, void* reply, uint64_t replyLength, bool withdraw);

    // Creator end: restores what another process wrote over the fields that never change (the
    // section's prefix, HeaderSize, Reserved) and frees a slot whose state is not a state or whose
    // lease lies further ahead than one lease period. True when something had to be restored.
    bool Repair();

    // Whether the party whose mailbox end has this id still has it open. Each opener keeps a sign
    // of its presence while it is open, which goes with its process however that ends (a host
    // killed, a crash); Unknown when that cannot be told (the sign could not be looked up, or the
    // party never made one).
    enum class Presence { Present, Gone, Unknown };
    Presence PartyPresence(const Random::UUID& id) const;

    // The event to wait on before calling ProcessMessage.
    os::NamedEvent& GetRequestEvent() { return signals_.Events().GetRequestEvent(); }
    // True when this end handled the message in the slot. Waits for the lock a short step at most.
    bool ProcessMessage();

protected:
    // Called by ProcessMessage with the lock held. data is the payload from byte 4; length and
    // replyCapacity are already clamped to the payload. The reply is written from byte 4 on.
    // Pending is no answer: the sender gets Rejected instead.
    virtual MessageResult OnMessage(const Random::UUID& sender, uint32_t type, void* data, uint64_t length,
                                    uint64_t replyCapacity) = 0;

private:
    enum class Take { Posted, Busy, Failed };

    bool Fail(uint32_t error);
    uint64_t ClampToPayload(uint64_t n) const;
    // With the lock held and the answer in the slot: copies it out, frees the slot, and gives its
    // result.
    MessageResult TakeAnswer(void* reply, uint64_t replyLength);
    // A lease that ended, or that lies further ahead than any sender can have set it.
    bool LeaseOver(uint64_t now) const;
    bool LeaseTooFar(uint64_t now) const;
    void FreeSlot();
    // One look at the slot, under the lock: posts the message when the slot is free (dropping an
    // abandoned one first) and remembers its id.
    Take TakeSlot(const Random::UUID& target, uint32_t type, const void* data, uint64_t length,
                  uint64_t replyLength, bool wantReply, uint64_t leaseTicks, unsigned lockWaitMs,
                  uint64_t& messageId);
    // With the lock held: the slot holds a message for this end that nobody handled yet.
    bool PendingForThisEnd() const;
    // With the lock held: handles that message and answers or frees the slot.
    void HandleInSlot();

    uint64_t capacity_;
    std::wstring baseName_;
    os::SharedMemory memory_;
    os::NamedEvent idle_;
    InterprocSignals signals_;
    MailboxHeader* header_ = nullptr;
    unsigned char* payload_ = nullptr;
    Random::UUID id_;
    // The sign of this end's presence, held while it is open (opener end only).
    os::NamedEvent presence_;
    bool acceptNullTarget_ = false;
    uint64_t leaseMs_ = 500;
    // The id of this end's last message whose sender gave up without the lock to free the slot.
    std::atomic<uint64_t> abandonedId_{0};
    uint32_t lastError_ = 0;
    SharedObjectSecurity security_;
};

// Typed requests T and responses R over the same payload bytes, both starting at the type word;
// a handler reads what it needs of the request before it writes the response. The requester gets
// the response from its second word on.
template <typename T, typename R = typename T::Response>
class TypedInterprocMsgBuffer : public InterprocessMessageBuffer
{
public:
    using Handler = std::function<MessageResult(const Random::UUID& sender, const T& request, R& response)>;

    TypedInterprocMsgBuffer(const wchar_t* baseName, uint64_t capacity, Handler handler, const wchar_t* sddl)
        : InterprocessMessageBuffer(baseName, capacity, sddl), handler_(std::move(handler))
    {
    }

protected:
    MessageResult OnMessage(const Random::UUID& sender, uint32_t, void* data, uint64_t length, uint64_t) override
    {
        if (Capacity() < sizeof(T) || Capacity() < sizeof(R))
            return MessageResult::TooLong;
        unsigned char* record = static_cast<unsigned char*>(data) - 4;
        // A short request reads zeros, never the leftovers of an earlier message.
        if (4 + length < sizeof(T))
            std::memset(record + 4 + length, 0, static_cast<size_t>(sizeof(T) - 4 - length));
        return handler_(sender, *reinterpret_cast<const T*>(record), *reinterpret_cast<R*>(record));
    }

private:
    Handler handler_;  // an empty one throws std::bad_function_call out of ProcessMessage
};

}  // namespace ExProc
