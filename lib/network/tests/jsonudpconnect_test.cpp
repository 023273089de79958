#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

#include "foundation/clock.h"
#include "loopback.h"
#include "network/jsonmessages.h"
#include "network/jsonudpconnect.h"

using namespace Network;
using namespace looptest;

namespace {


// Sees every datagram a connection sends (pieces, repeats, acks) and drops those its rule refuses.
class Wire : public IJsonUdpSendFilter
{
public:
    struct Sent
    {
        std::shared_ptr<JsonMsg> msg;
        bool passed;
    };
    using Rule = std::function<bool(const JsonMsg&)>;
    // False drops the datagram; no rule passes all. The socket thread may be using the old one.
    void SetRule(Rule rule)
    {
        std::lock_guard<std::mutex> l(mutex_);
        allow_ = std::move(rule);
    }

    bool AllowSend(IJsonUdpManager*, std::shared_ptr<JsonMsg> m, const IpAddr&) override
    {
        std::lock_guard<std::mutex> l(mutex_);
        const bool pass = !allow_ || allow_(*m);
        sent_.push_back({m, pass});
        return pass;
    }
    std::vector<Sent> All()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return sent_;
    }
    // What was sent, each datagram once: its repeats (no "ack" came back in time, as happens on a
    // loaded machine) and the "ack"s of repeats left out.
    std::vector<Sent> Once()
    {
        std::vector<Sent> out;
        std::set<std::pair<bool, uint32_t>> seen;
        for (auto& s : All()) {
            const auto* ack = dynamic_cast<const JsonMsgAck*>(s.msg.get());
            if (seen.insert({ack != nullptr, ack ? ack->ack_msg_id : s.msg->msg_id}).second)
                out.push_back(s);
        }
        return out;
    }
    // Sends of the datagram with this id.
    size_t SendsOf(uint32_t msgId)
    {
        size_t n = 0;
        for (auto& s : All())
            n += s.msg->msg_id == msgId;
        return n;
    }
    // Acknowledgements of the datagram with this id, passed or dropped.
    size_t AcksOf(uint32_t msgId)
    {
        size_t n = 0;
        for (auto& s : All()) {
            const auto* ack = dynamic_cast<const JsonMsgAck*>(s.msg.get());
            n += ack && ack->ack_msg_id == msgId;
        }
        return n;
    }
    std::vector<std::shared_ptr<JsonMsg>> Named(const std::wstring& name)
    {
        std::vector<std::shared_ptr<JsonMsg>> out;
        for (auto& s : All())
            if (s.msg->msg == name)
                out.push_back(s.msg);
        return out;
    }

private:
    std::mutex mutex_;
    Rule allow_;
    std::vector<Sent> sent_;
};

bool IsAck(const JsonMsg& m) { return m.msg == L"ack"; }

std::shared_ptr<JsonMsgSetState> SetState(uint32_t freq, size_t attachment = 0)
{
    auto m = std::make_shared<JsonMsgSetState>();
    m->device_freq = freq;
    for (size_t i = 0; i < attachment; ++i)
        m->attachment.push_back(static_cast<uint8_t>(i * 7 + i / 251));
    return m;
}

std::vector<uint8_t> Pattern(size_t n) { return SetState(0, n)->attachment; }

struct Connections : testing::Test
{
    std::unique_ptr<INetManager> net{CreateNetManager()};
    MsgRecorder evA, evB;
    Wire wireA, wireB;
    std::unique_ptr<IJsonUdpConnect> a{CreateJsonUdpConnect(L"connA", net.get())};
    std::unique_ptr<IJsonUdpConnect> b{CreateJsonUdpConnect(L"connB", net.get())};

    static bool Open(IJsonUdpConnect& c, MsgRecorder& ev, Wire& wire, bool start = true)
    {
        JsonUdpManagerParams p;
        p.receiver = &ev;
        p.sendFilter = &wire;
        p.localAddr = Loopback();
        ErrInfo init = c.Init(p);
        if (!init.IsOk())
            return false;
        if (!start)
            return true;
        ErrInfo s = c.Start();
        return s.IsOk() && c.IsStarted();
    }
    void OpenBoth()
    {
        ASSERT_TRUE(Open(*a, evA, wireA));
        ASSERT_TRUE(Open(*b, evB, wireB));
    }
    IpAddr AddrB() { return b->GetLocalAddr(); }
};

// A third connection C besides A and B, so that A talks to two peers.
struct ThreePeers : Connections
{
    MsgRecorder evC;
    Wire wireC;
    std::unique_ptr<IJsonUdpConnect> c{CreateJsonUdpConnect(L"connC", net.get())};

    void OpenAll()
    {
        OpenBoth();
        ASSERT_TRUE(Open(*c, evC, wireC));
    }
    IpAddr AddrC() { return c->GetLocalAddr(); }
};

}  // namespace

TEST_F(Connections, MessageIsAcknowledgedDeliveredOnceAndLoggedUnderTheConnectionName)
{
    LineCatcher lines;
    OpenBoth();
    auto m = SetState(48000);
    ErrInfo sent = a->Send(m, AddrB());
    ASSERT_TRUE(sent.IsOk());
    ASSERT_TRUE(evA.WaitCount('s', 1));
    ASSERT_TRUE(evB.WaitCount('r', 1));

    auto got = evB.Of('r');
    ASSERT_EQ(got.size(), 1u);
    auto* state = dynamic_cast<JsonMsgSetState*>(got[0].msg.get());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->device_freq, 48000u);
    EXPECT_EQ(state->msg_id, m->msg_id);
    EXPECT_EQ(got[0].from, a->GetLocalAddr());
    EXPECT_EQ(evA.Of('s')[0].msg, m);  // the user's own object

    // One datagram each way: the message, then its "ack" naming it.
    ASSERT_EQ(wireA.Once().size(), 1u);
    auto acks = wireB.Once();
    ASSERT_EQ(acks.size(), 1u);
    ASSERT_TRUE(IsAck(*acks[0].msg));
    EXPECT_EQ(static_cast<JsonMsgAck&>(*acks[0].msg).ack_msg_id, m->msg_id);
    EXPECT_EQ(evA.Count('e') + evB.Count('e'), 0u);
    // The receiving side never acknowledges or delivers an "ack".
    EXPECT_EQ(evA.Count('r'), 0u);
    EXPECT_TRUE(wireA.Named(L"ack").empty());
    if (lines.Attached()) {
        EXPECT_TRUE(WaitFor([&] { return lines.Has(L"connA: MSG: -> ") && lines.Has(L"connB: MSG: -> "); }));
        EXPECT_TRUE(lines.Has(L"connB: MSG: <- "));
    }
}

TEST_F(Connections, AttachmentsAreSplitAt1300BytesAndRebuiltWhole)
{
    OpenBoth();
    struct Case
    {
        size_t bytes;
        std::vector<size_t> segments;  // none: sent whole
    };
    const Case cases[] = {
        {0, {}}, {1, {}}, {1300, {}}, {1301, {1300, 1}}, {2600, {1300, 1300}}, {5000, {1300, 1300, 1300, 1100}},
    };
    size_t datagrams = 0, delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto m = SetState(static_cast<uint32_t>(c.bytes), c.bytes);
        ASSERT_TRUE(a->Send(m, AddrB()).IsOk());
        EXPECT_EQ(m->att, c.bytes);
        ASSERT_TRUE(evB.WaitCount('r', ++delivered));
        ASSERT_TRUE(evA.WaitCount('s', delivered));

        auto sent = wireA.Once();
        ASSERT_EQ(sent.size(), datagrams + 1 + c.segments.size());
        EXPECT_EQ(sent[datagrams].msg, m);
        for (size_t i = 0; i < c.segments.size(); ++i) {
            auto* seg = dynamic_cast<JsonMsgAtt*>(sent[datagrams + 1 + i].msg.get());
            ASSERT_NE(seg, nullptr);
            EXPECT_EQ(seg->leader_id, m->msg_id);
            EXPECT_EQ(seg->seg_number, i);
            EXPECT_EQ(seg->seg_count, c.segments.size());
            EXPECT_EQ(seg->attachment.size(), c.segments[i]);
            EXPECT_EQ(seg->att, c.segments[i]);
        }
        datagrams = sent.size();

        // Delivery is reported once, with the leader: the total in att, the bytes gone to segments.
        auto done = evA.Of('s');
        ASSERT_EQ(done.size(), delivered);
        EXPECT_EQ(done.back().msg, m);
        EXPECT_EQ(m->att, c.bytes);
        EXPECT_EQ(m->attachment.empty(), !c.segments.empty() || c.bytes == 0);

        auto got = evB.Of('r').back().msg;
        EXPECT_EQ(got->msg_id, m->msg_id);
        EXPECT_EQ(got->att, c.bytes);
        EXPECT_EQ(got->attachment, Pattern(c.bytes));
    }
    EXPECT_EQ(evB.Count('r'), std::size(cases));
    EXPECT_EQ(evA.Count('e') + evB.Count('e'), 0u);
}

