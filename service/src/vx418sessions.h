#pragma once
// The table of driver sessions. A driver is known by the slot index it got at Connect and by its
// own mailbox id, which every later command must come from.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/debuglog.h"
#include "foundation/uuid.h"

namespace vx418srv {

struct Session
{
    uint8_t Clsid[16] = {};
    Random::UUID Address;
    uint64_t LastAct = 0;  // counter ticks of the last accepted command; 0 marks a free slot
    // The driver showed a sign of its presence at Connect: once that sign is gone (its host ended
    // without Release), its session need not wait out the whole silence.
    bool Signed = false;
    // Its host streams (between its start and stop): the card holds the latency it was told.
    bool Streaming = false;
};

// Runs on the service core's thread only; it has no lock of its own.
class SessionTable
{
public:
    // Slots are only added while none is free; this many in use refuse the next Connect, so a
    // driver that connects in a loop cannot grow the table without end.
    static constexpr size_t kMaxSessions = 256;
    static constexpr uint64_t kNoSession = ~uint64_t(0);

    using CancelCallback = std::function<void(const Random::UUID& address, uint64_t index, const std::wstring& text)>;
    // Whether the driver of that address is known to be gone (its presence sign has vanished).
    using GoneQuery = std::function<bool(const Random::UUID& address)>;

    explicit SessionTable(std::shared_ptr<IDebugLog> log);

    // The new slot's index, or kNoSession when all kMaxSessions slots are in use.
    // signedPresence: the driver keeps a sign of its presence, which CheckDead may ask for.
    uint64_t AddSession(const uint8_t (&clsid)[16], const Random::UUID& address, bool signedPresence = false);
    bool CheckSession(const Random::UUID& address, uint64_t index);
    void Touch(uint64_t index);
    void ReleaseSession(uint64_t index);
    const Session* GetSession(uint64_t index) const;
    // Drops the sessions silent for longer than the threshold, and those of signed drivers that
    // are gone once they have been silent for longer than the session time-out.
    void CheckDead(const CancelCallback& cancel, const GoneQuery& gone = nullptr);
    // The service did not listen for this long (its own loop stalled): no session ages by it.
    void Excuse(uint64_t ticks);
    // Silence (counter ticks) after which CheckDead drops a session.
    void SetThreshold(uint64_t ticks) { threshold_ = ticks; }
    uint64_t Threshold() const { return threshold_; }
    void TraceSession(uint64_t index, const wchar_t* text);
    // True when the session's state changed; a slot not in use changes nothing.
    bool SetStreaming(uint64_t index, bool streaming);
    // Whether any session in use has a host streaming.
    bool AnyStreaming() const;

    size_t SlotCount() const { return sessions_.size(); }
    size_t InUse() const;

private:
    void Write(const std::wstring& line);

    std::shared_ptr<IDebugLog> log_;
    uint64_t threshold_;
    // The session time-out: a signed driver silent this long is asked whether it is gone.
    uint64_t goneThreshold_;
    std::vector<Session> sessions_;
    bool trace_ = true;
};

// Text form of 16 identifier bytes, as the mailbox ids print.
std::wstring IdText(const uint8_t (&bytes)[16]);
std::wstring IdText(const Random::UUID& id);

}  // namespace vx418srv
