#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "VxUnit.h"
#include "foundation/clock.h"
#include "foundation/module.h"
#include "network/jsonmessages.h"
#include "network/jsonudpconnect.h"
#include "network/rtpaudiomanager.h"
#include "network/tests/rtploop.h"

using namespace vx418srv;
using namespace looptest;
using namespace rtptest;

namespace {

// The unit's clock: real time plus a skip the test adds, so that time-outs pass without waiting.
std::atomic<int64_t> g_skip{0};
int64_t SkippedNow() { return os::Now100ns() + g_skip.load(); }
void SkipSeconds(int s) { g_skip += int64_t(s) * 10000000; }

// Records what the unit reports to the core.
struct BrainRecorder : IUnitBrain
{
    std::mutex m;
    std::vector<std::pair<uint64_t, std::vector<int32_t>>> reports;
    void OnUnitRadioQuality(uint64_t unitIndex, const Network::JsonMsgFmQuality& report) override
    {
        std::lock_guard<std::mutex> l(m);
        reports.emplace_back(unitIndex, report.rssi);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(m);
        return reports.size();
    }
};

// The remote end of the control connection: records every message and answers only when told.
struct FakeUnit : Network::IJsonUdpReceiver
{
    std::unique_ptr<Network::INetManager> net{Network::CreateNetManager()};
    std::unique_ptr<Network::IJsonUdpConnect> conn{Network::CreateJsonUdpConnect(UniqueName(L"fake"), net.get())};
    std::mutex m;
    std::vector<std::shared_ptr<Network::JsonMsg>> got;
    Network::IpAddr peer;

    // filter: sees (and may drop) every datagram the fake sends, its acknowledgements included.
    explicit FakeUnit(Network::IJsonUdpSendFilter* filter = nullptr)
    {
        Network::JsonUdpManagerParams p;
        p.receiver = this;
        p.sendFilter = filter;
        p.localAddr = Loopback();
        EXPECT_TRUE(conn->Init(p).IsOk());
        EXPECT_TRUE(conn->Start().IsOk());
    }
    ~FakeUnit() { conn.reset(); }

    void OnMsgSent(Network::IJsonUdpManager*, std::shared_ptr<Network::JsonMsg>) override {}
    void OnMsgReceived(Network::IJsonUdpManager*, std::shared_ptr<Network::JsonMsg> msg, const Network::IpAddr& from) override
    {
        std::lock_guard<std::mutex> l(m);
        got.push_back(msg);
        peer = from;
    }
    // What its connection reported: a message given up for want of an "ack" (the unit's answers
    // came too late, as on a loaded machine) takes everything queued behind it.
    std::vector<std::wstring> errors;
    void OnError(Network::IJsonUdpManager*, ErrInfo e) override
    {
        std::lock_guard<std::mutex> l(m);
        errors.push_back(e.Text());
    }
    std::string Errors()
    {
        std::lock_guard<std::mutex> l(m);
        std::string out;
        for (const auto& e : errors)
            out += std::string(e.begin(), e.end()) + "; ";
        return out;
    }

    Network::IpAddr Addr() { return conn->GetLocalAddr(); }
    std::vector<std::shared_ptr<Network::JsonMsg>> Named(const std::wstring& name)
    {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::shared_ptr<Network::JsonMsg>> out;
        for (auto& g : got)
            if (g->msg == name)
                out.push_back(g);
        return out;
    }
    std::vector<std::wstring> Names()
    {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::wstring> out;
        for (auto& g : got)
            out.push_back(g->msg);
        return out;
    }
    // To the service's end; refused once too many wait for it.
    ErrInfo Send(std::shared_ptr<Network::JsonMsg> msg)
    {
        Network::IpAddr to;
        {
            std::lock_guard<std::mutex> l(m);
            to = peer;
        }
        return conn->Send(std::move(msg), to);
    }
    void Answer(std::shared_ptr<Network::JsonMsg> msg) { EXPECT_TRUE(Send(std::move(msg)).IsOk()); }
};

std::shared_ptr<Network::JsonMsgDevInfo> DevInfo(const std::wstring& id, const std::wstring& type, uint32_t inputs,
                                                 uint32_t outputs, uint32_t rtpPort = 40000)
{
    auto d = std::make_shared<Network::JsonMsgDevInfo>();
    d->unit_id = id;
    d->unit_type = type;
    d->inputs = inputs;
    d->outputs = outputs;
    d->rtp_port = rtpPort;
    return d;
}

// One unit under test with its fake remote end. Ports come from a block chosen by the process id;
// a block somebody else holds is skipped.
struct UnitRig
{
    BrainRecorder brain;
    TargetRecorder core;
    FakeUnit fake;
    BrainSettings settings;
    UnitSettings unitSettings;
    std::unique_ptr<VxUnit> unit;

    // id: null for one of its own; makeConnection: the unit's own connection when empty;
    // fakeFilter: on what the fake unit sends.
    UnitRig(const std::wstring& type, bool testMode = false, const wchar_t* id = nullptr,
            VxUnit::ConnectionMaker makeConnection = nullptr, Network::IJsonUdpSendFilter* fakeFilter = nullptr)
        : fake(fakeFilter)
    {
        static std::atomic<unsigned> serial{0};
        unitSettings.UnitId = id ? id : UniqueName(L"unit");
        unitSettings.UnitType = type;
        settings.UnitBroadcastAddr = fake.Addr();
        settings.TestMode = testMode;
        for (int attempt = 0; attempt < 40 && !unit; ++attempt) {
            const unsigned block = (::GetCurrentProcessId() * 7 + serial++) % 1500;
            unitSettings.port = 20000 + 16 * block;
            unit.reset(new VxUnit(&brain, 3));
            unit->SetClock(&SkippedNow);
            unit->SetConnectionMaker(makeConnection);
            ErrInfo init = unit->Init(settings, unitSettings, &core);
            EXPECT_TRUE(init.IsOk());
            ErrInfo start = unit->Start();
            if (!start.IsOk())
                unit.reset();
        }
        EXPECT_TRUE(unit);
    }
    ~UnitRig()
    {
        std::wstring path = unit ? unit->GetStateFilePath() : L"";
        unit.reset();
        if (!path.empty())
            ::DeleteFileW(path.c_str());
    }

    // Runs quanta until the state is reached (hang guard only).
    bool RunUntil(uint32_t state)
    {
        return WaitFor([&] {
            ErrInfo q = unit->RunQuant();
            return unit->GetBodyState() == state;
        });
    }
    // Quanta until the fake has seen "dev_find", then the answer, then quanta until connected.
    // Every answer is a new message unless msgId gives it the number of an earlier one.
    bool Connect(uint32_t rtpPort = 40000, uint32_t msgId = 0)
    {
        auto answer = DevInfo(unitSettings.UnitId, unitSettings.UnitType, unitSettings.GetInputs(),
                              unitSettings.GetOutputs(), rtpPort);
        if (msgId)
            answer->msg_id = msgId;
        const size_t finds = fake.Named(L"dev_find").size();
        if (!WaitFor([&] {
                ErrInfo q = unit->RunQuant();
                return fake.Named(L"dev_find").size() > finds;
            }))
            return false;
        fake.Answer(answer);
        return RunUntil(BodyStateConnected);
    }
    Network::IpAddr RecvAddr(uint32_t k) const { return Loopback(static_cast<uint16_t>(unitSettings.port + 2 + 2 * k)); }
};

}  // namespace

// ---- discovery ----------------------------------------------------------------------------------