TEST_F(Connections, LostAcksMakeRepeatsUntilTheFifthSendThenTheMessageIsGivenUp)
{
    OpenBoth();
    // How many of the receiver's acks are lost before one gets through.
    for (size_t lost : {0u, 1u, 3u, 4u}) {
        SCOPED_TRACE(lost);
        std::atomic<size_t> acksSeen{0};
        const size_t sentBefore = evA.Count('s'), errorsBefore = evA.Count('e'), gotBefore = evB.Count('r');
        auto m = SetState(static_cast<uint32_t>(lost));
        auto next = SetState(1000 + static_cast<uint32_t>(lost));
        // Only this message's acks count: a repeat of the round before that a loaded machine sent
        // late is acknowledged too.
        wireB.SetRule([&acksSeen, lost, m](const JsonMsg& sent) {
            const auto* ack = dynamic_cast<const JsonMsgAck*>(&sent);
            return !ack || ack->ack_msg_id != m->msg_id || ++acksSeen > lost;
        });
        ASSERT_TRUE(a->Send(m, AddrB()).IsOk());
        ASSERT_TRUE(a->Send(next, AddrB()).IsOk());
        ASSERT_TRUE(WaitFor([&] { return wireA.SendsOf(next->msg_id) >= 1; }));
        wireB.SetRule(nullptr);
        ASSERT_TRUE(evB.WaitCount('r', gotBefore + 2));

        // A loaded machine may hold an ack past the repeat time: one more repeat, never fewer, and
        // never more than the five sends.
        const size_t sends = lost + 1;
        EXPECT_GE(wireA.SendsOf(m->msg_id), sends);
        EXPECT_LE(wireA.SendsOf(m->msg_id), 5u);
        // Every repeat was acknowledged again but delivered once.
        EXPECT_GE(wireB.AcksOf(m->msg_id), sends);
        auto got = evB.Of('r');
        EXPECT_EQ(got[gotBefore].msg->msg_id, m->msg_id);
        EXPECT_EQ(got[gotBefore + 1].msg->msg_id, next->msg_id);

        ASSERT_TRUE(evA.WaitCount('s', sentBefore + 2));
        auto sentEvents = evA.Of('s');
        EXPECT_EQ(evA.Count('e'), errorsBefore);
        EXPECT_EQ(sentEvents[sentBefore].msg, m);
        EXPECT_EQ(sentEvents.back().msg, next);
    }
}

// A peer that never acknowledges: its message is sent five times and given up, and so is every
// message still queued for it, each with its own error; other peers' messages queued between
// them go out meanwhile, without waiting for the give-up, and the peer is not shut out for good.
TEST_F(ThreePeers, AGiveUpTakesTheRestQueuedForThatPeerAndNothingElse)
{
    OpenAll();
    // B named in each Send, or B as the default destination, which is how the service's unit
    // talks to its unit.
    for (bool viaDefault : {false, true}) {
        SCOPED_TRACE(viaDefault ? "default destination" : "named destination");
        const IpAddr toB = viaDefault ? IpAddr() : AddrB();
        ASSERT_TRUE(a->SetDefaultSendAddr(viaDefault ? AddrB() : IpAddr()).IsOk());
        const size_t events = evA.All().size(), errors = evA.Count('e'), sent = evA.Count('s');
        const size_t atC = evC.Count('r'), segments = wireA.Named(L"attach").size();
        wireB.SetRule([](const JsonMsg& m) { return !IsAck(m); });
        auto first = SetState(1), big = SetState(2, 3000), third = SetState(3);
        auto toC = SetState(4), laterToC = SetState(5);
        ASSERT_TRUE(a->Send(first, toB).IsOk());
        ASSERT_TRUE(a->Send(big, toB).IsOk());
        ASSERT_TRUE(a->Send(toC, AddrC()).IsOk());
        ASSERT_TRUE(a->Send(third, toB).IsOk());
        ASSERT_TRUE(a->Send(laterToC, AddrC()).IsOk());
        ASSERT_TRUE(evA.WaitCount('s', sent + 2));
        ASSERT_TRUE(evA.WaitCount('e', errors + 3));

        EXPECT_EQ(wireA.SendsOf(first->msg_id), 5u);
        EXPECT_EQ(wireA.SendsOf(big->msg_id), 0u);
        EXPECT_EQ(wireA.SendsOf(third->msg_id), 0u);
        EXPECT_EQ(wireA.Named(L"attach").size(), segments);
        auto all = evA.All();
        ASSERT_EQ(all.size(), events + 5);
        // Nothing for C waited for B's give-up.
        EXPECT_EQ(all[events].msg, toC);
        EXPECT_EQ(all[events + 1].msg, laterToC);
        for (size_t i = events + 2; i < events + 5; ++i) {
            EXPECT_EQ(all[i].kind, 'e');
            EXPECT_EQ(all[i].error, L"Protocol error. No ack received");
            EXPECT_EQ(all[i].type, 3u);
            EXPECT_EQ(all[i].method, "Network::JsonUdpConnect::SetError");
        }
        EXPECT_TRUE(evC.WaitCount('r', atC + 2));

        // Once it acknowledges again, the peer gets its messages as before. (A repeat of the
        // message given up that a loaded machine hands to the peer only now stays unacknowledged:
        // its acknowledgement would report it delivered after all.)
        const uint32_t givenUp = first->msg_id;
        wireB.SetRule([givenUp](const JsonMsg& m) {
            const auto* ack = dynamic_cast<const JsonMsgAck*>(&m);
            return !ack || ack->ack_msg_id != givenUp;
        });
        auto again = SetState(6);
        ASSERT_TRUE(a->Send(again, toB).IsOk());
        ASSERT_TRUE(evA.WaitCount('s', sent + 3));
        EXPECT_EQ(evA.Of('s').back().msg, again);
        EXPECT_EQ(evA.Count('e'), errors + 3);
    }
}

