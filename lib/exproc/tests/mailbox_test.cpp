#include "exproc/mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "exproc/tests/xchange_support.h"
#include "foundation/tests/peer_process.h"
#include "foundation/tests/wait_until.h"

using ExProc::MessageResult;
using xchange::FnBox;
using xchange::Server;

namespace {

const uint64_t capacity = 276;

std::wstring BoxName(const std::string& what)
{
    return peer::UniqueName(("mbox." + what).c_str());
}

// The slot header as the section holds it (for checks from outside the objects).
ExProc::MailboxHeader* RawHeader(peer::RawSection& raw)
{
    return reinterpret_cast<ExProc::MailboxHeader*>(raw.View() + 16);
}

// Never the 0xEE that marks the untouched part of a reply buffer.
unsigned char ReplyByte(uint64_t i)
{
    return static_cast<unsigned char>(0x10 + i % 0x80);
}

// A service end and a driver end on a fresh name, and the raw section to look into the slot.
struct Ends
{
    explicit Ends(const std::string& what, FnBox::Fn serviceFn = nullptr)
        : name(BoxName(what)), service(name, std::move(serviceFn)), driver(name, nullptr)
    {
    }
    bool Open()
    {
        if (!service.Create() || !driver.Open())
            return false;
        raw.reset(new peer::RawSection(name));
        return raw->View() != nullptr;
    }
    ExProc::MailboxHeader* Header() { return RawHeader(*raw); }

    const std::wstring name;
    FnBox service, driver;
    std::unique_ptr<peer::RawSection> raw;
};

}  // namespace

// Two ends in one process: the service end creates, the driver end opens and sends. After each
// case a probe message must get through, so no case may leave the slot blocked for good.
TEST(Mailbox, Cases)
{
    struct Case {
        const char* what;
        bool serve;
        bool acceptNull, toNull;
        uint64_t length;
        bool replyBuffer;
        uint64_t replyLength;
        int32_t timeoutMs;
        bool wantReply;
        unsigned handlerSleepMs;
        MessageResult handlerResult;
        MessageResult expected;
        uint64_t expectedCopied;
    };
    const MessageResult ok = MessageResult::Ok;
    const Case cases[] = {
        {"post and answer", true, false, false, 12, true, 20, 2000, true, 0, ok, ok, 20},
        {"handler refuses", true, false, false, 4, true, 4, 2000, true, 0, MessageResult::Rejected,
         MessageResult::Rejected, 4},
        {"any handler code travels", true, false, false, 4, true, 4, 2000, true, 0, static_cast<MessageResult>(6),
         static_cast<MessageResult>(6), 4},
        // In the slot, Pending means "not handled yet": as an answer it would leave the sender waiting.
        {"a handler cannot answer Pending", true, false, false, 4, true, 4, 2000, true, 0, MessageResult::Pending,
         MessageResult::Rejected, 4},
        {"longest data", true, false, false, capacity - 4, true, 8, 2000, true, 0, ok, ok, 8},
        {"one byte too long", true, false, false, capacity - 3, true, 8, 2000, true, 0, ok, MessageResult::TooLong, 0},
        {"reply longer than the payload is cut", true, false, false, 4, true, 1000, 2000, true, 0, ok, ok, capacity - 4},
        {"no reply buffer", true, false, false, 4, false, 20, 2000, true, 0, MessageResult::Rejected,
         MessageResult::Rejected, 0},
        {"no reply wanted", false, false, false, 4, true, 20, 2000, false, 0, ok, ok, 0},
        {"nobody serves", false, false, false, 4, true, 20, 30, true, 0, ok, MessageResult::TimedOut, 0},
        // The serving thread takes the message well before the deadline and keeps the lock far
        // beyond it: the sender does not wait for it (the probe that follows still gets through).
        {"a handler that keeps the lock past the time-out", true, false, false, 4, true, 8, 150, true, 400, ok,
         MessageResult::TimedOut, 0},
        {"null target served by an accepting end", true, true, true, 4, true, 8, 2000, true, 0, ok, ok, 8},
        {"null target refused by the others", true, false, true, 4, true, 8, 50, true, 0, ok, MessageResult::TimedOut, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring name = BoxName("case." + std::to_string(n++));
        uint64_t seenLength = 0, seenReplyCapacity = 0;
        Random::UUID seenSender;
        FnBox service(name, [&](const Random::UUID& sender, uint32_t type, void* data, uint64_t length,
                                uint64_t replyCapacity) {
            if (type == 43)
                return MessageResult::Ok;  // the probe
            seenSender = sender;
            seenLength = length;
            seenReplyCapacity = replyCapacity;
            EXPECT_EQ(type, 42u);
            auto* bytes = static_cast<unsigned char*>(data);
            for (uint64_t i = 0; i < length; ++i)
                EXPECT_EQ(bytes[i], static_cast<unsigned char>(i)) << "data byte " << i;
            for (uint64_t i = 0; i < replyCapacity; ++i)
                bytes[i] = ReplyByte(i);
            ::Sleep(c.handlerSleepMs);
            return c.handlerResult;
        });
        FnBox driver(name, nullptr);
        ASSERT_TRUE(service.Create()) << service.LastError();
        ASSERT_TRUE(driver.Open()) << driver.LastError();
        service.SetAcceptNullTarget(c.acceptNull);

        std::vector<unsigned char> data(capacity);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i);
        std::vector<unsigned char> reply(1000, 0xEE);
        MessageResult r;
        {
            std::unique_ptr<Server> server(c.serve ? new Server(service) : nullptr);
            r = driver.Send(c.toNull ? Random::UUID() : service.Id(), 42, data.data(), c.length,
                            c.replyBuffer ? reply.data() : nullptr, c.replyLength, c.timeoutMs, c.wantReply);
        }
        EXPECT_EQ(r, c.expected);
        uint64_t copied = 0;
        while (copied < reply.size() && reply[copied] != 0xEE)
            ++copied;
        EXPECT_EQ(copied, c.expectedCopied);
        for (uint64_t i = 0; i < copied; ++i)
            ASSERT_EQ(reply[i], ReplyByte(i));
        if (c.expected == MessageResult::Ok && c.wantReply) {
            EXPECT_EQ(service.calls, 1);
            EXPECT_TRUE(seenSender == driver.Id());
            EXPECT_EQ(seenLength, c.length);
            EXPECT_EQ(seenReplyCapacity, c.replyLength < capacity - 4 ? c.replyLength : capacity - 4);
        }
        if (c.expected == MessageResult::TooLong || (c.expected == MessageResult::TimedOut && !c.handlerSleepMs)) {
            EXPECT_EQ(service.calls, 0);
        }

        // The probe (waits out the lease of a message nobody took).
        Server server(service);
        service.SetAcceptNullTarget(false);
        EXPECT_EQ(driver.Send(service.Id(), 43, data.data(), 1, reply.data(), 1, 5000, true), ok);
    }
}