TEST(VxUnitDiscovery, AnswersThatDoNotMatchAreLoggedAndTheUnitKeepsWaiting)
{
    struct Case
    {
        const wchar_t* type;
        const wchar_t* answerType;
        uint32_t inputs, outputs, rtpPort;
        bool otherId;
        const wchar_t* logged;  // null: dropped without a line
    };
    const Case cases[] = {
        {L"VX207", L"VX512", 1, 1, 40000, false, L"Unexpected device type 'VX512' instead of 'VX207'"},
        {L"VX207", L"VX207", 2, 1, 40000, false, L"Unexpected inputs number 2 instead of 1"},
        {L"VX207", L"VX207", 1, 0, 40000, false, L"Unexpected outputs number 0 instead of 1"},
        {L"VX512", L"VX512", 4, 1, 40000, false, L"Unexpected outputs number 1 instead of 0"},
        {L"VX207", L"VX207", 1, 1, 40000, true, nullptr},
        // The unit's audio port comes from the wire: beyond 65535 it would wrap onto another port.
        {L"VX207", L"VX207", 1, 1, 70000, false, L"Incorrect RTP port"},
        {L"VX207", L"VX207", 1, 1, 0, false, L"Incorrect RTP port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.type, c.type + wcslen(c.type)) << " " << c.inputs << " "
                                        << c.outputs << " " << c.rtpPort << " " << c.otherId);
        LineCatcher lines;
        UnitRig rig(c.type);
        ASSERT_TRUE(rig.unit);
        const std::wstring id = c.otherId ? rig.unitSettings.UnitId + L"x" : rig.unitSettings.UnitId;
        ASSERT_TRUE(WaitFor([&] {
            ErrInfo q = rig.unit->RunQuant();
            return !rig.fake.Named(L"dev_find").empty();
        }));
        EXPECT_EQ(rig.unit->GetBodyState(), BodyStateWaitingDevInfo);
        rig.fake.Answer(DevInfo(id, c.answerType, c.inputs, c.outputs, c.rtpPort));
        if (c.logged) {
            EXPECT_TRUE(WaitFor([&] {
                ErrInfo q = rig.unit->RunQuant();
                return lines.Has(c.logged);
            }));
            EXPECT_EQ(lines.Count(c.logged), 1u);
        }
        EXPECT_EQ(rig.unit->GetBodyState(), BodyStateWaitingDevInfo);
        // The matching answer after it still connects: the wrong one cost only itself.
        rig.fake.Answer(DevInfo(rig.unitSettings.UnitId, c.type, rig.unitSettings.GetInputs(), rig.unitSettings.GetOutputs()));
        EXPECT_TRUE(rig.RunUntil(BodyStateConnected));
        EXPECT_EQ(rig.fake.Named(L"dev_find").size(), 1u);
        // Connected, a further "dev_info" is dropped without a line. The quality report behind it
        // shows it was handled, and a marker line behind any line it made shows the log is through.
        rig.fake.Answer(DevInfo(rig.unitSettings.UnitId, L"VX999", 7, 7));
        rig.fake.Answer(std::make_shared<Network::JsonMsgFmQuality>());
        ASSERT_TRUE(WaitFor([&] {
            ErrInfo q = rig.unit->RunQuant();
            return rig.brain.Count() == 1;
        })) << rig.brain.Count() << " reports; the fake's errors: " << rig.fake.Errors();
        const std::wstring marker = UniqueName(L"marker");
        GetProcessLog()->Write(marker);
        ASSERT_TRUE(WaitFor([&] { return lines.Has(marker); }));
        EXPECT_EQ(lines.Count(L"Unexpected"), c.logged && std::wstring(c.logged).find(L"Unexpected") == 0 ? 1u : 0u);
        EXPECT_EQ(rig.unit->GetBodyState(), BodyStateConnected);
    }
}

TEST(VxUnitDiscovery, SearchRepeatsAfterEachTimeoutAndNeverWithoutAnId)
{
    UnitRig rig(L"VX207");
    ASSERT_TRUE(rig.unit);
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(WaitFor([&] {
            ErrInfo q = rig.unit->RunQuant();
            return rig.fake.Named(L"dev_find").size() >= size_t(round);
        }));
        // Well inside the wait no second search goes out.
        SkipSeconds(2);
        for (int i = 0; i < 20; ++i)
            ErrInfo q = rig.unit->RunQuant();
        EXPECT_EQ(rig.unit->GetBodyState(), BodyStateWaitingDevInfo);
        SkipSeconds(4);
        ErrInfo q = rig.unit->RunQuant();
        EXPECT_EQ(rig.unit->GetBodyState(), BodyStateDisconnected);
    }
    EXPECT_TRUE(WaitFor([&] { return rig.fake.Named(L"dev_find").size() == 3u; }));

    UnitRig idle(L"VX207", false, L"");
    ASSERT_TRUE(idle.unit);
    for (int i = 0; i < 50; ++i) {
        ErrInfo q = idle.unit->RunQuant();
        SkipSeconds(6);
    }
    EXPECT_EQ(idle.unit->GetBodyState(), BodyStateDisconnected);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(idle.fake.Names().empty());
}

namespace {

std::atomic<int64_t> g_frozen{0};
int64_t FrozenNow() { return g_frozen.load(); }

// Starts the rig's unit on its own core at the frozen clock: its first quantum searches.
void SearchesAtOnce(UnitRig& r, UnitDiscovery& discovery)
{
    ASSERT_TRUE(r.unit);
    ASSERT_TRUE(r.unit->Init(r.settings, r.unitSettings, &r.core, &discovery).IsOk());
    r.unit->SetClock(&FrozenNow);
    ASSERT_TRUE(r.unit->Start().IsOk());
    r.unit->RunQuant();
    EXPECT_EQ(r.unit->GetBodyState(), BodyStateWaitingDevInfo);
}

}  // namespace

