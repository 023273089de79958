/*
 * Tests named events, mutexes and shared-memory sections, first inside one process and then
 * against a peer program of the other architecture driven through peer::Process. Sections are
 * checked byte by byte through peer::RawSection, which maps them with no header checks. HeaderHex
 * builds the 16 header bytes expected there: an 8-byte magic followed by the 64-bit payload size.
 * Each cross-process test starts the peer in SetUp and lets each side both create an object and
 * open one the other side made.
 */
#include "foundation/namedobjects.h"
#include "foundation/sharedmemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/tests/peer_process.h"

namespace {

// Builds the expected header. The two 32-bit magic words and the size are copied in host byte
// order, so for HeaderHex(40) the last 16 hex digits are "2800000000000000", since 40 is 0x28.
std::string HeaderHex(uint64_t size)
{
    unsigned char h[16];
    const uint32_t magic[2] = {0xDEADBEEF, 0xDDEEAADD};
    std::memcpy(h, magic, 8);
    std::memcpy(h + 8, &size, 8);
    return peer::ToHex(h, 16);
}

}  // namespace

TEST(NamedObject, NameIsCutTo63CharactersAndAlwaysTerminated)
{
    // A 70-character prefix is cut to 63 characters, and a suffix after it is dropped entirely. A
    // 60-character prefix leaves room for only 3 suffix characters, "012".
    const std::wstring p60(60, L'p'), p70(70, L'q'), s10 = L"0123456789";
    struct Case { const wchar_t* prefix; const wchar_t* suffix; std::wstring expected; };
    const Case cases[] = {
        {p70.c_str(), nullptr, std::wstring(63, L'q')},
        {p70.c_str(), L".LOK", std::wstring(63, L'q')},
        {p60.c_str(), s10.c_str(), p60 + L"012"},
        {nullptr, L"alone", L"alone"},
        {L"base", L".REQ", L"base.REQ"},
        {nullptr, nullptr, L""},
    };
    for (const Case& c : cases) {
        os::NamedEvent e(c.prefix, c.suffix);
        EXPECT_EQ(std::wstring(e.Name()), c.expected);
        // The last slot of the name buffer holds a terminator in every case, including the cut
        // ones.
        EXPECT_EQ(e.Name()[os::NamedObject::NameCapacity - 1], L'\0');
    }
    // Shared memory names follow the same 63-character rule.
    os::SharedMemory m(p70.c_str());
    EXPECT_EQ(std::wstring(m.Name()), std::wstring(63, L'q'));
}

TEST(NamedEvent, WaitResultsAndClosedObject)
{
    os::NamedEvent e(peer::UniqueName("evt.local").c_str());
    // Wait gives 2 on a closed object, 1 when not signalled and 0 when signalled.
    EXPECT_EQ(e.Wait(0), 2u) << "closed";
    ASSERT_TRUE(e.Create(nullptr));
    EXPECT_EQ(e.Wait(0), 1u) << "created not signalled";
    e.Set();
    EXPECT_EQ(e.Wait(0), 0u);
    // A second successful wait still gives 0, so Set leaves the event signalled until Reset.
    EXPECT_EQ(e.Wait(0), 0u) << "manual reset: stays signalled";
    e.Reset();
    EXPECT_EQ(e.Wait(0), 1u);
    e.Close();
    EXPECT_FALSE(e.IsOpen());
    EXPECT_EQ(e.Wait(0), 2u);
}