TEST(Mailbox, TooLongLeavesTheSlotUntouched)
{
    Ends e("toolong");
    ASSERT_TRUE(e.Open());
    const unsigned char* section = e.raw->View();
    std::vector<unsigned char> before(section, section + 16 + 96 + capacity);
    std::vector<unsigned char> data(capacity);
    EXPECT_EQ(e.driver.Send(e.service.Id(), 1, data.data(), capacity - 3, nullptr, 0, 100, true),
              MessageResult::TooLong);
    EXPECT_EQ(std::memcmp(before.data(), section, before.size()), 0);
}

// A handled request stays in the slot until its sender collects the answer. Whoever sets ".REQ"
// meanwhile must not make the addressee handle it again: the payload then holds the answer, and
// a second Connect would make a second session.
TEST(Mailbox, AnsweredMessageIsNotHandledAgain)
{
    const std::wstring name = BoxName("twice");
    FnBox service(name, [](const Random::UUID&, uint32_t, void* data, uint64_t, uint64_t) {
        static_cast<unsigned char*>(data)[0] = 0x99;
        return MessageResult::Ok;
    });
    FnBox driver(name, nullptr), bystander(name, nullptr);
    ASSERT_TRUE(service.Create() && driver.Open() && bystander.Open());
    os::NamedMutex lock(name.c_str(), L".LOK");
    ASSERT_TRUE(lock.Open());

    unsigned char reply = 0;
    MessageResult result = MessageResult::Pending;
    std::thread sender([&] { result = driver.Send(service.Id(), 1, "x", 1, &reply, 1, 5000, true); });
    ASSERT_EQ(service.GetRequestEvent().Wait(5000), 0u);
    // Hold the lock (the mutex lets its owner in again) so that the sender cannot collect yet.
    ASSERT_TRUE(lock.Lock());
    EXPECT_TRUE(service.ProcessMessage());
    EXPECT_EQ(service.calls, 1);
    for (int i = 0; i < 3; ++i) {
        service.GetRequestEvent().Set();
        EXPECT_FALSE(bystander.ProcessMessage());
        EXPECT_FALSE(service.ProcessMessage());
    }
    EXPECT_EQ(service.calls, 1) << "handled twice";
    EXPECT_EQ(bystander.calls, 0);
    EXPECT_EQ(service.GetRequestEvent().Wait(0), 1u) << "the request event was left set for a handled message";
    lock.Unlock();
    sender.join();
    EXPECT_EQ(result, MessageResult::Ok);
    EXPECT_EQ(reply, 0x99);
}