// Every unit answers every search: the units of one core take turns, so that a large card does not
// bring units x units answers at once, and an answer that reaches one unit for another is that
// other unit's, so that one search can find them all.
TEST(VxUnitDiscovery, UnitsOfOneCoreTakeTurnsAndOneSearchFindsThemAll)
{
    // One core for both, and a clock that moves only when told. The units end before the
    // discovery they point to.
    UnitDiscovery discovery;
    UnitRig a(L"VX207");
    UnitRig b(L"VX207");
    ASSERT_TRUE(a.unit && b.unit);
    g_frozen = os::Now100ns();
    ASSERT_TRUE(a.unit->Init(a.settings, a.unitSettings, &a.core, &discovery).IsOk());
    ASSERT_TRUE(b.unit->Init(b.settings, b.unitSettings, &a.core, &discovery).IsOk());
    a.unit->SetClock(&FrozenNow);
    b.unit->SetClock(&FrozenNow);
    ASSERT_TRUE(a.unit->Start().IsOk());
    ASSERT_TRUE(b.unit->Start().IsOk());

    ErrInfo q = a.unit->RunQuant();
    EXPECT_EQ(a.unit->GetBodyState(), BodyStateWaitingDevInfo);
    for (int i = 0; i < 20; ++i)
        q = b.unit->RunQuant();
    EXPECT_EQ(b.unit->GetBodyState(), BodyStateDisconnected);  // not its turn yet

    // The answer of the other unit comes to the first one's socket, before its own answer.
    ASSERT_TRUE(WaitFor([&] { return a.fake.Named(L"dev_find").size() == 1; }));
    a.fake.Answer(DevInfo(b.unitSettings.UnitId, L"VX207", 1, 1, 41000));
    a.fake.Answer(DevInfo(a.unitSettings.UnitId, L"VX207", 1, 1));
    ASSERT_TRUE(a.RunUntil(BodyStateConnected));
    ASSERT_TRUE(b.RunUntil(BodyStateConnected));
    // Set up through the endpoint that answered, and found without a search of its own.
    EXPECT_TRUE(WaitFor([&] { return a.fake.Named(L"set_inputs").size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(b.fake.Names().empty());

    // A third unit of the core waits until the spacing since the last search has passed.
    UnitRig c(L"VX207");
    ASSERT_TRUE(c.unit);
    ASSERT_TRUE(c.unit->Init(c.settings, c.unitSettings, &a.core, &discovery).IsOk());
    c.unit->SetClock(&FrozenNow);
    ASSERT_TRUE(c.unit->Start().IsOk());
    g_frozen += VxUnit::kSearchSpacing100ns - 1;
    q = c.unit->RunQuant();
    EXPECT_EQ(c.unit->GetBodyState(), BodyStateDisconnected);
    g_frozen += 1;
    q = c.unit->RunQuant();
    EXPECT_EQ(c.unit->GetBodyState(), BodyStateWaitingDevInfo);
}

// The turns belong to the core whose units search: a core that follows another, whatever its
// clock says, searches at once, and the units of the one before are not found through it.
TEST(VxUnitDiscovery, SearchTurnsEndWithTheirCore)
{
    for (int64_t clockStep : {int64_t(0), int64_t(1), -VxUnit::kSearchSpacing100ns / 2}) {
        SCOPED_TRACE(clockStep);
        g_frozen = os::Now100ns();
        {
            UnitDiscovery first;
            UnitRig a(L"VX207");
            ASSERT_NO_FATAL_FAILURE(SearchesAtOnce(a, first));
        }
        g_frozen += clockStep;
        UnitDiscovery next;
        UnitRig b(L"VX207");
        ASSERT_NO_FATAL_FAILURE(SearchesAtOnce(b, next));
    }
}

// The search goes to a broadcast address, which needs the socket's broadcast permission.
TEST(VxUnitDiscovery, SearchReachesABroadcastAddress)
{
    LineCatcher lines;
    UnitRig rig(L"VX207");
    ASSERT_TRUE(rig.unit);
    BrainSettings s = rig.settings;
    ASSERT_TRUE(s.UnitBroadcastAddr.Set(L"127.255.255.255", 9));
    VxUnit unit(&rig.brain, 0);
    UnitSettings u = rig.unitSettings;
    u.UnitId = UniqueName(L"bcast");
    u.port = rig.unitSettings.port + 8;  // the rest of the rig's port block
    ASSERT_TRUE(unit.Init(s, u, nullptr).IsOk());
    ASSERT_TRUE(unit.Start().IsOk());
    ErrInfo q = unit.RunQuant();
    EXPECT_EQ(unit.GetBodyState(), BodyStateWaitingDevInfo);
    EXPECT_TRUE(WaitFor([&] { return lines.Count(L"(127.255.255.255:9) dev_find") == 1; }));
    ::DeleteFileW(unit.GetStateFilePath().c_str());
}

// ---- set-up ----------------------------------------------------------------------------------

TEST(VxUnitConnect, SetUpMessagesInOrderPerType)
{
    struct Case
    {
        const wchar_t* type;
        std::vector<std::wstring> names;
    };
    const Case cases[] = {
        {L"VX207", {L"dev_find", L"set_state", L"set_inputs"}},
        // A fresh installation knows no frequency yet: nothing to tune.
        {L"VX512", {L"dev_find", L"set_state", L"set_inputs", L"get_fm_quality"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type, c.type + 5));
        UnitRig rig(c.type);
        ASSERT_TRUE(rig.unit);
        ASSERT_TRUE(rig.Connect());
        ASSERT_TRUE(WaitFor([&] { return rig.fake.Names().size() >= c.names.size(); }));
        EXPECT_EQ(rig.fake.Names(), c.names);
        auto state = std::dynamic_pointer_cast<Network::JsonMsgSetState>(rig.fake.Named(L"set_state").at(0));
        ASSERT_TRUE(state);
        EXPECT_EQ(state->device_freq, 48000u);
        auto inputs = std::dynamic_pointer_cast<Network::JsonMsgSetInputs>(rig.fake.Named(L"set_inputs").at(0));
        ASSERT_TRUE(inputs);
        ASSERT_EQ(inputs->inputs.size(), rig.unitSettings.GetInputs());
        for (uint32_t k = 0; k < inputs->inputs.size(); ++k) {
            EXPECT_TRUE(inputs->inputs[k].first);
            EXPECT_EQ(inputs->inputs[k].second, rig.RecvAddr(k)) << k;
        }
    }
}

namespace {

// The unit's control connection with the refusal a full backlog gives for the messages named in
// refused, passing everything else to the real one.
struct Refusals
{
    std::mutex m;
    std::set<std::wstring> names;
    void Set(std::set<std::wstring> n)
    {
        std::lock_guard<std::mutex> l(m);
        names = std::move(n);
    }
    bool Has(const std::wstring& name)
    {
        std::lock_guard<std::mutex> l(m);
        return names.count(name) != 0;
    }
};

// The fake unit's acknowledgements left out for the messages of the names listed, from the moment
// they are listed: to the unit's connection their answers come too late, as on a loaded machine,
// and it gives them up after its repeats. The unit's connection tells it which ids those are.
struct LateAcks : Network::IJsonUdpSendFilter
{
    std::mutex m;
    std::set<std::wstring> names;
    std::set<uint32_t> ids;
    void Set(std::set<std::wstring> n)
    {
        std::lock_guard<std::mutex> l(m);
        names = std::move(n);
        ids.clear();
    }
    // The ids of the messages whose acknowledgements are left out now.
    std::set<uint32_t> Ids()
    {
        std::lock_guard<std::mutex> l(m);
        return ids;
    }
    void Sending(const Network::JsonMsg& message)
    {
        std::lock_guard<std::mutex> l(m);
        if (names.count(message.msg))
            ids.insert(message.msg_id);
    }
    bool AllowSend(Network::IJsonUdpManager*, std::shared_ptr<Network::JsonMsg> message, const Network::IpAddr&) override
    {
        const auto* ack = dynamic_cast<const Network::JsonMsgAck*>(message.get());
        std::lock_guard<std::mutex> l(m);
        return !ack || ids.count(ack->ack_msg_id) == 0;
    }
};

class RefusingConnection : public Network::IJsonUdpConnect
{
public:
    RefusingConnection(Network::IJsonUdpConnect* inner, Refusals& refused, LateAcks* late = nullptr)
        : inner_(inner), refused_(refused), late_(late)
    {
    }

    ErrInfo Send(std::shared_ptr<Network::JsonMsg> message, const Network::IpAddr& destination) override
    {
        if (message && refused_.Has(message->msg))
            return ErrInfo("test", "test", 0).SetError(L"Too many messages queued for " + destination.ToString());
        if (message && late_)
            late_->Sending(*message);
        return inner_->Send(std::move(message), destination);
    }
    void ForgetReceived() override { inner_->ForgetReceived(); }
    ErrInfo Init(const Network::JsonUdpManagerParams& params) override { return inner_->Init(params); }
    ErrInfo Start() override { return inner_->Start(); }
    void Stop() override { inner_->Stop(); }
    bool IsStarted() override { return inner_->IsStarted(); }
    ErrInfo SetDefaultSendAddr(const Network::IpAddr& addr) override { return inner_->SetDefaultSendAddr(addr); }
    ErrInfo SendDirect(std::shared_ptr<Network::JsonMsg> message, const Network::IpAddr& destination) override
    {
        return inner_->SendDirect(std::move(message), destination);
    }
    Network::IpAddr GetLocalAddr() override { return inner_->GetLocalAddr(); }

private:
    std::unique_ptr<Network::IJsonUdpConnect> inner_;
    Refusals& refused_;
    LateAcks* late_;
};

}  // namespace

// A unit is connected only once every set-up message went to its connection: a refused one (too
// many messages waiting for that unit) is named in the log, and the unit is searched for again and
// set up anew, so that it never counts as connected with no stream set up.
TEST(VxUnitConnect, ASetUpMessageTheConnectionRefusesIsNamedAndTheUnitIsSearchedAgain)
{
    struct Case
    {
        const wchar_t* type;
        const wchar_t* refused;
    };
    const Case cases[] = {
        {L"VX207", L"set_state"},     {L"VX207", L"set_inputs"},  {L"VX512", L"set_state"},
        {L"VX512", L"set_inputs"},    {L"VX512", L"set_fm_freq"}, {L"VX512", L"get_fm_quality"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type, c.type + wcslen(c.type)) + " " + std::string(c.refused, c.refused + wcslen(c.refused)));
        LineCatcher lines;
        Refusals refusals;
        refusals.Set({c.refused});
        UnitRig rig(c.type, false, nullptr, [&](const std::wstring& name, Network::INetManager* net) {
            return new RefusingConnection(Network::CreateJsonUdpConnect(name, net), refusals);
        });
        ASSERT_TRUE(rig.unit);
        if (rig.unitSettings.GetInputs() == 4) {
            ASSERT_TRUE(rig.unit->SetFmFreq({91000, 0, 0, 0}).IsOk());  // something to tune
        }
        ASSERT_TRUE(WaitFor([&] {
            ErrInfo q = rig.unit->RunQuant();
            return rig.fake.Named(L"dev_find").size() == 1;
        }));
        rig.fake.Answer(DevInfo(rig.unitSettings.UnitId, c.type, rig.unitSettings.GetInputs(), rig.unitSettings.GetOutputs()));
        const std::wstring said = L"Set-up message \"" + std::wstring(c.refused) + L"\" refused";
        EXPECT_TRUE(WaitFor([&] {
            ErrInfo q = rig.unit->RunQuant();
            return lines.Has(said) || rig.unit->GetBodyState() == BodyStateConnected;
        }));
        EXPECT_NE(rig.unit->GetBodyState(), BodyStateConnected);
        EXPECT_TRUE(WaitFor([&] { return lines.Has(said); }));

        // Taken again: the search that follows at once sets the unit up with every message.
        refusals.Set({});
        ASSERT_TRUE(WaitFor([&] {
            ErrInfo q = rig.unit->RunQuant();
            return rig.fake.Named(L"dev_find").size() == 2;
        }));
        rig.fake.Answer(DevInfo(rig.unitSettings.UnitId, c.type, rig.unitSettings.GetInputs(), rig.unitSettings.GetOutputs()));
        ASSERT_TRUE(rig.RunUntil(BodyStateConnected));
        EXPECT_EQ(rig.fake.Named(L"dev_find").size(), 2u);
        EXPECT_TRUE(WaitFor([&] { return !rig.fake.Named(c.refused).empty(); }));
    }
}

namespace {

// A unit rig whose fake unit leaves out the acknowledgements that LateAcks names.
struct LateRig
{
    explicit LateRig(const wchar_t* type)
        : rig(
              type, false, nullptr,
              [this](const std::wstring& name, Network::INetManager* net) {
                  return new RefusingConnection(Network::CreateJsonUdpConnect(name, net), none, &late);
              },
              &late)
    {
    }
    // The unit's answer to its search, once the search went out.
    bool Answer(size_t searches)
    {
        if (!WaitFor([&] {
                ErrInfo q = rig.unit->RunQuant();
                return rig.fake.Named(L"dev_find").size() == searches;
            }))
            return false;
        rig.fake.Answer(DevInfo(rig.unitSettings.UnitId, rig.unitSettings.UnitType, rig.unitSettings.GetInputs(),
                                rig.unitSettings.GetOutputs()));
        return true;
    }

    Refusals none;
    LateAcks late;
    UnitRig rig;
};

}  // namespace

// A set-up message whose acknowledgements come too late is given up by the connection after its
// repeats (about 250 ms), and everything queued behind it with it. Whether it went out on attaching
// or later (new frequencies for a connected unit), it is sent again, after a pause, until the unit
// acknowledges it, said once: the unit is not left connected and silent until the stream
// time-out, and it is not searched for anew either. A unit counts as connected only once its
// set-up was acknowledged.
TEST(VxUnitConnect, ASetUpMessageGivenUpIsSentAgainUntilAcknowledged)
{
    struct Case
    {
        const wchar_t* type;
        const wchar_t* late;
        bool whileConnected;  // sent by a frequency change after the set-up, not by the set-up
    };
    const Case cases[] = {
        {L"VX207", L"set_state", false},   {L"VX207", L"set_inputs", false}, {L"VX512", L"set_inputs", false},
        {L"VX512", L"set_fm_freq", false}, {L"VX512", L"set_fm_freq", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type, c.type + wcslen(c.type)) + " " + std::string(c.late, c.late + wcslen(c.late)) +
                     (c.whileConnected ? " while connected" : ""));
        LineCatcher lines;
        LateRig r(c.type);
        UnitRig& rig = r.rig;
        ASSERT_TRUE(rig.unit);
        if (rig.unitSettings.GetInputs() == 4) {
            ASSERT_TRUE(rig.unit->SetFmFreq({91000, 0, 0, 0}).IsOk());  // something to tune
        }
        if (!c.whileConnected)
            r.late.Set({c.late});
        ASSERT_TRUE(r.Answer(1));
        if (c.whileConnected) {
            ASSERT_TRUE(rig.RunUntil(BodyStateConnected));
            r.late.Set({c.late});
            ASSERT_TRUE(rig.unit->SetFmFreq({92000, 0, 0, 0}).IsOk());
        }
        const std::wstring said = L"Set-up message \"" + std::wstring(c.late) + L"\" not acknowledged in time: sent again";
        bool seenConnected = false;
        EXPECT_TRUE(WaitFor([&] {
            ErrInfo q = rig.unit->RunQuant();
            seenConnected = seenConnected || rig.unit->GetBodyState() == BodyStateConnected;
            return lines.Has(said);
        }));
        if (!c.whileConnected) {
            EXPECT_FALSE(seenConnected) << "connected with its set-up unacknowledged";
        }
        const std::set<uint32_t> ids = r.late.Ids();
        ASSERT_EQ(ids.size(), 1u);
        const std::wstring sends = L"MSG: -> (" + rig.fake.Addr().ToString() + L") " + c.late + L" : ";
        const std::wstring id = L"\"msg_id\":" + std::to_wstring(*ids.begin()) + L"}";
        auto sendsOfIt = [&] {
            size_t n = 0;
            for (const std::wstring& line : lines.All(sends))
                n += line.find(id) != std::wstring::npos;
            return n;
        };
        EXPECT_TRUE(WaitFor([&] {
            ErrInfo q = rig.unit->RunQuant();
            return sendsOfIt() > 5;
        })) << "sent again after the connection's five sends";

        // Answers in time again: the unit is set up (still) without a search of its own.
        r.late.Set({});
        ASSERT_TRUE(rig.RunUntil(BodyStateConnected));
        for (int i = 0; i < 20; ++i) {
            ErrInfo q = rig.unit->RunQuant();
            ::Sleep(15);
        }
        EXPECT_EQ(rig.unit->GetBodyState(), BodyStateConnected);
        EXPECT_EQ(rig.fake.Named(L"dev_find").size(), 1u);
        lines.Settle();
        EXPECT_EQ(lines.Count(said), 1u) << "said once, however many messages went with it";
        EXPECT_FALSE(lines.Has(L"searched for again"));
        EXPECT_FALSE(lines.Has(L"RTP stream timeout"));
    }
}

// A set-up that is not acknowledged while the unit shows no sign of life (no acknowledgement, no
// audio) for as long as a search waits for its answer lets the unit go: it is searched for again,
// said once, and set up anew when it answers.
TEST(VxUnitConnect, ASetUpNeverAcknowledgedSendsTheUnitBackToSearching)
{
    LineCatcher lines;
    LateRig r(L"VX207");
    UnitRig& rig = r.rig;
    ASSERT_TRUE(rig.unit);
    r.late.Set({L"set_inputs"});
    ASSERT_TRUE(r.Answer(1));
    ASSERT_TRUE(WaitFor([&] {
        ErrInfo q = rig.unit->RunQuant();
        return lines.Has(L"not acknowledged in time: sent again");
    }));
    EXPECT_NE(rig.unit->GetBodyState(), BodyStateConnected);
    SkipSeconds(6);
    ErrInfo q = rig.unit->RunQuant();
    const std::wstring said =
        L"Set-up message \"set_inputs\" not acknowledged and no sign of the unit for 5 s: the unit is searched for again";
    EXPECT_TRUE(WaitFor([&] { return lines.Has(said); }));
    r.late.Set({});
    ASSERT_TRUE(r.Answer(2));
    ASSERT_TRUE(rig.RunUntil(BodyStateConnected));
    lines.Settle();
    EXPECT_EQ(lines.Count(said), 1u);
    EXPECT_EQ(lines.Count(L"not acknowledged in time: sent again"), 1u) << "said once per set-up";
}

// ---- radio ------------------------------------------------------------------------------------

TEST(VxUnitRadio, OperationsRefusedWhereTheyDoNotApply)
{
    struct Case
    {
        const wchar_t* type;
        std::vector<int32_t> set;
        const wchar_t* get, *setText, *quality;
    };
    const Case cases[] = {
        {L"VX207", {88000, 90000, 0, 107900}, L"Not supported", L"Not supported", L"Not supported"},
        {L"VX512", {88000, 90000, 0, 107900}, L"", L"", L"Device is not connected"},
        {L"VX512", {64000, 108000, 0, 0}, L"", L"", L"Device is not connected"},
        {L"VX512", {88000, 90000, 0}, L"", L"Incorrect channels number", L"Device is not connected"},
        {L"VX512", {88000, 90000, 0, 0, 0}, L"", L"Incorrect channels number", L"Device is not connected"},
        // A frequency no receiver tunes would be stored and refuse the state file at the next start.
        {L"VX512", {88000, 5, 0, 0}, L"",
         L"Frequency 5 kHz of receiver 2 is not in 64000..108000 (0 keeps its own)", L"Device is not connected"},
        {L"VX512", {88000, 0, 0, 108001}, L"",
         L"Frequency 108001 kHz of receiver 4 is not in 64000..108000 (0 keeps its own)", L"Device is not connected"},
        {L"VX512", {-88000, 0, 0, 0}, L"",
         L"Frequency -88000 kHz of receiver 1 is not in 64000..108000 (0 keeps its own)", L"Device is not connected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type, c.type + 5) + " " + std::to_string(c.set.size()));
        UnitRig rig(c.type);
        ASSERT_TRUE(rig.unit);
        std::vector<int32_t> freq{99};
        EXPECT_EQ(rig.unit->GetFmFreq(freq).Text(), c.get);
        if (*c.get == 0) {
            EXPECT_EQ(freq, std::vector<int32_t>(4, 0)) << "one unknown frequency per receiver";
        }
        EXPECT_EQ(rig.unit->SetFmFreq(c.set).Text(), c.setText);
        if (*c.get == 0 && *c.setText != 0) {
            EXPECT_TRUE(rig.unit->GetFmFreq(freq).IsOk());
            EXPECT_EQ(freq, std::vector<int32_t>(4, 0)) << "a refused list changes nothing";
        }
        EXPECT_EQ(rig.unit->RequestFmQuality().Text(), c.quality);
    }
}

// A fresh installation (no state file): the frequencies are unknown, so nothing is sent at
// connect, and they can be set and read back at once; the unit only ever gets one per receiver.
TEST(VxUnitRadio, FreshInstallationTunesWithoutARestart)
{
    UnitRig rig(L"VX512");
    ASSERT_TRUE(rig.unit);
    std::vector<int32_t> freq;
    ASSERT_TRUE(rig.unit->GetFmFreq(freq).IsOk());
    EXPECT_EQ(freq, std::vector<int32_t>(4, 0));

    // Set before the unit is found: kept, and sent when it connects.
    ASSERT_TRUE(rig.unit->SetFmFreq({0, 91000, 0, 0}).IsOk());
    ASSERT_TRUE(rig.unit->GetFmFreq(freq).IsOk());
    EXPECT_EQ(freq, (std::vector<int32_t>{0, 91000, 0, 0}));
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(WaitFor([&] { return rig.fake.Named(L"get_fm_quality").size() == 1; }));
    ASSERT_EQ(rig.fake.Named(L"set_fm_freq").size(), 1u);
    auto sent = std::dynamic_pointer_cast<Network::JsonMsgSetFmFreq>(rig.fake.Named(L"set_fm_freq").at(0));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->freq, (std::vector<int32_t>{0, 91000, 0, 0})) << "zeros keep the unit's own tuning";

    // Connected: a change goes out at once.
    ASSERT_TRUE(rig.unit->SetFmFreq({88000, 0, 0, 107900}).IsOk());
    ASSERT_TRUE(WaitFor([&] { return rig.fake.Named(L"set_fm_freq").size() == 2; }));
    sent = std::dynamic_pointer_cast<Network::JsonMsgSetFmFreq>(rig.fake.Named(L"set_fm_freq").at(1));
    EXPECT_EQ(sent->freq, (std::vector<int32_t>{88000, 91000, 0, 107900}));
}

TEST(VxUnitRadio, NothingKnownNothingSent)
{
    UnitRig rig(L"VX512");
    ASSERT_TRUE(rig.unit);
    ASSERT_TRUE(rig.Connect());
    // All zero changes nothing and tells the unit nothing.
    ASSERT_TRUE(rig.unit->SetFmFreq({0, 0, 0, 0}).IsOk());
    ASSERT_TRUE(rig.unit->RequestFmQuality().IsOk());
    ASSERT_TRUE(WaitFor([&] { return rig.fake.Named(L"get_fm_quality").size() == 2; }));
    EXPECT_TRUE(rig.fake.Named(L"set_fm_freq").empty());
}

// A unit that stops acknowledging: once its connection holds all it takes for it, a request is
// refused, and the refusal is the answer (the driver must not wait for a report that cannot
// come). A frequency set then is still kept for the next connect.
TEST(VxUnitRadio, ARequestTheConnectionRefusesFails)
{
    UnitRig rig(L"VX512");
    ASSERT_TRUE(rig.unit);
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(WaitFor([&] { return rig.fake.Named(L"get_fm_quality").size() == 1; }));
    rig.fake.conn->Stop();
    ErrInfo refused("test", "test", 0);
    for (size_t i = 0; i < 4 * Network::JsonUdpConnect::kMaxPeerBacklog && refused.IsOk(); ++i)
        refused = rig.unit->RequestFmQuality();
    ASSERT_FALSE(refused.IsOk());
    EXPECT_NE(refused.Text().find(L"Too many messages queued"), std::wstring::npos);
    // The connection gives up its unanswered message after its repeats and makes room: a loaded
    // machine may get there between two calls, so the backlog is filled again right before a set.
    ErrInfo set("test", "test", 0);
    for (int attempt = 0; attempt < 20 && set.IsOk(); ++attempt) {
        ErrInfo full("test", "test", 0);
        for (size_t i = 0; i < 4 * Network::JsonUdpConnect::kMaxPeerBacklog && full.IsOk(); ++i)
            full = rig.unit->RequestFmQuality();
        set = rig.unit->SetFmFreq({88000, 0, 0, 0});
    }
    EXPECT_FALSE(set.IsOk());
    std::vector<int32_t> freq;
    ASSERT_TRUE(rig.unit->GetFmFreq(freq).IsOk());
    EXPECT_EQ(freq[0], 88000);
}

TEST(VxUnitRadio, StoredFrequenciesSurviveARestartAndReachTheUnit)
{
    const std::wstring id = UniqueName(L"fm");
    const std::vector<int32_t> want{Network::kDefaultFmFreq, 91000, Network::kDefaultFmFreq, 107900};
    {
        // A state file of an earlier version, without a list: every receiver gets the default.
        BrainSettings s;
        UnitSettings u;
        u.UnitId = id;
        u.UnitType = Network::kUnitTypeVX512;
        UnitState old(u);
        ASSERT_TRUE(old.ToFile(UnitStateFilePath(GetModuleName(true, true), id)).IsOk());
        VxUnit first(nullptr, 0);
        ASSERT_TRUE(first.Init(s, u, nullptr).IsOk());
        std::vector<int32_t> freq;
        ASSERT_TRUE(first.GetFmFreq(freq).IsOk());
        EXPECT_EQ(freq, std::vector<int32_t>(4, Network::kDefaultFmFreq));
        // 0 keeps a frequency.
        ASSERT_TRUE(first.SetFmFreq({0, 91000, 0, 107900}).IsOk());
    }
    UnitRig rig(L"VX512", false, id.c_str());
    ASSERT_TRUE(rig.unit);
    std::vector<int32_t> freq;
    ASSERT_TRUE(rig.unit->GetFmFreq(freq).IsOk());
    EXPECT_EQ(freq, want);
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(WaitFor([&] { return rig.fake.Named(L"get_fm_quality").size() == 1; }));
    auto sent = std::dynamic_pointer_cast<Network::JsonMsgSetFmFreq>(rig.fake.Named(L"set_fm_freq").at(0));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->freq, want);

    // Connected: all zero keeps everything and sends the list again.
    ASSERT_TRUE(rig.unit->SetFmFreq({0, 0, 0, 0}).IsOk());
    ASSERT_TRUE(WaitFor([&] { return rig.fake.Named(L"set_fm_freq").size() == 2; }));
    sent = std::dynamic_pointer_cast<Network::JsonMsgSetFmFreq>(rig.fake.Named(L"set_fm_freq").at(1));
    EXPECT_EQ(sent->freq, want);

    // The quality report comes back to the core with the unit's index.
    ASSERT_TRUE(rig.unit->RequestFmQuality().IsOk());
    ASSERT_TRUE(WaitFor([&] { return rig.fake.Named(L"get_fm_quality").size() == 2; }));
    auto report = std::make_shared<Network::JsonMsgFmQuality>();
    report->rssi = {11, 22, 33, 44};
    rig.fake.Answer(report);
    ASSERT_TRUE(WaitFor([&] {
        ErrInfo q = rig.unit->RunQuant();
        return rig.brain.Count() == 1;
    }));
    EXPECT_EQ(rig.brain.reports[0].first, 3u);
    EXPECT_EQ(rig.brain.reports[0].second, (std::vector<int32_t>{11, 22, 33, 44}));

    // A later start reads what was stored.
    VxUnit again(nullptr, 0);
    ASSERT_TRUE(again.Init(rig.settings, rig.unitSettings, nullptr).IsOk());
    ASSERT_TRUE(again.GetFmFreq(freq).IsOk());
    EXPECT_EQ(freq, want);
}