TEST(NamedEvent, OpenOfMissingObjectFailsClosedWithSystemError)
{
    os::NamedEvent e(peer::UniqueName("evt.missing").c_str());
    EXPECT_FALSE(e.Open());
    EXPECT_FALSE(e.IsOpen());
    // A failed Open leaves the object closed and keeps the system error for LastError.
    EXPECT_EQ(e.LastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    os::NamedMutex m(peer::UniqueName("mtx.missing").c_str());
    EXPECT_FALSE(m.Open());
    EXPECT_FALSE(m.Lock()) << "a closed mutex is never 'acquired'";
    // An unopened mutex reports Failed, not TimedOut, even when a timeout is given.
    EXPECT_EQ(m.LockFor(10), os::NamedMutex::Failed);
}

TEST(SharedMemory, BadArgumentsFailWith87AndMapNothing)
{
    os::SharedMemory zero(peer::UniqueName("mem.zero").c_str());
    EXPECT_FALSE(zero.Create(0, nullptr));
    EXPECT_EQ(zero.LastError(), 87u);
    EXPECT_FALSE(zero.IsOpen());
    EXPECT_EQ(zero.Ptr(0), nullptr);

    os::SharedMemory unnamed;
    // Without a name, Create and Open both fail with the same code as a zero size.
    EXPECT_FALSE(unnamed.Create(16, nullptr));
    EXPECT_EQ(unnamed.LastError(), 87u);
    EXPECT_FALSE(unnamed.Open());
    EXPECT_EQ(unnamed.LastError(), 87u);
}

TEST(SharedMemory, CreateOverExistingSectionRewritesHeaderAndKeepsPayload)
{
    const std::wstring name = peer::UniqueName("mem.twice");
    os::SharedMemory first(name.c_str()), second(name.c_str());
    ASSERT_TRUE(first.Create(64, nullptr));
    // Marks byte 5 of the payload, so the second Create can show that it leaves the payload alone.
    static_cast<unsigned char*>(first.Ptr(0))[5] = 0x5A;
    ASSERT_TRUE(second.Create(32, nullptr)) << "smaller view of the existing section";
    EXPECT_EQ(static_cast<unsigned char*>(second.Ptr(0))[5], 0x5A);
    peer::RawSection raw(name);
    ASSERT_NE(raw.View(), nullptr);
    // After the second Create, the header holds the second creator's size, 32.
    EXPECT_EQ(peer::ToHex(raw.View(), 16), HeaderHex(32));
    os::SharedMemory bigger(name.c_str());
    // 1 MiB would need a view larger than the existing section, so Create fails.
    EXPECT_FALSE(bigger.Create(1 << 20, nullptr)) << "cannot map past the existing section";
}

// Zero must stay inside the payload it mapped, even if the other process raises the header's
// size afterwards.
TEST(SharedMemory, ZeroIsBoundedByThePayload)
{
    const std::wstring name = peer::UniqueName("mem.zerofill");
    const uint64_t size = 64;
    os::SharedMemory m(name.c_str());
    ASSERT_TRUE(m.Create(size, nullptr));
    peer::RawSection raw(name);
    ASSERT_NE(raw.View(), nullptr);
    unsigned char* section = raw.View();
    // The fill starts at offset 16, where the payload begins after the header, and runs 32 bytes
    // past the payload's end. Any zeroing outside the payload then shows up as a lost 0xFF.
    std::memset(section + 16, 0xFF, size + 32);  // payload and the page slack after it
    auto payload = static_cast<unsigned char*>(m.Ptr(0));

    // A length of 0 clears from the offset to the end of the payload, here the last 4 of the 64
    // bytes.
    m.Zero(size - 4, 0);
    for (uint64_t i = 0; i < size; ++i)
        EXPECT_EQ(payload[i], i >= size - 4 ? 0 : 0xFF) << i;
    // An offset equal to the size must write nothing; the byte after the payload is checked for
    // 0xFF further down. Zero(10, 2) then clears exactly bytes 10 and 11.
    m.Zero(size, 1);
    m.Zero(10, 2);
    EXPECT_EQ(payload[9], 0xFF);
    EXPECT_EQ(payload[10], 0);
    EXPECT_EQ(payload[11], 0);
    EXPECT_EQ(payload[12], 0xFF);

    const uint64_t lie = 1000;
    // Raises the header's size to 1000 after the mapping was made, as another process could do.
    // Zero(0, 0) must still stop at the 64 bytes this side mapped.
    std::memcpy(section + 8, &lie, 8);
    m.Zero(0, 0);
    EXPECT_EQ(payload[size - 1], 0);
    EXPECT_EQ(section[16 + size], 0xFF) << "wrote past the payload on the header's word";

    // Ptr accepts an offset equal to the size, one past the end, and refuses anything larger.
    EXPECT_EQ(m.Ptr(size), payload + size);
    EXPECT_EQ(m.Ptr(size + 1), nullptr);
}

// The other process of each cross-process test is the peer program of the other architecture:
// run from the x64 tests the x64 side creates and the x86 side opens, and run from the x86 tests
// the reverse, so that both directions are exercised; each test also swaps the roles once.
class CrossProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An empty string means the peer started; anything else is the failure message, so a
        // missing peer fails the test rather than skipping it.
        const std::string missing = peer::StartOtherArchPeer(peer, L"foundation_namedobjects_peer.exe");
        ASSERT_TRUE(missing.empty()) << missing;
    }

    peer::Process peer;
};

