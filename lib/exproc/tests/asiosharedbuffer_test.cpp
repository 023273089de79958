/*
 * Tests AsioSharedBuffer against raw views of its named section. The section holds a 16-byte
 * prefix (a magic word, then the payload size at byte 8) and a 96-byte header, followed by record
 * halves 0 and 1 and then playback halves 0 and 1. The tests check the sizes derived from each
 * geometry, the header an opener reads, and how SwitchHalf zero-fills halves and sets the switch
 * event. They also check that Open refuses foreign headers without writing to them, and that the
 * owner's Repair restores overwritten fields.
 */
#include "exproc/asiosharedbuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/tests/peer_process.h"

namespace {

// Views a half as bytes so that sizes and offsets are compared in bytes rather than floats.
unsigned char* Bytes(float* p)
{
    return reinterpret_cast<unsigned char*>(p);
}

// Fills every half with its own non-zero byte: record 0 -> 0x10, record 1 -> 0x11,
// playback 0 -> 0x20, playback 1 -> 0x21.
void Paint(AsioSharedBuffer& b)
{
    for (unsigned h = 0; h < 2; ++h) {
        std::memset(b.GetRecordHalf(h), 0x10 + h, b.GetRecordHalfBytes());
        std::memset(b.GetPlaybackHalf(h), 0x20 + h, b.GetPlaybackHalfBytes());
    }
}

// n is a byte count, so a zero-sized half always passes.
bool AllBytes(float* p, uint64_t n, unsigned char value)
{
    for (uint64_t i = 0; i < n; ++i)
        if (Bytes(p)[i] != value)
            return false;
    return true;
}

}  // namespace

TEST(AsioSharedBuffer, Geometries)
{
    // Each half is samples × channels × 4 bytes, rounded up to 16, and total is 96 + 2 × (R + P).
    // For example, 960 × 2 × 4 = 7680 gives 96 + 2 × (7680 + 7680) = 30816, and 5 × 1 × 4 = 20
    // rounds up to 32.
    const struct { uint32_t n, r, p; uint64_t R, P, total; } cases[] = {
        {960, 2, 2, 7680, 7680, 30816},
        {960, 8, 2, 30720, 7680, 76896},
        {960, 2, 0, 7680, 0, 15456},
        {960, 0, 2, 0, 7680, 15456},
        {3, 1, 1, 16, 16, 160},   // 12 bytes of samples, rounded up to 16
        {5, 3, 1, 64, 32, 288},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " samples, " << c.r << " record, " << c.p << " playback");
        // Each case gets its own name so that its section does not clash with the one made by the
        // case before.
        AsioSharedBuffer b(peer::UniqueName(("geometry." + std::to_string(i++)).c_str()).c_str(), nullptr);
        ASSERT_TRUE(b.Create(c.n, c.r, c.p)) << b.LastError();
        EXPECT_EQ(b.GetRecordHalfBytes(), c.R);
        EXPECT_EQ(b.GetPlaybackHalfBytes(), c.P);
        EXPECT_EQ(b.GetTotalSize(), c.total);
        unsigned char* data = Bytes(b.GetRecordHalf(0));
        // The four halves lie back to back: record 0, record 1, playback 0, playback 1, measured
        // from the start of record 0.
        EXPECT_EQ(Bytes(b.GetRecordHalf(1)) - data, static_cast<ptrdiff_t>(c.R));
        EXPECT_EQ(Bytes(b.GetPlaybackHalf(0)) - data, static_cast<ptrdiff_t>(2 * c.R));
        EXPECT_EQ(Bytes(b.GetPlaybackHalf(1)) - data, static_cast<ptrdiff_t>(2 * c.R + c.P));
        EXPECT_EQ(Bytes(b.GetRecordHalf(7)), Bytes(b.GetRecordHalf(1))) << "any half but 0 is 1";
        // The section is the 16-byte prefix and exactly the total.
        peer::RawSection raw(peer::UniqueName(("geometry." + std::to_string(i - 1)).c_str()) + L".ASIO.BUF.MEM");
        ASSERT_NE(raw.View(), nullptr);
        uint64_t sectionPayload;
        // The prefix's size word at byte 8 counts the header and the halves but not the prefix
        // itself.
        std::memcpy(&sectionPayload, raw.View() + 8, 8);
        EXPECT_EQ(sectionPayload, c.total);
        // The buffer's view and the raw view map the same section, so a byte written through one
        // shows up in the other.
        data[0] = 0xAB;
        EXPECT_EQ(raw.View()[16 + 96], 0xAB) << "audio starts after the prefix and the header";
    }
}