// A peer's backlog is capped: a flood of messages to a silent peer is refused beyond the cap,
// costs the others at most one give-up, and every message taken is accounted for by an error.
TEST_F(ThreePeers, MessagesBeyondAPeersBacklogAreRefusedAndOthersStillGoOut)
{
    OpenAll();
    wireB.SetRule([](const JsonMsg& m) { return !IsAck(m); });
    const size_t flood = JsonUdpConnect::kMaxPeerBacklog + 10;
    size_t accepted = 0;
    std::vector<std::wstring> refusals;
    for (size_t i = 0; i < flood; ++i) {
        auto m = SetState(static_cast<uint32_t>(i));
        ErrInfo sent = a->Send(m, AddrB());
        if (sent.IsOk())
            ++accepted;
        else
            refusals.push_back(sent.Text());
    }
    // One may already be in flight, which frees its place.
    EXPECT_GE(accepted, JsonUdpConnect::kMaxPeerBacklog);
    EXPECT_LE(accepted, JsonUdpConnect::kMaxPeerBacklog + 1);
    ASSERT_FALSE(refusals.empty());
    EXPECT_EQ(refusals[0], L"Too many messages queued for " + AddrB().ToString());

    auto toC = SetState(7);
    ASSERT_TRUE(a->Send(toC, AddrC()).IsOk());
    ASSERT_TRUE(evC.WaitCount('r', 1));
    ASSERT_TRUE(evA.WaitCount('s', 1));
    EXPECT_EQ(evA.Of('s')[0].msg, toC);
    ASSERT_TRUE(evA.WaitCount('e', accepted));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(evA.ErrorsWith(L"Protocol error. No ack received"), accepted);
    // One message to B was ever sent: the rest went with its give-up.
    size_t toB = 0;
    for (auto& sent : wireA.All())
        toB += !IsAck(*sent.msg) && sent.msg != toC;
    EXPECT_EQ(toB, 5u);
    // The place is free again.
    EXPECT_TRUE(a->Send(SetState(8), AddrB()).IsOk());
}

