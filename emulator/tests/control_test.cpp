#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AudioCardEmu.h"
#include "Emulator.h"
#include "emutest.h"
#include "foundation/tests/peer_process.h"
#include "foundation/textfiles.h"

using namespace Network;
using emutest::Loop;

namespace {

// One emulated unit on loopback and a controller that talks to its control port.
struct Unit : testing::Test
{
    std::unique_ptr<INetManager> net{CreateNetManager()};
    std::unique_ptr<AudioCardEmu> unit;
    emutest::Controller ctl;
    looptest::LineCatcher lines;
    IpAddr to;

    void Open(const std::wstring& type, uint32_t rate = 48000)
    {
        ASSERT_TRUE(ctl.Started());
        EmuSettings s = emutest::LoopbackSettings({type});
        s.units[0].SampleFreq = rate;
        unit.reset(new AudioCardEmu(net.get()));
        ASSERT_TRUE(unit->Init(s, s.units[0]).IsOk());
        ASSERT_TRUE(unit->Start().IsOk());
        to = Loop(s.units[0].port);
    }
    void TearDown() override
    {
        if (unit)
            ErrInfo stopped = unit->Stop();
        unit.reset();
    }

    template <class T>
    std::shared_ptr<T> AskFor(std::shared_ptr<JsonMsg> request)
    {
        auto reply = ctl.Ask(request, to);
        EXPECT_TRUE(reply != nullptr) << "no answer";
        return std::dynamic_pointer_cast<T>(reply);
    }
    // Requests without an answer: the answer to a following "get_dev_info" comes next.
    void ExpectNoAnswer(std::shared_ptr<JsonMsg> request)
    {
        ctl.Send(request, to);
        auto next = AskFor<JsonMsgDevInfo>(std::make_shared<JsonMsgGetDevInfo>());
        EXPECT_TRUE(next != nullptr) << "answered " << std::string(request->msg.begin(), request->msg.end());
    }
    std::vector<IpAddr> Inputs()
    {
        auto inputs = AskFor<JsonMsgInputs>(std::make_shared<JsonMsgGetInputs>());
        return inputs ? inputs->inputs : std::vector<IpAddr>{};
    }
};

std::shared_ptr<JsonMsgSetInputs> SetInputs(const std::vector<std::pair<bool, IpAddr>>& entries)
{
    auto m = std::make_shared<JsonMsgSetInputs>();
    m->inputs = entries;
    return m;
}

std::shared_ptr<JsonMsgSetFmFreq> SetFreq(const std::vector<int32_t>& freq)
{
    auto m = std::make_shared<JsonMsgSetFmFreq>();
    m->freq = freq;
    return m;
}

// A private settings file for an emulator on addr with the given units (JSON objects), control
// ports from the test run's block (from `offset` on) and the listener at the block's end; removed
// with the object.
struct EmulatorFile
{
    const std::wstring path;
    const uint16_t base = emutest::BasePort();

    EmulatorFile(const wchar_t* name, const wchar_t* addr, const std::wstring& units, uint16_t offset = 0)
        : path(emutest::TempPath(name))
    {
        const std::wstring text = L"{\"AddrStr\":\"" + std::wstring(addr) + L"\",\"BasePort\":" +
                                  std::to_wstring(base + offset) + L",\"BroadcastPort\":" + std::to_wstring(base + 30) +
                                  L",\"units\":" + units + L"}";
        ErrInfo written = fs::WriteWholeFile(path.c_str(), text);
        EXPECT_TRUE(written.IsOk());
    }
    ~EmulatorFile() { ::DeleteFileW(path.c_str()); }
};

}  // namespace

TEST_F(Unit, DevInfoDescribesTheModel)
{
    struct Case
    {
        const wchar_t* type;
        uint32_t inputs, outputs;
    } cases[] = {{L"VX207", 1, 1}, {L"VX512", 4, 0}, {L"other", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type, c.type + wcslen(c.type)));
        Open(c.type);
        auto info = AskFor<JsonMsgDevInfo>(std::make_shared<JsonMsgGetDevInfo>());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->unit_id, L"unit0");
        EXPECT_EQ(info->unit_type, c.type);
        EXPECT_EQ(info->rtp_port, emutest::BasePort() + 2u);
        EXPECT_EQ(info->inputs, c.inputs);
        EXPECT_EQ(info->outputs, c.outputs);
        TearDown();
    }
}

