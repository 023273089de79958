/*
 * Wraps an RtpManager, forwarding the packet calls to it and turning blocks of float buffers into
 * RTP packets and back, two buffers per RTP channel as its payload channels 0 and 1. A receive
 * first takes one packet per receive channel into a reused list, then Decode fills the buffers; a
 * send refills a reused packet list and hands it to the inner manager. Clock notices of the inner
 * manager pass through OnSync to this object's own targets.
 */
#include "network/rtpaudiomanager.h"

#include <algorithm>

#include "foundation/environment.h"

namespace Network {

namespace {

const char kFile[] = "src\\RtpManager";

}  // namespace

IRtpAudioManager* CreateRtpAudioManager(const std::wstring& name, INetManager* netManager)
{
    return new RtpAudioManager(name, netManager);
}

RtpAudioManager::RtpAudioManager(const std::wstring& name, INetManager* netManager)
    : inner_(std::make_shared<RtpManager>(name, netManager)), log_(GetProcessLog())
{
    // Makes this object a target of the inner manager: its notices come in through OnSync and go
    // on to targets_.
    inner_->AddTarget(this);
}

RtpAudioManager::~RtpAudioManager()
{
    inner_.reset();
}

void RtpAudioManager::AddTarget(ISyncTarget* target)
{
    targets_.Add(target);
}

ErrInfo RtpAudioManager::DelTarget(ISyncTarget* target)
{
    return targets_.Del(target, "Network::RtpAudioManager::DelTarget");
}

void RtpAudioManager::OnSync(ISyncSource*, int64_t timestamp, uint32_t rate)
{
    targets_.Notify(this, timestamp, rate);
}

ErrInfo RtpAudioManager::RecvAudio(const std::vector<float*>& buffers, unsigned frames)
{
    DurationReporter duration(L"RtpAudioManager::RecvAudio");
    ErrInfo err = inner_->RecvPackets(received_);
    if (!err.IsOk())
        return err;
    return Decode(buffers, frames);
}

ErrInfo RtpAudioManager::RecvAudioAt(const std::vector<float*>& buffers, unsigned frames, const TakeTime& at)
{
    DurationReporter duration(L"RtpAudioManager::RecvAudio");
    ErrInfo err = inner_->RecvPacketsAt(received_, at);
    if (!err.IsOk())
        return err;
    return Decode(buffers, frames);
}

ErrInfo RtpAudioManager::Decode(const std::vector<float*>& buffers, unsigned frames)
{
    ErrInfo err("Network::RtpAudioManager::RecvAudio", kFile, __LINE__);
    // Two buffers per received packet: two receive channels need exactly four buffers, and any
    // other count fails before a buffer is written.
    if (2 * received_.size() != buffers.size())
        return err.SetError(L"Number of RTP channels mismatch number of ASIO channels");
    for (size_t k = 0; k < received_.size(); ++k) {
        const RtpPacket& packet = received_[k];
        float* const first = buffers[2 * k];
        float* const second = buffers[2 * k + 1];
        // A missing packet plays as silence on both of its buffers rather than failing the block.
        if (packet.IsEmpty()) {
            std::fill(first, first + frames, 0.0f);
            std::fill(second, second + frames, 0.0f);
            continue;
        }
        // A present packet must hold exactly frames samples, or the block fails; the buffers of
        // earlier channels have already been written by then.
        if (packet.GetSmplCount() != frames)
            return err.SetError(L"Packet smpl size mismatch number ASIO buffer smpl size");
        ErrInfo got = packet.GetAudioPayloadChan(first, 0, 1, frames);
        if (!got.IsOk())
            return got;
        got = packet.GetAudioPayloadChan(second, 1, 1, frames);
        if (!got.IsOk())
            return got;
    }
    return err;
}

ErrInfo RtpAudioManager::SendAudio(const std::vector<float*>& buffers, unsigned frames)
{
    ErrInfo err("Network::RtpAudioManager::SendAudio", kFile, __LINE__);
    const size_t n = inner_->GetSendChanCount();
    if (2 * n != buffers.size())
        return err.SetError(L"Number of RTP channels mismatch number of ASIO channels");
    // The packets of the last block are filled again: every sample is written over, and the
    // stamps are set when they are sent.
    std::vector<RtpPacket>& packets = sending_;
    packets.resize(n);
    for (size_t k = 0; k < n; ++k) {
        const unsigned type = inner_->GetSendChan(k)->GetAddr().payloadType;
        ErrInfo made("Network::RtpAudioManager::SendAudio", kFile, __LINE__);
        // A buffer that anyone else still holds (a send hook may keep packets) is left to them.
        if (packets[k].IsEmpty() || packets[k].GetPacket().use_count() != 1 ||
            packets[k].GetHeader().GetPayloadType() != type || packets[k].GetSmplCount() != frames)
            made = packets[k].Create(type, frames);
        if (!made.IsOk()) {
            // A failed creation leaves an empty packet in the slot, so the next block creates one
            // again instead of reusing it.
            packets[k] = RtpPacket();
            return made;
        }
        made = packets[k].SetAudioPayloadChan(buffers[2 * k], 0, 1);
        if (!made.IsOk())
            return made;
        made = packets[k].SetAudioPayloadChan(buffers[2 * k + 1], 1, 1);
        if (!made.IsOk())
            return made;
    }
    // The inner manager stamps the sequence number and timestamp into these shared buffers, then
    // sends them or queues copies for its pool.
    return inner_->SendPackets(packets);
}

}  // namespace Network