// Many silent destinations together hold a bounded backlog: beyond it the destination holding the
// most loses its newest message (reported), a destination with little waiting still gets in, and
// every message taken ends in exactly one report or delivery. The connection starts once all are
// queued, so that no give-up makes room meanwhile.
TEST_F(ThreePeers, AllDestinationsTogetherHoldABoundedBacklog)
{
    ASSERT_TRUE(Open(*a, evA, wireA, false));
    ASSERT_TRUE(Open(*b, evB, wireB));
    ASSERT_TRUE(Open(*c, evC, wireC));
    const size_t silent = JsonUdpConnect::kMaxTotalBacklog / JsonUdpConnect::kMaxPeerBacklog + 2;
    const uint16_t base = FreePortBlock(static_cast<uint16_t>(silent));
    size_t accepted = 0;
    for (size_t d = 0; d < silent; ++d)
        for (size_t i = 0; i < JsonUdpConnect::kMaxPeerBacklog; ++i)
            accepted += a->Send(SetState(static_cast<uint32_t>(i)), Loopback(static_cast<uint16_t>(base + d))).IsOk();
    const std::wstring dropped = L"Too many messages queued: a message to the busiest destination dropped";
    // Once the destinations hold as much as the others, they lose their own messages instead.
    EXPECT_GT(evA.ErrorsWith(dropped), 0u);
    EXPECT_EQ(accepted - evA.ErrorsWith(dropped), JsonUdpConnect::kMaxTotalBacklog);

    auto toC = SetState(7);
    ASSERT_TRUE(a->Send(toC, AddrC()).IsOk());
    EXPECT_EQ(accepted - evA.ErrorsWith(dropped), JsonUdpConnect::kMaxTotalBacklog - 1);
    ASSERT_TRUE(a->Start().IsOk());
    ASSERT_TRUE(evC.WaitCount('r', 1));
    ASSERT_TRUE(evA.WaitCount('s', 1));
    EXPECT_EQ(evA.Of('s')[0].msg, toC);
    ASSERT_TRUE(WaitFor([&] {
        return evA.ErrorsWith(dropped) + evA.ErrorsWith(L"Protocol error. No ack received") >= accepted;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(evA.ErrorsWith(dropped) + evA.ErrorsWith(L"Protocol error. No ack received"), accepted);
}

TEST_F(Connections, RepeatsComeNoSoonerThanTheRepeatPeriodAndStopAtFive)
{
    OpenBoth();
    std::mutex mutex;
    std::vector<int64_t> stamps;
    wireA.SetRule([&](const JsonMsg&) {
        std::lock_guard<std::mutex> l(mutex);
        stamps.push_back(os::Now100ns());
        return true;
    });
    wireB.SetRule([&](const JsonMsg& m) { return !IsAck(m); });
    auto m = SetState(1);
    ASSERT_TRUE(a->Send(m, AddrB()).IsOk());
    ASSERT_TRUE(evA.WaitCount('e', 1));
    std::lock_guard<std::mutex> l(mutex);
    ASSERT_EQ(stamps.size(), 5u);
    // A lower bound the worker guarantees; the slack covers the filter stamping a little after
    // the worker read the clock. Nothing bounds the gaps from above.
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_GT(stamps[i] - stamps[0], static_cast<int64_t>(i) * 500000 - 200000) << i;
}

// A peer whose acknowledgements come after the repeats are over (a busy one) did receive the
// message: its "ack", late, reports the message sent after all, after its give-up error, and once.
// Only the last piece of a message tells that, and only from where it went; the messages given up
// with it never went out, so nothing can acknowledge them.
TEST_F(ThreePeers, AnAckAfterTheGiveUpReportsTheMessageSentAfterAll)
{
    OpenAll();
    struct Case
    {
        const char* name;
        bool viaDefault;  // B is the default destination, as the service's unit talks to its unit
        char acker;       // who sends the late "ack": 'b' where the message went, 'c' another peer
        bool segmented;   // given up at a segment that is not the last
        bool reported;
    };
    const Case cases[] = {
        {"from where it went", false, 'b', false, true},
        {"from the default destination", true, 'b', false, true},
        {"from another peer", false, 'c', false, false},
        {"of a segment not the last", false, 'b', true, false},
    };
    std::set<uint32_t> silenced;  // the pieces given up so far, which B never acknowledges itself
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IpAddr toB = c.viaDefault ? IpAddr() : AddrB();
        ASSERT_TRUE(a->SetDefaultSendAddr(c.viaDefault ? AddrB() : IpAddr()).IsOk());
        const size_t events = evA.All().size(), errors = evA.Count('e');
        auto m = c.segmented ? SetState(1, 3000) : SetState(1);  // segmented: leader, 1300, 1300, 400
        auto behind = SetState(2);
        // Every acknowledgement of the piece to be given up is lost on the way: the message's own,
        // or that of its segment 1, whose id A's wire learns as the segment goes out.
        const uint32_t leader = m->msg_id;
        std::atomic<uint32_t> segment1{0};
        wireA.SetRule([&segment1, leader](const JsonMsg& sent) {
            const auto* seg = dynamic_cast<const JsonMsgAtt*>(&sent);
            if (seg && seg->leader_id == leader && seg->seg_number == 1)
                segment1 = seg->msg_id;
            return true;
        });
        const bool segmented = c.segmented;
        wireB.SetRule([&segment1, leader, segmented, silenced](const JsonMsg& sent) {
            const auto* ack = dynamic_cast<const JsonMsgAck*>(&sent);
            return !ack || (ack->ack_msg_id != (segmented ? segment1.load() : leader) &&
                            silenced.count(ack->ack_msg_id) == 0);
        });
        ASSERT_TRUE(a->Send(m, toB).IsOk());
        ASSERT_TRUE(a->Send(behind, toB).IsOk());
        ASSERT_TRUE(evA.WaitCount('e', errors + 2));
        const uint32_t givenUpId = c.segmented ? segment1.load() : m->msg_id;
        ASSERT_NE(givenUpId, 0u);
        EXPECT_EQ(wireA.SendsOf(behind->msg_id), 0u);

        // The late acknowledgements are these alone: one of a repeat that a loaded machine hands
        // to B only now stays out, here and in the cases after.
        silenced.insert(givenUpId);
        const std::vector<std::shared_ptr<JsonMsg>> late{std::make_shared<JsonMsgAck>(givenUpId),
                                                         std::make_shared<JsonMsgAck>(givenUpId)};
        wireB.SetRule([silenced, late](const JsonMsg& sent) {
            const auto* ack = dynamic_cast<const JsonMsgAck*>(&sent);
            const bool ours = std::any_of(late.begin(), late.end(), [&](const auto& l) { return l.get() == &sent; });
            return !ack || ours || silenced.count(ack->ack_msg_id) == 0;
        });
        IJsonUdpConnect& acker = c.acker == 'b' ? *b : *this->c;
        for (const auto& ack : late)  // the repeats' acknowledgements come late too
            ASSERT_TRUE(acker.SendDirect(ack, a->GetLocalAddr()).IsOk());
        ASSERT_TRUE(b->SendDirect(std::make_shared<JsonMsgAck>(behind->msg_id), a->GetLocalAddr()).IsOk());
        // Once this is reported sent, the late acknowledgements before it have been taken.
        auto fence = SetState(3);
        ASSERT_TRUE(a->Send(fence, toB).IsOk());
        ASSERT_TRUE(WaitFor([&] { return !evA.Of('s').empty() && evA.Of('s').back().msg == fence; }));
        wireA.SetRule(nullptr);

        auto all = evA.All();
        std::vector<uint32_t> sent;  // the ids of the messages reported sent
        size_t mError = 0, mSent = 0;
        for (size_t i = events; i < all.size(); ++i) {
            if (all[i].kind == 's') {
                sent.push_back(all[i].msg->msg_id);
                if (all[i].msg == m)
                    mSent = i;
            } else if (all[i].kind == 'e' && mError == 0) {
                mError = i;
            }
        }
        using Ids = std::vector<uint32_t>;
        const Ids want = c.reported ? Ids{m->msg_id, fence->msg_id} : Ids{fence->msg_id};
        EXPECT_EQ(sent, want);
        if (c.reported) {
            EXPECT_LT(mError, mSent) << "reported sent after its give-up";
        }
        EXPECT_EQ(evA.Count('e'), errors + 2);
    }
}

TEST_F(ThreePeers, GivingUpASegmentDropsTheRestOfItsMessage)
{
    OpenAll();
    // Segment 1 of the big message never reaches the far end.
    wireA.SetRule([](const JsonMsg& m) {
        auto* seg = dynamic_cast<const JsonMsgAtt*>(&m);
        return !seg || seg->seg_number != 1;
    });
    auto big = SetState(1, 4000);  // leader and segments of 1300, 1300, 1300, 100
    auto small = SetState(2, 10);
    ASSERT_TRUE(a->Send(big, AddrB()).IsOk());
    ASSERT_TRUE(a->Send(small, AddrC()).IsOk());
    ASSERT_TRUE(evA.WaitCount('s', 1));
    ASSERT_TRUE(evC.WaitCount('r', 1));
    ASSERT_TRUE(evA.WaitCount('e', 1));

    auto segments = wireA.Named(L"attach");
    std::vector<uint32_t> numbers;
    for (auto& s : segments)
        numbers.push_back(static_cast<JsonMsgAtt&>(*s).seg_number);
    // The leader until its ack came (a loaded machine may hold that past a repeat), then segment 1
    // five times, and nothing of the message after it.
    const auto leaders = static_cast<size_t>(std::count(numbers.begin(), numbers.end(), 0u));
    EXPECT_GE(leaders, 1u);
    EXPECT_LE(leaders, 5u);
    EXPECT_EQ(numbers, [&] {
        std::vector<uint32_t> want(leaders, 0u);
        want.insert(want.end(), 5, 1u);
        return want;
    }()) << "sent in order, given up at segment 1";
    EXPECT_EQ(evA.ErrorsWith(L"Protocol error. No ack received"), 1u);
    ASSERT_EQ(evA.Of('s').size(), 1u);
    EXPECT_EQ(evA.Of('s')[0].msg, small);
    auto got = evC.Of('r');
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg->msg_id, small->msg_id);
    EXPECT_EQ(got[0].msg->attachment, Pattern(10));
    // The far end had the big message half rebuilt; its next message still arrives whole.
    wireA.SetRule(nullptr);
    auto next = SetState(3, 1400);
    ASSERT_TRUE(a->Send(next, AddrB()).IsOk());
    ASSERT_TRUE(evB.WaitCount('r', 1));
    EXPECT_EQ(evB.Of('r')[0].msg->msg_id, next->msg_id);
    EXPECT_EQ(evB.Of('r')[0].msg->attachment, Pattern(1400));
}

// Two senders' segmented messages reach one receiver at the same time. Each message delivered must
// be byte for byte one that was sent, from its own sender, and a sender told "delivered" must have
// been delivered; the figures show what went astray.
TEST_F(ThreePeers, SegmentedMessagesOfTwoSendersAtOnceArriveWholeAndUnmixed)
{
    OpenAll();
    constexpr int kRounds = 20;
    struct Sender
    {
        IJsonUdpConnect* conn;
        MsgRecorder* ev;
        uint8_t salt;
    };
    const Sender senders[] = {{a.get(), &evA, 1}, {c.get(), &evC, 2}};
    // msg_id -> (sender, the bytes it sent)
    std::map<uint32_t, std::pair<IpAddr, std::vector<uint8_t>>> sent;
    size_t verdicts = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const Sender& s : senders) {
            // Bytes that tell the senders, the rounds and the positions apart.
            std::vector<uint8_t> bytes(2600);
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<uint8_t>(i * 7 + i / 251 + s.salt * 101 + round * 13);
            auto m = SetState(static_cast<uint32_t>(round));
            m->attachment = bytes;
            sent[m->msg_id] = {s.conn->GetLocalAddr(), bytes};
            ASSERT_TRUE(s.conn->Send(m, AddrB()).IsOk());
        }
        verdicts += 2;
        ASSERT_TRUE(WaitFor([&] { return evA.All().size() + evC.All().size() >= verdicts; })) << round;
    }
    size_t told = 0;
    for (const Sender& s : senders)
        told += s.ev->Count('s');
    // A message acknowledged whole is on its way to the receiver's user.
    EXPECT_TRUE(WaitFor([&] { return evB.Count('r') >= told; }));

    size_t intact = 0, mixed = 0;
    std::set<uint32_t> arrived;
    for (auto& e : evB.Of('r')) {
        auto it = sent.find(e.msg->msg_id);
        const bool whole = it != sent.end() && it->second.first == e.from && it->second.second == e.msg->attachment &&
                           e.msg->att == e.msg->attachment.size();
        intact += whole;
        mixed += !whole;
        if (whole)
            arrived.insert(e.msg->msg_id);
    }
    size_t lost = 0;
    for (const Sender& s : senders)
        for (auto& e : s.ev->Of('s'))
            lost += arrived.count(e.msg->msg_id) == 0;
    std::printf("[ figures  ] two senders, %d rounds (%s): %zu sent, %zu told delivered, %zu intact, %zu lost, "
                "%zu mixed\n",
                kRounds, sizeof(void*) == 8 ? "x64" : "x86", sent.size(), told, intact, lost, mixed);
    EXPECT_EQ(mixed, 0u);
    EXPECT_EQ(lost, 0u);
    // A loaded machine may hold a piece's acks past the five sends, and its sender gives the
    // message up; a message given up after its last piece was taken arrives all the same.
    EXPECT_GT(told, sent.size() / 2);
    EXPECT_GE(intact, told);
    EXPECT_EQ(evB.Count('e'), 0u);
}

