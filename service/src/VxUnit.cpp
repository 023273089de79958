#include "VxUnit.h"

#include "network/rtpaudiomanager.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/fs.h"
#include "foundation/module.h"
#include "foundation/text.h"
#include "network/syncmanager.h"

namespace vx418srv {

namespace {

const char kFile[] = "src\\VxUnit";

// A port block beyond 65535 would wrap into somebody else's ports.
bool MakeAddr(const std::wstring& host, uint64_t port, Network::IpAddr& addr)
{
    addr.Clear();
    if (port == 0 || port > 0xFFFF)
        return false;
    return addr.Set(host, static_cast<uint16_t>(port));
}

}  // namespace

bool UnitDiscovery::TakeSearchTurn(int64_t now)
{
    std::lock_guard<std::mutex> l(mutex_);
    if (searched_ && now < nextSearchTime_)
        return false;
    searched_ = true;
    nextSearchTime_ = now + VxUnit::kSearchSpacing100ns;
    return true;
}

void UnitDiscovery::Add(const std::wstring& id, VxUnit* unit)
{
    std::lock_guard<std::mutex> l(mutex_);
    units_.emplace(id, unit);
}

void UnitDiscovery::Remove(VxUnit* unit)
{
    std::lock_guard<std::mutex> l(mutex_);
    for (auto it = units_.begin(); it != units_.end();)
        it = it->second == unit ? units_.erase(it) : std::next(it);
}

void UnitDiscovery::Forward(const std::wstring& id, const std::shared_ptr<Network::JsonMsg>& message,
                            const Network::IpAddr& from)
{
    std::lock_guard<std::mutex> l(mutex_);
    auto it = units_.find(id);
    if (it != units_.end())
        it->second->OnMsgReceived(nullptr, message, from);
}

const wchar_t* BodyStateName(uint32_t state)
{
    switch (state) {
    case BodyStateDisconnected:
        return L"Disconnected";
    case BodyStateWaitingDevInfo:
        return L"WaitingDevInfo";
    case BodyStateConnected:
        return L"Connected";
    default:
        return L"Undefined";
    }
}

VxUnit::VxUnit(IUnitBrain* brain, uint64_t index)
    : brain(brain), index(index), rtpParams(new Network::RtpManagerInfo()), log(GetProcessLog()), clock(&os::Now100ns)
{
    connParams.maxDatagram = 1432;
    rtpParams->SampleFreq = 0;
    rtpParams->PacketSmplSize = 0;
    // The card sets the placement at every block; this one holds until it does.
    rtpParams->ResyncDelay = kBasePlacement;
    SetPlacementLimits(BrainSettings());
}

void VxUnit::SetPlacementLimits(const BrainSettings& settings)
{
    // The window holds a packet from its arrival until its take at the most placement, and what
    // arrives meanwhile while the card's ticks are held up for as long as they are caught up
    // back to back (beyond that they pass the blocks over), with a block of jitter either side.
    rtpParams->JitterBufSize = kBasePlacement + settings.ExtraPlacementBlocks(kBlockSamples) + 4 +
                               static_cast<uint32_t>(Network::SyncManager::kMaxLagSteps);
}

VxUnit::~VxUnit()
{
    DestroyObjects();
    rtpParams.reset();
}

void VxUnit::OnSync(Network::ISyncSource* source, int64_t timestamp, uint32_t rate)
{
    // On the RTP socket thread: a target's failure must neither reach that thread nor cost the
    // stamp that keeps the unit connected.
    try {
        targets.Notify(this, timestamp, rate);
    } catch (...) {
        Log(L"VxUnit::OnSync: a sync target failed");
    }
    if (source != nullptr && source == ownSource.load())
        lastRtpTime = clock.load()();
}

void VxUnit::AddTarget(Network::ISyncTarget* target)
{
    targets.Add(target);
}

ErrInfo VxUnit::DelTarget(Network::ISyncTarget* target)
{
    return targets.Del(target, "vx418srv::VxUnit::DelTarget");
}

namespace {

// The connection's give-up, as it reports it.
const wchar_t kNoAck[] = L"Protocol error. No ack received";

}  // namespace

void VxUnit::OnMsgSent(Network::IJsonUdpManager*, std::shared_ptr<Network::JsonMsg> message)
{
    // Not held to the cap on received messages: these come only from the unit's own sends, and a
    // set-up whose acknowledgement was lost would wait for nothing.
    try {
        auto event = std::make_shared<BrainEventMsgSent>();
        event->message = std::move(message);
        ++queuedEvents;
        events.Push(std::move(event));
    } catch (...) {
        --queuedEvents;
    }
}

void VxUnit::OnMsgReceived(Network::IJsonUdpManager* manager, std::shared_ptr<Network::JsonMsg> message,
                           const Network::IpAddr& sender)
{
    // Only counted here: the main loop says the count (nothing is written on this thread).
    if (++queuedEvents > kMaxQueuedEvents) {
        --queuedEvents;
        ++droppedUnsaid;
        return;
    }
    try {
        auto event = std::make_shared<BrainEventMsgReceived>();
        event->manager = manager;
        event->message = std::move(message);
        event->from = sender;
        events.Push(std::move(event));
    } catch (...) {
        --queuedEvents;  // out of memory: the message is lost, the count stays true
        ++droppedUnsaid;
    }
}

void VxUnit::SayDroppedMessages(bool always)
{
    if (droppedUnsaid == 0)
        return;
    const int64_t now = clock.load()();
    if (!always && now < nextDropReport)
        return;
    nextDropReport = now + kDropReportSpacing100ns;
    Log(L"Messages from unit " + unitSettings.UnitId + L" dropped: " + std::to_wstring(droppedUnsaid.exchange(0)) +
        L" (" + std::to_wstring(kMaxQueuedEvents) + L" were waiting for the service's main loop)");
}

void VxUnit::OnError(Network::IJsonUdpManager*, ErrInfo error)
{
    // Other failures (a datagram that is no message, a send that failed and is repeated) only
    // reach the debug log, as the dropped error writes itself there.
    if (error.IsOk() || error.Text() != kNoAck)
        return;
    try {
        ++queuedEvents;
        events.Push(std::make_shared<BrainEventGivenUp>());
    } catch (...) {
        --queuedEvents;
    }
}

ErrInfo VxUnit::Init(const BrainSettings& brainSettingsIn, const UnitSettings& unitSettingsIn, Network::ISyncTarget* brainTarget,
                     UnitDiscovery* discoveryIn)
{
    ErrInfo err("vx418srv::VxUnit::Init", kFile, __LINE__);
    // A unit streams at its model's rates only: at another one the card would run without its audio.
    // (A unit of an unknown model has no streams.)
    const std::wstring& type = unitSettingsIn.UnitType;
    const bool streams = Network::InputsByUnitType(type) + Network::OutputsByUnitType(type) > 0;
    if (streams && !Network::IsUnitSampleRate(brainSettingsIn.SampleFreq))
        return err.SetError(L"Unit \"" + unitSettingsIn.UnitId + L"\" (" + type + L") cannot run at SampleFreq " +
                            std::to_wstring(brainSettingsIn.SampleFreq) + L": its rates are " +
                            Network::UnitSampleRatesText());
    DestroyObjects();
    brainSettings = brainSettingsIn;
    unitSettings = unitSettingsIn;

    stateFilePath = UnitStateFilePath(GetModuleName(true, true), unitSettings.UnitId);
    ErrInfo read = unitState.FromFile(stateFilePath);
    const bool stateRead = read.IsOk();
    if (os::IsNotFound(read.Code())) {
        // Every unit's first start: nothing is wrong, and the file is written just below.
        Log(L"No state file yet for unit " + unitSettings.UnitId + L": " + stateFilePath + L" is created");
        read = ErrInfo("vx418srv::VxUnit::Init", kFile, __LINE__);  // the failure is let go unlogged
    }
    // Without a usable state file (a fresh installation) the frequencies are not known yet: one 0
    // per receiver, which "set_fm_freq" reads as "keep yours", so that they can be set at once.
    if (IsFmUnit() && !stateRead)
        unitState.fm_freq.assign(GetInputs(), 0);
    ErrInfo written = unitState.ToFile(stateFilePath);

    controlNet.reset(Network::CreateNetManager());
    // The units' audio sockets share a few threads: a thread waits for several units at once.
    rtpNet.reset(Network::CreateNetManager(Network::SharedNetThreads()));
    if (controlNet) {
        const std::wstring name = unitSettings.UnitId + L"." + L"JsonUdpConnect";
        connection.reset(makeConnection ? makeConnection(name, controlNet.get())
                                        : Network::CreateJsonUdpConnect(name, controlNet.get()));
    }
    if (rtpNet)
        rtpAudio.reset(Network::CreateRtpAudioManager(unitSettings.UnitId + L"." + L"RtpManager", rtpNet.get()));
    if (!controlNet || !connection || !rtpNet || !rtpAudio) {
        DestroyObjects();
        return err.SetError(L"Can not create objects");
    }

    // The clock's thread exchanges the blocks of every unit in turn: the socket calls of the
    // sends go to the process's pool, so that a tick does not grow with the number of units.
    rtpAudio->SetSendPool(Network::RtpSendPool::Shared());

    discovery = discoveryIn;
    if (brainTarget)
        AddTarget(brainTarget);
    ownSource = rtpAudio.get();
    rtpAudio->AddTarget(this);
    return err;
}

ErrInfo VxUnit::Start()
{
    ErrInfo err("vx418srv::VxUnit::Start", kFile, __LINE__);
    if (!connection || !rtpAudio)
        return err.SetError(L"Can not create objects");

    rtpParams->SampleFreq = brainSettings.SampleFreq;
    rtpParams->PacketSmplSize = kBlockSamples;
    SetPlacementLimits(brainSettings);
    rtpParams->RecvAddrs.clear();
    bool addrsOk = true;
    for (uint32_t k = 0; k < GetInputs(); ++k) {
        Network::IpAddr addr;
        addrsOk = MakeAddr(brainSettings.ServiceAddr, uint64_t(unitSettings.port) + 2 + 2 * k, addr) && addrsOk;
        rtpParams->RecvAddrs.push_back(addr);
    }
    rtpParams->SendChans.clear();
    for (uint32_t k = 0; k < GetOutputs(); ++k) {
        Network::RtpSendChanInfo chan;
        chan.payloadType = 100;
        rtpParams->SendChans.push_back(chan);
    }

    connParams.receiver = this;
    connParams.sendFilter = nullptr;
    connParams.defaultSendAddr.Clear();
    addrsOk = MakeAddr(brainSettings.ServiceAddr, unitSettings.port, connParams.localAddr) && addrsOk;
    // "dev_find" goes to a broadcast address, which the system refuses without SO_BROADCAST.
    connParams.broadcast = 1;
    if (!addrsOk) {
        DestroyObjects();
        return err.SetError(L"Incorrect service address or port");
    }

    err = connection->Init(connParams);
    if (!err.IsOk()) {
        DestroyObjects();
        return err;
    }
    err = connection->Start();
    // A receive port that another program holds fails the audio's Init, naming the port: the
    // start ends there instead of telling the unit to send where nobody hears. Until the unit is
    // found, its ports take nobody's audio.
    rtpAudio->SetRecvSource(Network::RtpSource::None());
    if (err.IsOk())
        err = rtpAudio->Init(*rtpParams);
    if (err.IsOk())
        err = rtpAudio->Start();
    if (!err.IsOk()) {
        DestroyObjects();
        return err;
    }
    if (!unitSettings.UnitId.empty() && discovery)
        discovery->Add(unitSettings.UnitId, this);
    return err;
}

ErrInfo VxUnit::RunQuant()
{
    ErrInfo err("vx418srv::VxUnit::RunQuant", kFile, __LINE__);
    // Only what was queued when the turn began: a steady stream cannot hold the main loop here.
    for (size_t n = queuedEvents.load(); n > 0; --n) {
        std::shared_ptr<BrainEvent> event = events.TryPop();
        if (!event)
            break;
        --queuedEvents;
        HandleEvent(event);
    }
    SayDroppedMessages(false);
    RunTimers();
    return err;
}

void VxUnit::HandleEvent(const std::shared_ptr<BrainEvent>& event)
{
    if (auto sent = std::dynamic_pointer_cast<BrainEventMsgSent>(event)) {
        OnMsgAcknowledged(sent->message);
        return;
    }
    if (std::dynamic_pointer_cast<BrainEventGivenUp>(event)) {
        OnMsgGivenUp();
        return;
    }
    auto received = std::dynamic_pointer_cast<BrainEventMsgReceived>(event);
    if (!received || !received->message)
        return;
    if (auto devInfo = std::dynamic_pointer_cast<Network::JsonMsgDevInfo>(received->message)) {
        if (devInfo->unit_id != unitSettings.UnitId) {
            if (discovery)
                discovery->Forward(devInfo->unit_id, received->message, received->from);
        } else {
            OnDevInfo(*devInfo, received->from);
        }
        return;
    }
    if (auto quality = std::dynamic_pointer_cast<Network::JsonMsgFmQuality>(received->message)) {
        if (brain)
            brain->OnUnitRadioQuality(index, *quality);
    }
}

void VxUnit::OnDevInfo(const Network::JsonMsgDevInfo& devInfo, const Network::IpAddr& from)
{
    // Also between its own searches: the answer may come from another unit's search. A unit whose
    // set-up is under way has answered already.
    if (bodyState == BodyStateConnected || settingUp || devInfo.unit_id != unitSettings.UnitId)
        return;
    if (devInfo.unit_type != unitSettings.UnitType) {
        Log(StringFormat(L"Unexpected device type '%s' instead of '%s'", devInfo.unit_type, unitSettings.UnitType));
        return;
    }
    if (devInfo.inputs != GetInputs()) {
        Log(StringFormat(L"Unexpected inputs number %d instead of %d", static_cast<int>(devInfo.inputs),
                                static_cast<int>(GetInputs())));
        return;
    }
    if (devInfo.outputs != GetOutputs()) {
        Log(StringFormat(L"Unexpected outputs number %d instead of %d", static_cast<int>(devInfo.outputs),
                                static_cast<int>(GetOutputs())));
        return;
    }
    ErrInfo connected = ConnectUnit(devInfo, from);
}

ErrInfo VxUnit::ConnectUnit(const Network::JsonMsgDevInfo& devInfo, const Network::IpAddr& from)
{
    ErrInfo err("vx418srv::VxUnit::ConnectUnit", kFile, __LINE__);
    if (devInfo.unit_id != unitSettings.UnitId)
        return err.SetError(L"Incorrect UnitId");
    if (!connection || !rtpAudio)
        return err.SetError(L"Can not create objects");
    // The unit's RTP ports come from the wire: a port block that does not fit below 65536 would
    // send its audio to ports it never named.
    std::vector<Network::IpAddr> sendAddrs;
    for (uint32_t i = 0; i < GetOutputs(); ++i) {
        Network::IpAddr addr = from;
        const uint64_t port = uint64_t(devInfo.rtp_port) + 2 * uint64_t(i);
        if (port == 0 || port > 0xFFFF)
            return err.SetError(L"Incorrect RTP port");
        addr.SetHostPort(static_cast<uint16_t>(port));
        sendAddrs.push_back(addr);
    }

    ErrInfo set = connection->SetDefaultSendAddr(from);
    for (size_t i = 0; i < sendAddrs.size(); ++i)
        ErrInfo chan = rtpAudio->SetSendChanAddr(i, sendAddrs[i]);
    // Its audio is taken from the address it answered from, and from no other; a stream that went
    // before (the unit may have started over) is forgotten, and the next one placed anew.
    rtpAudio->RestartStream();
    rtpAudio->SetRecvSource(Network::RtpSource::From(from));

    auto state = std::make_shared<Network::JsonMsgSetState>();
    state->device_freq = brainSettings.SampleFreq;
    auto inputs = std::make_shared<Network::JsonMsgSetInputs>();
    for (const Network::IpAddr& addr : rtpParams->RecvAddrs)
        inputs->inputs.emplace_back(true, addr);
    std::vector<std::shared_ptr<Network::JsonMsg>> setUp{state, inputs};
    if (IsFmUnit()) {
        if (auto freq = FmFreqMessage())
            setUp.push_back(freq);
        setUp.push_back(std::make_shared<Network::JsonMsgGetFmQuality>());
    }
    // A unit counts as connected only with its stream set up: a message the connection refuses
    // (too many waiting for the unit) sends the unit back to searching at once, and the next answer
    // sets it up anew. One the connection gives up, when the unit's acknowledgements come late, is
    // sent again until it is acknowledged (searching anew would only add every unit's answer to the
    // load that made them late); an acknowledgement that comes after the give-up counts, as the
    // connection reports it delivered after all. Until every set-up message is acknowledged the unit
    // stays found but not connected.
    unacknowledged.clear();
    for (const auto& message : setUp) {
        // The quality asked for is an answer to wait for, not a setting of the unit.
        const bool query = std::dynamic_pointer_cast<Network::JsonMsgGetFmQuality>(message) != nullptr;
        ErrInfo sent = query ? SendToUnit(message) : SendSetUp(message);
        if (!sent.IsOk()) {
            ErrInfo disconnected = DisconnectUnit();
            return err.SetError(L"Set-up message \"" + message->msg + L"\" refused (" + sent.Text() +
                                L"): the unit is searched for again");
        }
    }
    settingUp = true;
    if (bodyState != BodyStateWaitingDevInfo)
        SetBodyState(BodyStateWaitingDevInfo);
    return err;
}

void VxUnit::OnMsgAcknowledged(const std::shared_ptr<Network::JsonMsg>& message)
{
    auto it = std::find(unacknowledged.begin(), unacknowledged.end(), message);
    if (it == unacknowledged.end())
        return;
    unacknowledged.erase(it);
    setUpAlive = clock.load()();
    if (!unacknowledged.empty())
        return;
    setUpGivenUp = false;
    setUpResendAt = 0;
    setUpPause = 0;
    setUpRepeatSaid = false;
    if (settingUp) {
        settingUp = false;
        SetBodyState(BodyStateConnected);
    }
}

void VxUnit::OnMsgGivenUp()
{
    // Every message queued for the unit went with the one given up, the set-up messages still
    // waiting among them: without them the unit does not stream as it was told. A give-up of
    // something else with no set-up waiting costs only itself.
    if (!unacknowledged.empty())
        setUpGivenUp = true;
}

bool VxUnit::RunSetUp(int64_t now)
{
    if (unacknowledged.empty())
        return true;
    const std::wstring name = unacknowledged.front()->msg;
    // Its audio is a sign of life too: a unit that streams took its set-up, only its answers lag.
    if (now - std::max(setUpAlive, lastRtpTime.load()) > kTimeout100ns) {
        Log(L"Set-up message \"" + name +
            L"\" not acknowledged and no sign of the unit for 5 s: the unit is searched for again");
        ErrInfo disconnected = DisconnectUnit();
        return false;
    }
    if (!setUpGivenUp)
        return true;
    if (setUpResendAt == 0) {
        if (!setUpRepeatSaid)
            Log(L"Set-up message \"" + name + L"\" not acknowledged in time: sent again until it is");
        setUpRepeatSaid = true;
        setUpPause = setUpPause == 0 ? kFirstSetUpPause100ns : std::min(2 * setUpPause, kLongestSetUpPause100ns);
        setUpResendAt = now + setUpPause;
    }
    if (now < setUpResendAt)
        return true;
    setUpGivenUp = false;
    setUpResendAt = 0;
    // The same messages again, in their order: a unit that did get one takes the repeat as one.
    for (const auto& message : unacknowledged) {
        ErrInfo sent = SendToUnit(message);
        if (!sent.IsOk()) {
            Log(L"Set-up message \"" + message->msg + L"\" refused (" + sent.Text() + L"): the unit is searched for again");
            ErrInfo disconnected = DisconnectUnit();
            return false;
        }
    }
    return true;
}

ErrInfo VxUnit::DisconnectUnit()
{
    ErrInfo err("vx418srv::VxUnit::DisconnectUnit", kFile, __LINE__);
    unacknowledged.clear();
    settingUp = false;
    setUpGivenUp = false;
    setUpResendAt = 0;
    setUpPause = 0;
    setUpRepeatSaid = false;
    if (connection) {
        ErrInfo set = connection->SetDefaultSendAddr(Network::IpAddr());
        // A unit that comes back may have restarted and count its message ids from the same
        // start: its first "dev_info" must not pass for a repeat of the last message it sent.
        connection->ForgetReceived();
    }
    if (rtpAudio) {
        rtpAudio->SetRecvSource(Network::RtpSource::None());
        // Every send channel stops; a unit without outputs only logs that it has no channel 0.
        const size_t n = rtpAudio->GetSendChanCount();
        for (size_t i = 0; i < (n > 0 ? n : 1); ++i)
            ErrInfo chan = rtpAudio->SetSendChanAddr(i, Network::IpAddr());
    }
    SetBodyState(BodyStateDisconnected);
    return err;
}

void VxUnit::RunTimers()
{
    if (!connection)
        return;
    const int64_t now = clock.load()();
    if (!RunSetUp(now))
        return;
    switch (bodyState.load()) {
    case BodyStateDisconnected:
        if (!unitSettings.UnitId.empty() && (!discovery || discovery->TakeSearchTurn(now))) {
            ErrInfo sent = connection->SendDirect(std::make_shared<Network::JsonMsgDevFind>(), brainSettings.UnitBroadcastAddr);
            stateEntryTime = now;
            SetBodyState(BodyStateWaitingDevInfo);
        }
        break;
    case BodyStateWaitingDevInfo:
        // A unit being set up has the set-up's own time.
        if (!settingUp && now - stateEntryTime > kTimeout100ns)
            SetBodyState(BodyStateDisconnected);
        break;
    case BodyStateConnected:
        if (now - lastRtpTime.load() > kTimeout100ns) {
            Log(L"RTP stream timeout");
            ErrInfo disconnected = DisconnectUnit();
        }
        break;
    default:
        break;
    }
}

void VxUnit::SetBodyState(uint32_t state)
{
    Log(StringFormat(L"BodyState %s->%s", std::wstring(BodyStateName(bodyState.load())),
                            std::wstring(BodyStateName(state))));
    if (state == BodyStateConnected)
        lastRtpTime = clock.load()();
    bodyState = state;
}

void VxUnit::ExchangeBlock(const std::vector<float*>& record, const std::vector<float*>& playback,
                           const Network::TakeTime& at)
{
    if (!rtpAudio)
        return;
    ErrInfo received = rtpAudio->RecvAudioAt(record, kBlockSamples, at);
    // Test mode needs a record channel and two playback channels; a unit without them (an FM
    // unit has no playback) exchanges as usual.
    if (brainSettings.TestMode && !record.empty() && playback.size() >= 2) {
        for (unsigned i = 0; i < kBlockSamples; ++i) {
            playback[0][i] = record[0][i];
            playback[1][i] = static_cast<float>(kBlockSamples - i) / static_cast<float>(kBlockSamples);
        }
    }
    ErrInfo sent = rtpAudio->SendAudio(playback, kBlockSamples);
}

void VxUnit::SetAudioClock(std::function<uint64_t()> now)
{
    if (auto* audio = dynamic_cast<Network::RtpAudioManager*>(rtpAudio.get()))
        audio->Inner().SetClock(std::move(now));
}

void VxUnit::SkipBlocks(uint64_t blocks)
{
    if (rtpAudio)
        rtpAudio->SkipSend(blocks);
}

Network::StreamNeed VxUnit::TakeNeed()
{
    return rtpAudio ? rtpAudio->TakeNeed() : Network::StreamNeed();
}

void VxUnit::SetPlacement(uint32_t blocks)
{
    if (rtpAudio)
        rtpAudio->SetPlacement(blocks);
}

int32_t VxUnit::GetPhase() const
{
    return rtpAudio ? rtpAudio->GetPhase() : -1;
}

void VxUnit::Log(const std::wstring& line)
{
    if (log)
        log->Write(line);
}

bool VxUnit::IsFmUnit() const
{
    return unitSettings.UnitType == Network::kUnitTypeVX512;
}

ErrInfo VxUnit::SendToUnit(std::shared_ptr<Network::JsonMsg> message)
{
    if (!connection)
        return ErrInfo("vx418srv::VxUnit::SendToUnit", kFile, __LINE__).SetError(L"Can not create objects");
    // No destination: the connection's default address, the unit that answered.
    return connection->Send(std::move(message), Network::IpAddr());
}

std::shared_ptr<Network::JsonMsg> VxUnit::FmFreqMessage() const
{
    // The unit refuses a list of another length; a list of zeros would change nothing.
    const std::vector<int32_t>& stored = unitState.fm_freq;
    if (stored.size() != GetInputs() || std::all_of(stored.begin(), stored.end(), [](int32_t f) { return f == 0; }))
        return nullptr;
    auto freq = std::make_shared<Network::JsonMsgSetFmFreq>();
    freq->freq = stored;
    return freq;
}

ErrInfo VxUnit::SendFmFreq()
{
    std::shared_ptr<Network::JsonMsg> freq = FmFreqMessage();
    if (!freq)
        return ErrInfo("vx418srv::VxUnit::SendFmFreq", kFile, __LINE__);
    return SendSetUp(freq);
}

ErrInfo VxUnit::SendSetUp(std::shared_ptr<Network::JsonMsg> message)
{
    ErrInfo sent = SendToUnit(message);
    if (!sent.IsOk())
        return sent;
    if (unacknowledged.empty())
        setUpAlive = clock.load()();
    unacknowledged.push_back(std::move(message));
    return sent;
}

ErrInfo VxUnit::GetFmFreq(std::vector<int32_t>& freq)
{
    ErrInfo err("vx418srv::VxUnit::GetFmFreq", kFile, __LINE__);
    if (!IsFmUnit())
        return err.SetError(L"Not supported");
    freq = unitState.fm_freq;
    return err;
}

ErrInfo VxUnit::SetFmFreq(const std::vector<int32_t>& freq)
{
    ErrInfo err("vx418srv::VxUnit::SetFmFreq", kFile, __LINE__);
    if (!IsFmUnit())
        return err.SetError(L"Not supported");
    if (freq.size() != GetInputs())
        return err.SetError(L"Incorrect channels number");
    if (unitState.fm_freq.size() != freq.size())
        return err.SetError(L"Internal channel number problem");
    // Stored, a frequency no receiver tunes would refuse the state file at the next start.
    for (size_t i = 0; i < freq.size(); ++i) {
        if (!Network::IsFmFreqOrKeep(freq[i]))
            return err.SetError(L"Frequency " + std::to_wstring(freq[i]) + L" kHz of receiver " + std::to_wstring(i + 1) +
                                L" is not in " + std::to_wstring(Network::kMinFmFreq) + L".." +
                                std::to_wstring(Network::kMaxFmFreq) + L" (0 keeps its own)");
    }
    for (size_t i = 0; i < freq.size(); ++i) {
        if (freq[i] != 0)
            unitState.fm_freq[i] = freq[i];
    }
    ErrInfo written = unitState.ToFile(stateFilePath);
    // Kept either way: the unit gets the list when it next connects. A unit being set up gets it
    // behind its set-up.
    if (bodyState == BodyStateConnected || settingUp)
        return SendFmFreq();
    return err;
}

ErrInfo VxUnit::RequestFmQuality()
{
    ErrInfo err("vx418srv::VxUnit::RequestFmQuality", kFile, __LINE__);
    if (!IsFmUnit())
        return err.SetError(L"Not supported");
    if (bodyState != BodyStateConnected)
        return err.SetError(L"Device is not connected");
    // Refused: no report will come, and the asker must not wait for one.
    return SendToUnit(std::make_shared<Network::JsonMsgGetFmQuality>());
}

void VxUnit::DestroyObjects()
{
    if (discovery)
        discovery->Remove(this);
    if (rtpAudio)
        rtpAudio->Stop();
    connection.reset();
    SayDroppedMessages(true);  // no message comes any more
    ownSource = nullptr;
    rtpAudio.reset();
    controlNet.reset();
    rtpNet.reset();
}

}  // namespace vx418srv