// A message for someone else is left alone and ".REQ" set again for its addressee.
TEST(Mailbox, OtherPartysMessageIsPassedOn)
{
    const std::wstring name = BoxName("others");
    FnBox service(name, nullptr), driver(name, nullptr), bystander(name, nullptr);
    ASSERT_TRUE(service.Create() && driver.Open() && bystander.Open());
    EXPECT_EQ(driver.Send(service.Id(), 1, "x", 1, nullptr, 0, 100, false), MessageResult::Ok);
    EXPECT_EQ(bystander.GetRequestEvent().Wait(0), 0u);
    bystander.GetRequestEvent().Reset();
    EXPECT_FALSE(bystander.ProcessMessage());
    EXPECT_EQ(bystander.GetRequestEvent().Wait(0), 0u) << "the addressee was not woken again";
    EXPECT_TRUE(service.ProcessMessage());
    EXPECT_EQ(service.calls, 1);
    EXPECT_EQ(bystander.calls, 0);
}

TEST(Mailbox, LeaseEndsAnAbandonedMessage)
{
    const std::wstring name = BoxName("lease");
    FnBox service(name, nullptr), driver(name, nullptr), other(name, nullptr);
    ASSERT_TRUE(service.Create() && driver.Open() && other.Open());
    driver.SetLeaseMs(50);
    Random::UUID nobody;
    nobody.Generate();
    // Nobody answers and there is no time-out: the lease ends the wait.
    EXPECT_EQ(driver.Send(nobody, 1, "x", 1, nullptr, 0, -1, true), MessageResult::Lost);
    // A posted message that nobody takes blocks the slot until its lease is over.
    EXPECT_EQ(driver.Send(nobody, 1, "x", 1, nullptr, 0, -1, false), MessageResult::Ok);
    Server server(service);
    EXPECT_EQ(other.Send(service.Id(), 2, "y", 1, nullptr, 0, 5000, true), MessageResult::Ok);
    EXPECT_EQ(service.calls, 1);
}

// A message whose addressee is gone, after which no sender comes: the polling parties drop it
// once its lease is over, instead of waking each other for it for good.
TEST(Mailbox, PollingPartiesDropAMessageAfterItsLease)
{
    Ends e("stale");
    ASSERT_TRUE(e.Open());
    e.driver.SetLeaseMs(20);
    Random::UUID gone;
    gone.Generate();
    EXPECT_EQ(e.driver.Send(gone, 30, "x", 1, nullptr, 0, 30, false), MessageResult::Ok);
    int looks = 0;
    for (; looks < 3000 && e.service.GetRequestEvent().Wait(1) == os::NamedEvent::Signalled; ++looks)
        EXPECT_FALSE(e.service.ProcessMessage());
    EXPECT_LT(looks, 3000) << "the parties kept waking each other";
    EXPECT_EQ(e.service.calls, 0);
    EXPECT_EQ(e.Header()->State, static_cast<uint32_t>(ExProc::MailboxState::Idle));
    os::NamedEvent idleEvent(e.name.c_str(), L".IDL");
    ASSERT_TRUE(idleEvent.Open());
    EXPECT_EQ(idleEvent.Wait(0), 0u) << "the slot was not announced free";
}

// A holder that dies with the lock leaves it abandoned: the next party takes it and goes on.
TEST(Mailbox, AbandonedLockCountsAsAcquired)
{
    const std::wstring name = BoxName("abandoned");
    FnBox service(name, nullptr), driver(name, nullptr);
    ASSERT_TRUE(service.Create() && driver.Open());
    std::thread crashed([&] {
        os::NamedMutex lock(name.c_str(), L".LOK");
        ASSERT_TRUE(lock.Open());
        ASSERT_TRUE(lock.Lock());
        // ends without unlocking
    });
    crashed.join();
    Server server(service);
    EXPECT_EQ(driver.Send(service.Id(), 1, "x", 1, nullptr, 0, 5000, true), MessageResult::Ok);

    os::NamedMutex closed(name.c_str(), L".LOK");
    ExProc::MailboxLock failed(closed, INFINITE);
    EXPECT_FALSE(failed.Held());
    EXPECT_FALSE(failed.TimedOut());
}