TEST_F(Connections, SendBeforeStartWaitsAndARestartSendsThePieceInFlightAgain)
{
    ASSERT_TRUE(Open(*b, evB, wireB));
    ASSERT_TRUE(Open(*a, evA, wireA, false));
    auto early = SetState(1);
    ASSERT_TRUE(a->Send(early, AddrB()).IsOk());
    EXPECT_FALSE(a->IsStarted());
    EXPECT_TRUE(wireA.All().empty());
    ASSERT_TRUE(a->Start().IsOk());
    ASSERT_TRUE(evA.WaitCount('s', 1));
    EXPECT_EQ(evA.Of('s')[0].msg, early);

    wireB.SetRule([](const JsonMsg& m) { return !IsAck(m); });
    auto pending = SetState(2);
    ASSERT_TRUE(a->Send(pending, AddrB()).IsOk());
    ASSERT_TRUE(WaitFor([&] { return wireA.SendsOf(pending->msg_id) >= 1; }));
    // Restarted on the same port, as the service's units are: B knows the sender and takes
    // the repeat for one.
    const IpAddr addrA = a->GetLocalAddr();
    a->Stop();
    EXPECT_FALSE(a->IsStarted());
    const size_t sendsBefore = wireA.SendsOf(pending->msg_id);
    // B's worker may still hold a copy sent before the stop; its ack must fall to the rule too,
    // or the restarted A would take it for the answer to a repeat it never sent.
    ASSERT_TRUE(WaitFor([&] { return wireB.AcksOf(pending->msg_id) >= sendsBefore; }));
    wireB.SetRule(nullptr);
    JsonUdpManagerParams p;
    p.receiver = &evA;
    p.sendFilter = &wireA;
    p.localAddr = addrA;
    ASSERT_TRUE(a->Init(p).IsOk());
    ASSERT_TRUE(a->Start().IsOk());
    ASSERT_TRUE(evA.WaitCount('s', 2));
    EXPECT_EQ(evA.Of('s')[1].msg, pending);
    EXPECT_GT(wireA.SendsOf(pending->msg_id), sendsBefore);
    EXPECT_EQ(evA.ErrorsWith(L"Protocol error. No ack received"), 0u);
    // The far end hands a message to its user on its own worker, maybe after the acknowledgement.
    ASSERT_TRUE(evB.WaitCount('r', 2));
    EXPECT_EQ(evB.Count('r'), 2u);
}

TEST_F(Connections, ANullMessageIsRefused)
{
    OpenBoth();
    ErrInfo err = a->Send(nullptr, AddrB());
    EXPECT_FALSE(err.IsOk());
    EXPECT_EQ(err.Text(), L"Bad message");
}

TEST_F(Connections, WhatAReceiverThrowsComesBackAsAnErrorAndTheWorkerGoesOn)
{
    OpenBoth();
    evB.onReceived = [](const JsonMsg& m) {
        if (static_cast<const JsonMsgSetState&>(m).device_freq == 1)
            throw std::runtime_error("receiver failed");
    };
    evB.onError = [] { throw std::runtime_error("error handler failed"); };
    ASSERT_TRUE(a->Send(SetState(1), AddrB()).IsOk());
    ASSERT_TRUE(a->Send(SetState(2), AddrB()).IsOk());
    ASSERT_TRUE(evB.WaitCount('r', 2));
    ASSERT_TRUE(evB.WaitCount('e', 1));
    auto errors = evB.Of('e');
    EXPECT_EQ(errors[0].error, L"receiver failed");
    EXPECT_EQ(errors[0].type, 3u);
    EXPECT_EQ(errors[0].method, "Network::JsonUdpConnect::SetError");
    EXPECT_TRUE(evA.WaitCount('s', 2));
}

// The far end as plain datagrams, to make duplicates, gaps and lies the connection must survive.
struct RawPeer : Connections
{
    WinsockForTest winsock;
    Recorder raw;
    std::shared_ptr<IUdpSock> sock;

    void SetUp() override
    {
        ASSERT_TRUE(Open(*b, evB, wireB));
        sock = BoundUdp(*net, &raw);
        ASSERT_NE(sock, nullptr);
    }
    void TearDown() override
    {
        if (sock)
            sock->Release();
    }
    void Put(const JsonMsg& m) { PutFrom(*sock, m); }
    void PutFrom(IUdpSock& from, const JsonMsg& m)
    {
        Packet p(1 << 16);
        ErrInfo err = m.ToPacket(p);
        ASSERT_TRUE(err.IsOk());
        SendText(from, Text(p), AddrB());
    }
    size_t AcksOf(uint32_t id) { return AcksIn(raw, id); }
    static size_t AcksIn(Recorder& recorder, uint32_t id)
    {
        std::string needle = "\"ack_msg_id\":" + std::to_string(id) + ",";
        size_t n = 0;
        for (auto& t : recorder.Texts())
            n += t.find(needle) != std::string::npos;
        return n;
    }
    // A message sent after the others; once it is delivered, all before it have been handled.
    // Its ack comes back after the acks of everything sent before it.
    void Fence()
    {
        auto fence = std::make_shared<JsonMsgGetDevInfo>();
        Put(*fence);
        ASSERT_TRUE(WaitFor([&] {
            auto got = evB.Of('r');
            return !got.empty() && got.back().msg->msg_id == fence->msg_id;
        }));
        ASSERT_TRUE(WaitFor([&] { return AcksOf(fence->msg_id) == 1; }));
    }
};

std::shared_ptr<JsonMsgAtt> Segment(uint32_t leader, uint32_t number, uint32_t count, std::vector<uint8_t> bytes)
{
    auto s = std::make_shared<JsonMsgAtt>();
    s->leader_id = leader;
    s->seg_number = number;
    s->seg_count = count;
    s->att = bytes.size();
    s->attachment = std::move(bytes);
    return s;
}

TEST_F(RawPeer, RepeatedDatagramsAreAcknowledgedEachTimeAndDeliveredOnce)
{
    auto m = SetState(7);
    // Another message that reuses the previous id counts as a repeat, too.
    auto impostor = SetState(8);
    impostor->msg_id = m->msg_id;
    auto other = SetState(9);
    Put(*m);
    Put(*m);
    Put(*impostor);
    Put(*other);
    // Only the last message is remembered: the first one, coming back now, is new again.
    Put(*m);
    Fence();
    ASSERT_TRUE(WaitFor([&] { return AcksOf(m->msg_id) == 4 && AcksOf(other->msg_id) == 1; }));
    std::vector<uint32_t> freqs;
    for (auto& e : evB.Of('r'))
        if (auto* st = dynamic_cast<JsonMsgSetState*>(e.msg.get()))
            freqs.push_back(st->device_freq);
    EXPECT_EQ(freqs, (std::vector<uint32_t>{7, 9, 7}));
    EXPECT_EQ(evB.Count('r'), 4u);
}

// A unit that restarts counts its message ids from the same start again, so its first message
// can carry the id of the last one before the restart. After a silence longer than a sender
// repeats (5 sends 50 ms apart), or once the user says the peer is gone, it is a new message; a
// repeat inside that time is still one.
TEST_F(RawPeer, APeerThatRestartsWithTheSameIdsIsHeardAgain)
{
    struct Case
    {
        const char* name;
        bool forget;          // the user forgets instead of the silence
        bool delivered;
    };
    const Case cases[] = {{"repeat at once", false, false}, {"after a silence", false, true}, {"forgotten", true, true}};
    auto units = [&] {
        std::vector<std::wstring> out;
        for (auto& e : evB.Of('r'))
            if (auto* info = dynamic_cast<JsonMsgDevInfo*>(e.msg.get()))
                out.push_back(info->unit_id);
        return out;
    };
    uint32_t id = 900000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each run of the scripted unit sends "dev_info" as its first message, with the run's
        // first id.
        auto firstRun = std::make_shared<JsonMsgDevInfo>();
        firstRun->msg_id = ++id;
        firstRun->unit_id = L"run1";
        const size_t before = units().size();
        Put(*firstRun);
        ASSERT_TRUE(WaitFor([&] { return units().size() == before + 1; }));
        if (c.forget)
            b->ForgetReceived();
        else if (c.delivered)
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        auto secondRun = std::make_shared<JsonMsgDevInfo>();
        secondRun->msg_id = firstRun->msg_id;
        secondRun->unit_id = L"run2";
        Put(*secondRun);
        ASSERT_TRUE(WaitFor([&] { return AcksOf(id) == 2; }));
        Fence();
        auto got = units();
        EXPECT_EQ(got.size(), before + (c.delivered ? 2 : 1));
        EXPECT_EQ(got.back(), c.delivered ? L"run2" : L"run1");
    }
}