// FM requests to a unit of another model are refused with the request's id.
TEST_F(Unit, FmRequestsToAnotherModelAreNotSupported)
{
    Open(L"VX207");
    std::vector<std::shared_ptr<JsonMsg>> requests = {std::make_shared<JsonMsgGetFmFreq>(),
                                                       SetFreq({1, 2, 3, 4}),
                                                       std::make_shared<JsonMsgGetFmQuality>()};
    for (const auto& request : requests) {
        SCOPED_TRACE(std::string(request->msg.begin(), request->msg.end()));
        auto error = AskFor<JsonMsgError>(request);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 1u);
        EXPECT_EQ(error->txt, L"Not supported");
        EXPECT_EQ(error->err_msg_id, request->msg_id);
    }
}

TEST_F(Unit, FmFrequenciesChangeWhereGivenAndQualityIsFixed)
{
    Open(L"VX512");
    auto freq = AskFor<JsonMsgFmFreq>(std::make_shared<JsonMsgGetFmFreq>());
    ASSERT_TRUE(freq);
    EXPECT_EQ(freq->freq, (std::vector<int32_t>{100500, 100500, 100500, 100500}));

    ExpectNoAnswer(SetFreq({0, 98000, 0, 0}));
    freq = AskFor<JsonMsgFmFreq>(std::make_shared<JsonMsgGetFmFreq>());
    ASSERT_TRUE(freq);
    EXPECT_EQ(freq->freq, (std::vector<int32_t>{100500, 98000, 100500, 100500}));

    for (const auto& wrong : {std::vector<int32_t>{1, 2, 3}, std::vector<int32_t>{}, std::vector<int32_t>(5, 1)}) {
        auto request = SetFreq(wrong);
        auto error = AskFor<JsonMsgError>(request);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 2u);
        EXPECT_EQ(error->txt, L"Number of channels mismatch");
        EXPECT_EQ(error->err_msg_id, request->msg_id);
    }
    EXPECT_EQ(unit->GetFmFreq(), (std::vector<int32_t>{100500, 98000, 100500, 100500}));

    auto quality = AskFor<JsonMsgFmQuality>(std::make_shared<JsonMsgGetFmQuality>());
    ASSERT_TRUE(quality);
    EXPECT_EQ(quality->rssi, std::vector<int32_t>(4, 40));
    EXPECT_EQ(quality->snr, std::vector<int32_t>(4, 80));
    EXPECT_EQ(quality->multipath, std::vector<int32_t>(4, 50));
    EXPECT_EQ(quality->pilot, std::vector<int32_t>(4, 1));
}

TEST_F(Unit, InputsAreSetPerEntryAndWrongCountsChangeNothing)
{
    Open(L"VX512");
    EXPECT_EQ(Inputs(), std::vector<IpAddr>(4));

    const IpAddr a = Loop(40001), b = Loop(40003);
    ExpectNoAnswer(SetInputs({{true, a}, {false, IpAddr()}, {true, b}, {false, IpAddr()}}));
    EXPECT_EQ(Inputs(), (std::vector<IpAddr>{a, IpAddr(), b, IpAddr()}));

    ExpectNoAnswer(SetInputs({{true, IpAddr()}, {false, IpAddr()}, {false, IpAddr()}, {true, a}}));
    EXPECT_EQ(Inputs(), (std::vector<IpAddr>{IpAddr(), IpAddr(), b, a}));

    ExpectNoAnswer(SetInputs({{true, b}, {true, b}}));
    EXPECT_EQ(lines.Count(L"ERROR: Incorrect inputs count"), 1u);
    EXPECT_EQ(Inputs(), (std::vector<IpAddr>{IpAddr(), IpAddr(), b, a}));
}