TEST(AsioSharedBuffer, HeaderAfterCreateAndHalvesOfOwnerAndOpener)
{
    const std::wstring name = peer::UniqueName("header");
    AsioSharedBuffer owner(name.c_str(), nullptr), opener(name.c_str(), nullptr);
    EXPECT_EQ(owner.GetRecordHalf(0), nullptr) << "closed";
    ASSERT_TRUE(owner.Create(960, 2, 2));
    ASSERT_TRUE(opener.Open()) << opener.LastError();
    // The header is the 96 bytes just before record half 0.
    const unsigned char* header = Bytes(owner.GetRecordHalf(0)) - 96;
    EXPECT_EQ(peer::ToHex(header, 48),
              "6078000000000000"   // TotalSize 30816
              "001E000000000000"   // RecordHalfBytes 7680
              "001E000000000000"   // PlaybackHalfBytes 7680
              "C0030000"           // HalfBufferSamples 960
              "02000000" "02000000"
              "00000000"           // CurrentHalf
              "0000000000000000"); // SwitchCount
    // 2 × (7680 + 7680) bytes cover all four halves, starting at record half 0.
    EXPECT_TRUE(AllBytes(owner.GetRecordHalf(0), 2 * (7680 + 7680), 0)) << "halves start silent";
    EXPECT_EQ(opener.GetHalfBufferSamples(), 960u);
    EXPECT_EQ(opener.GetRecordChannels(), 2u);
    EXPECT_EQ(opener.GetPlaybackChannels(), 2u);
    EXPECT_FALSE(opener.IsOwner());
    // The owner's half starts at 0 and flips with each switch, the opener's is always the other
    // one, and the opener reads the count of the owner's switches.
    for (int s = 0; s < 3; ++s) {
        EXPECT_NE(owner.GetOwnHalf(), opener.GetOwnHalf());
        EXPECT_EQ(owner.GetOwnHalf(), static_cast<unsigned>(s % 2));
        EXPECT_EQ(opener.GetSwitchCount(), static_cast<uint64_t>(s));
        owner.SwitchHalf();
    }
}

// Each switch zero-fills exactly the record half that the service fills next and the playback
// half that the drivers fill next; an empty half is skipped, not zeroed to the section's end.
TEST(AsioSharedBuffer, SwitchZeroFillsExactlyTheHalvesFilledNext)
{
    // These include geometries with an empty record or playback half, whose switch must zero
    // nothing.
    const struct { uint32_t r, p; } geometries[] = {{2, 2}, {0, 2}, {2, 0}, {3, 1}};
    int i = 0;
    for (const auto& g : geometries) {
        SCOPED_TRACE(testing::Message() << g.r << " record, " << g.p << " playback");
        const std::wstring name = peer::UniqueName(("switch." + std::to_string(i++)).c_str());
        AsioSharedBuffer b(name.c_str(), nullptr);
        ASSERT_TRUE(b.Create(960, g.r, g.p));
        // Opening the event by its suffix lets the test see it being set and reset from outside
        // the buffer.
        os::NamedEvent event(name.c_str(), L".ASIO.BUF.EVT");
        ASSERT_TRUE(event.Open());
        // From half 0, the three switches move the owner to 1, then 0, then 1.
        for (unsigned expectedNew : {1u, 0u, 1u}) {
            // Painting before each switch makes visible which halves the switch zeroed.
            Paint(b);
            b.SwitchHalf();
            EXPECT_EQ(b.GetOwnHalf(), expectedNew);
            const unsigned old = 1 - expectedNew;
            // The switch zeroes the record half it moves to and the playback half it leaves. The
            // other two halves keep their paint.
            EXPECT_TRUE(AllBytes(b.GetRecordHalf(expectedNew), b.GetRecordHalfBytes(), 0));
            EXPECT_TRUE(AllBytes(b.GetRecordHalf(old), b.GetRecordHalfBytes(), 0x10 + old));
            EXPECT_TRUE(AllBytes(b.GetPlaybackHalf(old), b.GetPlaybackHalfBytes(), 0));
            EXPECT_TRUE(AllBytes(b.GetPlaybackHalf(expectedNew), b.GetPlaybackHalfBytes(), 0x20 + expectedNew));
            // Wait(0) gives 0 while the event is set and 1 once ResetSwitchEvent has cleared it,
            // so the event stays set until it is reset.
            EXPECT_EQ(event.Wait(0), 0u) << "switch event set";
            b.ResetSwitchEvent();
            EXPECT_EQ(event.Wait(0), 1u);
        }
        EXPECT_EQ(b.GetSwitchCount(), 3u);
    }
}