// A piece is acknowledged only when it is taken: a segment that does not continue its own
// sender's message goes unacknowledged, so its sender repeats it or, in the end, learns that the
// message was not delivered.
TEST_F(RawPeer, SegmentsAreAcceptedOnlyWholeInOrderAndWithinTheAnnouncedLength)
{
    // A leader announcing 2601 bytes in 3 segments, then the segments as listed.
    struct Case
    {
        const char* name;
        std::vector<int> order;  // indexes into the segments below; -1 repeats the previous datagram
        bool delivered;
        std::vector<int> acked;  // the segments acknowledged, once per acknowledgement
    };
    const Case cases[] = {
        {"in order", {0, 1, 2}, true, {0, 1, 2}},
        {"segment repeated", {0, -1, 1, 2}, true, {0, 0, 1, 2}},
        {"gap", {0, 2, 1}, false, {0, 1}},
        {"gap, then the repeat", {0, 2, 1, 2}, true, {0, 1, 2}},
        {"reordered", {1, 0, 2}, false, {0}},
        {"missing last", {0, 1}, false, {0, 1}},
        {"too long", {0, 1, 3}, false, {0, 1}},
        {"short at the end", {0, 1, 4}, false, {0, 1}},
        {"truncated", {0, 1, 5}, false, {0, 1}},
        {"another message's segment", {6, 0, 1, 2}, true, {0, 1, 2}},
        {"another count", {0, 7, 1, 2}, true, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = Pattern(2601);
        auto leader = SetState(2601);
        leader->att = bytes.size();
        const uint32_t id = leader->msg_id;
        auto part = [&](size_t from, size_t to) {
            return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(to));
        };
        std::vector<std::shared_ptr<JsonMsgAtt>> segs = {
            Segment(id, 0, 3, part(0, 1300)), Segment(id, 1, 3, part(1300, 2600)), Segment(id, 2, 3, part(2600, 2601)),
            Segment(id, 2, 3, {1, 2}),  // more than the room left
            Segment(id, 2, 3, {}),      // closes the count one byte short
            Segment(id, 2, 3, {9}),     // announces more than it carries
            Segment(id + 1000, 0, 3, part(0, 1300)),  // of a message that is not this sender's
            Segment(id, 1, 4, part(1300, 2600)),      // a count other than the first segment's
        };
        const size_t before = evB.Count('r');
        Put(*leader);
        std::shared_ptr<JsonMsg> previous;
        for (int i : c.order) {
            std::shared_ptr<JsonMsg> s = i < 0 ? previous : segs[static_cast<size_t>(i)];
            if (i == 5) {
                // Its text says "att":1 but no byte follows.
                Packet p(1 << 16);
                auto lying = Segment(id, 2, 3, {9});
                lying->msg_id = s->msg_id;
                ASSERT_TRUE(lying->ToPacket(p).IsOk());
                p.Resize(p.Size() - 1);
                SendText(*sock, Text(p), AddrB());
            } else {
                Put(*s);
            }
            previous = s;
        }
        Fence();
        auto got = evB.Of('r');
        ASSERT_EQ(got.size(), before + 1 + (c.delivered ? 1 : 0));
        if (c.delivered) {
            EXPECT_EQ(got[before].msg->msg_id, id);
            EXPECT_EQ(got[before].msg->att, 2601u);
            EXPECT_EQ(got[before].msg->attachment, bytes);
        }
        // The fence's own ack came after all of these.
        EXPECT_EQ(AcksOf(id), 1u);
        for (size_t i = 0; i < segs.size(); ++i)
            EXPECT_EQ(AcksOf(segs[i]->msg_id), static_cast<size_t>(std::count(c.acked.begin(), c.acked.end(), i)))
                << "segment " << i;
    }
    EXPECT_EQ(evB.Count('e'), 0u);
}

TEST_F(RawPeer, ANewLeaderInTheMiddleOfAReassemblyStartsOver)
{
    // The sender gave the first message up after segment 0; its next message must not be lost.
    auto first = SetState(1);
    first->att = 2000;
    auto second = SetState(2);
    second->att = 1400;
    const std::vector<uint8_t> bytes = Pattern(1400);
    Put(*first);
    Put(*Segment(first->msg_id, 0, 2, Pattern(1300)));
    Put(*second);
    Put(*Segment(second->msg_id, 0, 2, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1300)));
    Put(*Segment(second->msg_id, 1, 2, std::vector<uint8_t>(bytes.begin() + 1300, bytes.end())));
    Fence();
    auto got = evB.Of('r');
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].msg->msg_id, second->msg_id);
    EXPECT_EQ(got[0].msg->attachment, bytes);
}

