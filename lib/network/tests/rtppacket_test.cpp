/*
 * Checks the RTP packet code against exact wire bytes: payload-type tables and sizes, header bit
 * packing, big-endian header fields, float to 24-bit sample conversion both ways, channel
 * interleaving with strides, refusal texts, and reads of damaged datagrams. Helpers turn raw bytes
 * into a datagram as if received, and copy a packet's bytes back out, so every test can build a
 * packet either with Create, SetHeader and SetAudioPayloadChan or from hand-written bytes, and
 * then compare what lands on the wire byte for byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "network/rtppacket.h"

using namespace Network;

namespace {

using Bytes = std::vector<uint8_t>;

// Wraps raw bytes in a Packet the way a received datagram arrives, so a test can hand-craft any
// header or length, including ones Create would refuse.
std::shared_ptr<Packet> Datagram(const Bytes& bytes)
{
    auto p = std::make_shared<Packet>(bytes.size());
    p->Resize(bytes.size());
    // The copy is skipped on empty input, so a zero-length datagram never has its data pointer
    // used as a copy target.
    if (!bytes.empty())
        std::memcpy(p->Data(), bytes.data(), bytes.size());
    return p;
}

Bytes BytesOf(const RtpPacket& packet)
{
    // The whole datagram is copied, header included, so offsets in the tests count from the
    // header's first byte: payload at 12, channel 1 of frame 0 at 15.
    const auto& p = packet.GetPacket();
    return Bytes(p->Data(), p->Data() + p->Size());
}

// Bit copies let tests compare floats exactly: 0.0 and -0.0 differ here, and a NaN equals itself.
uint32_t FloatBits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float BitsFloat(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// A datagram of payload type 100: a 12-byte header and the given payload bytes.
Bytes Type100(const Bytes& payload)
{
    // 0x02 is the version byte a new header carries; 0xC8 is 100 shifted left one bit, since the
    // payload type sits in the top seven bits of byte 1.
    Bytes b = {0x02, 0xC8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// Every float the reader produces lies between about -1.0000001 and 1.0, so a slot still holding
// this value was never written.
constexpr float kSentinel = 12345.0f;

}  // namespace

TEST(RtpPayloadTypes, ValidityChannelsSizesAndRates)
{
    struct Case
    {
        uint32_t type;
        bool valid;
        unsigned channels, bytesPerSample;
        size_t size192;
    } cases[] = {
        {100, true, 2, 3, 1164}, {101, true, 2, 3, 1164}, {99, false, 0, 0, 0},        {102, false, 0, 0, 0},
        {0, false, 0, 0, 0},     {127, false, 0, 0, 0},   {0xFFFFFFFFu, false, 0, 0, 0}, {228, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(RtpPayloadIsValid(c.type), c.valid);
        EXPECT_EQ(RtpPayloadChannels(c.type), c.channels);
        EXPECT_EQ(RtpPayloadBytesPerSample(c.type), c.bytesPerSample);
        RtpHeader h;
        h.SetPayloadType(c.type);
        // 228 keeps 7 bits in the header: 100, which is why Create checks the value it is given.
        if (c.type != 228) {
            EXPECT_EQ(RtpPacketSize(h, 192), c.size192);
        }
    }

    struct Rate
    {
        unsigned rate, type;
    } rates[] = {{44100, 101}, {48000, 100}, {96000, 0}, {0, 0}, {44101, 0}};
    for (const auto& r : rates)
        EXPECT_EQ(RtpPayloadTypeFromSampleFreq(r.rate), r.type) << r.rate;
}

TEST(RtpPayloadTypes, SizeThatWouldWrapIsZero)
{
    RtpHeader h;
    h.SetPayloadType(100);
    // Zero frames is the bare header; one stereo frame adds 6 bytes, giving 18.
    EXPECT_EQ(RtpPacketSize(h, 0), 12u);
    EXPECT_EQ(RtpPacketSize(h, 1), 18u);
    // The largest frame count whose size still fits in size_t; one frame more would wrap, and the
    // size reports 0 instead.
    const size_t most = (std::numeric_limits<size_t>::max() - 12) / 6;
    EXPECT_EQ(RtpPacketSize(h, most), most * 6 + 12);
    EXPECT_EQ(RtpPacketSize(h, most + 1), 0u);
    EXPECT_EQ(RtpPacketSize(h, std::numeric_limits<size_t>::max()), 0u);
}

TEST(RtpHeaderBits, VersionPayloadTypeAndMarker)
{
    RtpHeader h;
    EXPECT_EQ(h.byte0, 0x02);
    EXPECT_EQ(h.byte1, 0x00);
    EXPECT_EQ(h.GetSeqNum(), 0);
    EXPECT_EQ(h.GetTimestamp(), 0u);
    EXPECT_EQ(h.ssrc, 0u);

    struct Case
    {
        uint8_t byte1Before;
        unsigned type;
        uint8_t byte1After;
    } cases[] = {
        {0x00, 100, 0xC8}, {0x00, 101, 0xCA}, {0x01, 100, 0xC9},  // marker kept
        {0xFF, 0, 0x01},   {0x00, 127, 0xFE}, {0x00, 228, 0xC8},  // only 7 bits fit
    };
    for (const auto& c : cases) {
        h.byte1 = c.byte1Before;
        h.SetPayloadType(c.type);
        EXPECT_EQ(h.byte1, c.byte1After) << c.type;
        EXPECT_EQ(h.GetPayloadType(), c.byte1After >> 1u);
    }

    // SetVersion replaces only the low two bits of byte 0: 0xF0 with 2 gives 0xF2, and 7 is cut to
    // 3, giving 0xF3.
    h.byte0 = 0xF0;
    h.SetVersion(2);
    EXPECT_EQ(h.byte0, 0xF2);
    h.SetVersion(7);
    EXPECT_EQ(h.byte0, 0xF3);
}

TEST(RtpPacketLayout, HeaderFieldsGoOutBigEndianAndComeBack)
{
    struct Case
    {
        unsigned type;
        size_t frames;
        uint16_t seq;
        uint32_t ts;
        Bytes header;
    } cases[] = {
        {100, 192, 0, 0, {0x02, 0xC8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {101, 192, 0x1234, 0x89ABCDEF, {0x02, 0xCA, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 0, 0, 0, 0}},
        {100, 1, 0xFFFF, 0xFFFFFFFF, {0x02, 0xC8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {101, 0, 0x0100, 0x00000001, {0x02, 0xCA, 0x01, 0x00, 0, 0, 0, 0x01, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seq);
        RtpPacket p;
        // A created packet is 12 + 6 x frames bytes with capacity equal to size, and everything
        // after the first two header bytes is zero.
        ASSERT_TRUE(p.Create(c.type, c.frames).IsOk());
        const Bytes fresh = BytesOf(p);
        ASSERT_EQ(fresh.size(), 12 + 6 * c.frames);
        EXPECT_EQ(p.GetPacket()->Capacity(), fresh.size());
        EXPECT_EQ(Bytes(fresh.begin(), fresh.begin() + 2), Bytes(c.header.begin(), c.header.begin() + 2));
        for (size_t i = 2; i < fresh.size(); ++i)
            ASSERT_EQ(fresh[i], 0) << i;

        RtpHeader h = p.GetHeader();
        h.SetSeqNum(c.seq);
        h.SetTimestamp(c.ts);
        // h is a copy, so the changes reach the buffer only through SetHeader.
        ASSERT_TRUE(p.SetHeader(h).IsOk());
        const Bytes wire = BytesOf(p);
        EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12), c.header);
        EXPECT_EQ(p.GetSmplCount(), c.frames);
        EXPECT_EQ(p.GetPayloadSize(), 6 * c.frames);

        // Parsing a fresh datagram of the same bytes proves the fields survive the wire form, not
        // just the object's own buffer.
        const RtpHeader back = RtpPacket(Datagram(wire)).GetHeader();
        EXPECT_EQ(back.byte0, 0x02);
        EXPECT_EQ(back.GetPayloadType(), c.type);
        EXPECT_EQ(back.GetSeqNum(), c.seq);
        EXPECT_EQ(back.GetTimestamp(), c.ts);
        EXPECT_EQ(back.ssrc, 0u);
    }
}

TEST(RtpPacketLayout, SsrcAndForeignHeaderBitsAreReadAsTheyStand)
{
    // Version bits, padding, extension and CSRC count are not interpreted: the payload still
    // begins at byte 12.
    const Bytes wire = {0xFF, 0xC9, 0, 7, 0, 0, 0, 9, 0xDE, 0xAD, 0xBE, 0xEF, 0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x01};
    const RtpPacket p(Datagram(wire));
    const RtpHeader h = p.GetHeader();
    EXPECT_EQ(h.byte0, 0xFF);
    EXPECT_EQ(h.byte1, 0xC9);
    EXPECT_EQ(h.GetPayloadType(), 100u);
    EXPECT_EQ(h.ssrc, 0xDEADBEEFu);
    float left = 0, right = 0;
    // Payload 7F FF FF reads as 1.0 and 80 00 01 as -1.0, both from byte 12 regardless of the odd
    // bits in byte 0.
    ASSERT_TRUE(p.GetAudioPayloadChan(&left, 0, 1).IsOk());
    ASSERT_TRUE(p.GetAudioPayloadChan(&right, 1, 1).IsOk());
    EXPECT_EQ(left, 1.0f);
    EXPECT_EQ(right, -1.0f);

    Bytes out(12);
    // WriteTo puts back every byte as read, foreign version bits and SSRC included.
    h.WriteTo(out.data());
    EXPECT_EQ(out, Bytes(wire.begin(), wire.begin() + 12));
}

TEST(RtpPacketLayout, CopiesShareOneBuffer)
{
    RtpPacket a;
    ASSERT_TRUE(a.Create(100, 2).IsOk());
    // Copying an RtpPacket shares its datagram, so a header change through b is seen through a.
    RtpPacket b = a;
    RtpHeader h = b.GetHeader();
    h.SetSeqNum(77);
    ASSERT_TRUE(b.SetHeader(h).IsOk());
    EXPECT_EQ(a.GetHeader().GetSeqNum(), 77);
    EXPECT_EQ(a.GetPacket(), b.GetPacket());
    EXPECT_FALSE(a.IsEmpty());
    EXPECT_TRUE(RtpPacket().IsEmpty());
}

TEST(RtpSamples, FloatToWireScalingClipsAtTheLimits)
{
    struct Case
    {
        float in;
        Bytes wire;
    } cases[] = {
        {1.0f, {0x7F, 0xFF, 0xFF}},
        {-1.0f, {0x80, 0x00, 0x01}},
        {0.5f, {0x3F, 0xFF, 0xFF}},  // 4194303.5 truncated
        {-0.5f, {0xC0, 0x00, 0x01}},
        {-0.00000001f, {0x00, 0x00, 0x00}},
        {0.0f, {0x00, 0x00, 0x00}},
        {-0.0f, {0x00, 0x00, 0x00}},
        {BitsFloat(0x34000000), {0x00, 0x00, 0x00}},  // 2^-23 x 8388607 < 1
        {BitsFloat(0x34000001), {0x00, 0x00, 0x01}},
        {-1.0000001f, {0x80, 0x00, 0x00}},
        // Beyond full scale the sample clips instead of wrapping round to the other sign.
        {1.5f, {0x7F, 0xFF, 0xFF}},
        {-1.5f, {0x80, 0x00, 0x00}},
        {1.0000001f, {0x7F, 0xFF, 0xFF}},
        {300.0f, {0x7F, 0xFF, 0xFF}},
        {-1e30f, {0x80, 0x00, 0x00}},
        {kInf, {0x7F, 0xFF, 0xFF}},
        {-kInf, {0x80, 0x00, 0x00}},
        {kNaN, {0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " bits " << std::hex << FloatBits(c.in));
        RtpPacket p;
        ASSERT_TRUE(p.Create(100, 1).IsOk());
        const float src[1] = {c.in};
        // Only channel 1 is written, landing at bytes 15 to 17 of the one-frame packet.
        ASSERT_TRUE(p.SetAudioPayloadChan(src, 1, 1).IsOk());
        const Bytes wire = BytesOf(p);
        EXPECT_EQ(Bytes(wire.begin() + 15, wire.end()), c.wire);
        EXPECT_EQ(Bytes(wire.begin() + 12, wire.begin() + 15), Bytes(3, 0));  // the other channel
    }
}

TEST(RtpSamples, WireToFloatScaling)
{
    // The read step is the float nearest 1/8388607, so 7FFFFF comes back as exactly 1.0.
    EXPECT_EQ(FloatBits(0x1.000002p-23f), 0x34000001u);
    struct Case
    {
        Bytes wire;
        float out;
    } cases[] = {
        {{0x7F, 0xFF, 0xFF}, 1.0f},
        {{0x80, 0x00, 0x00}, -8388608.0f * BitsFloat(0x34000001)},
        {{0x80, 0x00, 0x01}, -1.0f},
        {{0x00, 0x00, 0x01}, BitsFloat(0x34000001)},
        {{0xFF, 0xFF, 0xFF}, -BitsFloat(0x34000001)},
        {{0x00, 0x00, 0x00}, 0.0f},
        {{0x40, 0x00, 0x00}, 4194304.0f * BitsFloat(0x34000001)},
    };
    for (const auto& c : cases) {
        // The tested code is channel 0 of a one-frame type-100 datagram; channel 1's bytes are
        // zero.
        const RtpPacket p(Datagram(Type100({c.wire[0], c.wire[1], c.wire[2], 0, 0, 0})));
        float out = kSentinel;
        ASSERT_TRUE(p.GetAudioPayloadChan(&out, 0, 1).IsOk());
        EXPECT_EQ(FloatBits(out), FloatBits(c.out)) << int(c.wire[0]) << "," << int(c.wire[2]);
    }
    // The input is +8388608 as an int32 yet reads as negative: only its low 24 bits are taken, as
    // a signed value.
    EXPECT_EQ(FloatBits(RtpSampleToFloat(static_cast<int32_t>(0x800000))), 0xBF800001u);  // -1.0000001
}

TEST(RtpSamples, EveryWireValueSurvivesReadAndWriteBack)
{
    uint32_t mismatches = 0;
    // All 16,777,216 wire codes: reading a code as float and writing it back must give the same
    // code.
    for (int32_t v = -8388608; v <= 8388607; ++v)
        if (RtpSampleFromFloat(RtpSampleToFloat(v)) != v)
            ++mismatches;
    EXPECT_EQ(mismatches, 0u);
}

// Both architectures must put the same bits on the wire and read the same floats back (x87 code
// on x86 would not). The constants were taken from this sweep; a change on either side fails here.
TEST(RtpSamples, ConversionBitsAreTheSameOnEveryArchitecture)
{
    // Both hashes start from the same value; mix xors then multiplies, so every value and its
    // order change the result.
    uint64_t toWire = 1469598103934665603ull, fromWire = 1469598103934665603ull;
    auto mix = [](uint64_t& h, uint32_t v) {
        h ^= v;
        h *= 1099511628211ull;
    };
    // Every float whose high 20 bits vary (all exponents and signs), low bits pseudo-random.
    uint32_t lcg = 1;
    // The high 20 bits cover every sign, exponent and top mantissa bits; the low 12 come from the
    // top of the LCG state.
    for (uint32_t high = 0; high < (1u << 20); ++high) {
        lcg = lcg * 1664525u + 1013904223u;
        const float f = BitsFloat((high << 12) | (lcg >> 20));
        // Masked to 24 bits so only what goes on the wire is hashed, not the sign extension of the
        // int32 result.
        mix(toWire, static_cast<uint32_t>(RtpSampleFromFloat(f)) & 0xFFFFFFu);
    }
    // Every seventh code, about 2.4 million reads.
    for (int32_t v = -8388608; v <= 8388607; v += 7)
        mix(fromWire, FloatBits(RtpSampleToFloat(v)));
    EXPECT_EQ(toWire, 1591626438680413154ull);
    EXPECT_EQ(fromWire, 412114001696530033ull);
}

TEST(RtpSamples, ChannelsInterleaveAtTheirOffsetsWithStride)
{
    constexpr size_t kFrames = 4;
    // Interleaved source: frame i left at [2i], right at [2i + 1].
    const float interleaved[2 * kFrames] = {0.25f, -0.25f, 0.5f, -0.5f, 1.0f, -1.0f, 0.0f, 0.125f};
    RtpPacket p;
    ASSERT_TRUE(p.Create(101, kFrames).IsOk());
    // With stride 2 the left channel takes elements 0, 2, 4, 6; the right, starting one element
    // in, takes 1, 3, 5, 7.
    ASSERT_TRUE(p.SetAudioPayloadChan(interleaved, 0, 2).IsOk());
    ASSERT_TRUE(p.SetAudioPayloadChan(interleaved + 1, 1, 2).IsOk());
    const Bytes wire = BytesOf(p);
    for (size_t i = 0; i < 2 * kFrames; ++i) {
        const size_t at = 12 + 3 * i;  // frame i / 2, channel i % 2
        const int32_t v = RtpSampleFromFloat(interleaved[i]);
        EXPECT_EQ(wire[at], uint8_t(v >> 16)) << i;
        EXPECT_EQ(wire[at + 1], uint8_t(v >> 8)) << i;
        EXPECT_EQ(wire[at + 2], uint8_t(v)) << i;
    }
    // Channel 1 of frame 0 at bytes 15-17, channel 0 of frame 1 at 18-20.
    EXPECT_EQ(Bytes(wire.begin() + 15, wire.begin() + 18), Bytes({0xE0, 0x00, 0x01}));
    EXPECT_EQ(Bytes(wire.begin() + 18, wire.begin() + 21), Bytes({0x3F, 0xFF, 0xFF}));

    float right[kFrames * 3];
    std::fill(std::begin(right), std::end(right), kSentinel);
    // Stride 3 into a buffer of 12: the reader fills slots 0, 3, 6 and 9 only.
    ASSERT_TRUE(p.GetAudioPayloadChan(right, 1, 3).IsOk());
    for (size_t i = 0; i < kFrames; ++i) {
        // The expectation is written and read back, since the wire keeps only 24 bits.
        EXPECT_EQ(right[3 * i], RtpSampleToFloat(RtpSampleFromFloat(interleaved[2 * i + 1]))) << i;
        EXPECT_EQ(right[3 * i + 1], kSentinel);
        EXPECT_EQ(right[3 * i + 2], kSentinel);
    }
}

TEST(RtpPacketErrors, RefusalsAndTheirTexts)
{
    float buf[4] = {};
    RtpPacket empty;
    RtpPacket badType(Datagram({0x02, 0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}));  // 100 in textbook bit order
    RtpPacket good;
    ASSERT_TRUE(good.Create(100, 2).IsOk());
    // Five bytes: shorter than the 12-byte header.
    RtpPacket shortOne(Datagram({0x02, 0xC8, 0, 1, 0}));

    struct Case
    {
        const char* what;
        ErrInfo result;
        const wchar_t* text;
    } cases[] = {
        {"set header, empty", empty.SetHeader(RtpHeader()), L"Empty packet"},
        {"write, empty", empty.SetAudioPayloadChan(buf, 0, 1), L"Empty packet"},
        {"read, empty", empty.GetAudioPayloadChan(buf, 0, 1), L"Empty packet"},
        {"write, type 50", badType.SetAudioPayloadChan(buf, 0, 1), L"Updefined payloadType"},
        {"read, type 50", badType.GetAudioPayloadChan(buf, 0, 1), L"Updafined payloadType"},
        {"write, channel 2", good.SetAudioPayloadChan(buf, 2, 1), L"Channel out of range"},
        {"read, channel 2", good.GetAudioPayloadChan(buf, 2, 1), L"Channel out of range"},
        {"read, no buffer", good.GetAudioPayloadChan(nullptr, 0, 1), L"No sample buffer"},
        {"write, no buffer", good.SetAudioPayloadChan(nullptr, 0, 1), L"No sample buffer"},
        {"read, buffer too small", good.GetAudioPayloadChan(buf, 0, 1, 1), L"Packet smpl size exceeds the buffer"},
        {"set header, short datagram", shortOne.SetHeader(RtpHeader()), L"Packet too short"},
        {"read, short datagram", shortOne.GetAudioPayloadChan(buf, 0, 1), L"Updafined payloadType"},
        {"create, type 99", RtpPacket().Create(99, 192), L"Updefined payloadType"},
        {"create, type 102", RtpPacket().Create(102, 192), L"Updefined payloadType"},
        {"create, type 228", RtpPacket().Create(228, 192), L"Updefined payloadType"},
        {"create, size beyond size_t", RtpPacket().Create(100, std::numeric_limits<size_t>::max() / 2),
         L"Packet too large"},
        {"create, more than memory", RtpPacket().Create(101, (std::numeric_limits<size_t>::max() - 12) / 6),
         L"Packet too large"},
    };
    // Each result was taken when the table was built, in the order the entries are listed.
    for (auto& c : cases) {
        EXPECT_FALSE(c.result.IsOk()) << c.what;
        EXPECT_EQ(c.result.Text(), c.text) << c.what;
    }
    // None of the refused reads wrote into buf.
    EXPECT_EQ(buf[0], 0.0f);
    // A type outside 100 and 101 counts no samples even though the datagram holds 6 payload bytes.
    EXPECT_EQ(badType.GetSmplCount(), 0u);
    const RtpHeader none = empty.GetHeader();  // an empty packet reads as a new header
    EXPECT_EQ(none.byte0, 0x02);
    EXPECT_EQ(none.GetPayloadType(), 0u);
    EXPECT_EQ(none.GetSeqNum(), 0);
    EXPECT_EQ(none.GetTimestamp(), 0u);
    EXPECT_EQ(empty.GetPayload(), nullptr);
    EXPECT_EQ(empty.GetPayloadSize(), 0u);
    EXPECT_EQ(empty.GetSmplCount(), 0u);
    EXPECT_EQ(BytesOf(shortOne), Bytes({0x02, 0xC8, 0, 1, 0}));  // the refused header wrote nothing
    // good has 2 frames: room for 2 is accepted where room for 1 was refused above.
    ASSERT_TRUE(good.GetAudioPayloadChan(buf, 0, 1, 2).IsOk());  // exactly fits

    // A refused Create leaves the packet as it was.
    RtpPacket kept = good;
    ErrInfo refused = kept.Create(7, 192);
    EXPECT_FALSE(refused.IsOk());
    // Still the same shared datagram: the refused Create allocated nothing in its place.
    EXPECT_EQ(kept.GetPacket(), good.GetPacket());
}

TEST(RtpPacketMalformed, OddSizesReadInsideTheDatagram)
{
    struct Case
    {
        size_t size;
        bool hasHeader;
        size_t payload, frames;
        bool readable;
    } cases[] = {
        {0, false, 0, 0, false},      {1, false, 0, 0, false},       {11, false, 0, 0, false},
        {12, true, 0, 0, true},       {13, true, 1, 0, true},        {17, true, 5, 0, true},
        {18, true, 6, 1, true},       {1169, true, 1157, 192, true}, {1170, true, 1158, 193, true},
        {1432, true, 1420, 236, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Filling with 0x7F makes every written sample full scale, never equal to the sentinel.
        Bytes wire(c.size, 0x7F);
        if (c.size >= 2) {
            wire[0] = 0x02;
            wire[1] = 0xC8;
        }
        const RtpPacket p(Datagram(wire));
        EXPECT_EQ(p.HasHeader(), c.hasHeader);
        EXPECT_EQ(p.GetPayloadSize(), c.payload);
        EXPECT_EQ(p.GetSmplCount(), c.frames);
        if (!c.hasHeader) {
            const RtpHeader h = p.GetHeader();  // reads as a new header
            EXPECT_EQ(h.byte0, 0x02);
            EXPECT_EQ(h.GetPayloadType(), 0u);
        }
        // One slot beyond the frame count, so a write past the end shows in out.back().
        std::vector<float> out(c.frames + 1, kSentinel);
        ErrInfo read = p.GetAudioPayloadChan(out.data(), 1, 1, out.size());
        EXPECT_EQ(read.IsOk(), c.readable);
        EXPECT_EQ(out.back(), kSentinel);
    }
}

// Random damage to real packets: every read stays inside the datagram and the caller's buffer,
// and refuses exactly what it must.
TEST(RtpPacketMalformed, SeededMutationRun)
{
    // A fixed seed makes any failing round reproducible.
    std::mt19937 rng(20261212);
    constexpr size_t kMaxFrames = 300;
    std::vector<float> out(kMaxFrames + 1);
    size_t readOk = 0, refused = 0;
    for (int round = 0; round < 20000; ++round) {
        RtpPacket original;
        const size_t frames = rng() % 200;
        ASSERT_TRUE(original.Create(100 + rng() % 2, frames).IsOk());
        Bytes wire = BytesOf(original);
        // Case 0 truncates to any length from 0 to whole; case 1 appends up to 699 bytes of one
        // value; the other two cases overwrite up to five bytes among the first 16, header and
        // start of payload.
        switch (rng() % 4) {
        case 0:
            wire.resize(rng() % (wire.size() + 1));
            break;
        case 1:
            wire.resize(wire.size() + rng() % 700, static_cast<uint8_t>(rng()));
            break;
        default:
            for (unsigned k = rng() % 6; k > 0 && !wire.empty(); --k)
                wire[rng() % std::min<size_t>(wire.size(), 16)] = static_cast<uint8_t>(rng());
        }
        const RtpPacket p(Datagram(wire));
        const size_t n = p.GetSmplCount();
        const bool valid = p.HasHeader() && RtpPayloadIsValid(p.GetHeader().GetPayloadType());
        // The sample count never claims more bytes than the datagram holds.
        ASSERT_LE(n * 6 + (p.HasHeader() ? 12 : 0), wire.size());
        if (!valid) {
            ASSERT_EQ(n, 0u);
        }
        std::fill(out.begin(), out.end(), kSentinel);
        const size_t room = rng() % (kMaxFrames + 1);
        // Channel 2 is drawn a third of the time and must always be refused.
        ErrInfo read = p.GetAudioPayloadChan(out.data(), rng() % 3, 1, room);
        if (read.IsOk()) {
            ++readOk;
            ASSERT_TRUE(valid);
            ASSERT_LE(n, room);
        } else {
            ++refused;
        }
        // After a good read only slots from n on must be untouched; after a refusal, every slot.
        for (size_t i = read.IsOk() ? n : 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], kSentinel) << "round " << round << " index " << i;
    }
    // Both outcomes must each occur over 1000 times, so neither path goes untested.
    EXPECT_GT(readOk, 1000u);
    EXPECT_GT(refused, 1000u);
}