// A section made by someone else with a header that does not add up: the opening is refused,
// says why, and writes nothing.
TEST(AsioSharedBuffer, OpenRefusesAHeaderThatDoesNotAddUp)
{
    // Mirrors the header's first six fields in their order.
    struct Header { uint64_t total, R, P; uint32_t n, r, p; };
    const Header good{30816, 7680, 7680, 960, 2, 2};
    // Each hostile header is built so that only one rule fails. For wrap-around, 96 + 2 × (2^63 +
    // 2^63) is 96 modulo 2^64 and matches the section. The small record half keeps the total
    // consistent (both halves shrink by 16, so the total by 32) but cannot hold 960 × 2 × 4 bytes.
    const struct { const char* what; Header h; uint64_t sectionPayload; } cases[] = {
        {"total larger than the section", {30817, 7680, 7680, 960, 2, 2}, 30816},
        {"section larger than the total", good, 30832},
        {"record half too small for its channels", {30816 - 32, 7680 - 16, 7680, 960, 2, 2}, 30816 - 32},
        {"playback half too large", {30816 + 32, 7680, 7680 + 16, 960, 2, 2}, 30816 + 32},
        {"more channels than the halves hold", {30816, 7680, 7680, 960, 3, 2}, 30816},
        {"sizes that wrap around", {96, 1ull << 63, 1ull << 63, 960, 2, 2}, 96},
        {"channel count beyond any size", {96, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0}, 96},
        {"shorter than the header", {0, 0, 0, 0, 0, 0}, 50},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring name = peer::UniqueName(("hostile." + std::to_string(i++)).c_str());
        os::SharedMemory section((name + L".ASIO.BUF.MEM").c_str());
        ASSERT_TRUE(section.Create(c.sectionPayload, nullptr));
        os::NamedMutex mtx(name.c_str(), L".ASIO.BUF.MTX");
        os::NamedEvent evt(name.c_str(), L".ASIO.BUF.EVT");
        ASSERT_TRUE(mtx.Create(nullptr) && evt.Create(nullptr));
        // A section shorter than the header gets no header at all.
        if (c.sectionPayload >= 96) {
            AsioBufferHeader h{};
            h.TotalSize = c.h.total;
            h.RecordHalfBytes = c.h.R;
            h.PlaybackHalfBytes = c.h.P;
            h.HalfBufferSamples = c.h.n;
            h.RecordChannels = c.h.r;
            h.PlaybackChannels = c.h.p;
            std::memcpy(section.Ptr(0), &h, sizeof h);
        }
        const uint64_t audio = c.sectionPayload >= 96 ? 96 : 0;
        // Filling the rest with a fixed byte makes any write by the refused Open show in the
        // comparison below.
        std::memset(section.Ptr(audio), 0x5A, c.sectionPayload - audio);
        std::vector<unsigned char> before(static_cast<unsigned char*>(section.Ptr(0)),
                                          static_cast<unsigned char*>(section.Ptr(0)) + c.sectionPayload);

        AsioSharedBuffer b(name.c_str(), nullptr);
        EXPECT_FALSE(b.Open());
        EXPECT_EQ(b.LastError(), static_cast<uint32_t>(ERROR_INVALID_DATA));
        EXPECT_FALSE(b.IsOpen());
        EXPECT_EQ(b.GetRecordHalf(0), nullptr);
        EXPECT_EQ(std::memcmp(before.data(), section.Ptr(0), before.size()), 0) << "the refused area was written";
    }
}