// Senders that start segmented messages and never finish them hold a bounded number of
// reassemblies: beyond the limit the one silent longest gives way, and so does one silent for
// longer than its sender could still be at it. A sender whose reassembly went learns it from its
// next segment going unacknowledged; the others' messages arrive whole.
TEST_F(RawPeer, ReassembliesOfManySendersAreBounded)
{
    struct Case
    {
        const char* name;
        size_t senders;
        int pauseMs;  // after the first sender's leader
        bool firstGone;
    };
    const Case cases[] = {
        {"within the limit", JsonUdpConnect::kMaxReassemblies, 0, false},
        {"one beyond", JsonUdpConnect::kMaxReassemblies + 1, 0, true},
        {"first silent too long", 2, 1500, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Recorder>> recorders;
        std::vector<std::shared_ptr<IUdpSock>> socks;
        std::vector<std::shared_ptr<JsonMsgSetState>> leaders;
        const std::vector<uint8_t> bytes = Pattern(1400);
        for (size_t i = 0; i < c.senders; ++i) {
            recorders.push_back(std::make_unique<Recorder>());
            socks.push_back(BoundUdp(*net, recorders.back().get()));
            ASSERT_NE(socks.back(), nullptr);
            leaders.push_back(SetState(static_cast<uint32_t>(i)));
            leaders.back()->att = bytes.size();
            PutFrom(*socks[i], *leaders[i]);
            ASSERT_TRUE(WaitFor([&] { return AcksIn(*recorders[i], leaders[i]->msg_id) == 1; }));
            if (i == 0 && c.pauseMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
        }
        const size_t before = evB.Count('r');
        std::vector<std::shared_ptr<JsonMsgAtt>> firsts, seconds;
        for (size_t i = 0; i < c.senders; ++i) {
            firsts.push_back(Segment(leaders[i]->msg_id, 0, 2, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1300)));
            seconds.push_back(Segment(leaders[i]->msg_id, 1, 2, std::vector<uint8_t>(bytes.begin() + 1300, bytes.end())));
            PutFrom(*socks[i], *firsts[i]);
            PutFrom(*socks[i], *seconds[i]);
        }
        Fence();
        std::set<uint32_t> delivered;
        auto got = evB.Of('r');
        for (size_t k = before; k < got.size(); ++k)
            if (got[k].msg->attachment == bytes)
                delivered.insert(got[k].msg->msg_id);
        // The fence's acknowledgement says the peer has answered everything before it, not that
        // each sender's socket has read its own yet: those are waited for.
        for (size_t i = 0; i < c.senders; ++i) {
            SCOPED_TRACE(i);
            const bool gone = i == 0 && c.firstGone;
            EXPECT_EQ(delivered.count(leaders[i]->msg_id), gone ? 0u : 1u);
            if (!gone) {
                EXPECT_TRUE(WaitFor([&] { return AcksIn(*recorders[i], firsts[i]->msg_id) >= 1; }));
            }
        }
        for (size_t i = 0; i < c.senders; ++i) {
            SCOPED_TRACE(i);
            const bool gone = i == 0 && c.firstGone;
            EXPECT_EQ(AcksIn(*recorders[i], firsts[i]->msg_id), gone ? 0u : 1u);
        }
        EXPECT_EQ(delivered.size(), c.senders - (c.firstGone ? 1 : 0));
        for (auto& s : socks)
            s->Release();
    }
}

// The connection's own peer (its default destination: the unit a service's connection talks to)
// opens a segmented message; then strangers open theirs from many ports. The own peer's message is
// still rebuilt and delivered whole however many strangers came after it; the strangers share the
// bounded room among themselves, the ones silent longest giving way.
TEST_F(RawPeer, StrangersOpeningSegmentedMessagesNeverCrowdOutTheOwnPeer)
{
    ASSERT_TRUE(b->SetDefaultSendAddr(sock->GetLocalAddr()).IsOk());
    const size_t room = JsonUdpConnect::kMaxReassemblies;
    for (size_t strangers : {room, 2 * room}) {
        SCOPED_TRACE(strangers);
        const std::vector<uint8_t> bytes = Pattern(1400);
        auto first = [&] { return std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1300); };
        auto second = [&] { return std::vector<uint8_t>(bytes.begin() + 1300, bytes.end()); };
        auto own = SetState(1);
        own->att = bytes.size();
        Put(*own);
        ASSERT_TRUE(WaitFor([&] { return AcksOf(own->msg_id) == 1; }));
        std::vector<std::unique_ptr<Recorder>> recorders;
        std::vector<std::shared_ptr<IUdpSock>> socks;
        std::vector<std::shared_ptr<JsonMsgSetState>> leaders;
        for (size_t i = 0; i < strangers; ++i) {
            recorders.push_back(std::make_unique<Recorder>());
            socks.push_back(BoundUdp(*net, recorders.back().get()));
            ASSERT_NE(socks.back(), nullptr);
            leaders.push_back(SetState(static_cast<uint32_t>(100 + i)));
            leaders.back()->att = bytes.size();
            PutFrom(*socks[i], *leaders[i]);
            ASSERT_TRUE(WaitFor([&] { return AcksIn(*recorders[i], leaders[i]->msg_id) == 1; }));
        }
        const size_t before = evB.Count('r');
        auto ownFirst = Segment(own->msg_id, 0, 2, first());
        auto ownSecond = Segment(own->msg_id, 1, 2, second());
        Put(*ownFirst);
        Put(*ownSecond);
        for (size_t i = 0; i < strangers; ++i) {
            PutFrom(*socks[i], *Segment(leaders[i]->msg_id, 0, 2, first()));
            PutFrom(*socks[i], *Segment(leaders[i]->msg_id, 1, 2, second()));
        }
        Fence();
        EXPECT_EQ(AcksOf(ownFirst->msg_id), 1u);
        EXPECT_EQ(AcksOf(ownSecond->msg_id), 1u);
        bool ownDelivered = false;
        std::set<uint32_t> strangersDelivered;
        auto got = evB.Of('r');
        for (size_t k = before; k < got.size(); ++k) {
            if (got[k].msg->attachment != bytes)
                continue;
            if (got[k].msg->msg_id == own->msg_id)
                ownDelivered = true;
            else
                strangersDelivered.insert(got[k].msg->msg_id);
        }
        EXPECT_TRUE(ownDelivered);
        // The newest strangers kept their room; the oldest gave way.
        EXPECT_EQ(strangersDelivered.size(), room);
        for (size_t i = strangers - room; i < strangers; ++i)
            EXPECT_EQ(strangersDelivered.count(leaders[i]->msg_id), 1u) << i;
        for (auto& s : socks)
            s->Release();
    }
}

TEST_F(RawPeer, ASegmentWithoutALeaderIsDroppedAndGarbageIsReported)
{
    auto orphan = Segment(12345, 0, 1, {1, 2, 3});
    Put(*orphan);
    SendText(*sock, "not a message", AddrB());
    Fence();
    EXPECT_EQ(AcksOf(orphan->msg_id), 0u);
    EXPECT_EQ(evB.Count('r'), 1u);
    ASSERT_TRUE(evB.WaitCount('e', 1));
    const std::wstring bad = L"Bad message received from " + sock->GetLocalAddr().ToString();
    EXPECT_EQ(evB.Of('e')[0].error, bad);
}

// A sender's share of the backlog is capped, and another sender is still heard meanwhile.
TEST_F(RawPeer, AFullShareStopsAcknowledgingThatSenderUntilTheUserCatchesUp)
{
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool open = false;
    evB.onReceived = [&](const JsonMsg&) {
        std::unique_lock<std::mutex> l(gateMutex);
        gateCv.wait_for(l, std::chrono::milliseconds(kPatienceMs), [&] { return open; });
    };
    // One message is with the blocked user, the backlog holds the rest; each acked before the next.
    const size_t accepted = JsonUdpConnect::kMaxPeerInbound + 1;
    std::shared_ptr<JsonMsgSetState> last;
    for (size_t i = 0; i < accepted; ++i) {
        last = SetState(static_cast<uint32_t>(i));
        Put(*last);
        ASSERT_TRUE(WaitFor([&] { return AcksOf(last->msg_id) == 1; })) << i;
    }
    std::vector<uint32_t> refused;
    for (int i = 0; i < 20; ++i) {
        auto m = SetState(5000);
        refused.push_back(m->msg_id);
        Put(*m);
    }
    // A repeat of the last accepted message is still acknowledged; once that ack is back, the
    // socket thread has handled the refused ones before it.
    Put(*last);
    ASSERT_TRUE(WaitFor([&] { return AcksOf(last->msg_id) == 2; }));
    Recorder otherRaw;
    auto other = BoundUdp(*net, &otherRaw);
    ASSERT_NE(other, nullptr);
    auto fromOther = SetState(6000);
    Packet p(1 << 16);
    ASSERT_TRUE(fromOther->ToPacket(p).IsOk());
    SendText(*other, Text(p), AddrB());
    ASSERT_TRUE(WaitFor([&] { return otherRaw.Texts().size() == 1; }));
    other->Release();
    {
        std::lock_guard<std::mutex> l(gateMutex);
        open = true;
    }
    gateCv.notify_all();
    ASSERT_TRUE(evB.WaitCount('r', accepted));
    Fence();
    for (uint32_t id : refused)
        EXPECT_EQ(AcksOf(id), 0u);
    EXPECT_EQ(evB.Count('r'), accepted + 2);
}