// Another party (a host process hung or stopped in a debugger) may keep the lock as long as it
// likes. Whoever has a time-out, and the parties' polls, give up instead of waiting for it; once
// it is free again, messages go through.
TEST(Mailbox, LockKeptByAnotherPartyHoldsUpNobodyBeyondTheirTime)
{
    Ends ends("kept");
    ASSERT_TRUE(ends.Open());
    std::atomic<bool> holding{false}, letGo{false};
    std::thread keeper([&] {
        os::NamedMutex lock(ends.name.c_str(), L".LOK");
        if (lock.Open() && lock.Lock()) {
            holding = true;
            for (int i = 0; i < 20000 && !letGo; ++i)  // hang guard: 20 s at most
                ::Sleep(1);
            lock.Unlock();
        }
        holding = true;
    });
    testing_support::WaitUntil([&] { return holding.load(); });
    const struct
    {
        const char* what;
        std::function<MessageResult()> op;
        MessageResult expected;
    } ops[] = {
        {"Send wanting a reply", [&] { return ends.driver.Send(ends.service.Id(), 1, "x", 1, nullptr, 0, 50, true); },
         MessageResult::TimedOut},
        {"Send wanting none", [&] { return ends.driver.Send(ends.service.Id(), 1, "x", 1, nullptr, 0, 50, false); },
         MessageResult::TimedOut},
        {"TryPost", [&] { return ends.service.TryPost(ends.driver.Id(), 1, "x", 1, 50); }, MessageResult::TimedOut},
        {"ProcessMessage", [&] { return ends.service.ProcessMessage() ? MessageResult::Ok : MessageResult::Pending; },
         MessageResult::Pending},
        {"Repair", [&] { return ends.service.Repair() ? MessageResult::Ok : MessageResult::Pending; },
         MessageResult::Pending},
    };
    for (const auto& o : ops) {
        SCOPED_TRACE(o.what);
        std::atomic<bool> done{false};
        MessageResult result = MessageResult::Ok;
        std::thread party([&] {
            result = o.op();
            done = true;
        });
        const bool inTime = testing_support::WaitUntil([&] { return done.load(); });  // hang guard only
        EXPECT_TRUE(inTime) << "waited for the lock's holder";
        if (!done)
            letGo = true;
        party.join();
        EXPECT_EQ(result, o.expected);
    }
    letGo = true;
    keeper.join();
    Server server(ends.service);
    EXPECT_EQ(ends.driver.Send(ends.service.Id(), 1, "x", 1, nullptr, 0, 5000, true), MessageResult::Ok);
}