TEST_F(Unit, NewRateRebuildsTheStreamsAndDropsTheirAddresses)
{
    Open(L"VX207");
    const IpAddr a = Loop(40005);
    ExpectNoAnswer(SetInputs({{true, a}}));

    auto state = std::make_shared<JsonMsgSetState>();
    state->device_freq = 48000;  // the current rate: nothing happens
    ExpectNoAnswer(state);
    EXPECT_EQ(Inputs(), std::vector<IpAddr>{a});

    state = std::make_shared<JsonMsgSetState>();
    state->device_freq = 44100;
    ExpectNoAnswer(state);
    EXPECT_EQ(Inputs(), std::vector<IpAddr>{IpAddr()});

    // An unsupported rate restarts the audio as it was.
    ExpectNoAnswer(SetInputs({{true, a}}));
    state = std::make_shared<JsonMsgSetState>();
    state->device_freq = 32000;
    ExpectNoAnswer(state);
    EXPECT_EQ(Inputs(), std::vector<IpAddr>{a});
}

TEST_F(Unit, OtherRequestsGetNoAnswer)
{
    Open(L"VX207");
    ExpectNoAnswer(std::make_shared<JsonMsgGetState>());
    ExpectNoAnswer(std::make_shared<JsonMsgDevFind>());  // discovery only through the listener
    ExpectNoAnswer(std::make_shared<JsonMsgFmFreq>());
    EXPECT_EQ(ctl.Unread(), 0u);
}