// A peer that asks far faster than it takes its answers: the user answers every message, and
// the connection acknowledges a message only while its answer still has room, so no answer to an
// acknowledged message is refused. The peer here never acknowledges an answer.
TEST_F(RawPeer, AMessageIsAcknowledgedOnlyWithRoomForItsAnswer)
{
    std::mutex answersMutex;
    size_t answered = 0;
    std::vector<std::wstring> refusals;
    evB.onReceived = [&](const JsonMsg& request) {
        auto answer = SetState(request.msg_id);
        ErrInfo sent = b->Send(answer, evB.Of('r').back().from);
        std::lock_guard<std::mutex> l(answersMutex);
        if (sent.IsOk())
            ++answered;
        else
            refusals.push_back(sent.Text());
    };
    const size_t asked = 2 * JsonUdpConnect::kMaxPeerAnswerBacklog;
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < asked; ++i) {
        auto m = SetState(static_cast<uint32_t>(i));
        ids.push_back(m->msg_id);
        Put(*m);
        // Sent a few at a time, so that the socket's buffer holds them all.
        if (i % 8 == 7)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto acked = [&] {
        size_t n = 0;
        for (uint32_t id : ids)
            n += AcksOf(id) != 0;
        return n;
    };
    // Everything acknowledged reaches the user; the rest stays unacknowledged for good.
    ASSERT_TRUE(WaitFor([&] { return acked() > 0 && evB.Count('r') == acked(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(WaitFor([&] { return evB.Count('r') == acked(); }));
    std::lock_guard<std::mutex> l(answersMutex);
    std::printf("[ figures  ] %zu asked at once: %zu acknowledged, %zu answers queued, %zu refused\n", asked, acked(),
                answered, refusals.size());
    EXPECT_EQ(answered, acked());
    EXPECT_TRUE(refusals.empty()) << std::string(refusals[0].begin(), refusals[0].end());
    // The room ran out: some were left unacknowledged, unless the answers were given up (the
    // peer never acknowledges them) while a slow machine was still taking the requests in.
    EXPECT_TRUE(acked() < asked || evB.ErrorsWith(L"Protocol error. No ack received") > 0);
}

namespace {

// Counts the datagrams a socket gets (a stranger's acknowledgements).
struct DatagramCounter : IUdpReceiver
{
    std::atomic<size_t> count{0};
    void OnDatagramReceived(IUdpSock*, std::shared_ptr<Packet>, const IpAddr&) override { ++count; }
    void OnError(IUdpSock*, ErrInfo) override {}
};

}  // namespace

// A real sender sends ten segmented messages, one after another, to the connection whose own peer
// it is, while strangers keep opening segmented messages from ports of their own and never send a
// segment: each a new one 100 ms after its last was acknowledged, at most 20 of them waiting at a
// time. They fill the room of the strangers' reassemblies before the own peer begins and keep
// contending for it. Every message of the own peer arrives, a few of them, on a loaded machine,
// only when sent again. (Strangers that open as fast as the connection acknowledges take a loaded
// machine's time, not only the room: the own peer's pieces then wait behind them past its
// repeats. The room's rule itself is pinned step by step above.)
TEST_F(Connections, OwnPeersSegmentedMessagesArriveThroughStrangersOpenings)
{
    OpenBoth();
    ASSERT_TRUE(b->SetDefaultSendAddr(a->GetLocalAddr()).IsOk());
    const IpAddr from = a->GetLocalAddr();
    const std::vector<uint8_t> bytes = Pattern(1400);
    std::unique_ptr<INetManager> strangerNet{CreateNetManager()};
    for (size_t strangers : {size_t(16), size_t(32)}) {
        SCOPED_TRACE(strangers);
        std::vector<std::unique_ptr<DatagramCounter>> acks;
        std::vector<std::shared_ptr<IUdpSock>> socks;
        for (size_t i = 0; i < strangers; ++i) {
            acks.push_back(std::make_unique<DatagramCounter>());
            socks.push_back(BoundUdp(*strangerNet, acks.back().get()));
            ASSERT_NE(socks.back(), nullptr);
        }
        std::atomic<bool> flooding{true};
        std::atomic<size_t> opened{0};
        std::thread flood([&] {
            const size_t inFlight = 20;
            const int64_t kOpeningPeriod = 100 * 10000;
            std::vector<size_t> sent(strangers, 0);
            std::vector<int64_t> last(strangers, 0);
            const int64_t end = os::Now100ns() + 30 * 10000000LL;
            while (flooding && os::Now100ns() < end) {
                for (size_t i = 0; i < strangers; ++i) {
                    const int64_t now = os::Now100ns();
                    auto waiting = [&](size_t k) { return acks[k]->count < sent[k] && now - last[k] < 10000000; };
                    if (waiting(i) || now - last[i] < kOpeningPeriod)
                        continue;  // its last opening is not acknowledged yet (a lost one: 1 s)
                    size_t open = 0;
                    for (size_t k = 0; k < strangers; ++k)
                        open += waiting(k);
                    if (open >= inFlight)
                        break;
                    auto leader = SetState(static_cast<uint32_t>(i));
                    leader->att = bytes.size();
                    Packet p(2048);
                    if (!leader->ToPacket(p).IsOk())
                        continue;
                    SendText(*socks[i], Text(p), AddrB());
                    ++sent[i];
                    last[i] = now;
                    ++opened;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        // The strangers hold the room before the own peer begins.
        EXPECT_TRUE(WaitFor([&] {
            return std::all_of(acks.begin(), acks.end(), [](const auto& k) { return k->count != 0; });
        }));
        // A message given up is sent again, as its real sender does: on a busy machine a piece
        // can wait for its turn longer than it is repeated, whatever the strangers do. Each
        // attempt ends in its own report of delivery or in a give-up; the late acknowledgement of
        // an attempt given up may report that one delivered after all, later.
        const size_t before = evB.Count('r');
        size_t sentAgain = 0;
        auto toldSent = [&](const std::shared_ptr<JsonMsg>& m) {
            for (const auto& e : evA.Of('s'))
                if (e.msg == m)
                    return true;
            return false;
        };
        for (uint32_t i = 0; i < 10; ++i) {
            for (int attempt = 0; attempt < 3; ++attempt) {
                const size_t givenUp = evA.Count('e');
                auto m = SetState(i, bytes.size());
                EXPECT_TRUE(a->Send(m, AddrB()).IsOk());
                EXPECT_TRUE(WaitFor([&] { return toldSent(m) || evA.Count('e') > givenUp; }));
                if (toldSent(m))
                    break;
                ++sentAgain;
            }
        }
        flooding = false;
        flood.join();
        // The sender is told once the last piece is acknowledged; the receiver's user gets the
        // message from its worker a moment later.
        std::set<uint32_t> delivered;
        WaitFor([&] {
            auto got = evB.Of('r');
            for (size_t k = before; k < got.size(); ++k) {
                auto m = std::dynamic_pointer_cast<JsonMsgSetState>(got[k].msg);
                if (m && got[k].from == from && m->attachment == bytes)
                    delivered.insert(m->device_freq);
            }
            return delivered.size() == 10;
        });
        std::printf("own peer: %zu of 10 delivered beside %zu strangers (%zu openings, %zu sent again)\n",
                    delivered.size(), strangers, opened.load(), sentAgain);
        EXPECT_EQ(delivered.size(), 10u);
        for (auto& s : socks)
            s->Release();
    }
}

TEST_F(Connections, TeardownWhileTrafficFlowsMakesNoLateCalls)
{
    // The receiver outlives nothing: each round destroys both connections while messages are
    // in flight both ways, and a call arriving after destruction is counted.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> gone{false};
        std::atomic<int> late{0};
        auto countLate = [&](const JsonMsg&) {
            if (gone)
                ++late;
        };
        MsgRecorder e1, e2;
        Wire w1, w2;
        e1.onReceived = countLate;
        e2.onReceived = countLate;
        std::unique_ptr<IJsonUdpConnect> c1(CreateJsonUdpConnect(L"t1", net.get()));
        std::unique_ptr<IJsonUdpConnect> c2(CreateJsonUdpConnect(L"t2", net.get()));
        ASSERT_TRUE(Open(*c1, e1, w1));
        ASSERT_TRUE(Open(*c2, e2, w2));
        const IpAddr to1 = c1->GetLocalAddr(), to2 = c2->GetLocalAddr();
        std::atomic<bool> stop{false};
        // Fed until both sides have received some (on a loaded machine the first pieces can be
        // given up, and everything queued behind them), or for as long as that is waited for.
        std::thread feeder([&] {
            const int64_t end = os::Now100ns() + int64_t(looptest::kPatienceMs) * 10000;
            for (int i = 0; !stop && os::Now100ns() < end; ++i) {
                c1->Send(SetState(1, i % 3 ? 10 : 3000), to2);
                c2->Send(SetState(2), to1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const bool flowing = WaitFor([&] { return e2.Count('r') >= 3 && e1.Count('r') >= 3; });
        stop = true;
        feeder.join();
        ASSERT_TRUE(flowing) << "received " << e1.Count('r') << " and " << e2.Count('r') << ", errors "
                             << e1.Count('e') << " and " << e2.Count('e');
        c1.reset();
        c2.reset();
        gone = true;
        const size_t r1 = e1.All().size(), r2 = e2.All().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(e1.All().size(), r1);
        EXPECT_EQ(e2.All().size(), r2);
        EXPECT_EQ(late, 0);
    }
}
