/*
 * Emulates audio units on the network, each built from three parts: a sync manager that ticks its
 * clock, an RTP audio manager that moves its sound, and a JSON UDP connection that carries control
 * requests. The settings records are read from and written to JSON text all or nothing, so a
 * refused value leaves a record unchanged. Init builds the three parts and binds the sockets, and
 * Start runs audio before control. After that, each sync tick receives a block, checks the test
 * ramp on the first output pair and sends the configured test signal. Control requests are
 * dispatched by message type and answered through the same connection, and discovery broadcasts
 * are answered with the unit's description.
 */
#include "AudioCardEmu.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/text.h"
#include "foundation/textfiles.h"
#include "network/rtppacket.h"

namespace {

const char* const kSource = "src\\AudioCardEmu";

// The kind of a unit object in the settings file.
const wchar_t* const kEmuUnitObject = L"units[]";

// Half a step of the test ramp: a sample further than this from its place has been damaged.
constexpr double kPatternTolerance = 0.0026041666666666665;

// Wraps a settings exception in a failed ErrInfo: a SettingsValueError text is kept as is, and any
// other exception text gets the generic prefix.
ErrInfo SettingsError(const char* method, unsigned line, const std::exception& e)
{
    ErrInfo err(method, kSource, line);
    // A refused value names its key itself; anything else comes from the JSON accessors.
    if (dynamic_cast<const Network::SettingsValueError*>(&e))
        err.SetErrorUtf8(e.what());
    else
        err.SetErrorUtf8((std::string("Invalid settings value: ") + e.what()).c_str());
    return err;
}

}  // namespace

