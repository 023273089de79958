#include "Emulator.h"

#include <exception>
#include <string>

#include "foundation/environment.h"
#include "foundation/fs.h"
#include "foundation/module.h"

namespace Network {

namespace {
const char* const kSource = "src\\Emulator";
}

std::wstring Emulator::DefaultSettingsPath() { return GetModuleName(true, true) + L".json"; }

Emulator::Emulator() : Emulator(DefaultSettingsPath()) {}

Emulator::Emulator(const std::wstring& settingsPath) : settingsPath(settingsPath)
{
    netManager = CreateNetManager();
    broadcastCatcher.reset(CreateJsonUdpManager(L"BroadcastCatcher", netManager));
    // An unreadable or refused file leaves the defaults, which are then written over it for the
    // user to mend; what the user wrote survives beside it, and Init refuses to emulate the
    // defaults, where no service would look for the units.
    ErrInfo read = settings.FromFile(settingsPath);
    if (!read.IsOk()) {
        if (!os::IsNotFound(read.Code())) {
            KeepRefusedSettingsFile(settingsPath, read);
            refusal = read.Text() + L" (the file " + settingsPath + L" now holds the defaults)";
        }
        ErrInfo defaults = settings.FromString(L"{}");
    }
    ErrInfo written = settings.ToFile(settingsPath);
}

Emulator::~Emulator()
{
    ErrInfo stopped = Stop();
    broadcastCatcher.reset();
    delete netManager;
}

ErrInfo Emulator::Init()
{
    if (!refusal.empty())
        return ErrInfo("Network::Emulator::Init", kSource, __LINE__).SetError(refusal);
    for (const UnitSettings& unitSettings : settings.units) {
        auto unit = std::make_shared<AudioCardEmu>(netManager);
        ErrInfo init = unit->Init(settings, unitSettings);
        if (!init.IsOk()) {
            ErrInfo stopped = Stop();
            AddRemedy(init, false);
            return init;
        }
        units.push_back(unit);
    }
    // Shared: several emulators on one PC (units of one card in programs of their own) all hear
    // the service's search.
    JsonUdpManagerParams listen = EmuControlParams(this, settings.AddrStr, static_cast<uint32_t>(settings.BroadcastPort));
    listen.shareAddress = 1;
    ErrInfo listener = broadcastCatcher->Init(listen);
    if (!listener.IsOk()) {
        AddRemedy(listener, true);
        return listener;
    }
    return ErrInfo("Network::Emulator::Init", kSource, 52);
}

ErrInfo Emulator::Start()
{
    for (const auto& unit : units) {
        ErrInfo started = unit->Start();
        if (!started.IsOk()) {
            ErrInfo stopped = Stop();
            AddRemedy(started, false);
            return started;
        }
    }
    ErrInfo listener = broadcastCatcher->Start();
    if (!listener.IsOk()) {
        ErrInfo stopped = Stop();
        AddRemedy(listener, true);
    }
    return listener;
}

void Emulator::AddRemedy(ErrInfo& failure, bool listener) const
{
    const std::wstring port =
        listener ? L"set BroadcastPort in " + settingsPath + L" to a free port, and the service's UnitBroadcastAddr to the "
                                                           L"same port"
                 : BasePortAdvice(settingsPath, static_cast<uint32_t>(settings.BasePort), PortCount(settings.units), L"its");
    AddBindRemedy(failure, port,
                  L"AddrStr " + settings.AddrStr + L" is not an address of this PC: set it in " + settingsPath +
                      L" to one of its addresses (0.0.0.0 takes them all)");
}

ErrInfo Emulator::Stop()
{
    ErrInfo result("Network::Emulator::Stop", kSource, 76);
    // The listener's thread walks the unit list: it is closed before the list changes.
    if (broadcastCatcher)
        broadcastCatcher->Stop();
    for (const auto& unit : units) {
        ErrInfo stopped = unit->Stop();
        if (!stopped.IsOk())
            result = stopped;
    }
    units.clear();
    return result;
}

void Emulator::OnMsgSent(IJsonUdpManager*, std::shared_ptr<JsonMsg>) {}

void Emulator::OnError(IJsonUdpManager*, ErrInfo) {}

void Emulator::OnMsgReceived(IJsonUdpManager*, std::shared_ptr<JsonMsg> message, const IpAddr& sender)
{
    for (const auto& unit : units)
        unit->OnBroadcastMsg(message, sender);
}

}  // namespace Network