// ---- RTP watch and audio ---------------------------------------------------------------------

namespace {

// The unit's audio end on the remote side: one stereo channel each way.
struct RemoteAudio
{
    std::unique_ptr<Network::INetManager> net{Network::CreateNetManager()};
    std::unique_ptr<Network::IRtpAudioManager> m{Network::CreateRtpAudioManager(UniqueName(L"far"), net.get())};

    explicit RemoteAudio(const Network::IpAddr& unitRecv)
    {
        EXPECT_TRUE(m->Init(LoopbackInfo(1, 1)).IsOk());
        EXPECT_TRUE(m->Start().IsOk());
        EXPECT_TRUE(m->SetSendChanAddr(0, unitRecv).IsOk());
    }
    Network::RtpManager& Inner() { return static_cast<Network::RtpAudioManager&>(*m).Inner(); }
    uint32_t Port() { return Inner().GetRecvChan(0)->GetLocalAddr().HostPort(); }
    void Send(float value)
    {
        std::vector<float> l(kFrames, value), r(kFrames, value);
        ASSERT_TRUE(m->SendAudio({l.data(), r.data()}, kFrames).IsOk());
    }
};

float Value(unsigned block, unsigned chan, unsigned frame)
{
    return Network::RtpSampleToFloat(static_cast<int32_t>(block * 1000 + chan * 200 + frame + 1));
}

}  // namespace

