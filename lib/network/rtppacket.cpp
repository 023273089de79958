/*
 * Moves float audio in and out of datagrams that hold a 12-byte header followed by stereo frames
 * of 24-bit big-endian samples. The free functions fix which payload types are accepted and how
 * big a packet of a given frame count is. Create sizes and allocates a buffer, then writes the
 * header through SetHeader. GetHeader and SetHeader copy between the buffer's first bytes and an
 * RtpHeader. Both channel loops first pass PrepareChannel, then step one 6-byte frame at a time
 * through the payload.
 */
#include "network/rtppacket.h"

#include <limits>
#include <new>

namespace Network {

namespace {

const char kFile[] = "src\\RtpPacket";

// The float nearest to 1/8388607 (bit pattern 0x34000001): full scale reads back as exactly 1.0.
constexpr float kReadScale = 0x1.000002p-23f;
// Full scale 1.0 maps to 8388607, the largest positive 24-bit sample.
constexpr float kWriteScale = 8388607.0f;

// Writes only the low `bytes` bytes of v, most significant first, so the higher bytes are dropped:
// 0x123456 with 3 bytes gives 12 34 56.
void PutBigEndian(uint8_t* p, uint32_t v, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// There is no sign extension, so FF FF FF reads as 0xFFFFFF; RtpSampleToFloat does the extension.
uint32_t GetBigEndian(const uint8_t* p, unsigned bytes)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

// What both sample loops check before they touch the payload; success leaves the frame count
// and the first sample of the channel.
ErrInfo PrepareChannel(const RtpPacket& packet, unsigned channel, const void* samples, const wchar_t* typeError,
                       size_t& frames, size_t& offset, const char* method)
{
    // The error carries this method's name and is returned untouched when every check passes, so
    // callers test IsOk.
    ErrInfo err(method, kFile, __LINE__);
    if (packet.IsEmpty())
        return err.SetError(L"Empty packet");
    const unsigned type = packet.GetHeader().GetPayloadType();
    if (!RtpPayloadIsValid(type))
        return err.SetError(typeError);
    if (channel >= RtpPayloadChannels(type))
        return err.SetError(L"Channel out of range");
    frames = packet.GetSmplCount();
    if (frames > 0 && !samples)
        return err.SetError(L"No sample buffer");
    // Byte offset of the channel within each frame: channel 1 of a 3-byte type starts at byte 3.
    offset = static_cast<size_t>(channel) * RtpPayloadBytesPerSample(type);
    return err;
}

}  // namespace

bool RtpPayloadIsValid(uint32_t type)
{
    // Going through int32 also fails values above INT32_MAX, which turn negative.
    const int32_t t = static_cast<int32_t>(type);
    return t >= 100 && t < 102;
}

unsigned RtpPayloadChannels(uint32_t type)
{
    return RtpPayloadIsValid(type) ? 2 : 0;
}

unsigned RtpPayloadBytesPerSample(uint32_t type)
{
    return RtpPayloadIsValid(type) ? 3 : 0;
}

unsigned RtpPayloadTypeFromSampleFreq(unsigned rate)
{
    switch (rate) {
    case 44100:
        return 101;
    case 48000:
        return 100;
    default:
        return 0;
    }
}

void RtpHeader::ReadFrom(const uint8_t* wire)
{
    // Bytes 0 and 1 are copied raw; seqNum comes from bytes 2-3, timestamp from 4-7 and ssrc from
    // 8-11, each turned from big-endian into a host value.
    byte0 = wire[0];
    byte1 = wire[1];
    seqNum = static_cast<uint16_t>(GetBigEndian(wire + 2, 2));
    timestamp = GetBigEndian(wire + 4, 4);
    ssrc = GetBigEndian(wire + 8, 4);
}

void RtpHeader::WriteTo(uint8_t* wire) const
{
    wire[0] = byte0;
    wire[1] = byte1;
    PutBigEndian(wire + 2, seqNum, 2);
    PutBigEndian(wire + 4, timestamp, 4);
    PutBigEndian(wire + 8, ssrc, 4);
}

size_t RtpPacketSize(const RtpHeader& header, size_t frames)
{
    const unsigned type = header.GetPayloadType();
    const size_t frameBytes = size_t(RtpPayloadBytesPerSample(type)) * RtpPayloadChannels(type);
    if (frameBytes == 0)
        return 0;
    // Ensures frames x frameBytes + 12 cannot wrap; with 6-byte frames, frames may be at most
    // (SIZE_MAX - 12) / 6.
    if (frames > (std::numeric_limits<size_t>::max() - kRtpHeaderSize) / frameBytes)
        return 0;
    return frames * frameBytes + kRtpHeaderSize;
}

int32_t RtpSampleFromFloat(float f)
{
    const float scaled = f * kWriteScale;
    // Clipped rather than wrapped: an overshoot wrapped into 24 bits becomes a full-scale sample
    // of the other sign, and a float beyond the int32 range has no defined conversion at all.
    if (scaled != scaled)
        return 0;
    if (scaled >= 8388607.0f)
        return 8388607;
    if (scaled <= -8388608.0f)
        return -8388608;
    // This cast truncates toward zero: 0.5 scales to 4194303.5 and becomes 4194303, and -0.5
    // becomes -4194303.
    return static_cast<int32_t>(scaled);
}

float RtpSampleToFloat(int32_t sample)
{
    const uint32_t low = static_cast<uint32_t>(sample) & 0xFFFFFFu;
    // Sign-extends 24 bits. 0xFFFFFF xor 0x800000 is 0x7FFFFF, and minus 0x800000 that is -1.
    // 0x7FFFFF becomes 0xFFFFFF - 0x800000, which is 8388607.
    const int32_t extended = static_cast<int32_t>(low ^ 0x800000u) - 0x800000;
    return static_cast<float>(extended) * kReadScale;
}

ErrInfo RtpPacket::Create(unsigned payloadType, size_t frames)
{
    ErrInfo err("Network::RtpPacket::Create", kFile, __LINE__);
    RtpHeader header;
    header.SetPayloadType(payloadType);
    // The header keeps 7 bits of the type: 228 would pass as 100 there, so the given value is
    // what must be valid.
    if (!RtpPayloadIsValid(payloadType))
        return err.SetError(L"Updefined payloadType");
    // For example, 192 frames of type 100 give 192 x 6 + 12 = 1164 bytes.
    const size_t size = RtpPacketSize(header, frames);
    if (size == 0)
        return err.SetError(L"Packet too large");
    // Any std::exception from the allocation is reported as an error. packet_ is replaced only
    // after success, so a failed Create keeps the previous buffer.
    try {
        auto packet = std::make_shared<Packet>(size);
        packet->Resize(size);
        packet_ = std::move(packet);
    } catch (const std::exception&) {
        return err.SetError(L"Packet too large");
    }
    return SetHeader(header);
}

RtpHeader RtpPacket::GetHeader() const
{
    RtpHeader header;
    // An empty or short buffer yields the default header of version 2 and type 0. That type is
    // invalid, so GetSmplCount returns 0 and PrepareChannel refuses.
    if (HasHeader())
        header.ReadFrom(packet_->Data());
    return header;
}

ErrInfo RtpPacket::SetHeader(const RtpHeader& header)
{
    ErrInfo err("Network::RtpPacket::SetHeader", kFile, __LINE__);
    if (IsEmpty())
        return err.SetError(L"Empty packet");
    if (!HasHeader())
        return err.SetError(L"Packet too short");
    header.WriteTo(packet_->Data());
    return err;
}

uint8_t* RtpPacket::GetPayload()
{
    return packet_ ? packet_->Data() + kRtpHeaderSize : nullptr;
}

const uint8_t* RtpPacket::GetPayload() const
{
    return packet_ ? packet_->Data() + kRtpHeaderSize : nullptr;
}

size_t RtpPacket::GetPayloadSize() const
{
    return HasHeader() ? static_cast<size_t>(packet_->Size()) - kRtpHeaderSize : 0;
}

size_t RtpPacket::GetSmplCount() const
{
    const unsigned type = GetHeader().GetPayloadType();
    const size_t frameBytes = size_t(RtpPayloadBytesPerSample(type)) * RtpPayloadChannels(type);
    // A partial frame is dropped: a payload of 1160 bytes gives 1160 / 6 = 193 frames.
    return frameBytes ? GetPayloadSize() / frameBytes : 0;
}

ErrInfo RtpPacket::SetAudioPayloadChan(const float* src, unsigned channel, unsigned stride)
{
    size_t frames = 0, offset = 0;
    ErrInfo err = PrepareChannel(*this, channel, src, L"Updefined payloadType", frames, offset,
                                 "Network::RtpPacket::SetAudioPayloadChan");
    if (!err.IsOk())
        return err;
    uint8_t* p = GetPayload() + offset;
    // p advances one stereo frame per sample. Interleaved stereo input uses stride 2.
    for (size_t i = 0; i < frames; ++i, p += 6)
        PutBigEndian(p, static_cast<uint32_t>(RtpSampleFromFloat(src[i * stride])), 3);
    return err;
}

ErrInfo RtpPacket::GetAudioPayloadChan(float* dst, unsigned channel, unsigned stride) const
{
    // With SIZE_MAX as the limit, this overload never refuses a packet for its size.
    return GetAudioPayloadChan(dst, channel, stride, std::numeric_limits<size_t>::max());
}

ErrInfo RtpPacket::GetAudioPayloadChan(float* dst, unsigned channel, unsigned stride, size_t dstFrames) const
{
    size_t frames = 0, offset = 0;
    ErrInfo err = PrepareChannel(*this, channel, dst, L"Updafined payloadType", frames, offset,
                                 "Network::RtpPacket::GetAudioPayloadChan");
    if (!err.IsOk())
        return err;
    // This is checked before any write, so dst is left unchanged when the packet is refused.
    if (frames > dstFrames)
        return err.SetError(L"Packet smpl size exceeds the buffer");
    const uint8_t* p = GetPayload() + offset;
    for (size_t i = 0; i < frames; ++i, p += 6)
        dst[i * stride] = RtpSampleToFloat(static_cast<int32_t>(GetBigEndian(p, 3)));
    return err;
}

}  // namespace Network