TEST_F(CrossProcess, SharedMemoryHeaderAndPayloadSeenByBothSides)
{
    const std::wstring mine = peer::UniqueName("mem.mine"), theirs = peer::UniqueName("mem.theirs");
    os::SharedMemory created(mine.c_str());
    ASSERT_TRUE(created.Create(40, nullptr));
    // The peer reads the raw header before any open, so the bytes this creator wrote are checked
    // from the other architecture.
    EXPECT_EQ(peer.Ask("raw.read " + peer::Narrow(mine) + " 16"), HeaderHex(40));
    EXPECT_EQ(peer.Ask("mem.open " + peer::Narrow(mine)), "ok 40");
    EXPECT_EQ(peer.Ask("mem.write 36 A1B2C3D4"), "ok");
    EXPECT_EQ(peer::ToHex(created.Ptr(36), 4), "A1B2C3D4");
    // 37 + 4 = 41 bytes would end past the 40-byte payload.
    EXPECT_EQ(peer.Ask("mem.write 37 A1B2C3D4"), "err range") << "the opener knows where the payload ends";

    EXPECT_EQ(peer.Ask("mem.create " + peer::Narrow(theirs) + " 24"), "ok");
    peer::RawSection raw(theirs);
    ASSERT_NE(raw.View(), nullptr);
    EXPECT_EQ(peer::ToHex(raw.View(), 16), HeaderHex(24));
    os::SharedMemory opened(theirs.c_str());
    ASSERT_TRUE(opened.Open());
    EXPECT_EQ(opened.Size(), 24u);
    // Writes the last 4 bytes of the 24-byte payload here and reads them back in the peer.
    std::memcpy(opened.Ptr(20), "\x01\x02\x03\x04", 4);
    EXPECT_EQ(peer.Ask("mem.read 20 4"), "01020304");
}

// Sections with a header made by hand, opened here and by the peer of the other architecture.
TEST_F(CrossProcess, OpenerDistrustsTheHeader)
{
    const uint64_t section = 4096;
    // Each case writes a header by hand into a 4096-byte raw section and gives the LastError
    // expected from Open on each architecture, with 0 meaning success.
    struct Case { const char* what; bool magic; uint64_t claimed; uint32_t x64; uint32_t x86; };
    const Case cases[] = {
        {"exact fit", true, section - 16, 0, 0},
        {"wrong magic", false, 8, 13, 13},
        {"past the section", true, section - 15, 24, 24},
        {"past 4 GiB on i686", true, 0xFFFFFFF8ull, 24, 534},
        {"far past the address space", true, 1ull << 40, 24, 534},
        {"wraps around with the header", true, ~0ull - 7, 534, 534},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring name = peer::UniqueName(("mem.hostile." + std::to_string(n++)).c_str());
        peer::RawSection raw(name, section);
        ASSERT_NE(raw.View(), nullptr);
        std::vector<unsigned char> header = peer::FromHex(HeaderHex(c.claimed));
        if (!c.magic)
            header[0] = 0;
        std::memcpy(raw.View(), header.data(), header.size());

        // "here" is this process's architecture and "there" is the peer's, so both columns are
        // checked in a single run.
        const uint32_t here = sizeof(void*) == 8 ? c.x64 : c.x86;
        const uint32_t there = sizeof(void*) == 8 ? c.x86 : c.x64;
        os::SharedMemory m(name.c_str());
        EXPECT_EQ(m.Open(), here == 0);
        EXPECT_EQ(m.LastError(), here);
        EXPECT_EQ(m.IsOpen(), here == 0);
        EXPECT_EQ(peer.Ask("mem.open " + peer::Narrow(name)),
                  there == 0 ? "ok " + std::to_string(c.claimed) : "err " + std::to_string(there));
    }
    // "-" makes the peer open with an empty name.
    EXPECT_EQ(peer.Ask("mem.open -"), "err 87");
    EXPECT_EQ(peer.Ask("mem.open " + peer::Narrow(peer::UniqueName("mem.none"))), "err 2");
}