TEST(VxUnitAudio, LostAudioDisconnectsAndTheUnitIsFoundAgain)
{
    LineCatcher lines;
    UnitRig rig(L"VX207");
    ASSERT_TRUE(rig.unit);
    RemoteAudio remote(rig.RecvAddr(0));
    ASSERT_TRUE(rig.Connect(remote.Port()));

    // Audio keeps the connection however long it lasts. (The card takes a block at every tick: the
    // unit's packets are placed on its clock.)
    std::vector<float> a(kFrames), b(kFrames);
    for (int i = 0; i < 4; ++i) {
        SkipSeconds(3);
        rig.unit->ExchangeBlock({a.data(), b.data()}, {a.data(), b.data()}, Network::TakeTime{i, 0});
        const size_t before = rig.core.Count();
        remote.Send(0.25f);
        ASSERT_TRUE(WaitFor([&] { return rig.core.Count() > before; }));
        ErrInfo q = rig.unit->RunQuant();
        EXPECT_EQ(rig.unit->GetBodyState(), BodyStateConnected) << i;
    }
    // The unit's notices reach the core as the unit's own.
    for (const auto& n : rig.core.Take())
        EXPECT_EQ(n.source, static_cast<Network::ISyncSource*>(rig.unit.get()));
    EXPECT_EQ(lines.Count(L"RTP stream timeout"), 0u);

    // Silence beyond the watch: disconnected, then searched for and found again.
    SkipSeconds(6);
    ErrInfo q = rig.unit->RunQuant();
    EXPECT_EQ(rig.unit->GetBodyState(), BodyStateDisconnected);
    EXPECT_TRUE(WaitFor([&] { return lines.Has(L"RTP stream timeout"); }));
    EXPECT_TRUE(WaitFor([&] { return lines.Has(L"BodyState Connected->Disconnected"); }));
    ASSERT_TRUE(rig.Connect(remote.Port()));
    EXPECT_EQ(rig.fake.Named(L"dev_find").size(), 2u);
    EXPECT_TRUE(WaitFor([&] { return rig.fake.Named(L"set_inputs").size() == 2; }));
}

