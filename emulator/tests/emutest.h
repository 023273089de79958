#pragma once
// Helpers of the emulator tests: a port block of this test run, a controller that plays the
// service's side of the control protocol, and a private settings file.
#include <cstdint>
#include <memory>
#include <string>

#include "AudioCardEmu.h"
#include "foundation/win.h"
#include "network/jsonudpconnect.h"
#include "network/tests/loopback.h"

namespace emutest {

// 32 ports of its own per test process, free when the process first asks.
inline uint16_t BasePort()
{
    static const uint16_t base = looptest::FreePortBlock(32);
    return base;
}

inline std::wstring Arch() { return sizeof(void*) == 8 ? L"x64" : L"x86"; }

// A file name in the temporary folder, unique to this process.
inline std::wstring TempPath(const std::wstring& what)
{
    wchar_t dir[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + L"vxemu-" + Arch() + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + what;
}

// The service's end of a unit's control connection, on a loopback port of the system's choice.
class Controller
{
public:
    Controller()
        : net_(Network::CreateNetManager()), conn_(Network::CreateJsonUdpConnect(L"TestController", net_.get()))
    {
        started_ = looptest::StartOnLoopback(*conn_, &recorder_);
    }
    ~Controller() { conn_.reset(); }

    bool Started() const { return started_; }
    looptest::MsgRecorder& Recorder() { return recorder_; }
    Network::IpAddr Addr() { return conn_->GetLocalAddr(); }

    void Send(std::shared_ptr<Network::JsonMsg> msg, const Network::IpAddr& to) { ErrInfo sent = conn_->Send(msg, to); }
    void SendDirect(std::shared_ptr<Network::JsonMsg> msg, const Network::IpAddr& to)
    {
        ErrInfo sent = conn_->SendDirect(msg, to);
    }

    // The next message received after the ones already taken, or null after the hang guard.
    std::shared_ptr<Network::JsonMsg> Next()
    {
        if (!recorder_.WaitCount('r', taken_ + 1))
            return nullptr;
        return recorder_.Of('r')[taken_++].msg;
    }
    std::shared_ptr<Network::JsonMsg> Ask(std::shared_ptr<Network::JsonMsg> msg, const Network::IpAddr& to)
    {
        Send(msg, to);
        return Next();
    }
    size_t Unread() { return recorder_.Count('r') - taken_; }

private:
    std::unique_ptr<Network::INetManager> net_;
    looptest::MsgRecorder recorder_;
    std::unique_ptr<Network::IJsonUdpConnect> conn_;
    size_t taken_ = 0;
    bool started_ = false;
};

// Emulator settings on loopback with the given units, control ports from BasePort().
inline Network::EmuSettings LoopbackSettings(const std::vector<std::wstring>& types)
{
    Network::EmuSettings s;
    JSON::Value root;
    root[L"AddrStr"].SetWString(L"127.0.0.1");
    root[L"BasePort"].SetInt(BasePort());
    root[L"BroadcastPort"].SetInt(BasePort() + 30);
    for (size_t i = 0; i < types.size(); ++i) {
        root[L"units"][i][L"UnitType"].SetWString(types[i]);
        root[L"units"][i][L"UnitId"].SetWString(L"unit" + std::to_wstring(i));
    }
    ErrInfo read = s.Deserialize(root);
    return s;
}

inline Network::IpAddr Loop(uint32_t port) { return looptest::Loopback(static_cast<uint16_t>(port)); }

}  // namespace emutest
