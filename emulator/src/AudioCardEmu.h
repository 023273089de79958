#pragma once
// One emulated audio unit and the emulator's settings records.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/debuglog.h"
#include "foundation/errinfo.h"
#include "json/value.h"
#include "network/ipaddr.h"
#include "network/jsonmessages.h"
#include "network/jsonudpconnect.h"
#include "network/netmanager.h"
#include "network/rtpaudiomanager.h"
#include "network/syncmanager.h"
#include "settings/settingsreader.h"
#include "settings/unitmodels.h"

namespace Network {

// Every key of the settings file ("" the root, "units[]" a unit object); any other key refuses the
// file.
extern const SettingsKeys kEmuSettingsFileKeys;

// One emulated unit as configured (not the service's unit record).
struct UnitSettings
{
    std::wstring UnitType = kDefaultUnitType;
    std::wstring UnitId = L"emulator1";
    uint32_t port = 8000;  // control port, assigned from the base port, never stored
    uint32_t SampleFreq = 48000;
    int32_t Mode = 0;      // the test signal the unit sends
    double Speed = 1.0;    // speed factor of the unit's clock

    ErrInfo Serialize(JSON::Value& object) const;
    ErrInfo Deserialize(const JSON::Value& object);
    // The same as part of the settings file: throws SettingsValueError, naming the key
    // by the object's place in the file.
    void Read(const SettingsObject& object);
};

struct EmuSettings
{
    std::wstring AddrStr;  // local IPv4 address of every socket; empty: unbound
    int32_t BasePort = 8000;
    int32_t BroadcastPort = 15001;
    std::vector<UnitSettings> units;

    ErrInfo Serialize(JSON::Value& root) const;
    // All or nothing: a value of the wrong type, out of range (ports 1..65535, sample rates, speed)
    // or not an address, or a key not in the table, fails and leaves the record as it was.
    ErrInfo Deserialize(const JSON::Value& root);
    std::wstring ToString() const;
    ErrInfo FromString(const std::wstring& text);
    ErrInfo FromFile(const std::wstring& path);
    ErrInfo ToFile(const std::wstring& path) const;
};

// Stereo pairs of a unit type: I inputs (sent by the unit), O outputs (received by the unit).
uint32_t EmuInputs(const std::wstring& unitType);
uint32_t EmuOutputs(const std::wstring& unitType);
bool EmuIsFmUnit(const std::wstring& unitType);

// The emulator's control sockets (a unit's connection, the discovery listener): single datagrams
// of at most 1432 bytes, no broadcast sending, bound to addrStr:port (unbound when addrStr is empty).
JsonUdpManagerParams EmuControlParams(IJsonUdpReceiver* receiver, const std::wstring& addrStr, uint32_t port);

class AudioCardEmu : public ISyncTarget, public IJsonUdpReceiver
{
public:
    static constexpr unsigned kBlock = 192;  // samples per tick and per RTP packet

    explicit AudioCardEmu(INetManager* controlNetManager);
    virtual ~AudioCardEmu();
    AudioCardEmu(const AudioCardEmu&) = delete;
    AudioCardEmu& operator=(const AudioCardEmu&) = delete;

    ErrInfo Init(const EmuSettings& emuSettings, const UnitSettings& unitSettings);
    ErrInfo InitAudio(unsigned rate);
    // Where the unit receives the service's audio: one address per stereo output.
    std::vector<IpAddr> ReceiveAddrs() const;
    ErrInfo Start();
    ErrInfo StartAudio();
    ErrInfo Stop();
    ErrInfo StopAudio();

    void OnSync(ISyncSource* source, int64_t timestamp, uint32_t rate) override;

    std::shared_ptr<JsonMsgDevInfo> MakeDevInfo();
    ErrInfo SendMsg(std::shared_ptr<JsonMsg> message, const IpAddr& destination);
    void OnBroadcastMsg(std::shared_ptr<JsonMsg> message, const IpAddr& sender);

    void OnMsgSent(IJsonUdpManager* manager, std::shared_ptr<JsonMsg> message) override;
    void OnMsgReceived(IJsonUdpManager* manager, std::shared_ptr<JsonMsg> message, const IpAddr& sender) override;
    void OnError(IJsonUdpManager* manager, ErrInfo error) override;

    // Views for the tests.
    bool IsTestOk() const { return testOk; }
    const UnitSettings& GetUnitSettings() const { return unitSettings; }
    std::vector<int32_t> GetFmFreq() const { return fmFreq; }
    IJsonUdpConnect* GetConnection() { return connection.get(); }

private:
    // The block at `timestamp` of the unit's clock, due at the counter value `due` (0: now).
    void Tick(int64_t timestamp, int64_t due);
    int64_t lastBlock = -1;  // the clock's last block, on its thread
    void HandleMessage(std::shared_ptr<JsonMsg> message, const IpAddr& sender);
    // Queues the answer to a request; a refusal is logged.
    void Answer(std::shared_ptr<JsonMsg> reply, const JsonMsg& request, const IpAddr& sender);
    bool CheckTestPattern() const;

    std::shared_ptr<IDebugLog> log;
    EmuSettings emuSettings;
    UnitSettings unitSettings;
    INetManager* rtpNetManager = nullptr;
    INetManager* controlNetManager = nullptr;
    RtpManagerInfo rtpSettings;
    std::shared_ptr<ISyncManager> syncManager;
    std::shared_ptr<IRtpAudioManager> rtpManager;
    std::shared_ptr<IJsonUdpConnect> connection;
    std::atomic<bool> testOk{false};
    std::vector<float> audio;
    std::vector<float*> recvPointers;
    std::vector<float*> sendPointers;
    std::vector<int32_t> fmFreq, fmRssi, fmSnr, fmMultipath, fmPilot;
};

}  // namespace Network