namespace Network {

uint32_t EmuInputs(const std::wstring& unitType) { return InputsByUnitType(unitType); }
uint32_t EmuOutputs(const std::wstring& unitType) { return OutputsByUnitType(unitType); }
bool EmuIsFmUnit(const std::wstring& unitType) { return unitType == kUnitTypeVX512; }

// Builds the parameters of a control socket. The port is narrowed to 16 bits, and the receiver
// gets every datagram the socket takes.
JsonUdpManagerParams EmuControlParams(IJsonUdpReceiver* receiver, const std::wstring& addrStr, uint32_t port)
{
    JsonUdpManagerParams params;
    params.receiver = receiver;
    params.localAddr.Set(addrStr, static_cast<uint16_t>(port));
    params.broadcast = 0;
    params.maxDatagram = 1432;
    return params;
}

// ---- settings ----

const SettingsKeys kEmuSettingsFileKeys = {
    {L"", L"AddrStr"},
    {L"", L"BasePort"},
    {L"", L"BroadcastPort"},
    {L"", L"units"},
    {kEmuUnitObject, L"Mode"},
    {kEmuUnitObject, L"SampleFreq"},
    {kEmuUnitObject, L"Speed"},
    {kEmuUnitObject, L"UnitId"},
    {kEmuUnitObject, L"UnitType"},
};

// Writes the five configured fields. The assigned control port is left out, so it never reaches
// the file.
ErrInfo UnitSettings::Serialize(JSON::Value& object) const
{
    object[L"UnitType"].SetWString(UnitType);
    object[L"UnitId"].SetWString(UnitId);
    object[L"SampleFreq"].SetUInt(SampleFreq);
    object[L"Mode"].SetInt(Mode);
    object[L"Speed"].SetDouble(Speed);
    return ErrInfo("Network::UnitSettings::Serialize", kSource, 69);
}

// Reads one unit object on its own, checking its keys against the unit kind of the file's key
// table. Failures come back as an ErrInfo rather than an exception.
ErrInfo UnitSettings::Deserialize(const JSON::Value& object)
{
    const char* const method = "Network::UnitSettings::Deserialize";
    try {
        Read(SettingsObject(object, L"", kEmuSettingsFileKeys, kEmuUnitObject));
    } catch (const std::exception& e) {
        return SettingsError(method, 81, e);
    }
    return ErrInfo(method, kSource, 81);
}

// Each accessor either stores a checked value in the copy or throws, so the move at the end
// happens only when every member passed.
void UnitSettings::Read(const SettingsObject& object)
{
    // Read into a copy: a refused member leaves the record as it was.
    UnitSettings next(*this);
    object.Text(L"UnitType", next.UnitType);
    object.Text(L"UnitId", next.UnitId);
    // The sample rate is range-checked here only; InitAudio later refuses a rate that no model
    // runs at.
    object.Integer(L"SampleFreq", kMinSampleFreq, kMaxSampleFreq, next.SampleFreq);
    object.Integer(L"Mode", INT32_MIN, INT32_MAX, next.Mode);
    // The unit's clock runs at this speed; the sync manager takes no other.
    object.Number(L"Speed", SyncManager::kMinSpeed, SyncManager::kMaxSpeed, next.Speed);
    *this = std::move(next);
}

// Stops at the first unit that fails and returns its error, leaving the later units unwritten.
ErrInfo EmuSettings::Serialize(JSON::Value& root) const
{
    root[L"AddrStr"].SetWString(AddrStr);
    root[L"BasePort"].SetInt(BasePort);
    root[L"BroadcastPort"].SetInt(BroadcastPort);
    for (size_t i = 0; i < units.size(); ++i) {
        // Indexing by i grows the units array in order, so the file keeps the order of the vector.
        ErrInfo unit = units[i].Serialize(root[L"units"][i]);
        if (!unit.IsOk())
            return unit;
    }
    return ErrInfo("Network::EmuSettings::Serialize", kSource, 99);
}

ErrInfo EmuSettings::Deserialize(const JSON::Value& value)
{
    const char* const method = "Network::EmuSettings::Deserialize";
    // All reads go into this copy, which replaces the record only after the whole file passed.
    EmuSettings next(*this);
    try {
        const SettingsObject root(value, L"", kEmuSettingsFileKeys);
        // Empty: the sockets are opened without a local address.
        root.Address(L"AddrStr", true, next.AddrStr);
        root.Integer(L"BasePort", kMinSettingsPort, kMaxSettingsPort, next.BasePort);
        root.Integer(L"BroadcastPort", kMinSettingsPort, kMaxSettingsPort, next.BroadcastPort);
        // A missing or empty list still yields one default unit, so Init always has something to
        // emulate.
        ReadUnits(root, L"units", next.units);
        if (next.units.empty())
            next.units.push_back(UnitSettings());
        // Each unit takes a block of consecutive ports after the one before it.
        AssignPortBlocks(root, L"units", next.BasePort, next.units);
    } catch (const std::exception& e) {
        return SettingsError(method, 131, e);
    }
    *this = std::move(next);
    return ErrInfo(method, kSource, 131);
}

// Returns an empty string on any failure, which ToFile takes as the sign of a failed
// serialization.
std::wstring EmuSettings::ToString() const
{
    try {
        JSON::Value root;
        if (!Serialize(root).IsOk())
            return std::wstring();
        return JSON::ValueToString(root);
    } catch (const std::exception&) {
        return std::wstring();
    }
}

// Parse failures stop here with their own message; a parsed tree then goes through the
// all-or-nothing Deserialize.
ErrInfo EmuSettings::FromString(const std::wstring& text)
{
    JSON::Value root;
    try {
        ParseSettingsText(text, root);
    } catch (const SettingsParseError& e) {  // names the place and the parser's reason
        return ErrInfo("Network::EmuSettings::FromString", kSource, 160).SetErrorUtf8(e.what());
    } catch (const std::exception& e) {  // memory for an absurd text
        return ErrInfo("Network::EmuSettings::FromString", kSource, 160)
            .SetErrorUtf8((std::string("Parse error: ") + e.what()).c_str());
    }
    return Deserialize(root);
}

// A read failure is returned as is, so callers can test its code for a missing file.
ErrInfo EmuSettings::FromFile(const std::wstring& path)
{
    std::wstring text;
    ErrInfo read = ReadSettingsFile(path, text);
    if (!read.IsOk())
        return read;
    return FromString(text);
}

ErrInfo EmuSettings::ToFile(const std::wstring& path) const
{
    const std::wstring text = ToString();
    if (text.empty())
        return ErrInfo("Network::EmuSettings::ToFile", kSource, 148).SetError(L"Can not serialize settings");
    return fs::WriteWholeFile(path.c_str(), text);
}

// ---- the unit ----

AudioCardEmu::AudioCardEmu(INetManager* controlNetManager_)
    : log(GetProcessLog()), rtpNetManager(CreateNetManager(SharedNetThreads())), controlNetManager(controlNetManager_)
{
}

// Stopping the connection first means no request handler runs while the managers are released. The
// net manager is deleted only after the RTP manager that was created on it.
AudioCardEmu::~AudioCardEmu()
{
    // The connection's worker calls into this unit (and a "set_state" drives the sync and RTP
    // objects): it ends before anything it might touch goes.
    if (connection)
        connection->Stop();
    syncManager.reset();
    rtpManager.reset();
    connection.reset();
    delete rtpNetManager;
}

// Copies the settings, resets the FM tables, and replaces all three managers. It must run before
// Start, and the audio is bound before the control socket.
ErrInfo AudioCardEmu::Init(const EmuSettings& emu, const UnitSettings& unit)
{
    emuSettings = emu;
    unitSettings = unit;

    // FM tables are emptied for every unit, so a non-FM unit answers their requests with "Not
    // supported".
    fmFreq.clear();
    fmRssi.clear();
    fmSnr.clear();
    fmMultipath.clear();
    fmPilot.clear();
    if (EmuIsFmUnit(unitSettings.UnitType)) {
        for (uint32_t i = 0; i < EmuInputs(unitSettings.UnitType); ++i) {
            fmFreq.push_back(100500);
            fmRssi.push_back(40);
            fmSnr.push_back(80);
            fmMultipath.push_back(50);
            fmPilot.push_back(1);
        }
    }

    // The old connection may still call into this unit, so it is stopped before its replacement is
    // made.
    if (connection)
        connection->Stop();
    const std::wstring& id = unitSettings.UnitId;
    // Each part is named after the unit id, for example "emulator1.SyncManager".
    syncManager.reset(CreateSyncManager(StringFormat(L"%s.%s", id, std::wstring(L"SyncManager"))));
    rtpManager.reset(CreateRtpAudioManager(StringFormat(L"%s.%s", id, std::wstring(L"RtpManager")), rtpNetManager));
    connection.reset(CreateJsonUdpConnect(StringFormat(L"%s.%s", id, std::wstring(L"JsonUdpConnect")), controlNetManager));

    // Registers this unit for OnSync calls, which drive Tick.
    syncManager->AddTarget(this);

    // A receive port that another program holds fails the audio's Init, naming the port: the
    // start ends there instead of running a deaf unit.
    ErrInfo audio = InitAudio(unitSettings.SampleFreq);
    if (!audio.IsOk())
        return audio;

    ErrInfo control = connection->Init(EmuControlParams(this, emuSettings.AddrStr, unitSettings.port));
    if (!control.IsOk())
        return control;
    return ErrInfo("Network::AudioCardEmu::Init", kSource, 230);
}

// One address per stereo output, two ports apart, starting two above the control port. For
// example, control port 8000 with two outputs gives 8002 and 8004.
std::vector<IpAddr> AudioCardEmu::ReceiveAddrs() const
{
    std::vector<IpAddr> addrs;
    for (uint32_t i = 0; i < EmuOutputs(unitSettings.UnitType); ++i) {
        IpAddr addr;
        addr.Set(emuSettings.AddrStr, static_cast<uint16_t>(unitSettings.port + 2 + 2 * i));
        addrs.push_back(addr);
    }
    return addrs;
}

// Runs both at first start and when a "set_state" request changes the rate. The RTP record is
// rebuilt from scratch each time, so each send channel starts with a default address.
ErrInfo AudioCardEmu::InitAudio(unsigned rate)
{
    // The models' rates, which the service checks its rate against too.
    const unsigned payloadType = RtpPayloadTypeFromSampleFreq(rate);
    // A payload type of 0 means the rate has no RTP mapping.
    if (payloadType == 0 || !IsUnitSampleRate(rate))
        return ErrInfo("Network::AudioCardEmu::InitAudio", kSource, 237)
            .SetError(StringFormat(L"Sample freq %d is not supported: the unit runs at %s", static_cast<int>(rate),
                                   UnitSampleRatesText()));

    // The sync clock ticks once per block of kBlock samples at this rate.
    ErrInfo freq = syncManager->SetSyncFreq(rate, kBlock);
    ErrInfo speed = syncManager->SetSpeed(unitSettings.Speed);

    rtpSettings = RtpManagerInfo();
    rtpSettings.SampleFreq = rate;
    rtpSettings.PacketSmplSize = kBlock;
    // The window holds the service's packets from their arrival to their take, and what arrives
    // while this clock is held up and catches up back to back.
    rtpSettings.ResyncDelay = 4;
    // With ResyncDelay 4, the buffer holds 8 packets plus the sync manager's largest lag in steps.
    rtpSettings.JitterBufSize = rtpSettings.ResyncDelay + 4 + static_cast<uint32_t>(SyncManager::kMaxLagSteps);
    rtpSettings.RecvAddrs = ReceiveAddrs();
    // One send channel per stereo input, all with the payload type of the current rate.
    for (uint32_t i = 0; i < EmuInputs(unitSettings.UnitType); ++i) {
        RtpSendChanInfo chan;
        chan.payloadType = payloadType;
        rtpSettings.SendChans.push_back(chan);
    }
    ErrInfo init = rtpManager->Init(rtpSettings);
    if (!init.IsOk())
        return init;
    return ErrInfo("Network::AudioCardEmu::InitAudio", kSource, 265);
}

// RTP starts before the clock, so the first tick finds its sockets running. If either fails,
// everything is stopped and the first failure is returned.
ErrInfo AudioCardEmu::StartAudio()
{
    ErrInfo started = rtpManager->Start();
    if (started.IsOk())
        started = syncManager->Start();
    if (!started.IsOk()) {
        ErrInfo stopped = Stop();
        return started;
    }
    return ErrInfo("Network::AudioCardEmu::StartAudio", kSource, 296);
}

// The control connection starts last, so requests arrive only once audio is running.
ErrInfo AudioCardEmu::Start()
{
    ErrInfo started = StartAudio();
    if (started.IsOk())
        started = connection->Start();
    if (!started.IsOk()) {
        ErrInfo stopped = Stop();
        return started;
    }
    return ErrInfo("Network::AudioCardEmu::Start", kSource, 281);
}

// Each manager is checked before use, so this also works before Init or after a failed Init.
ErrInfo AudioCardEmu::StopAudio()
{
    if (syncManager)
        ErrInfo stopped = syncManager->Stop();
    if (rtpManager)
        rtpManager->Stop();
    return ErrInfo("Network::AudioCardEmu::StopAudio", kSource, 314);
}

ErrInfo AudioCardEmu::Stop()
{
    ErrInfo audio = StopAudio();
    return ErrInfo("Network::AudioCardEmu::Stop", kSource, 306);
}

// Exceptions are logged here rather than passed back into the sync manager's thread. A due count
// of 0 tells Tick to read the counter itself.
void AudioCardEmu::OnSync(ISyncSource*, int64_t timestamp, uint32_t)
{
    try {
        Tick(timestamp, syncManager ? syncManager->GetTickDue() : 0);
    } catch (const std::exception& e) {
        log->Write(std::string("AudioCardEmu tick failed: ") + e.what());
    }
}

// Checks only the first stereo pair. The left channel must rise from 1/192 to 1 and the right fall
// from 1 to 1/192; for example, i = 0 expects 1/192 on the left and 1.0 on the right. The
// tolerance is half of that 1/192 step.
bool AudioCardEmu::CheckTestPattern() const
{
    const float* left = audio.data();
    const float* right = left + kBlock;
    for (unsigned i = 0; i < kBlock; ++i) {
        const float wantLeft = static_cast<float>(i + 1) / kBlock;
        const float wantRight = static_cast<float>(kBlock - i) / kBlock;
        if (std::fabs(left[i] - wantLeft) > static_cast<float>(kPatternTolerance) ||
            std::fabs(right[i] - wantRight) > static_cast<float>(kPatternTolerance))
            return false;
    }
    return true;
}

// Runs one block: keeps the block count, lays out the buffer, receives, checks, then fills and
// sends the test signal.
void AudioCardEmu::Tick(int64_t timestamp, int64_t due)
{
    // A unit's clock does not stop while its program is held up: the blocks it passed over are
    // gone from its stream, and what follows is in its place.
    const int64_t block = timestamp >= 0 ? timestamp / kBlock : lastBlock + 1;
    // For example, timestamp 1920 gives block 10. After block 7, SkipSend(2) drops blocks 8 and 9
    // from the send stream.
    if (lastBlock >= 0 && block > lastBlock + 1)
        rtpManager->SkipSend(static_cast<uint64_t>(block - lastBlock - 1));
    // A timestamp that goes back or repeats still moves lastBlock forward by one, so block numbers
    // only rise.
    lastBlock = std::max(block, lastBlock + 1);
    const int64_t dueCounter = due != 0 ? due : os::QpcCounter();
    const uint32_t inputs = EmuInputs(unitSettings.UnitType);
    const uint32_t outputs = EmuOutputs(unitSettings.UnitType);
    // Inputs and outputs share one buffer of max(inputs, outputs) pairs. Each pair is 384 floats,
    // left in 0..191 and right in 192..383.
    const size_t pairs = std::max(inputs, outputs);
    const size_t pairFloats = 2 * kBlock;

    // The buffer is laid out again only when its size changes, so pointer views into it stay valid
    // between ticks.
    if (audio.size() != pairs * pairFloats) {
        audio.assign(pairs * pairFloats, 0.0f);
        recvPointers.clear();
        sendPointers.clear();
        for (uint32_t p = 0; p < outputs; ++p) {
            recvPointers.push_back(&audio[p * pairFloats]);
            recvPointers.push_back(&audio[p * pairFloats + kBlock]);
        }
        for (uint32_t p = 0; p < inputs; ++p) {
            sendPointers.push_back(&audio[p * pairFloats]);
            sendPointers.push_back(&audio[p * pairFloats + kBlock]);
        }
    }
    // Zeroing every tick means channels that are not written below, and mode 0, send silence.
    std::fill(audio.begin(), audio.end(), 0.0f);

    // Received audio fills the shared buffer; it is checked before the send signal overwrites it.
    ErrInfo received = rtpManager->RecvAudioAt(recvPointers, kBlock, TakeTime{lastBlock, dueCounter});

    // Only a received stream can carry the pattern; a unit without outputs has nothing to check
    // (and, without any pair, no buffer to read).
    if (outputs > 0) {
        const bool ok = CheckTestPattern();
        if (ok != testOk.load()) {
            testOk = ok;
            log->Write(ok ? L"Test data stream OK" : L"Test data stream FAILED");
        }
    }

    // With no inputs, sendPointers is empty and no signal is built.
    if (inputs == 0) {
        ErrInfo sent = rtpManager->SendAudio(sendPointers, kBlock);
        return;
    }

    const int32_t mode = unitSettings.Mode;
    for (uint32_t p = 0; p < inputs; ++p) {
        // In modes 3 and 4 the amplitude is the due time, in ten-millionths of a second, taken
        // modulo 100,000,000 and divided by 100,000,000. For example, a due time of 12.5 s gives
        // 125,000,000 mod 100,000,000 = 25,000,000, so an amplitude of 0.25.
        float amplitude = 1.0f;
        // The time code is when the block was due on the unit's clock, as a unit's converter
        // makes it, not when a held-up program got round to it.
        if (mode == 3 || mode == 4)
            amplitude = static_cast<float>(
                static_cast<double>(MulDiv64(dueCounter, 10000000, os::QpcFrequency()) % 100000000) / 100000000.0);
        float* left = &audio[p * pairFloats];
        float* right = left + kBlock;
        // Mode 1 fills both channels and mode 2 only the left. Modes 3 and 4 are the same pair
        // with the time-code amplitude. Any other mode sends silence.
        const bool toLeft = mode >= 1 && mode <= 4;
        const bool toRight = mode == 1 || mode == 3;
        for (unsigned k = 1; k <= kBlock; ++k) {
            // A ramp from amplitude/192 at k = 1 up to the full amplitude at k = 192.
            const float sample = static_cast<float>(k) * amplitude / static_cast<float>(kBlock);
            if (toLeft)
                left[k - 1] = sample;
            if (toRight)
                right[k - 1] = sample;
        }
    }
    ErrInfo sent = rtpManager->SendAudio(sendPointers, kBlock);
}

std::shared_ptr<JsonMsgDevInfo> AudioCardEmu::MakeDevInfo()
{
    auto info = std::make_shared<JsonMsgDevInfo>();
    info->unit_id = unitSettings.UnitId;
    info->unit_type = unitSettings.UnitType;
    // The first receive address, as returned by ReceiveAddrs.
    info->rtp_port = unitSettings.port + 2;
    info->inputs = EmuInputs(unitSettings.UnitType);
    info->outputs = EmuOutputs(unitSettings.UnitType);
    return info;
}

ErrInfo AudioCardEmu::SendMsg(std::shared_ptr<JsonMsg> message, const IpAddr& destination)
{
    return connection->Send(message, destination);
}

void AudioCardEmu::OnBroadcastMsg(std::shared_ptr<JsonMsg> message, const IpAddr& sender)
{
    try {
        if (std::dynamic_pointer_cast<JsonMsgDevFind>(message))
            Answer(MakeDevInfo(), *message, sender);
    } catch (const std::exception& e) {
        log->Write(std::string("AudioCardEmu discovery answer failed: ") + e.what());
    }
}

void AudioCardEmu::OnMsgSent(IJsonUdpManager*, std::shared_ptr<JsonMsg>) {}

void AudioCardEmu::OnError(IJsonUdpManager*, ErrInfo) {}

void AudioCardEmu::OnMsgReceived(IJsonUdpManager* manager, std::shared_ptr<JsonMsg> message, const IpAddr& sender)
{
    // Ignores messages that arrive from any manager other than this unit's own connection.
    if (!message || !connection || manager != static_cast<IJsonUdpManager*>(connection.get()))
        return;
    HandleMessage(message, sender);
}

void AudioCardEmu::Answer(std::shared_ptr<JsonMsg> reply, const JsonMsg& request, const IpAddr& sender)
{
    // The connection keeps room for the answer to each request it acknowledged; a refusal here
    // leaves a peer waiting for an answer that never comes, so it is said.
    ErrInfo sent = SendMsg(std::move(reply), sender);
    if (!sent.IsOk())
        log->Write(StringFormat(L"ERROR: Answer to %s %u from %s not queued: %s", request.msg, request.msg_id,
                                sender.ToString(), sent.Text()));
}

// Get requests are answered. The set requests and rate changes handled here send no reply, apart
// from the error replies below.
void AudioCardEmu::HandleMessage(std::shared_ptr<JsonMsg> message, const IpAddr& sender)
{
    const bool fm = EmuIsFmUnit(unitSettings.UnitType);
    // Replies with error 1 to an FM request made to a unit that has no FM tables.
    auto notSupported = [&] { Answer(std::make_shared<JsonMsgError>(1, L"Not supported", message->msg_id), *message, sender); };

    if (std::dynamic_pointer_cast<JsonMsgGetDevInfo>(message)) {
        Answer(MakeDevInfo(), *message, sender);
    } else if (std::dynamic_pointer_cast<JsonMsgGetInputs>(message)) {
        auto reply = std::make_shared<JsonMsgInputs>();
        for (const RtpSendChanInfo& chan : rtpSettings.SendChans)
            reply->inputs.push_back(chan.addr);
        Answer(reply, *message, sender);
    } else if (auto setInputs = std::dynamic_pointer_cast<JsonMsgSetInputs>(message)) {
        // A count mismatch is only logged; the peer gets no reply.
        if (setInputs->inputs.size() != rtpSettings.SendChans.size()) {
            log->Write(L"ERROR: Incorrect inputs count");
            return;
        }
        for (size_t i = 0; i < setInputs->inputs.size(); ++i) {
            // Entries marked false leave their channel unchanged.
            if (!setInputs->inputs[i].first)
                continue;
            IpAddr addr = setInputs->inputs[i].second;
            // An invalid address is cleared before it is stored and passed to the RTP manager.
            if (!addr.IsValid())
                addr.Clear();
            rtpSettings.SendChans[i].addr = addr;
            ErrInfo set = rtpManager->SetSendChanAddr(i, addr);
        }
    } else if (auto setState = std::dynamic_pointer_cast<JsonMsgSetState>(message)) {
        // A request for the rate already running is ignored, so the audio is not restarted.
        if (setState->device_freq == syncManager->GetSyncFreq())
            return;
        // Changing the rate stops the audio, rebuilds it with InitAudio and starts it again, while
        // the control connection keeps running.
        ErrInfo stopped = StopAudio();
        ErrInfo init = InitAudio(setState->device_freq);
        ErrInfo started = StartAudio();
    } else if (std::dynamic_pointer_cast<JsonMsgGetFmFreq>(message)) {
        if (!fm)
            return notSupported();
        auto reply = std::make_shared<JsonMsgFmFreq>();
        reply->freq = fmFreq;
        Answer(reply, *message, sender);
    } else if (auto setFreq = std::dynamic_pointer_cast<JsonMsgSetFmFreq>(message)) {
        if (!fm)
            return notSupported();
        if (setFreq->freq.size() != fmFreq.size()) {
            Answer(std::make_shared<JsonMsgError>(2, L"Number of channels mismatch", message->msg_id), *message, sender);
            return;
        }
        // A zero entry keeps that channel's frequency, so a request can change only some channels.
        for (size_t i = 0; i < fmFreq.size(); ++i)
            if (setFreq->freq[i] != 0)
                fmFreq[i] = setFreq->freq[i];
    } else if (std::dynamic_pointer_cast<JsonMsgGetFmQuality>(message)) {
        if (!fm)
            return notSupported();
        auto reply = std::make_shared<JsonMsgFmQuality>();
        reply->rssi = fmRssi;
        reply->snr = fmSnr;
        reply->multipath = fmMultipath;
        reply->pilot = fmPilot;
        Answer(reply, *message, sender);
    }
}

}  // namespace Network
