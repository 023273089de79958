/*
 * Keeps driver sessions in a vector of slots, where a LastAct of zero marks a slot as free.
 * AddSession reuses the lowest free slot and grows the vector only up to kMaxSessions.
 * CheckSession ties each later command to its slot's address, and Touch renews the slot's time.
 * CheckDead frees silent slots and then calls back for each one, while Excuse shifts the times
 * forward after a stall. Nothing here takes a lock.
 */
#include "vx418sessions.h"

#include <algorithm>
#include <cstring>

#include "exproc/comsrvproto.h"
#include "foundation/clock.h"

namespace vx418srv {

std::wstring IdText(const Random::UUID& id)
{
    wchar_t text[36];
    id.ToString(text);
    return text;
}

std::wstring IdText(const uint8_t (&bytes)[16])
{
    Random::UUID id;
    // Copies the raw bytes into a UUID, so both overloads print alike.
    std::memcpy(id.bytes, bytes, sizeof id.bytes);
    return IdText(id);
}

SessionTable::SessionTable(std::shared_ptr<IDebugLog> log)
    : log_(std::move(log)),
      threshold_(os::QpcTicksFromMs(ComSrvProto::Constants::SessionTimeoutMs())),
      goneThreshold_(threshold_)
{
    sessions_.reserve(64);
}

void SessionTable::Write(const std::wstring& line)
{
    if (log_)
        log_->Write(line);
}

size_t SessionTable::InUse() const
{
    size_t n = 0;
    for (const Session& s : sessions_)
        n += s.LastAct != 0;
    return n;
}

uint64_t SessionTable::AddSession(const uint8_t (&clsid)[16], const Random::UUID& address, bool signedPresence)
{
    size_t index = 0;
    // Finds the lowest free slot. With slots 0 to 2 in use and slot 1 released, the new session
    // gets index 1 and the vector does not grow.
    while (index < sessions_.size() && sessions_[index].LastAct != 0)
        ++index;
    if (index == sessions_.size()) {
        if (sessions_.size() >= kMaxSessions)
            return kNoSession;
        sessions_.emplace_back();
    }
    Session& slot = sessions_[index];
    // A counter of 0 would mark the slot free while it is in use.
    const uint64_t now = os::QpcNow();
    slot.LastAct = now ? now : 1;
    std::memcpy(slot.Clsid, clsid, sizeof slot.Clsid);
    slot.Address = address;
    slot.Signed = signedPresence;
    TraceSession(index, L"AddSession");
    return index;
}

bool SessionTable::CheckSession(const Random::UUID& address, uint64_t index)
{
    if (index >= sessions_.size()) {
        TraceSession(index, L"CheckSession: invalid index");
        return false;
    }
    const Session& slot = sessions_[index];
    // A released slot fails here even for its old address, because release zeroes LastAct.
    if (slot.LastAct != 0 && slot.Address == address)
        return true;
    TraceSession(index, L"CheckSession: mismatch");
    return false;
}

void SessionTable::Touch(uint64_t index)
{
    if (index < sessions_.size()) {
        const uint64_t now = os::QpcNow();
        sessions_[index].LastAct = now ? now : 1;
    }
}

void SessionTable::ReleaseSession(uint64_t index)
{
    TraceSession(index, L"ReleaseSession");
    if (index < sessions_.size())
        sessions_[index] = Session();
}

const Session* SessionTable::GetSession(uint64_t index) const
{
    return index < sessions_.size() ? &sessions_[index] : nullptr;
}

void SessionTable::CheckDead(const CancelCallback& cancel, const GoneQuery& gone)
{
    const uint64_t now = os::QpcNow();
    for (size_t index = 0; index < sessions_.size(); ++index) {
        // This is a copy: the slot is reset before the callback, which still needs the old
        // Address.
        const Session slot = sessions_[index];
        if (slot.LastAct == 0)
            continue;
        // LastAct never exceeds now (Excuse caps it there), so this unsigned difference does not
        // wrap.
        const uint64_t silence = now - slot.LastAct;
        // A driver that is only held up (a busy host) keeps its session for the whole threshold;
        // one whose host has ended, which no Release of its own will ever free, goes after the
        // session time-out.
        const bool ended = silence > goneThreshold_ && silence <= threshold_ && slot.Signed && gone && gone(slot.Address);
        if (silence <= threshold_ && !ended)
            continue;
        TraceSession(index, ended ? L"CheckDead(+Kill) gone" : L"CheckDead(+Kill)");
        Write(L"curtim = " + std::to_wstring(now) + L", delta = " + std::to_wstring(silence) + L", threshold = " +
              std::to_wstring(ended ? goneThreshold_ : threshold_));
        // Freed before the callback, so that whatever it does sees the slot gone.
        sessions_[index] = Session();
        if (cancel)
            cancel(slot.Address, index, L"Cancelled");
    }
}

bool SessionTable::SetStreaming(uint64_t index, bool streaming)
{
    // Returns false when nothing changes, so the caller acts only on a real change.
    if (index >= sessions_.size() || sessions_[index].LastAct == 0 || sessions_[index].Streaming == streaming)
        return false;
    sessions_[index].Streaming = streaming;
    return true;
}

bool SessionTable::AnyStreaming() const
{
    for (const Session& slot : sessions_)
        if (slot.LastAct != 0 && slot.Streaming)
            return true;
    return false;
}

void SessionTable::Excuse(uint64_t ticks)
{
    const uint64_t now = os::QpcNow();
    for (Session& slot : sessions_) {
        if (slot.LastAct != 0)
            slot.LastAct = std::max(slot.LastAct, std::min(slot.LastAct + ticks, now));
    }
}

void SessionTable::TraceSession(uint64_t index, const wchar_t* text)
{
    if (!trace_)
        return;
    std::wstring line = L"Session[" + std::to_wstring(index) + L"] : ";
    if (text) {
        std::wstring field = text;
        if (field.size() < 25)
            field.append(25 - field.size(), L' ');
        line += field + L" : ";
    }
    if (index < sessions_.size()) {
        const Session& slot = sessions_[index];
        line += L"Address = " + IdText(slot.Address) + L", LastAct = " + std::to_wstring(slot.LastAct);
    } else {
        line += L"!!! Error !!! Wrong index !!!";
    }
    Write(line);
}

}  // namespace vx418srv