// A unit that restarted counts its message numbers from the same start, so its first "dev_info"
// can carry the number of the last message of its previous run: it is still found at the first
// search after the disconnect.
TEST(VxUnitAudio, ARestartedUnitIsFoundAtTheFirstSearch)
{
    UnitRig rig(L"VX207");
    ASSERT_TRUE(rig.unit);
    const uint32_t firstOfEachRun = 4000000 + static_cast<uint32_t>(::GetCurrentProcessId() % 100000);
    ASSERT_TRUE(rig.Connect(40000, firstOfEachRun));
    SkipSeconds(6);
    ErrInfo q = rig.unit->RunQuant();
    ASSERT_EQ(rig.unit->GetBodyState(), BodyStateDisconnected);
    ASSERT_TRUE(rig.Connect(40000, firstOfEachRun));
    EXPECT_EQ(rig.fake.Named(L"dev_find").size(), 2u);
}

TEST(VxUnitAudio, BlocksFlowBothWaysSampleForSample)
{
    for (bool testMode : {false, true}) {
        SCOPED_TRACE(testMode);
        UnitRig rig(L"VX207", testMode);
        ASSERT_TRUE(rig.unit);
        RemoteAudio remote(rig.RecvAddr(0));
        ASSERT_TRUE(rig.Connect(remote.Port()));
        rig.core.Take();
        // Both ends take on one made-up clock: each block's packets arrive in its middle, and
        // each end takes block blk + 1 when it is due. The machine's own timing moves nothing.
        std::atomic<uint64_t> now{1};
        const double blockCounts = static_cast<double>(os::QpcFreq()) * kFrames / 48000;
        auto counts = [&](double blocks) { return static_cast<uint64_t>(blocks * blockCounts) + 1; };
        rig.unit->SetAudioClock([&now] { return now.load(); });
        remote.Inner().SetClock([&now] { return now.load(); });
        std::vector<float> spare0(kFrames), spare1(kFrames);
        now = counts(0.04);
        ASSERT_TRUE(remote.m->RecvAudioAt({spare0.data(), spare1.data()}, kFrames,
                                          Network::TakeTime{0, static_cast<int64_t>(counts(0))})
                        .IsOk());
        now = counts(0.05);
        rig.unit->ExchangeBlock({spare0.data(), spare1.data()}, {spare0.data(), spare1.data()},
                                Network::TakeTime{0, static_cast<int64_t>(counts(0))});

        // The remote end sends in the middle of block blk: taken 5 and a half blocks later, at
        // block blk + 6, by the exchange of the loop's turn blk + 5. The unit sends its playback
        // as its block begins: taken 6 blocks later.
        const unsigned blocks = 25, delay = 5, playDelay = 6;
        std::vector<std::vector<float>> recorded;  // channel 0 of what the unit recorded per block
        for (unsigned blk = 0; blk < blocks; ++blk) {
            // From the remote end into the unit's record channels.
            std::vector<float> l(kFrames), r(kFrames);
            for (unsigned f = 0; f < kFrames; ++f) {
                l[f] = Value(blk, 0, f);
                r[f] = Value(blk, 1, f);
            }
            now = counts(blk + 0.5);
            ASSERT_TRUE(remote.m->SendAudio({l.data(), r.data()}, kFrames).IsOk());
            ASSERT_TRUE(WaitFor([&] { return rig.core.Count() >= blk + 2; }));  // the first notice is a restart
            std::vector<float> rec0(kFrames, 7.0f), rec1(kFrames, 7.0f), play0(kFrames), play1(kFrames);
            for (unsigned f = 0; f < kFrames; ++f) {
                play0[f] = Value(blk, 2, f);
                play1[f] = Value(blk, 3, f);
            }
            now = counts(blk + 1.05);
            rig.unit->ExchangeBlock({rec0.data(), rec1.data()}, {play0.data(), play1.data()},
                                    Network::TakeTime{blk + 1, static_cast<int64_t>(counts(blk + 1))});
            for (unsigned f = 0; f < kFrames; ++f) {
                ASSERT_EQ(rec0[f], blk < delay ? 0.0f : Value(blk - delay, 0, f)) << blk << " " << f;
                ASSERT_EQ(rec1[f], blk < delay ? 0.0f : Value(blk - delay, 1, f)) << blk << " " << f;
            }
            recorded.push_back(rec0);

            // From the unit's playback channels to the remote end, which takes them a block later on
            // the same clock.
            ASSERT_TRUE(WaitFor([&] {
                const auto st = remote.Inner().GetRecvState();
                return st.synced && st.seqNum >= int64_t(blk);
            }));
            std::vector<float> got0(kFrames, 7.0f), got1(kFrames, 7.0f);
            now = counts(blk + 1.06);
            ASSERT_TRUE(remote.m->RecvAudioAt({got0.data(), got1.data()}, kFrames,
                                              Network::TakeTime{blk + 1, static_cast<int64_t>(counts(blk + 1))})
                            .IsOk());
            for (unsigned f = 0; f < kFrames; ++f) {
                const float ramp = float(kFrames - f) / float(kFrames);
                if (blk < playDelay) {
                    // Nothing yet; the last of these is the first exchange's, in test mode with its ramp.
                    ASSERT_EQ(got0[f], 0.0f);
                    if (testMode && blk == playDelay - 1) {
                        ASSERT_NEAR(got1[f], ramp, 1.0 / 4194304) << blk << " " << f;
                    } else {
                        ASSERT_EQ(got1[f], 0.0f);
                    }
                } else if (!testMode) {
                    ASSERT_EQ(got0[f], Value(blk - playDelay, 2, f)) << blk << " " << f;
                    ASSERT_EQ(got1[f], Value(blk - playDelay, 3, f)) << blk << " " << f;
                } else {
                    // Record channel 0 comes back, with a ramp from 1 down to 1/192 beside it.
                    ASSERT_EQ(got0[f], recorded[blk - playDelay][f]) << blk << " " << f;
                    ASSERT_NEAR(got1[f], ramp, 1.0 / 4194304) << blk << " " << f;
                }
            }
        }
    }
}