TEST(Mailbox, ClosedEndsRefuseWork)
{
    FnBox box(BoxName("closed"), nullptr);
    EXPECT_EQ(box.Send(Random::UUID(), 1, "x", 1, nullptr, 0, 10, true), MessageResult::WaitFailed);
    EXPECT_FALSE(box.ProcessMessage());
    EXPECT_FALSE(box.Open());
    EXPECT_EQ(box.LastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

// Sections and slots written by a hostile or broken peer.
// The creator tells an opener's presence by its id: present while its end is open, gone once it
// has closed (or its process has ended); an id that never opened is gone too, and a party that
// ended must not take others with it.
TEST(Mailbox, AnOpenersPresenceLastsAsLongAsItsEnd)
{
    using Presence = ExProc::InterprocessMessageBuffer::Presence;
    Ends e("presence");
    ASSERT_TRUE(e.Open());
    FnBox other(e.name, nullptr);
    ASSERT_TRUE(other.Open());
    Random::UUID stranger;
    stranger.Generate();
    EXPECT_EQ(e.service.PartyPresence(e.driver.Id()), Presence::Present);
    EXPECT_EQ(e.service.PartyPresence(other.Id()), Presence::Present);
    EXPECT_EQ(e.service.PartyPresence(stranger), Presence::Gone);
    e.driver.Close();
    EXPECT_EQ(e.service.PartyPresence(e.driver.Id()), Presence::Gone);
    EXPECT_EQ(e.service.PartyPresence(other.Id()), Presence::Present);
    // Opened again, the same end is present again.
    ASSERT_TRUE(e.driver.Open());
    EXPECT_EQ(e.service.PartyPresence(e.driver.Id()), Presence::Present);
}

TEST(Mailbox, OpenerRefusesASectionOfAnotherLayout)
{
    const struct { const char* what; uint64_t payload; uint64_t headerSize; } cases[] = {
        {"header size differs", 96 + capacity, 128},
        {"section shorter than header and capacity", 96 + capacity - 4, 96},
        {"section longer", 96 + capacity + 4, 96},
        {"too short for a header", 4, 96},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring name = BoxName("layout." + std::to_string(n++));
        os::SharedMemory section(name.c_str());
        ASSERT_TRUE(section.Create(c.payload, nullptr));
        std::memset(section.Ptr(0), 0x5A, static_cast<size_t>(c.payload));
        if (c.payload >= 8)
            std::memcpy(section.Ptr(0), &c.headerSize, 8);
        ExProc::InterprocSignals signals(name.c_str());
        os::NamedEvent idleEvent(name.c_str(), L".IDL");
        ASSERT_TRUE(signals.Create(nullptr) && idleEvent.Create(nullptr));
        std::vector<unsigned char> before(static_cast<unsigned char*>(section.Ptr(0)),
                                          static_cast<unsigned char*>(section.Ptr(0)) + c.payload);

        FnBox driver(name, nullptr);
        EXPECT_FALSE(driver.Open());
        EXPECT_EQ(driver.LastError(), static_cast<uint32_t>(ERROR_INVALID_DATA));
        EXPECT_FALSE(driver.IsOpen());
        EXPECT_EQ(driver.Send(Random::UUID(), 1, "x", 1, nullptr, 0, 10, false), MessageResult::WaitFailed);
        EXPECT_EQ(std::memcmp(before.data(), section.Ptr(0), before.size()), 0);
    }
}

TEST(Mailbox, LengthsInTheSlotAreClampedToThePayload)
{
    uint64_t seenLength = 0, seenReply = 0;
    Ends e("clamp", [&](const Random::UUID&, uint32_t, void* data, uint64_t length, uint64_t replyCapacity) {
        seenLength = length;
        seenReply = replyCapacity;
        std::memset(data, 0xAB, static_cast<size_t>(replyCapacity));  // must stay inside the payload
        return MessageResult::Ok;
    });
    ASSERT_TRUE(e.Open());
    ExProc::MailboxHeader* h = e.Header();

    // A peer's message with lengths far beyond the payload.
    h->State = static_cast<uint32_t>(ExProc::MailboxState::ReplyWanted);
    h->Result = static_cast<uint32_t>(MessageResult::Pending);
    h->Target = e.service.Id();
    h->LeaseExpiry = ~0ull;
    h->DataLength = 1ull << 40;
    h->ReplyCapacity = ~0ull;
    EXPECT_TRUE(e.service.ProcessMessage());
    EXPECT_EQ(seenLength, capacity - 4);
    EXPECT_EQ(seenReply, capacity - 4);
    EXPECT_EQ(h->DataLength, capacity - 4);

    // An answer whose length a peer raised: the collector copies at most the payload.
    h->State = static_cast<uint32_t>(ExProc::MailboxState::Idle);
    std::thread lie([&] {
        // Once the request is posted, answer it by hand with a lying length.
        e.service.GetRequestEvent().Wait(5000);
        os::NamedMutex lock(e.name.c_str(), L".LOK");
        ASSERT_TRUE(lock.Open());
        ASSERT_TRUE(lock.Lock());
        h->Result = 0;
        h->DataLength = 1ull << 40;
        lock.Unlock();
    });
    std::vector<unsigned char> reply(2000, 0xEE);
    EXPECT_EQ(e.driver.Send(e.service.Id(), 1, "x", 1, reply.data(), reply.size(), 5000, true), MessageResult::Ok);
    lie.join();
    EXPECT_EQ(reply[capacity - 5], 0xAB);
    EXPECT_EQ(reply[capacity - 4], 0xEE) << "copied past the payload";
}

// A handler that throws (here: a typed end without a handler) leaves through the lock guard: the
// lock is free again and the sender's time-out frees the slot.
TEST(Mailbox, ThrowingHandlerReleasesTheLock)
{
    struct Request { using Response = Request; uint32_t code, value; };
    const std::wstring name = BoxName("throws");
    ExProc::TypedInterprocMsgBuffer<Request> service(name.c_str(), capacity, nullptr, nullptr);
    FnBox driver(name, nullptr);
    ASSERT_TRUE(service.Create() && driver.Open());
    MessageResult result = MessageResult::Pending;
    std::thread sender([&] { result = driver.Send(service.Id(), 1, "abcd", 4, nullptr, 0, 100, true); });
    ASSERT_EQ(service.GetRequestEvent().Wait(5000), 0u);
    EXPECT_THROW(service.ProcessMessage(), std::bad_function_call);
    std::thread other([&] {
        os::NamedMutex lock(name.c_str(), L".LOK");
        ASSERT_TRUE(lock.Open());
        ASSERT_TRUE(lock.Lock());
        lock.Unlock();
    });
    other.join();
    sender.join();
    EXPECT_EQ(result, MessageResult::TimedOut);
    Server server(service);
    EXPECT_EQ(driver.Send(service.Id(), 1, "abcd", 4, nullptr, 0, 5000, false), MessageResult::Ok);
}

// A sender's answer is recognised by its id and by its sender: when the service creates the
// mailbox anew, the post counter starts again, and another party's message may carry the id that
// a waiting sender remembers.
TEST(Mailbox, AnotherSendersAnswerWithTheSameIdIsNotCollected)
{
    Ends e("sameid");
    ASSERT_TRUE(e.Open());
    ExProc::MailboxHeader* h = e.Header();
    os::NamedMutex lock(e.name.c_str(), L".LOK");
    ASSERT_TRUE(lock.Open());

    std::vector<unsigned char> reply(8, 0xEE);
    MessageResult result = MessageResult::Pending;
    std::thread sender([&] {
        Random::UUID nobody;
        nobody.Generate();
        result = e.driver.Send(nobody, 1, "x", 1, reply.data(), reply.size(), 5000, true);
    });
    ASSERT_EQ(e.service.GetRequestEvent().Wait(5000), 0u);
    ASSERT_TRUE(lock.Lock());
    // Another driver's request with the same id, answered by the restarted service.
    Random::UUID other;
    other.Generate();
    h->Sender = other;
    h->Target = e.service.Id();
    h->Result = static_cast<uint32_t>(MessageResult::Ok);
    h->DataLength = 8;
    std::memset(e.raw->View() + 16 + 96 + 4, 0x77, 8);
    lock.Unlock();
    os::NamedEvent response(e.name.c_str(), L".RSP");
    ASSERT_TRUE(response.Open());
    response.Set();
    sender.join();
    EXPECT_EQ(result, MessageResult::Lost);
    EXPECT_EQ(reply[0], 0xEE) << "collected another sender's answer";
    EXPECT_EQ(h->State, static_cast<uint32_t>(ExProc::MailboxState::ReplyWanted)) << "the other answer was freed";
}

// A peer that keeps ".IDL" or ".RSP" set (broken, or hostile) must not hold a sender beyond its
// time-out. The peer gives up after a few seconds; the sender must have returned long before.
TEST(Mailbox, DeadlineHoldsWhileAPeerKeepsAnEventSet)
{
    const struct { const char* what; const wchar_t* event; bool slotBusy; bool wantReply; } cases[] = {
        {"waiting for the slot", L".IDL", true, false},
        {"waiting for the reply", L".RSP", false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ends e("stuck." + std::to_string(n++));
        ASSERT_TRUE(e.Open());
        e.driver.SetLeaseMs(60000);
        ExProc::MailboxHeader* h = e.Header();
        Random::UUID nobody;
        nobody.Generate();
        if (c.slotBusy) {  // a message for nobody that outlives the test
            h->State = static_cast<uint32_t>(ExProc::MailboxState::Posted);
            h->Target = nobody;
            h->LeaseExpiry = os::QpcNow() + os::QpcTicksFromMs(30000);
        }
        std::atomic<bool> senderDone{false}, peerGaveUp{false};
        std::thread stuckPeer([&] {
            os::NamedEvent event(e.name.c_str(), c.event);
            ASSERT_TRUE(event.Open());
            for (int i = 0; i < 3000 && !senderDone; ++i) {
                event.Set();
                ::Sleep(1);
            }
            peerGaveUp = !senderDone;
            os::NamedMutex lock(e.name.c_str(), L".LOK");
            ASSERT_TRUE(lock.Open() && lock.Lock());
            if (c.slotBusy)
                h->State = static_cast<uint32_t>(ExProc::MailboxState::Idle);  // lets a hung sender go
            lock.Unlock();
        });
        const MessageResult r = e.driver.Send(nobody, 1, "x", 1, nullptr, 0, 50, c.wantReply);
        senderDone = true;
        stuckPeer.join();
        EXPECT_EQ(r, MessageResult::TimedOut);
        EXPECT_FALSE(peerGaveUp) << "the sender outlived the peer's signals";
    }
}

// A sender that would wait for the slot while it holds a message for the sender's own end would
// wait for itself (a driver's exchange thread in its keep-alive, while the service's notification
// for that driver is in the slot): it handles the message instead, and then sends.
TEST(Mailbox, SenderHandlesItsOwnMessageInsteadOfWaitingForIt)
{
    int notes = 0;
    const std::wstring name = BoxName("ownmsg");
    FnBox service(name, nullptr);
    FnBox driver(name, [&](const Random::UUID&, uint32_t type, void*, uint64_t, uint64_t) {
        notes += type == 30;
        return MessageResult::Ok;
    });
    ASSERT_TRUE(service.Create() && driver.Open());
    Server serving(service);
    // Time-outs far beyond a loaded machine's delays: a sender that waited for itself would still
    // fail, only later.
    EXPECT_EQ(service.TryPost(driver.Id(), 30, "q", 1, 5000), MessageResult::Ok);
    // Nobody else takes the notification: only the driver's own send can.
    EXPECT_EQ(driver.Send(service.Id(), 0, "k", 1, nullptr, 0, 2000, true), MessageResult::Ok);
    EXPECT_EQ(notes, 1);
    EXPECT_EQ(service.calls, 1);
}

// A message that wants no reply is worth nothing after its sender's time-out: it leaves the slot
// then, not after the lease that guards a waiting sender, and TryPost never waits for the slot.
TEST(Mailbox, UntakenNotificationLeavesTheSlotAfterItsTimeOut)
{
    Ends e("untaken");
    ASSERT_TRUE(e.Open());
    // A lease that outlasts the test: only the time-out can free the slot in time.
    e.service.SetLeaseMs(60000);
    e.driver.SetLeaseMs(60000);
    Random::UUID gone;
    gone.Generate();
    const struct
    {
        const char* what;
        bool tryPost;
    } cases[] = {{"Send without reply", false}, {"TryPost", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t begin = os::QpcNow();
        const MessageResult posted = c.tryPost ? e.service.TryPost(gone, 30, "q", 1, 100)
                                               : e.service.Send(gone, 30, "q", 1, nullptr, 0, 100, false);
        ASSERT_EQ(posted, MessageResult::Ok);
        const MessageResult again = e.service.TryPost(gone, 30, "q", 1, 100);
        if (os::QpcNow() - begin < os::QpcTicksFromMs(100)) {
            EXPECT_EQ(again, MessageResult::TimedOut) << "the slot is taken, and TryPost does not wait for it";
        }
        Server serving(e.service);
        EXPECT_EQ(e.driver.Send(e.service.Id(), 0, "k", 1, nullptr, 0, 5000, true), MessageResult::Ok);
        std::printf("[ figures  ] %s: slot free again after %.1f ms\n", c.what,
                    double(os::QpcNow() - begin) * 1000.0 / double(os::QpcFrequency()));
    }
}

// A sender that cannot wait for the answer (the service's main loop, posting a note to a driver)
// collects it on a later look, and learns whether its addressee took the message or the message
// left the slot unanswered: the post alone is no delivery. An answer waits for its sender whoever
// looks at the slot meanwhile; an unanswered message is withdrawn by its sender, or dropped by
// another sender once its lease is over.
TEST(Mailbox, APostCollectedLaterTellsTakenFromLost)
{
    const MessageResult ok = MessageResult::Ok, lost = MessageResult::Lost;
    const struct
    {
        const char* what;
        bool taken;
        MessageResult answer;
        bool withdraw;      // else another sender comes after the lease
        MessageResult expected;
    } cases[] = {
        {"taken and answered", true, ok, false, ok},
        {"taken and refused", true, MessageResult::Rejected, false, MessageResult::Rejected},
        {"withdrawn unanswered", false, ok, true, lost},
        {"dropped after its lease by another sender", false, ok, false, lost},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring name = BoxName("collect." + std::to_string(n++));
        FnBox service(name, nullptr), other(name, nullptr);
        FnBox driver(name, [&](const Random::UUID&, uint32_t, void* data, uint64_t, uint64_t replyCapacity) {
            for (uint64_t i = 0; i < replyCapacity; ++i)
                static_cast<unsigned char*>(data)[i] = ReplyByte(i);
            return c.answer;
        });
        ASSERT_TRUE(service.Create() && driver.Open() && other.Open());
        peer::RawSection raw(name);
        ASSERT_NE(raw.View(), nullptr);
        // Leases that outlast the case, or a short one for the note only. (An end takes a lease
        // further ahead than its own for one a broken process wrote: all ends get the long one.)
        for (FnBox* end : {&service, &driver, &other})
            end->SetLeaseMs(c.taken || c.withdraw ? 60000 : 500);
        if (!c.taken && !c.withdraw)
            service.SetLeaseMs(20);
        Random::UUID nobody;
        nobody.Generate();
        uint64_t id = 0;
        ASSERT_EQ(service.TryPostForAnswer(c.taken ? driver.Id() : nobody, 30, "note", 4, 4, id), ok);
        uint64_t second = 0;
        EXPECT_EQ(service.TryPostForAnswer(driver.Id(), 30, "note", 4, 4, second), MessageResult::TimedOut);
        unsigned char reply[8];
        std::memset(reply, 0xEE, sizeof reply);
        if (c.taken) {
            {
                Server serving(driver);
                ASSERT_TRUE(testing_support::WaitUntil(
                    [&] { return RawHeader(raw)->Result != static_cast<uint32_t>(MessageResult::Pending); }));
            }
            // Answered: kept for its sender, whoever looks.
            EXPECT_FALSE(other.ProcessMessage());
            EXPECT_EQ(other.TryPost(nobody, 1, "x", 1, 100), MessageResult::TimedOut);
            EXPECT_EQ(service.Collect(id, reply, 4, true), c.expected);
            for (uint64_t i = 0; i < sizeof reply; ++i)
                EXPECT_EQ(reply[i], i < 4 ? ReplyByte(i) : 0xEE) << i;
        } else {
            if (c.withdraw) {
                EXPECT_EQ(service.Collect(id, reply, 4, false), MessageResult::Pending);
                EXPECT_EQ(service.Collect(id, reply, 4, true), c.expected);
            } else {
                ::Sleep(40);
                Server serving(service);
                EXPECT_EQ(other.Send(service.Id(), 2, "y", 1, nullptr, 0, 5000, true), ok);
                EXPECT_EQ(service.Collect(id, reply, 4, false), c.expected);
            }
            EXPECT_EQ(reply[0], 0xEE) << "nothing copied";
        }
        EXPECT_EQ(service.Collect(id, reply, 4, false), lost) << "collected once";
        EXPECT_EQ(driver.calls, c.taken ? 1 : 0);
        // The slot serves the others again.
        Server serving(service);
        EXPECT_EQ(other.Send(service.Id(), 43, "p", 1, nullptr, 0, 5000, true), ok);
    }
}

// A lease further ahead than one lease period was not set by any sender: it counts as over, and
// the creator restores the fields that never change.
TEST(Mailbox, CreatorRepairsWhatABrokenPeerWrote)
{
    Ends e("repair");
    ASSERT_TRUE(e.Open());
    ExProc::MailboxHeader* h = e.Header();
    Random::UUID nobody;
    nobody.Generate();
    const uint64_t farAhead = os::QpcNow() + os::QpcTicksFromMs(3600 * 1000);
    const struct
    {
        const char* what;
        std::function<void()> damage;
    } cases[] = {
        {"header size", [&] { h->HeaderSize = 4096; }},
        {"reserved word", [&] { h->Reserved = 5; }},
        {"state that is no state", [&] { h->State = 9; }},
        {"slot held with a lease an hour ahead", [&] {
             h->State = static_cast<uint32_t>(ExProc::MailboxState::ReplyWanted);
             h->Result = static_cast<uint32_t>(MessageResult::Pending);
             h->Target = nobody;
             h->LeaseExpiry = farAhead;
         }},
        {"section prefix", [&] { std::memset(e.raw->View(), 0, 16); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        EXPECT_TRUE(e.service.Repair());
        EXPECT_FALSE(e.service.Repair()) << "nothing left to restore";
        EXPECT_EQ(h->HeaderSize, 96u);
        EXPECT_EQ(h->State, static_cast<uint32_t>(ExProc::MailboxState::Idle));
        FnBox late(e.name, nullptr);
        EXPECT_TRUE(late.Open()) << late.LastError();
    }
    // A sender does not wait for such a lease either.
    h->State = static_cast<uint32_t>(ExProc::MailboxState::Posted);
    h->Target = nobody;
    h->LeaseExpiry = farAhead;
    Server serving(e.service);
    EXPECT_EQ(e.driver.Send(e.service.Id(), 0, "k", 1, nullptr, 0, 200, true), MessageResult::Ok);
}

// Several drivers, each with two threads on one end, against one service, while a bystander keeps
// re-setting ".REQ": each message is handled at most once, and every answer a sender collects is
// the answer to its own message.
TEST(Mailbox, ManySendersEachGetTheirOwnAnswer)
{
    const std::wstring name = BoxName("many");
    std::map<uint64_t, int> handled;  // (end, thread, sequence) -> times handled
    FnBox service(name, [&](const Random::UUID&, uint32_t, void* data, uint64_t length, uint64_t) {
        uint64_t key = 0;
        if (length >= 8)
            std::memcpy(&key, data, 8);
        ++handled[key];
        key = ~key;  // the answer: the request's key inverted
        std::memcpy(data, &key, 8);
        return MessageResult::Ok;
    });
    ASSERT_TRUE(service.Create());
    service.SetAcceptNullTarget(true);
    const int ends = 4, threadsPerEnd = 2, requests = 60;
    std::vector<std::unique_ptr<FnBox>> drivers;
    for (int e = 0; e < ends; ++e) {
        drivers.emplace_back(new FnBox(name, nullptr));
        ASSERT_TRUE(drivers.back()->Open());
    }
    FnBox bystander(name, nullptr);
    ASSERT_TRUE(bystander.Open());

    std::atomic<int> ok{0}, wrongAnswers{0}, otherResults{0};
    std::atomic<uint32_t> otherResult{0};  // the last result other than Ok and TimedOut
    {
        Server serving(service);
        std::atomic<bool> stop{false};
        std::thread stirring([&] {
            while (!stop) {
                bystander.GetRequestEvent().Set();
                bystander.ProcessMessage();
            }
        });
        std::vector<std::thread> senders;
        for (int e = 0; e < ends; ++e)
            for (int t = 0; t < threadsPerEnd; ++t)
                senders.emplace_back([&, e, t] {
                    for (uint64_t i = 0; i < requests; ++i) {
                        const uint64_t key = (static_cast<uint64_t>(e) << 40) | (static_cast<uint64_t>(t) << 32) | i;
                        uint64_t answer = 0;
                        const MessageResult r = drivers[e]->Send(i % 2 ? service.Id() : Random::UUID(), 1, &key, 8,
                                                                 &answer, 8, 30, true);
                        if (r == MessageResult::Ok)
                            ++ok, wrongAnswers += answer != ~key;
                        else if (r != MessageResult::TimedOut)
                            ++otherResults, otherResult = static_cast<uint32_t>(r);
                    }
                });
        for (std::thread& t : senders)
            t.join();
        stop = true;
        stirring.join();
    }
    EXPECT_EQ(wrongAnswers, 0);
    EXPECT_EQ(otherResults, 0) << "result " << otherResult;
    EXPECT_GT(ok, 0);
    int twice = 0;
    for (const auto& h : handled)
        twice += h.second > 1;
    EXPECT_EQ(twice, 0) << "messages handled more than once";
    EXPECT_GE(static_cast<int>(handled.size()), ok.load());
}