TEST_F(CrossProcess, EventWaitResultsBothWays)
{
    const std::wstring mine = peer::UniqueName("evt.mine"), theirs = peer::UniqueName("evt.theirs");
    os::NamedEvent e(mine.c_str());
    ASSERT_TRUE(e.Create(nullptr));
    ASSERT_EQ(peer.Ask("evt.open " + peer::Narrow(mine)), "ok");
    EXPECT_EQ(peer.Ask("evt.wait 0"), "1");
    e.Set();
    EXPECT_EQ(peer.Ask("evt.wait 0"), "0");
    EXPECT_EQ(peer.Ask("evt.reset"), "ok");
    EXPECT_EQ(e.Wait(0), 1u);
    // A wait in progress in the other process ends when this one sets the event.
    ASSERT_TRUE(peer.Send("evt.wait 30000"));
    ::Sleep(20);
    // The peer was sent a 30-second wait without its answer being read, and the 20 ms sleep gives
    // it time to enter that wait. The "0" read next shows that the Set ended the wait, not the
    // time-out.
    e.Set();
    EXPECT_EQ(peer.ReadLine(), "0");

    EXPECT_EQ(peer.Ask("evt.create " + peer::Narrow(theirs)), "ok");
    os::NamedEvent opened(theirs.c_str());
    ASSERT_TRUE(opened.Open());
    EXPECT_EQ(opened.Wait(0), 1u);
    EXPECT_EQ(peer.Ask("evt.set"), "ok");
    EXPECT_EQ(opened.Wait(0), 0u);
    opened.Reset();
    EXPECT_EQ(peer.Ask("evt.wait 0"), "1");
    EXPECT_EQ(peer.Ask("evt.open " + peer::Narrow(peer::UniqueName("evt.none"))), "err 2");
}

// Both processes increment one shared counter the slow way under the mutex; without exclusion
// increments are lost.
TEST_F(CrossProcess, MutexExcludesTheOtherProcess)
{
    const std::wstring memName = peer::UniqueName("mtx.counter"), mtxName = peer::UniqueName("mtx.count");
    ASSERT_EQ(peer.Ask("mem.create " + peer::Narrow(memName) + " 4"), "ok");
    ASSERT_EQ(peer.Ask("mtx.create " + peer::Narrow(mtxName)), "ok");
    os::SharedMemory mem(memName.c_str());
    os::NamedMutex mtx(mtxName.c_str());
    ASSERT_TRUE(mem.Open());
    ASSERT_TRUE(mtx.Open());
    // The counter is the first u32 of the 4-byte payload that the peer created.
    auto* counter = static_cast<volatile uint32_t*>(mem.Ptr(0));
    const unsigned rounds = 2000;
    // The peer runs its own increments while this loop runs; its single "ok" answer is read only
    // after the loop.
    ASSERT_TRUE(peer.Send("mtx.count " + std::to_string(rounds)));
    for (unsigned i = 0; i < rounds; ++i) {
        ASSERT_TRUE(mtx.Lock());
        uint32_t v = *counter;
        ::Sleep(0);
        *counter = v + 1;
        mtx.Unlock();
    }
    EXPECT_EQ(peer.ReadLine(), "ok");
    // Each side adds 2000, so any lost increment leaves the total below 4000.
    EXPECT_EQ(*counter, 2 * rounds);
}

TEST_F(CrossProcess, MutexHeldHereBlocksThePeerAndAnAbandonedOneCountsAsAcquired)
{
    const std::wstring name = peer::UniqueName("mtx.block");
    os::NamedMutex mtx(name.c_str());
    ASSERT_TRUE(mtx.Create(nullptr));
    ASSERT_EQ(peer.Ask("mtx.open " + peer::Narrow(name)), "ok");
    ASSERT_TRUE(mtx.Lock());
    ASSERT_TRUE(peer.Send("mtx.lock"));
    ::Sleep(200);
    // No answer after 200 ms means the peer's lock is still blocked.
    EXPECT_FALSE(peer.HasOutput()) << "the peer got the mutex while this process held it";
    mtx.Unlock();
    EXPECT_EQ(peer.ReadLine(), "ok");
    // The peer got the mutex after the unlock, so this wait times out after 50 ms.
    EXPECT_EQ(mtx.LockFor(50), os::NamedMutex::TimedOut) << "held by the peer";
    std::atomic<bool> stop{true};
    EXPECT_FALSE(os::NamedMutexLock(mtx, 10, stop).Held()) << "a stop ends the sliced wait";

    // The peer dies holding the mutex.
    ASSERT_TRUE(peer.Send("exit"));
    // "exit" ends the peer with code 0 while it still owns the mutex.
    EXPECT_EQ(peer.Wait(), 0);
    // The abandoned mutex is reported as Acquired, and this process then owns it and must unlock
    // it.
    EXPECT_EQ(mtx.LockFor(50), os::NamedMutex::Acquired);
    mtx.Unlock();
}