// The unit's audio is taken from the unit alone: from the address it answered from, and there
// from the port its stream came from first since it was attached. Another sender on the unit's
// host (another port) reaches none of its channels, however much it sends and however long the
// unit is silent; only the unit attached anew (its control road) takes its stream from a new socket.
TEST(VxUnitAudio, OnlyTheUnitsOwnStreamReachesItsChannels)
{
    UnitRig rig(L"VX207");
    ASSERT_TRUE(rig.unit);
    RemoteAudio unit(rig.RecvAddr(0)), stranger(rig.RecvAddr(0));
    ASSERT_TRUE(rig.Connect(unit.Port()));
    std::atomic<uint64_t> now{1};
    const double blockCounts = static_cast<double>(os::QpcFreq()) * kFrames / 48000;
    auto counts = [&](double blocks) { return static_cast<uint64_t>(blocks * blockCounts) + 1; };
    rig.unit->SetAudioClock([&now] { return now.load(); });
    std::vector<float> l(kFrames), r(kFrames);
    // Blocks of the clock; in each, the senders' packets arrive, then the block is taken: what
    // the unit's channels got, one value per block (0: silence).
    int64_t block = 0;
    auto play = [&](RemoteAudio* first, float firstValue, RemoteAudio* second, float secondValue) {
        now = counts(static_cast<double>(block) + 0.05);
        rig.unit->ExchangeBlock({l.data(), r.data()}, {l.data(), r.data()},
                                Network::TakeTime{block, static_cast<int64_t>(counts(static_cast<double>(block)))});
        const float got = l[0];
        now = counts(static_cast<double>(block) + 0.5);
        const size_t before = rig.core.Count();
        if (first)
            first->Send(firstValue);
        if (second)
            second->Send(secondValue);
        // The unit's packet gives a clock notice; a stranger's nothing to wait for.
        if (first == &unit)
            EXPECT_TRUE(WaitFor([&] { return rig.core.Count() > before; }));
        else
            ::Sleep(2);
        ++block;
        return got;
    };
    // The values as they come through the wire's 24 bits.
    auto count = [](const std::vector<float>& v, float value) {
        return std::count_if(v.begin(), v.end(), [value](float x) { return std::fabs(x - value) < 1e-6f; });
    };
    std::vector<float> got;
    got.push_back(play(&unit, 0.25f, nullptr, 0));
    for (int i = 1; i < 20; ++i)
        got.push_back(play(&unit, 0.25f, &stranger, 0.75f));
    for (int i = 0; i < 20; ++i)
        got.push_back(play(&stranger, 0.75f, nullptr, 0));  // the unit silent, the stranger on
    EXPECT_EQ(count(got, 0.75f), 0) << "a stranger's audio in the unit's channel";
    EXPECT_EQ(count(got, 0.25f), 20) << "the unit's own, each 6 blocks after it came";

    // Attached anew (the unit started over on the stranger's socket): its stream from there on.
    SkipSeconds(6);
    ErrInfo q = rig.unit->RunQuant();
    ASSERT_EQ(rig.unit->GetBodyState(), BodyStateDisconnected);
    ASSERT_TRUE(rig.Connect(stranger.Port()));
    got.clear();
    got.push_back(play(&stranger, 0.5f, nullptr, 0));
    for (int i = 1; i < 20; ++i)
        got.push_back(play(&stranger, 0.5f, &unit, 0.25f));
    EXPECT_EQ(count(got, 0.5f), 20 - 6);
    EXPECT_EQ(count(got, 0.25f), 0);
}

namespace {

// The fake unit's acknowledgements, each held back for a while as a busy unit's come, or never
// sent: to the unit's connection they arrive after its repeats are over (about 250 ms). Those whose
// time has come go out at Pump, from the fake's own socket.
class HeldAcks : public Network::IJsonUdpSendFilter
{
public:
    explicit HeldAcks(int delayMs) : delayMs_(delayMs) {}

    bool AllowSend(Network::IJsonUdpManager* manager, std::shared_ptr<Network::JsonMsg> message,
                   const Network::IpAddr& to) override
    {
        if (!dynamic_cast<const Network::JsonMsgAck*>(message.get()))
            return true;
        std::lock_guard<std::mutex> l(m_);
        if (released_.erase(message.get()) != 0)
            return true;
        if (delayMs_ >= 0)
            held_.push_back({message, to, manager, std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs_)});
        return false;
    }
    void Pump()
    {
        std::vector<Held> due;
        {
            std::lock_guard<std::mutex> l(m_);
            const auto now = std::chrono::steady_clock::now();
            while (!held_.empty() && held_.front().at <= now) {
                released_.insert(held_.front().message.get());
                due.push_back(std::move(held_.front()));
                held_.pop_front();
            }
        }
        for (const Held& h : due)
            ErrInfo sent = h.manager->SendDirect(h.message, h.to);
    }

private:
    struct Held
    {
        std::shared_ptr<Network::JsonMsg> message;
        Network::IpAddr to;
        Network::IJsonUdpManager* manager;  // the fake's own, which outlives the pumping
        std::chrono::steady_clock::time_point at;
    };
    const int delayMs_;
    std::mutex m_;
    std::deque<Held> held_;
    std::set<const Network::JsonMsg*> released_;
};

}  // namespace

// A unit whose every acknowledgement comes later than the connection waits (400 ms against about
// 250 ms) took its set-up: its late acknowledgements say so, and it counts as connected, each
// set-up message having gone out again a bounded number of times, and not again once connected
// (its audio flows meanwhile, as a real unit's does once it knows where to send it). A unit that
// never acknowledges and sends no audio took nothing: it is searched for again.
TEST(VxUnitConnect, AUnitWhoseAcknowledgementsComeLateIsConnectedOneThatNeverDoesIsSearchedAgain)
{
    struct Case
    {
        const wchar_t* type;
        int ackDelayMs;  // -1: never
    };
    const Case cases[] = {{L"VX207", 400}, {L"VX512", 400}, {L"VX207", -1}};
    for (const Case& c : cases) {
        const bool late = c.ackDelayMs >= 0;
        SCOPED_TRACE(std::string(c.type, c.type + wcslen(c.type)) + (late ? " late" : " never"));
        LineCatcher lines;
        HeldAcks acks(c.ackDelayMs);
        UnitRig rig(c.type, false, nullptr, nullptr, &acks);
        ASSERT_TRUE(rig.unit);
        RemoteAudio remote(rig.RecvAddr(0));
        if (rig.unitSettings.GetInputs() == 4) {
            ASSERT_TRUE(rig.unit->SetFmFreq({91000, 0, 0, 0}).IsOk());  // something to tune
        }
        const std::vector<std::wstring> setUp = rig.unitSettings.GetInputs() == 4
                                                    ? std::vector<std::wstring>{L"set_state", L"set_inputs", L"set_fm_freq"}
                                                    : std::vector<std::wstring>{L"set_state", L"set_inputs"};
        ASSERT_TRUE(WaitFor([&] {
            ErrInfo q = rig.unit->RunQuant();
            return rig.fake.Named(L"dev_find").size() == 1;
        }));
        rig.fake.Answer(DevInfo(rig.unitSettings.UnitId, c.type, rig.unitSettings.GetInputs(),
                                rig.unitSettings.GetOutputs(), remote.Port()));
        // The main loop's turns; a unit that took its set-up streams, a block every few turns.
        int turn = 0;
        auto quantum = [&] {
            ErrInfo q = rig.unit->RunQuant();
            acks.Pump();
            if (late && !rig.fake.Named(L"set_inputs").empty() && ++turn % 4 == 0)
                remote.Send(0.25f);
        };
        const std::wstring searchedAgain = L"the unit is searched for again";
        if (!late) {
            EXPECT_TRUE(WaitFor([&] {
                quantum();
                return lines.Has(L"not acknowledged in time: sent again");
            }));
            SkipSeconds(6);
            EXPECT_TRUE(WaitFor([&] {
                quantum();
                return rig.fake.Named(L"dev_find").size() == 2;
            })) << "searched for again";
            EXPECT_TRUE(lines.Has(searchedAgain));
            EXPECT_NE(rig.unit->GetBodyState(), BodyStateConnected);
            continue;
        }
        ASSERT_TRUE(WaitFor([&] {
            quantum();
            return rig.unit->GetBodyState() == BodyStateConnected;
        })) << "never connected; set_state sent " << rig.fake.Named(L"set_state").size() << " times";
        std::vector<size_t> sends;
        for (const std::wstring& name : setUp)
            sends.push_back(rig.fake.Named(name).size());
        std::printf("[ figures  ] %ls, acknowledgements %d ms late: connected; set-up messages taken", c.type,
                    c.ackDelayMs);
        for (size_t i = 0; i < setUp.size(); ++i)
            std::printf(" %ls %zu", setUp[i].c_str(), sends[i]);
        std::printf(" times\n");
        for (size_t i = 0; i < setUp.size(); ++i)
            EXPECT_LE(sends[i], setUp.size()) << std::string(setUp[i].begin(), setUp[i].end());

        // Connected, nothing of the set-up goes out again, however long the pauses would have been.
        SkipSeconds(3);
        for (int i = 0; i < 50; ++i) {
            quantum();
            ::Sleep(2);
        }
        EXPECT_EQ(rig.unit->GetBodyState(), BodyStateConnected);
        for (size_t i = 0; i < setUp.size(); ++i)
            EXPECT_EQ(rig.fake.Named(setUp[i]).size(), sends[i]) << std::string(setUp[i].begin(), setUp[i].end());
        EXPECT_EQ(rig.fake.Named(L"dev_find").size(), 1u);
        EXPECT_FALSE(lines.Has(searchedAgain));
    }
}

// ---- queue, targets, teardown ------------------------------------------------------------------

