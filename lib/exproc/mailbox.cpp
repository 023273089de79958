#include "exproc/mailbox.h"

#include <algorithm>

#include "foundation/clock.h"
#include "foundation/thread.h"

namespace ExProc {

namespace {

const uint32_t pending = static_cast<uint32_t>(MessageResult::Pending);
const uint32_t idle = static_cast<uint32_t>(MailboxState::Idle);
const uint32_t posted = static_cast<uint32_t>(MailboxState::Posted);
const uint32_t replyWanted = static_cast<uint32_t>(MailboxState::ReplyWanted);

// Both steps of a poll are bounded, so a lost signal costs at most one step.
const unsigned slotWaitMs = 10;
const unsigned replyWaitMs = 10;
// The lock is held only for copies of a few hundred bytes: a polling party waits this long for it
// and then gives up until its next turn (another process may keep it for good).
const unsigned lockStepMs = 10;
// A sender with a time-out waits for the lock until then, and this much longer: on a loaded
// machine the holder (a handler answering this very message) may have been put aside for a while,
// and a sender that gives up there cannot free the slot.
const unsigned lockGraceMs = 100;

// The name of a party's presence sign after the mailbox's own name: its 16 id bytes in 26 digits
// of base 32, so that the whole of it fits a kernel object's name beside the longest base name.
std::wstring PresenceSuffix(const Random::UUID& id)
{
    static const wchar_t digits[] = L"0123456789ABCDEFGHIJKLMNOPQRSTUV";
    std::wstring suffix = L".P";
    unsigned bits = 0, value = 0;
    for (uint8_t byte : id.bytes) {
        value = (value << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            suffix += digits[(value >> bits) & 31];
        }
    }
    if (bits > 0)
        suffix += digits[(value << (5 - bits)) & 31];
    return suffix;
}

// The wait for the lock of a sender with a deadline.
unsigned LockWaitMs(bool hasDeadline, uint64_t deadline)
{
    if (!hasDeadline)
        return INFINITE;
    const uint64_t now = os::QpcNow();
    const uint64_t left = deadline > now ? os::QpcTicksToMs(deadline - now) + 1 : 0;
    return static_cast<unsigned>(std::min<uint64_t>(left + lockGraceMs, INFINITE - 1));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

InterprocEventPair::InterprocEventPair(const wchar_t* baseName)
    : request_(baseName, L".REQ"), response_(baseName, L".RSP")
{
}

bool InterprocEventPair::Fail(uint32_t error)
{
    Close();
    lastError_ = error;
    return false;
}

bool InterprocEventPair::Create(SECURITY_ATTRIBUTES* sa)
{
    if (!request_.Create(sa))
        return Fail(request_.LastError());
    if (!response_.Create(sa))
        return Fail(response_.LastError());
    lastError_ = 0;
    return true;
}

bool InterprocEventPair::Open()
{
    if (!request_.Open())
        return Fail(request_.LastError());
    if (!response_.Open())
        return Fail(response_.LastError());
    lastError_ = 0;
    return true;
}

void InterprocEventPair::Close()
{
    request_.Close();
    response_.Close();
}

InterprocSignals::InterprocSignals(const wchar_t* baseName) : lock_(baseName, L".LOK"), events_(baseName) {}

bool InterprocSignals::Create(SECURITY_ATTRIBUTES* sa)
{
    if (!lock_.Create(sa)) {
        lastError_ = lock_.LastError();
        return false;
    }
    if (!events_.Create(sa)) {
        lastError_ = events_.LastError();
        Close();
        return false;
    }
    lastError_ = 0;
    return true;
}

bool InterprocSignals::Open()
{
    if (!lock_.Open()) {
        lastError_ = lock_.LastError();
        return false;
    }
    if (!events_.Open()) {
        lastError_ = events_.LastError();
        Close();
        return false;
    }
    lastError_ = 0;
    return IsOpen();
}

void InterprocSignals::Close()
{
    events_.Close();
    lock_.Close();
}

unsigned InterprocSignals::WaitResponse(unsigned ms)
{
    unsigned r = events_.GetResponseEvent().Wait(ms);
    if (r == os::NamedEvent::Signalled)
        events_.GetResponseEvent().Reset();
    return r;
}

// ---------------------------------------------------------------------------------------------

InterprocessMessageBuffer::InterprocessMessageBuffer(const wchar_t* baseName, uint64_t capacity, const wchar_t* sddl)
    : capacity_(capacity),
      baseName_(baseName ? baseName : L""),
      memory_(baseName),
      idle_(baseName, L".IDL"),
      signals_(baseName),
      presence_(baseName),
      security_(sddl)
{
    id_.Generate();
    presence_.SetName(baseName, PresenceSuffix(id_).c_str());
}

InterprocessMessageBuffer::~InterprocessMessageBuffer()
{
    Close();
}

bool InterprocessMessageBuffer::Fail(uint32_t error)
{
    Close();
    lastError_ = error;
    return false;
}

bool InterprocessMessageBuffer::Create()
{
    Close();
    if (capacity_ < 4)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!memory_.Create(HeaderBytes + capacity_, security_.ForSection()))
        return Fail(memory_.LastError());
    if (!signals_.Create(security_.ForSignals()))
        return Fail(signals_.LastError());
    if (!idle_.Create(security_.ForSignals()))
        return Fail(idle_.LastError());
    header_ = static_cast<MailboxHeader*>(memory_.Ptr(0));
    payload_ = static_cast<unsigned char*>(memory_.Ptr(HeaderBytes));
    header_->HeaderSize = HeaderBytes;
    header_->State = idle;
    header_->Reserved = 0;
    header_->PostCounter = 0;
    header_->MessageId = 0;
    header_->Target.Clear();
    header_->Sender.Clear();
    idle_.Set();
    lastError_ = 0;
    return true;
}

bool InterprocessMessageBuffer::Open()
{
    Close();
    if (capacity_ < 4)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!memory_.Open())
        return Fail(memory_.LastError());
    // The header size is read once, and the payload is placed where this end expects it: a
    // section laid out for another capacity or header is not this mailbox.
    uint64_t headerSize = 0;
    if (memory_.Size() >= sizeof headerSize)
        std::memcpy(&headerSize, memory_.Ptr(0), sizeof headerSize);
    if (headerSize != HeaderBytes || memory_.Size() != HeaderBytes + capacity_)
        return Fail(ERROR_INVALID_DATA);
    if (!signals_.Open())
        return Fail(signals_.LastError());
    if (!idle_.Open())
        return Fail(idle_.LastError());
    header_ = static_cast<MailboxHeader*>(memory_.Ptr(0));
    payload_ = static_cast<unsigned char*>(memory_.Ptr(HeaderBytes));
    // Without it the creator cannot tell this end gone before its silence has lasted long: it is
    // no reason to refuse the mailbox.
    presence_.Create(security_.ForSignals());
    lastError_ = 0;
    return true;
}

InterprocessMessageBuffer::Presence InterprocessMessageBuffer::PartyPresence(const Random::UUID& id) const
{
    os::NamedEvent sign(baseName_.c_str(), PresenceSuffix(id).c_str());
    if (sign.Open())
        return Presence::Present;
    return sign.LastError() == ERROR_FILE_NOT_FOUND ? Presence::Gone : Presence::Unknown;
}

void InterprocessMessageBuffer::Close()
{
    header_ = nullptr;
    payload_ = nullptr;
    presence_.Close();
    idle_.Close();
    signals_.Close();
    memory_.Close();
}

MessageResult InterprocessMessageBuffer::TakeAnswer(void* reply, uint64_t replyLength)
{
    if (reply && replyLength) {
        const uint64_t n = ClampToPayload(header_->DataLength);
        std::memcpy(reply, payload_ + 4, static_cast<size_t>(n < replyLength ? n : replyLength));
    }
    const MessageResult r = static_cast<MessageResult>(header_->Result);
    FreeSlot();
    return r;
}

uint64_t InterprocessMessageBuffer::ClampToPayload(uint64_t n) const
{
    const uint64_t room = capacity_ - 4;
    return n < room ? n : room;
}

bool InterprocessMessageBuffer::LeaseTooFar(uint64_t now) const
{
    // No sender sets a lease further ahead than one lease period: such a value was written by a
    // broken process, and believing it would keep the slot from everybody for good.
    return header_->LeaseExpiry > now && header_->LeaseExpiry - now > os::QpcTicksFromMs(leaseMs_);
}

bool InterprocessMessageBuffer::LeaseOver(uint64_t now) const
{
    return header_->LeaseExpiry < now || LeaseTooFar(now);
}

// With the lock held.
void InterprocessMessageBuffer::FreeSlot()
{
    header_->State = idle;
    idle_.Set();
}

InterprocessMessageBuffer::Take InterprocessMessageBuffer::TakeSlot(const Random::UUID& target, uint32_t type,
                                                                    const void* data, uint64_t length,
                                                                    uint64_t replyLength, bool wantReply,
                                                                    uint64_t leaseTicks, unsigned lockWaitMs,
                                                                    uint64_t& messageId)
{
    MailboxLock lock(signals_.GetLock(), lockWaitMs);
    if (!lock.Held())
        return lock.TimedOut() ? Take::Busy : Take::Failed;
    const uint64_t now = os::QpcNow();
    // An abandoned message is dropped: its sender is gone, or this end gave it up while another
    // party kept the lock.
    if (header_->State != idle &&
        (LeaseOver(now) || (header_->Sender == id_ && header_->MessageId == abandonedId_)))
        FreeSlot();
    if (header_->State != idle)
        return Take::Busy;
    signals_.Events().GetResponseEvent().Reset();
    idle_.Reset();
    header_->State = wantReply ? replyWanted : posted;
    header_->PostCounter += 1;
    header_->LeaseExpiry = now + leaseTicks;
    header_->Sender = id_;
    header_->Target = target;
    header_->Type = type;
    header_->Result = pending;
    header_->DataLength = length;
    header_->ReplyCapacity = replyLength;
    header_->MessageId = header_->PostCounter;
    messageId = header_->MessageId;
    std::memcpy(payload_, &type, 4);
    if (length)
        std::memcpy(payload_ + 4, data, static_cast<size_t>(length));
    return Take::Posted;
}

bool InterprocessMessageBuffer::PendingForThisEnd() const
{
    const uint32_t state = header_->State;
    if (state != posted && !(state == replyWanted && header_->Result == pending))
        return false;
    return header_->Target == id_ || (acceptNullTarget_ && header_->Target.IsNull());
}

void InterprocessMessageBuffer::HandleInSlot()
{
    const uint32_t state = header_->State;
    signals_.Events().GetRequestEvent().Reset();
    const Random::UUID sender = header_->Sender;
    const uint64_t replyCapacity = ClampToPayload(header_->ReplyCapacity);
    MessageResult r = OnMessage(sender, header_->Type, payload_ + 4, ClampToPayload(header_->DataLength), replyCapacity);
    // "Pending" in the slot means "not handled yet": stored as the answer, it would make the
    // sender wait in vain and this end handle the message again at the next ".REQ".
    if (r == MessageResult::Pending)
        r = MessageResult::Rejected;
    header_->Result = static_cast<uint32_t>(r);
    header_->DataLength = replyCapacity;
    if (state == replyWanted)
        signals_.SignalResponse();
    else
        FreeSlot();  // nobody collects: whatever the handler wrote is dropped
}

MessageResult InterprocessMessageBuffer::TryPost(const Random::UUID& target, uint32_t type, const void* data,
                                                 uint64_t length, uint32_t lifetimeMs)
{
    if (!IsOpen())
        return MessageResult::WaitFailed;
    if (length > capacity_ - 4)
        return MessageResult::TooLong;
    const uint64_t leaseTicks = os::QpcTicksFromMs(std::min<uint64_t>(lifetimeMs, leaseMs_));
    uint64_t messageId = 0;
    switch (TakeSlot(target, type, data, length, 0, false, leaseTicks, lockStepMs, messageId)) {
    case Take::Posted:
        signals_.SignalRequest();
        return MessageResult::Ok;
    case Take::Busy: return MessageResult::TimedOut;
    default: return MessageResult::WaitFailed;
    }
}

MessageResult InterprocessMessageBuffer::TryPostForAnswer(const Random::UUID& target, uint32_t type, const void* data,
                                                          uint64_t length, uint64_t replyLength, uint64_t& messageId)
{
    if (!IsOpen())
        return MessageResult::WaitFailed;
    if (length > capacity_ - 4)
        return MessageResult::TooLong;
    // The full lease: an answer must still be there when this end comes to collect it. A message
    // nobody takes is withdrawn by its sender long before, unless the sender itself is held up,
    // and then nobody's request would be served anyway.
    switch (TakeSlot(target, type, data, length, replyLength, true, os::QpcTicksFromMs(leaseMs_), lockStepMs,
                     messageId)) {
    case Take::Posted:
        signals_.SignalRequest();
        return MessageResult::Ok;
    case Take::Busy: return MessageResult::TimedOut;
    default: return MessageResult::WaitFailed;
    }
}

MessageResult InterprocessMessageBuffer::Collect(uint64_t messageId, void* reply, uint64_t replyLength, bool withdraw)
{
    if (!IsOpen())
        return MessageResult::WaitFailed;
    MailboxLock lock(signals_.GetLock(), lockStepMs);
    if (!lock.Held())
        return lock.TimedOut() ? MessageResult::Pending : MessageResult::WaitFailed;
    // The id alone does not tell (see Send): the slot may hold another sender's message by now.
    if (header_->MessageId != messageId || header_->Sender != id_ || header_->State != replyWanted)
        return MessageResult::Lost;
    if (header_->Result != pending)
        return TakeAnswer(reply, replyLength);
    if (withdraw || LeaseOver(os::QpcNow())) {
        signals_.Events().GetRequestEvent().Reset();
        FreeSlot();
        return MessageResult::Lost;
    }
    return MessageResult::Pending;
}

MessageResult InterprocessMessageBuffer::Send(const Random::UUID& target, uint32_t type, const void* data,
                                              uint64_t length, void* reply, uint64_t replyLength, int32_t timeoutMs,
                                              bool wantReply)
{
    if (!IsOpen())
        return MessageResult::WaitFailed;
    if (length > capacity_ - 4)
        return MessageResult::TooLong;
    const bool hasDeadline = timeoutMs >= 0;
    const uint64_t deadline = hasDeadline ? os::QpcDeadlineMs(static_cast<uint64_t>(timeoutMs)) : 0;
    // A message that wants no reply is of no use after its sender's time-out: it must not hold the
    // one slot of all parties any longer than that.
    uint64_t leaseMs = leaseMs_;
    if (!wantReply && hasDeadline)
        leaseMs = std::min<uint64_t>(leaseMs, std::max<int32_t>(timeoutMs, 1));
    const uint64_t leaseTicks = os::QpcTicksFromMs(leaseMs);

    // Take the slot.
    uint64_t messageId = 0;
    for (;;) {
        const Take take = TakeSlot(target, type, data, length, replyLength, wantReply, leaseTicks,
                                   LockWaitMs(hasDeadline, deadline), messageId);
        if (take == Take::Posted)
            break;
        if (take == Take::Failed)
            return MessageResult::WaitFailed;
        // The deadline counts after every look, not only after a quiet wait: while other senders
        // keep taking the slot each time it is freed (or a peer leaves ".IDL" set), the wait
        // itself may never time out.
        if (hasDeadline && os::QpcNow() > deadline)
            return MessageResult::TimedOut;
        {
            // The slot may hold a message for this very end, whose handler is the thread that is
            // sending now (a driver's exchange thread in its keep-alive, while the service's
            // notification for it waits): waiting would be waiting for oneself.
            MailboxLock lock(signals_.GetLock(), LockWaitMs(hasDeadline, deadline));
            if (!lock.Held())
                return lock.TimedOut() ? MessageResult::TimedOut : MessageResult::WaitFailed;
            if (PendingForThisEnd()) {
                HandleInSlot();
                continue;
            }
        }
        if (idle_.Wait(slotWaitMs) == os::NamedEvent::Failed)
            return MessageResult::WaitFailed;
    }
    signals_.SignalRequest();
    if (!wantReply)
        return MessageResult::Ok;

    // Await the reply.
    for (;;) {
        const unsigned waited = signals_.WaitResponse(replyWaitMs);
        MailboxLock lock(signals_.GetLock(), LockWaitMs(hasDeadline, deadline));
        if (!lock.Held()) {
            if (!lock.TimedOut())
                return MessageResult::WaitFailed;
            abandonedId_ = messageId;  // the slot cannot be freed now: the next post of this end does
            return MessageResult::TimedOut;
        }
        // The slot belongs to another message now. The id alone does not tell: the post counter
        // starts again when the service creates the mailbox anew, so another sender's message
        // may carry the same id.
        if (header_->MessageId != messageId || header_->Sender != id_)
            return MessageResult::Lost;
        const uint64_t now = os::QpcNow();
        // An answer is collected whatever the wait said: a time-out or a missed signal must not
        // throw away work that was done.
        if (header_->State == replyWanted && header_->Result != pending)
            return TakeAnswer(reply, replyLength);
        if (header_->State != replyWanted)
            return MessageResult::Lost;  // freed by someone else
        // Past the deadline whatever the wait said: a ".RSP" that somebody keeps setting must not
        // hold the sender beyond its time-out.
        if (waited == os::NamedEvent::Failed || (hasDeadline && now > deadline)) {
            signals_.Events().GetRequestEvent().Reset();
            FreeSlot();
            return waited == os::NamedEvent::Failed ? MessageResult::Lost : MessageResult::TimedOut;
        }
        if (LeaseOver(now)) {
            FreeSlot();
            return MessageResult::Lost;
        }
    }
}

bool InterprocessMessageBuffer::ProcessMessage()
{
    if (!IsOpen())
        return false;
    {
        MailboxLock lock(signals_.GetLock(), lockStepMs);
        if (!lock.Held())
            return false;
        const uint32_t state = header_->State;
        if (state != posted && state != replyWanted)
            return false;
        if (state == replyWanted && header_->Result != pending) {
            // Answered already and waiting for its sender to collect: not a request any more,
            // whoever set ".REQ" again. No new message can be posted while the slot is taken, so
            // resetting the event here loses nothing.
            signals_.Events().GetRequestEvent().Reset();
            return false;
        }
        if (PendingForThisEnd()) {
            HandleInSlot();
            return true;
        }
        if (LeaseOver(os::QpcNow())) {
            // Nobody took it within its lease (its addressee is gone). Only a sender would drop it
            // otherwise, and until one comes every party's loop would wake for it again and again
            // (the service's loop would never see a quiet wait). No other message can be waiting.
            signals_.Events().GetRequestEvent().Reset();
            FreeSlot();
            return false;
        }
    }
    // Another party's message: wake the others, and give the addressee time to take it.
    signals_.SignalRequest();
    os::Sleep(1);
    return false;
}

bool InterprocessMessageBuffer::Repair()
{
    if (!IsOpen())
        return false;
    MailboxLock lock(signals_.GetLock(), lockStepMs);
    if (!lock.Held())
        return false;
    bool repaired = memory_.RestoreHeader();
    if (header_->HeaderSize != HeaderBytes || header_->Reserved != 0) {
        header_->HeaderSize = HeaderBytes;
        header_->Reserved = 0;
        repaired = true;
    }
    const uint32_t state = header_->State;
    if (state != idle && state != posted && state != replyWanted) {
        FreeSlot();
        repaired = true;
    } else if (state != idle && LeaseTooFar(os::QpcNow())) {
        signals_.Events().GetRequestEvent().Reset();
        FreeSlot();
        repaired = true;
    }
    return repaired;
}

}  // namespace ExProc