TEST(AsioSharedBuffer, OpenWithoutServiceFailsWithTheSystemsReason)
{
    AsioSharedBuffer b(peer::UniqueName("nobody").c_str(), nullptr);
    EXPECT_FALSE(b.Open());
    EXPECT_EQ(b.LastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    // 0xFFFFFFFF samples × 0xFFFFFFFF channels × 4 bytes exceeds 64 bits, so Create fails before
    // making anything.
    EXPECT_FALSE(b.Create(0xFFFFFFFF, 0xFFFFFFFF, 1));
    EXPECT_EQ(b.LastError(), static_cast<uint32_t>(ERROR_ARITHMETIC_OVERFLOW));
}

// Bytes that a broken host wrote over the header: the owner restores the geometry (and the
// section's prefix, without which its zero-fills would stop), and it switches from its own record
// of the half and the count, so that an opener sees the right ones again at the next switch.
TEST(AsioSharedBuffer, OwnerRestoresWhatABrokenHostWroteOverTheHeader)
{
    const std::wstring name = peer::UniqueName("repair");
    AsioSharedBuffer owner(name.c_str(), nullptr);
    ASSERT_TRUE(owner.Create(960, 2, 2));
    // After one switch, the owner's own half is 1 and its count is 1; the end of this test relies
    // on that.
    owner.SwitchHalf();
    peer::RawSection raw(name + L".ASIO.BUF.MEM");
    ASSERT_NE(raw.View(), nullptr);
    // The header starts after the 16-byte prefix.
    AsioBufferHeader* h = reinterpret_cast<AsioBufferHeader*>(raw.View() + 16);
    const struct
    {
        const char* what;
        uint64_t offset;  // from the section's first byte
        uint32_t value;
        // A damaged reserved byte still lets openers in, and Repair must restore it all the same.
        bool locksOut;  // openers refuse the area until it is restored
    } cases[] = {
        {"record channels", 16 + 28, 1000, true},
        {"half-buffer samples", 16 + 24, 7, true},
        {"total size", 16 + 0, 5, true},
        {"reserved byte", 16 + 60, 1, false},
        {"prefix magic", 0, 0, true},
        {"prefix size", 8, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases run in order on one section, each damaging a header that the previous case's
        // Repair restored.
        std::memcpy(raw.View() + c.offset, &c.value, sizeof c.value);
        AsioSharedBuffer before(name.c_str(), nullptr);
        EXPECT_EQ(before.Open(), !c.locksOut);
        EXPECT_TRUE(owner.Repair());
        // A second Repair finding nothing proves that the first one restored everything.
        EXPECT_FALSE(owner.Repair()) << "nothing left to restore";
        AsioSharedBuffer opener(name.c_str(), nullptr);
        ASSERT_TRUE(opener.Open());
        EXPECT_EQ(opener.GetRecordChannels(), 2u);
        EXPECT_EQ(opener.GetHalfBufferSamples(), 960u);
    }
    // The owner ignores these overwritten values, switches from its own half and count, and writes
    // the right ones back.
    h->CurrentHalf = 0;
    h->SwitchCount = 12345;
    EXPECT_EQ(owner.GetOwnHalf(), 1u);
    EXPECT_EQ(owner.GetSwitchCount(), 1u);
    owner.SwitchHalf();
    EXPECT_EQ(h->CurrentHalf, 0u);
    EXPECT_EQ(h->SwitchCount, 2u);
}