// A peer that asks and never acknowledges the answers: each of its answers is given up after five
// sends, and everything queued for it goes with the first give-up. Another peer asking meanwhile
// is answered within a few repeat periods, however long the flood lasts.
TEST_F(Unit, APeerThatNeverAcknowledgesHoldsNobodyElsesAnswers)
{
    Open(L"VX207");
    looptest::WinsockForTest winsock;
    std::unique_ptr<INetManager> floodNet{CreateNetManager()};
    looptest::Recorder answers;
    auto sock = looptest::BoundUdp(*floodNet, &answers);
    ASSERT_NE(sock, nullptr);
    std::atomic<bool> done{false};
    std::thread flood([&] {
        // About 500 requests a second, bounded in count and time.
        for (int i = 0; i < 5000 && !done; ++i) {
            Packet p(1432);
            ErrInfo encoded = JsonMsgGetDevInfo().ToPacket(p);
            if (encoded.IsOk())
                looptest::SendText(*sock, looptest::Text(p), to);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_TRUE(looptest::WaitFor([&] { return answers.Count() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a full queue of answers to it

    std::vector<double> waits;
    for (int round = 0; round < 4; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        auto info = AskFor<JsonMsgDevInfo>(std::make_shared<JsonMsgGetDevInfo>());
        waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        ASSERT_TRUE(info) << round;
    }
    done = true;
    flood.join();
    sock->Release();
    std::printf("[ figures  ] answers to a second peer during a flood (%s): %.1f %.1f %.1f %.1f ms\n",
                peer::OwnArch(), waits[0], waits[1], waits[2], waits[3]);
    // One give-up lasts about 250 ms; the bound leaves room for a loaded machine.
    for (double w : waits)
        EXPECT_LT(w, 2000.0);
}

namespace {

// A peer that asks many questions at once, as plain datagrams: it repeats each request until the
// unit acknowledges it and acknowledges every answer at once. FM requests to a unit of another
// model each get an error naming the request, so every answer names its request.
//
// Every request the unit acknowledged must be answered. The unit answers a peer's requests one at
// a time, in the order it acknowledged them, and repeats each answer until it is acknowledged, 5
// sends in all; when our acknowledgements come too late for that (a busy machine), it gives the
// answer up and, with it, the answers queued behind it, which never go out. Those are the only
// answers that may be missing, and they can be told: a run of requests, in the order of their
// acknowledgements (the last one, for a request taken again), unanswered right behind one whose
// answer came 5 times. Such a request alone is asked again, as itself (by its id), once no answer
// has come for a while; any other acknowledged request that stays unanswered is a loss.
//
// Requests go out at once; after that, repeats come at the protocol's own repeat period and only
// as many as the unit has room to answer now. A peer that keeps resending more fills the unit's
// socket with requests, and its own acknowledgements of answers wait there behind hundreds of
// requests for longer than the unit repeats an answer.
class Asker : public IJsonUdpReceiver
{
public:
    // Sends of one answer before the unit gives it up.
    static constexpr size_t kUnitSends = 5;
    // A request lost with a given-up answer is asked again at most this often.
    static constexpr int kMaxAsks = 3;

    // withhold: our acknowledgements of the answer that comes n-th (from 1) are never sent, so
    // that the unit gives that answer up; 0: every answer is acknowledged.
    explicit Asker(size_t withhold = 0)
        : net_(CreateNetManager()), conn_(CreateJsonUdpManager(L"TestAsker", net_.get())), withhold_(withhold)
    {
        started_ = looptest::StartOnLoopback(*conn_, this);
    }
    ~Asker() { conn_.reset(); }
    bool Started() const { return started_; }

    struct Outcome
    {
        size_t acknowledged = 0;
        size_t answered = 0;         // of the acknowledged ones
        size_t askedAgain = 0;       // requests asked again, each lost behind an answer given up
        size_t answersGivenUp = 0;   // answers that came 5 times
        std::vector<uint32_t> lost;  // acknowledged and never answered
    };

    Outcome Ask(size_t count, const IpAddr& to)
    {
        using Clock = std::chrono::steady_clock;
        std::vector<std::shared_ptr<JsonMsg>> requests;
        for (size_t i = 0; i < count; ++i)
            requests.push_back(std::make_shared<JsonMsgGetFmFreq>());
        // Per request asked again: how often, and its acknowledgements when last asked; it is
        // sent like a new request until the unit acknowledges it again.
        std::map<uint32_t, int> asks;
        std::map<uint32_t, size_t> acksWhenAsked;
        size_t heard = 0;
        Clock::time_point lastHeard = Clock::now();
        for (int round = 0; round < 600; ++round) {
            auto toAck = [&](uint32_t id) {
                return !Acked(id) || (asks.count(id) != 0 && AcksOf(id) == acksWhenAsked[id]);
            };
            size_t answered = 0, waiting = 0, unacked = 0;
            for (const auto& r : requests) {
                if (IsAnswered(r->msg_id))
                    ++answered;
                else if (toAck(r->msg_id))
                    ++unacked;
                else if (!IsExcused(r->msg_id))
                    ++waiting;
            }
            if (answered == count)
                break;
            if (AnswersHeard() != heard) {
                heard = AnswersHeard();
                lastHeard = Clock::now();
            }
            // No answer for a while: nothing is on its way. What was lost behind an answer given
            // up is asked again; if nothing is, and nothing waits for its acknowledgement, the
            // rest is lost for good.
            const auto silence = Clock::now() - lastHeard;
            std::vector<uint32_t> askAgain;
            if (silence > std::chrono::seconds(1)) {
                for (uint32_t id : ExcuseLostBehindAGiveUp())
                    if (!IsAnswered(id) && !toAck(id) && asks[id] < kMaxAsks)
                        askAgain.push_back(id);
                if (askAgain.empty() && unacked == 0 && silence > std::chrono::seconds(3))
                    break;
            }
            for (uint32_t id : askAgain) {
                ++asks[id];
                acksWhenAsked[id] = AcksOf(id);
            }
            const size_t room =
                waiting < JsonUdpConnect::kMaxPeerAnswerBacklog ? JsonUdpConnect::kMaxPeerAnswerBacklog - waiting : 0;
            size_t sentNow = 0;
            for (auto& r : requests) {
                if (IsAnswered(r->msg_id) || !toAck(r->msg_id))
                    continue;
                if (round == 0 || sentNow < room) {
                    ErrInfo sent = conn_->SendDirect(r, to);
                    ++sentNow;
                }
            }
            if (!askAgain.empty())
                lastHeard = Clock::now();  // their answers' time
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Outcome outcome;
        std::lock_guard<std::mutex> l(mutex_);
        for (const auto& r : requests) {
            if (!acks_.count(r->msg_id))
                continue;
            ++outcome.acknowledged;
            if (answered_.count(r->msg_id))
                ++outcome.answered;
            else
                outcome.lost.push_back(r->msg_id);
        }
        outcome.askedAgain = asks.size();
        for (const auto& c : copies_)
            outcome.answersGivenUp += c.second >= kUnitSends;
        return outcome;
    }
    bool Acked(uint32_t id)
    {
        std::lock_guard<std::mutex> l(mutex_);
        return acks_.count(id) != 0;
    }
    size_t AcksOf(uint32_t id)
    {
        std::lock_guard<std::mutex> l(mutex_);
        auto it = acks_.find(id);
        return it == acks_.end() ? 0 : it->second.count;
    }
    bool IsAnswered(uint32_t id)
    {
        std::lock_guard<std::mutex> l(mutex_);
        return answered_.count(id) != 0 && acks_.count(id) != 0;
    }
    bool IsExcused(uint32_t id)
    {
        std::lock_guard<std::mutex> l(mutex_);
        return excused_.count(id) != 0;
    }
    // Answer datagrams received, repeats included.
    size_t AnswersHeard()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return heard_;
    }
    // Answers to requests the unit never acknowledged.
    size_t AnsweredUnacked()
    {
        std::lock_guard<std::mutex> l(mutex_);
        size_t n = 0;
        for (const auto& a : answered_)
            n += acks_.count(a.first) == 0;
        return n;
    }

    void OnMsgSent(IJsonUdpManager*, std::shared_ptr<JsonMsg>) override {}
    void OnMsgReceived(IJsonUdpManager*, std::shared_ptr<JsonMsg> m, const IpAddr& from) override
    {
        if (auto ack = std::dynamic_pointer_cast<JsonMsgAck>(m)) {
            std::lock_guard<std::mutex> l(mutex_);
            // The unit answers in the order it takes requests: a request taken again (asked
            // again) has its answer queued where its last acknowledgement stands.
            Acks& a = acks_[ack->ack_msg_id];
            a.place = ++acksHeard_;
            ++a.count;
            return;
        }
        bool withheld = false;
        if (auto error = std::dynamic_pointer_cast<JsonMsgError>(m)) {
            std::lock_guard<std::mutex> l(mutex_);
            ++heard_;
            const size_t n = ++copies_[error->msg_id];
            size_t& most = answered_[error->err_msg_id];
            most = std::max(most, n);
            if (n == 1 && copies_.size() == withhold_)
                withheldId_ = error->msg_id;
            withheld = withhold_ != 0 && withheldId_ == error->msg_id;
        }
        if (!withheld)
            ErrInfo sent = conn_->SendDirect(std::make_shared<JsonMsgAck>(m->msg_id), from);
    }
    void OnError(IJsonUdpManager*, ErrInfo) override {}

private:
    // Acknowledged requests without an answer whose nearest answered one before them, in the
    // order of the acknowledgements, had an answer come 5 times: lost with that answer's give-up.
    // They stay excused once found, also after a request before them is answered at last.
    std::set<uint32_t> ExcuseLostBehindAGiveUp()
    {
        std::lock_guard<std::mutex> l(mutex_);
        std::vector<std::pair<size_t, uint32_t>> order;
        for (const auto& a : acks_)
            order.emplace_back(a.second.place, a.first);
        std::sort(order.begin(), order.end());
        bool behindGiveUp = false;
        for (const auto& o : order) {
            auto answered = answered_.find(o.second);
            if (answered != answered_.end())
                behindGiveUp = answered->second >= kUnitSends;
            else if (behindGiveUp)
                excused_.insert(o.second);
        }
        return excused_;
    }

    std::unique_ptr<INetManager> net_;
    std::unique_ptr<IJsonUdpManager> conn_;
    bool started_ = false;
    std::mutex mutex_;
    struct Acks
    {
        size_t place = 0;  // of its last acknowledgement among all
        size_t count = 0;
    };
    size_t acksHeard_ = 0;
    std::map<uint32_t, Acks> acks_;        // request id -> its acknowledgements
    std::map<uint32_t, size_t> answered_;  // request id -> the most times one answer to it came
    std::set<uint32_t> excused_;           // lost behind an answer given up
    std::map<uint32_t, size_t> copies_;    // answer id -> times it came
    size_t heard_ = 0;
    const size_t withhold_;
    uint32_t withheldId_ = 0;
};

// Stands between a unit's connection and the unit and swallows every n-th request delivered: the
// fault of a unit that acknowledges a request and never answers it.
class SkippingUnit : public IJsonUdpReceiver
{
public:
    SkippingUnit(AudioCardEmu& unit, size_t every) : unit_(unit), every_(every) {}
    void OnMsgSent(IJsonUdpManager* m, std::shared_ptr<JsonMsg> msg) override { unit_.OnMsgSent(m, msg); }
    void OnMsgReceived(IJsonUdpManager* m, std::shared_ptr<JsonMsg> msg, const IpAddr& from) override
    {
        if (++delivered_ % every_ == 0) {
            std::lock_guard<std::mutex> l(mutex_);
            swallowed_.insert(msg->msg_id);
            return;
        }
        unit_.OnMsgReceived(m, msg, from);
    }
    void OnError(IJsonUdpManager* m, ErrInfo e) override { unit_.OnError(m, e); }
    std::set<uint32_t> Swallowed()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return swallowed_;
    }

private:
    AudioCardEmu& unit_;
    const size_t every_;
    std::atomic<size_t> delivered_{0};
    std::mutex mutex_;
    std::set<uint32_t> swallowed_;
};

// Threads that keep every core busy while they live, as other programs of a loaded machine do.
class BusyLoops
{
public:
    explicit BusyLoops(unsigned count)
    {
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                volatile unsigned long spin = 0;
                while (!stop_)
                    ++spin;
            });
    }
    ~BusyLoops()
    {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace

// A peer that asks far more than fits in the unit's queue of answers at once: the unit
// acknowledges only what it has room to answer, so every request it acknowledged is answered, and
// the ones it has no room for are left unacknowledged and asked again. When our acknowledgements of
// an answer do not come (held back here; on a busy machine they come too late), the unit gives it
// up and the answers behind it: only those requests are asked again, and then answered. Beside
// busy loops on every core too. The same peer tells a unit that skips answers (the fault made here)
// by the requests it acknowledged and never answered, busy or not.
TEST_F(Unit, EveryAcknowledgedRequestIsAnswered)
{
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    struct Case
    {
        size_t count;
        bool busy;
        size_t withhold;   // our acknowledgements of the n-th answer are held back
        size_t skipEvery;  // the unit swallows every n-th request; 0: the unit as it is
    };
    const Case cases[] = {
        {100, false, 0, 0}, {500, false, 50, 0}, {500, true, 0, 0}, {500, false, 0, 25}, {500, true, 50, 25},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.count) + " requests (" + peer::OwnArch() +
                                 (c.busy ? ", busy loops" : "") + (c.withhold ? ", an answer given up" : "") +
                                 (c.skipEvery ? ", answers skipped" : "") + ")";
        SCOPED_TRACE(name);
        Open(L"VX207");
        std::unique_ptr<SkippingUnit> skipping;
        if (c.skipEvery) {
            skipping.reset(new SkippingUnit(*unit, c.skipEvery));
            EmuSettings s = emutest::LoopbackSettings({L"VX207"});
            IJsonUdpConnect* connection = unit->GetConnection();
            ASSERT_TRUE(connection->Init(EmuControlParams(skipping.get(), s.AddrStr, s.units[0].port)).IsOk());
            ASSERT_TRUE(connection->Start().IsOk());
        }
        Asker asker(c.withhold);
        ASSERT_TRUE(asker.Started());
        Asker::Outcome outcome;
        {
            std::unique_ptr<BusyLoops> busy(c.busy ? new BusyLoops(cores) : nullptr);
            outcome = asker.Ask(c.count, to);
        }
        std::printf("[ figures  ] %s: %zu acknowledged, %zu answered, %zu lost; %zu answers came 5 times, "
                    "%zu requests asked again\n",
                    name.c_str(), outcome.acknowledged, outcome.answered, outcome.lost.size(), outcome.answersGivenUp,
                    outcome.askedAgain);
        EXPECT_EQ(asker.AnsweredUnacked(), 0u);
        if (c.withhold) {
            EXPECT_GE(outcome.answersGivenUp, 1u);
            EXPECT_GE(outcome.askedAgain, 1u) << "nothing was lost behind the answer given up";
        }
        if (!c.skipEvery) {
            EXPECT_EQ(outcome.acknowledged, c.count);
            EXPECT_EQ(outcome.answered, c.count);
            EXPECT_TRUE(outcome.lost.empty());
        } else {
            // Caught, and only what the unit swallowed.
            const std::set<uint32_t> swallowed = skipping->Swallowed();
            EXPECT_FALSE(outcome.lost.empty()) << swallowed.size() << " swallowed";
            for (uint32_t id : outcome.lost)
                EXPECT_EQ(swallowed.count(id), 1u) << id;
        }
        TearDown();
    }
    EXPECT_EQ(lines.Count(L"not queued"), 0u);
}

// An answer the connection refuses leaves its peer waiting: the unit says so. The connection is
// stopped and filled for one peer, and the request handed over as its worker would.
TEST_F(Unit, ARefusedAnswerIsLogged)
{
    Open(L"VX207");
    ASSERT_TRUE(lines.Attached());
    IJsonUdpConnect* connection = unit->GetConnection();
    connection->Stop();
    const IpAddr peer = ctl.Addr();
    for (size_t i = 0; i < JsonUdpConnect::kMaxPeerBacklog; ++i)
        ASSERT_TRUE(unit->SendMsg(std::make_shared<JsonMsgGetState>(), peer).IsOk());
    auto request = std::make_shared<JsonMsgGetFmFreq>();
    unit->OnMsgReceived(connection, request, peer);
    const std::wstring line = L"ERROR: Answer to get_fm_freq " + std::to_wstring(request->msg_id) + L" from " +
                              peer.ToString() + L" not queued: Too many messages queued for " + peer.ToString();
    EXPECT_TRUE(looptest::WaitFor([&] { return lines.Has(line); })) << std::string(line.begin(), line.end());
}

TEST(UnitInit, UnsupportedRateFailsWithItsValue)
{
    std::unique_ptr<INetManager> net{CreateNetManager()};
    EmuSettings s = emutest::LoopbackSettings({L"VX207"});
    for (uint32_t rate : {32000u, 0u, 96000u}) {
        s.units[0].SampleFreq = rate;
        AudioCardEmu unit(net.get());
        ErrInfo init = unit.Init(s, s.units[0]);
        ASSERT_FALSE(init.IsOk());
        EXPECT_EQ(init.Text(), L"Sample freq " + std::to_wstring(rate) + L" is not supported: the unit runs at 44100 and 48000");
        EXPECT_STREQ(init.Method(), "Network::AudioCardEmu::InitAudio");
    }
}

// Discovery: one "dev_info" per emulated unit, each from that unit's control port.
TEST(Discovery, EveryUnitAnswersFromItsOwnPort)
{
    EmulatorFile file(L"discovery.json", L"127.0.0.1", L"[{\"UnitId\":\"fm\",\"UnitType\":\"VX512\"},{\"UnitId\":\"two\"}]");
    const uint16_t base = file.base;
    emutest::Controller ctl;
    ASSERT_TRUE(ctl.Started());
    {
        Emulator emulator(file.path);
        ASSERT_TRUE(emulator.Init().IsOk());
        ASSERT_TRUE(emulator.Start().IsOk());
        ASSERT_EQ(emulator.GetUnitCount(), 2u);

        ctl.SendDirect(std::make_shared<JsonMsgDevFind>(), Loop(base + 30));
        std::vector<std::pair<std::wstring, uint16_t>> seen;
        for (int i = 0; i < 2; ++i) {
            auto info = std::dynamic_pointer_cast<JsonMsgDevInfo>(ctl.Next());
            ASSERT_TRUE(info);
            seen.push_back({info->unit_id, static_cast<uint16_t>(info->rtp_port - 2)});
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::pair<std::wstring, uint16_t>>{{L"fm", base}, {L"two", base + 10}}));
        for (const auto& e : ctl.Recorder().Of('r'))
            EXPECT_TRUE(e.from == Loop(base) || e.from == Loop(base + 10));

        // Anything but discovery on the listener is ignored; after Stop nothing answers.
        ctl.SendDirect(std::make_shared<JsonMsgGetDevInfo>(), Loop(base + 30));
        ASSERT_TRUE(emulator.Stop().IsOk());
        EXPECT_EQ(emulator.GetUnitCount(), 0u);
        ASSERT_TRUE(emulator.Stop().IsOk());
        ctl.SendDirect(std::make_shared<JsonMsgDevFind>(), Loop(base + 30));
    }
    EXPECT_EQ(ctl.Unread(), 0u);
}

TEST(Discovery, FailingUnitFailsInitAndLeavesNoUnits)
{
    EmulatorFile file(L"badunit.json", L"127.0.0.1", L"[{},{\"SampleFreq\":22050}]");
    {
        Emulator emulator(file.path);
        ErrInfo init = emulator.Init();
        ASSERT_FALSE(init.IsOk());
        EXPECT_EQ(init.Text(), L"Sample freq 22050 is not supported: the unit runs at 44100 and 48000");
        EXPECT_EQ(emulator.GetUnitCount(), 0u);
    }
}

// A listener on all addresses hears a broadcast, which is how the service searches its units; so
// do those of two emulators on one PC, the units of one card in programs of their own.
TEST(Discovery, ListenersOnAllAddressesHearABroadcast)
{
    EmulatorFile file(L"broadcast.json", L"0.0.0.0", L"[{\"UnitId\":\"b\"}]");
    EmulatorFile second(L"broadcast2.json", L"0.0.0.0", L"[{\"UnitId\":\"c\"}]", 12);
    const uint16_t base = file.base;
    std::unique_ptr<INetManager> net{CreateNetManager()};
    looptest::MsgRecorder recorder;
    std::unique_ptr<IJsonUdpManager> searcher{CreateJsonUdpManager(L"TestSearcher", net.get())};
    JsonUdpManagerParams params;
    params.receiver = &recorder;
    params.localAddr = Loop(0);
    params.broadcast = 1;
    ASSERT_TRUE(searcher->Init(params).IsOk());
    ASSERT_TRUE(searcher->Start().IsOk());
    {
        Emulator emulator(file.path), other(second.path);
        ASSERT_TRUE(emulator.Init().IsOk());
        ASSERT_TRUE(emulator.Start().IsOk());
        ASSERT_TRUE(other.Init().IsOk());
        ASSERT_TRUE(other.Start().IsOk());
        IpAddr broadcast;
        ASSERT_TRUE(broadcast.Set(L"127.255.255.255", static_cast<uint16_t>(base + 30)));
        ASSERT_TRUE(searcher->SendDirect(std::make_shared<JsonMsgDevFind>(), broadcast).IsOk());
        ASSERT_TRUE(recorder.WaitCount('r', 2));
        std::map<std::wstring, uint16_t> answered;
        for (const auto& r : recorder.Of('r')) {
            auto info = std::dynamic_pointer_cast<JsonMsgDevInfo>(r.msg);
            ASSERT_TRUE(info);
            answered[info->unit_id] = r.from.HostPort();
        }
        EXPECT_EQ(answered, (std::map<std::wstring, uint16_t>{{L"b", base}, {L"c", static_cast<uint16_t>(base + 12)}}));
    }
    searcher.reset();
}

// Teardown while requests keep coming: discovery requests on the listener while the units are
// released, and rate changes (which drive the unit's clock and streams from the connection's
// thread) while the unit itself goes.
TEST(Teardown, WhileRequestsKeepComing)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EmulatorFile file(L"teardown.json", L"127.0.0.1", L"[{},{\"UnitType\":\"VX512\"}]");
        emutest::Controller ctl;
        ASSERT_TRUE(ctl.Started());
        auto emulator = std::make_unique<Emulator>(file.path);
        ASSERT_TRUE(emulator->Init().IsOk());
        ASSERT_TRUE(emulator->Start().IsOk());
        std::atomic<bool> done{false};
        std::thread flood([&] {
            for (int i = 0; i < 2000 && !done; ++i) {
                ctl.SendDirect(std::make_shared<JsonMsgDevFind>(), Loop(file.base + 30));
                auto state = std::make_shared<JsonMsgSetState>();
                state->device_freq = i % 2 ? 44100 : 48000;
                ctl.SendDirect(state, Loop(file.base));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ASSERT_TRUE(looptest::WaitFor([&] { return ctl.Unread() >= 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
        if (round == 1) {
            EXPECT_TRUE(emulator->Stop().IsOk());
        }
        emulator.reset();
        done = true;
        flood.join();
    }
}
