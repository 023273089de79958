#pragma once
#include <memory>
#include <string>
#include <vector>

#include "network/rtpmanager.h"

// A unit's audio as whole blocks of float samples: one stereo RTP channel carries two buffers.
namespace Network {

class IRtpAudio
{
public:
    // buffers[2k] and buffers[2k + 1] are the two channels of RTP channel k, frames samples each.
    virtual ErrInfo RecvAudio(const std::vector<float*>& buffers, unsigned frames) = 0;
    // The same for the block at `at` of the consumer's clock (see IRtpManager::RecvPacketsAt).
    virtual ErrInfo RecvAudioAt(const std::vector<float*>& buffers, unsigned frames, const TakeTime& at) = 0;
    virtual ErrInfo SendAudio(const std::vector<float*>& buffers, unsigned frames) = 0;

protected:
    ~IRtpAudio() = default;
};

class IRtpAudioManager : public IRtpManager, public IRtpAudio
{
};

class RtpAudioManager : public IRtpAudioManager, public ISyncTarget
{
public:
    RtpAudioManager(const std::wstring& name, INetManager* netManager);
    // The inner manager goes first, so no clock notice arrives after this object is gone.
    ~RtpAudioManager() override;
    RtpAudioManager(const RtpAudioManager&) = delete;
    RtpAudioManager& operator=(const RtpAudioManager&) = delete;

    void AddTarget(ISyncTarget* target) override;
    ErrInfo DelTarget(ISyncTarget* target) override;

    ErrInfo Init(const RtpManagerInfo& info) override { return inner_->Init(info); }
    ErrInfo Start() override { return inner_->Start(); }
    void Stop() override { inner_->Stop(); }
    bool IsStarted() override { return inner_->IsStarted(); }
    size_t GetRecvChanCount() override { return inner_->GetRecvChanCount(); }
    size_t GetSendChanCount() override { return inner_->GetSendChanCount(); }
    ErrInfo SetSendChanAddr(size_t index, const IpAddr& addr) override { return inner_->SetSendChanAddr(index, addr); }
    ErrInfo RecvPackets(std::vector<RtpPacket>& out) override { return inner_->RecvPackets(out); }
    ErrInfo SendPackets(const std::vector<RtpPacket>& packets) override { return inner_->SendPackets(packets); }
    void SetSendHook(IRtpSendHook* hook) override { inner_->SetSendHook(hook); }
    void SetSendPool(std::shared_ptr<RtpSendPool> pool) override { inner_->SetSendPool(std::move(pool)); }
    void SetRecvSource(const RtpSource& source) override { inner_->SetRecvSource(source); }
    ErrInfo RecvPacketsAt(std::vector<RtpPacket>& out, const TakeTime& at) override { return inner_->RecvPacketsAt(out, at); }
    void SkipSend(uint64_t blocks) override { inner_->SkipSend(blocks); }
    void SetPlacement(uint32_t blocks) override { inner_->SetPlacement(blocks); }
    uint32_t GetPlacement() const override { return inner_->GetPlacement(); }
    StreamNeed TakeNeed() override { return inner_->TakeNeed(); }
    int32_t GetPhase() const override { return inner_->GetPhase(); }
    void RestartStream() override { inner_->RestartStream(); }

    ErrInfo RecvAudio(const std::vector<float*>& buffers, unsigned frames) override;
    ErrInfo RecvAudioAt(const std::vector<float*>& buffers, unsigned frames, const TakeTime& at) override;
    ErrInfo SendAudio(const std::vector<float*>& buffers, unsigned frames) override;

    void OnSync(ISyncSource* source, int64_t timestamp, uint32_t rate) override;

    // The inner manager, for the owner's diagnostics and the tests.
    RtpManager& Inner() { return *inner_; }

private:
    // The taken packets into the buffers.
    ErrInfo Decode(const std::vector<float*>& buffers, unsigned frames);

    std::shared_ptr<RtpManager> inner_;
    std::shared_ptr<IDebugLog> log_;
    SyncTargetSet targets_;
    std::vector<RtpPacket> received_;  // reused block by block
    // Reused block by block too. A send on the caller's thread is done with a packet when it
    // returns, and the send pool takes copies.
    std::vector<RtpPacket> sending_;
};

// A new audio manager, owned by the caller.
IRtpAudioManager* CreateRtpAudioManager(const std::wstring& name, INetManager* netManager);

}  // namespace Network
