#pragma once
// The emulator: one emulated unit per configured unit, and the discovery listener they share.
#include <memory>
#include <string>
#include <vector>

#include "AudioCardEmu.h"
#include "network/jsonudpmanager.h"
#include "network/netmanager.h"

namespace Network {

class Emulator : public IJsonUdpReceiver
{
public:
    // Reads the settings file beside the program and writes it back with the values in effect. A
    // file it refuses is kept as "<file>.<n>.bad" and replaced by the defaults, and Init fails
    // with the reason.
    Emulator();
    // The same with another settings file (the tests keep theirs private).
    explicit Emulator(const std::wstring& settingsPath);
    virtual ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    ErrInfo Init();
    ErrInfo Start();
    ErrInfo Stop();

    void OnMsgSent(IJsonUdpManager* manager, std::shared_ptr<JsonMsg> message) override;
    void OnMsgReceived(IJsonUdpManager* manager, std::shared_ptr<JsonMsg> message, const IpAddr& sender) override;
    void OnError(IJsonUdpManager* manager, ErrInfo error) override;

    const EmuSettings& GetSettings() const { return settings; }
    size_t GetUnitCount() const { return units.size(); }
    std::shared_ptr<AudioCardEmu> GetUnit(size_t index) const { return units.at(index); }

    // The settings file of the running program: its full path with ".json" appended.
    static std::wstring DefaultSettingsPath();

private:
    std::vector<std::shared_ptr<AudioCardEmu>> units;
    EmuSettings settings;
    INetManager* netManager = nullptr;
    std::shared_ptr<IJsonUdpManager> broadcastCatcher;
    std::wstring refusal;  // why the settings file was refused; empty when it was read or missing
    std::wstring settingsPath;

    // A socket that cannot be opened on the settings' address and ports: what to change.
    void AddRemedy(ErrInfo& failure, bool listener) const;
};

}  // namespace Network