// A flood beyond the queue's bound costs only the messages that do not fit. Those are counted, and
// the log says the count at most once a second, and what is left unsaid when the unit goes.
TEST(VxUnitEvents, AFloodCostsOnlyWhatDoesNotFitAndTheLogSaysHowMany)
{
    LineCatcher lines;
    ASSERT_TRUE(lines.Attached());
    BrainRecorder brain;
    auto report = std::make_shared<Network::JsonMsgFmQuality>();
    const int64_t second = VxUnit::kDropReportSpacing100ns;
    auto flood = [&](VxUnit& unit, size_t beyond) {
        for (size_t i = 0; i < VxUnit::kMaxQueuedEvents + beyond; ++i)
            unit.OnMsgReceived(nullptr, report, Loopback(1));
    };
    auto said = [&](size_t count) {
        return lines.Count(L"dropped: " + std::to_wstring(count) + L" (1024 were waiting");
    };
    {
        VxUnit unit(&brain, 5);
        g_frozen = 1000 * second;
        unit.SetClock(&FrozenNow);
        flood(unit, 100);
        unit.OnMsgReceived(nullptr, nullptr, Loopback(1));
        ErrInfo q = unit.RunQuant();
        EXPECT_EQ(brain.Count(), VxUnit::kMaxQueuedEvents);
        EXPECT_TRUE(WaitFor([&] { return said(101) == 1; })) << "the first drops at once";
        // Drained, the queue takes messages again; other messages are dropped quietly.
        unit.OnMsgReceived(nullptr, std::make_shared<Network::JsonMsgState>(), Loopback(1));
        unit.OnMsgReceived(nullptr, nullptr, Loopback(1));
        unit.OnMsgReceived(nullptr, report, Loopback(1));
        q = unit.RunQuant();
        EXPECT_EQ(brain.Count(), VxUnit::kMaxQueuedEvents + 1);
        EXPECT_EQ(brain.reports.back().first, 5u);
        // More within the second: counted, said once the second is over, all of them together.
        flood(unit, 5);
        q = unit.RunQuant();
        g_frozen += second / 2;
        flood(unit, 3);
        q = unit.RunQuant();
        g_frozen += second / 2;
        q = unit.RunQuant();
        EXPECT_TRUE(WaitFor([&] { return said(8) == 1; })) << "the second's drops";
        flood(unit, 2);
    }
    EXPECT_TRUE(WaitFor([&] { return said(2) == 1; })) << "the drops left when the unit went";
    EXPECT_EQ(lines.Count(L" dropped: "), 3u) << "said at most once a second";
}

TEST(VxUnitEvents, TargetsAddOnceAndRemoveOnce)
{
    VxUnit unit(nullptr, 0);
    TargetRecorder a, b;
    unit.AddTarget(&a);
    unit.AddTarget(&a);
    unit.AddTarget(&b);
    unit.OnSync(nullptr, 192, 48000);
    EXPECT_EQ(a.Count(), 1u);
    EXPECT_EQ(b.Count(), 1u);
    EXPECT_TRUE(unit.DelTarget(&a).IsOk());
    EXPECT_EQ(unit.DelTarget(&a).Text(), L"Sync target not found");
    unit.OnSync(nullptr, 384, 48000);
    EXPECT_EQ(a.Count(), 1u);
    EXPECT_EQ(b.TakeStamps(), (std::vector<int64_t>{192, 384}));
    // A target that throws costs only the notice, never the socket thread that delivers it.
    struct Throwing : Network::ISyncTarget
    {
        void OnSync(Network::ISyncSource*, int64_t, uint32_t) override { throw std::runtime_error("target"); }
    } thrower;
    unit.AddTarget(&thrower);
    EXPECT_NO_THROW(unit.OnSync(nullptr, 576, 48000));
    EXPECT_TRUE(unit.DelTarget(&thrower).IsOk());
    unit.OnSync(nullptr, 768, 48000);
    EXPECT_EQ(b.TakeStamps().back(), 768);
}

TEST(VxUnitEvents, NoCallbackAfterDestruction)
{
    for (int round = 0; round < 3; ++round) {
        BrainRecorder brain;
        Watcher watcher;
        FakeUnit fake;
        std::unique_ptr<VxUnit> unit;
        BrainSettings s;
        s.UnitBroadcastAddr = fake.Addr();
        UnitSettings u;
        u.UnitId = UniqueName(L"gone");
        u.UnitType = Network::kUnitTypeVX207;
        for (int attempt = 0; attempt < 40 && !unit; ++attempt) {
            u.port = 20000 + 16 * ((::GetCurrentProcessId() * 13 + attempt * 31 + round) % 1500);
            unit.reset(new VxUnit(&brain, 0));
            ASSERT_TRUE(unit->Init(s, u, &watcher).IsOk());
            if (!unit->Start().IsOk())
                unit.reset();
        }
        ASSERT_TRUE(unit);
        const std::wstring path = unit->GetStateFilePath();
        // Audio is taken once the unit is found, from the unit's address.
        ASSERT_TRUE(WaitFor([&] {
            ErrInfo q = unit->RunQuant();
            return !fake.Named(L"dev_find").empty();
        }));
        fake.Answer(DevInfo(u.UnitId, u.UnitType, u.GetInputs(), u.GetOutputs()));
        ASSERT_TRUE(WaitFor([&] {
            ErrInfo q = unit->RunQuant();
            return unit->GetBodyState() == BodyStateConnected;
        }));
        RemoteAudio remote(Loopback(static_cast<uint16_t>(u.port + 2)));
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            for (int i = 0; i < 2000 && !stop; ++i) {
                remote.Send(0.5f);
                // Once the unit is gone nothing acknowledges, and the backlog for it fills up.
                ErrInfo sent = fake.Send(std::make_shared<Network::JsonMsgFmQuality>());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // A failed assertion leaves through here too: the feeder ends before what it uses goes.
        struct Joiner
        {
            std::atomic<bool>& stop;
            std::thread& thread;
            ~Joiner()
            {
                stop = true;
                if (thread.joinable())
                    thread.join();
            }
        } joiner{stop, feeder};
        {
            std::vector<float> a(kFrames), b(kFrames);
            int64_t block = 0;
            ASSERT_TRUE(WaitFor([&] {
                ErrInfo q = unit->RunQuant();
                unit->ExchangeBlock({a.data(), b.data()}, {a.data(), b.data()}, Network::TakeTime{block++, 0});
                return watcher.count > 3 && brain.Count() > 3;
            })) << watcher.count << " notices, " << brain.Count() << " reports; the fake's errors: " << fake.Errors();
        }
        unit.reset();
        watcher.gone = true;
        const unsigned seen = watcher.count;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
        feeder.join();
        EXPECT_EQ(watcher.afterGone, 0u) << round;
        EXPECT_EQ(watcher.count, seen) << round;
        ::DeleteFileW(path.c_str());
    }
}

// A unit whose start failed holds nothing and does nothing, whatever the core calls next.
TEST(VxUnitLifecycle, AFailedStartLeavesAUnitThatDoesNothing)
{
    UnitRig rig(L"VX207");
    ASSERT_TRUE(rig.unit);
    // The rest of the rig's port block, whose audio port another socket holds.
    const uint32_t heldBlock = rig.unitSettings.port + 8;
    struct Case
    {
        uint32_t port;
        std::wstring text;  // empty: the system's refusal, whatever its words
    };
    const Case cases[] = {
        {rig.unitSettings.port, L""},                          // the rig holds it
        {65534, L"Incorrect service address or port"},        // the audio port would wrap
        {0, L"Incorrect service address or port"},
        {heldBlock, L"bind socket failed: 127.0.0.1:" + std::to_wstring(heldBlock + 2)},
    };
    looptest::HeldPort held(static_cast<uint16_t>(heldBlock + 2));
    ASSERT_TRUE(held.Held());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        UnitSettings u = rig.unitSettings;
        u.UnitId = UniqueName(L"failed");
        u.port = c.port;
        VxUnit unit(&rig.brain, 1);
        ASSERT_TRUE(unit.Init(rig.settings, u, &rig.core).IsOk());
        ErrInfo start = unit.Start();
        EXPECT_FALSE(start.IsOk());
        if (!c.text.empty()) {
            EXPECT_EQ(start.Text(), c.text);
        }
        std::vector<float> a(kFrames, 7.0f), b(kFrames, 7.0f);
        for (int i = 0; i < 10; ++i) {
            ErrInfo q = unit.RunQuant();
            unit.ExchangeBlock({a.data(), b.data()}, {a.data(), b.data()}, Network::TakeTime{i, 0});
        }
        EXPECT_EQ(a, std::vector<float>(kFrames, 7.0f));
        EXPECT_TRUE(unit.DisconnectUnit().IsOk());
        EXPECT_EQ(unit.GetBodyState(), BodyStateDisconnected);
        EXPECT_EQ(unit.Start().Text(), L"Can not create objects");
        ::DeleteFileW(unit.GetStateFilePath().c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(rig.fake.Named(L"dev_find").empty());
}
