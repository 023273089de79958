#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/errinfo.h"
#include "network/ipaddr.h"

namespace Network {

// An audio datagram: a 12-byte header, then interleaved stereo frames of 24-bit big-endian
// samples. Bytes 0 and 1 keep the version in the two LOW bits and the payload type above the
// marker in bit 0 (0x02 0xC8 for type 100): both ends of every stream read it that way, so it
// is the wire format even though textbook RTP orders those bits the other way round.
constexpr size_t kRtpHeaderSize = 12;
constexpr unsigned kRtpFramesPerPacket = 192;  // what every sender of this system puts in one packet

// Payload types 100 (48000 Hz) and 101 (44100 Hz): both are 2 channels of 3-byte samples.
bool RtpPayloadIsValid(uint32_t type);
unsigned RtpPayloadChannels(uint32_t type);
unsigned RtpPayloadBytesPerSample(uint32_t type);
// 44100 -> 101, 48000 -> 100, anything else 0 (not supported).
unsigned RtpPayloadTypeFromSampleFreq(unsigned rate);

// The header as held in memory: bytes 0 and 1 exactly as on the wire, the rest in host order.
struct RtpHeader
{
    uint8_t byte0 = 0;
    uint8_t byte1 = 0;
    uint16_t seqNum = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;

    RtpHeader() { SetVersion(2); }

    void SetVersion(unsigned v) { byte0 = static_cast<uint8_t>((byte0 & 0xFC) | (v & 3)); }
    unsigned GetVersion() const { return byte0 & 3u; }
    unsigned GetPayloadType() const { return byte1 >> 1; }
    // The marker bit survives; a type above 127 loses its high bits.
    void SetPayloadType(unsigned type) { byte1 = static_cast<uint8_t>((byte1 & 1) | ((type << 1) & 0xFF)); }
    uint16_t GetSeqNum() const { return seqNum; }
    void SetSeqNum(uint16_t s) { seqNum = s; }
    uint32_t GetTimestamp() const { return timestamp; }
    void SetTimestamp(uint32_t t) { timestamp = t; }

    // Exactly kRtpHeaderSize bytes each way.
    void ReadFrom(const uint8_t* wire);
    void WriteTo(uint8_t* wire) const;
};

// frames x 6 + 12 for a valid payload type; 0 for any other type, and 0 where the size would not
// fit a size_t (a size that wrapped round would let a writer run past a small buffer).
size_t RtpPacketSize(const RtpHeader& header, size_t frames);

// The two sample conversions of the wire, exposed for the tests and benchmarks that must agree
// bit for bit on every architecture.
// float -> 24 bits: x 8388607 in single precision, clipped to [-8388608, 8388607], truncated
// toward zero; NaN gives 0. Returned sign-extended.
int32_t RtpSampleFromFloat(float f);
// 24 bits (the low 24 bits of the argument, sign-extended) -> float: x 1.1920930376e-07f
// (bit pattern 0x34000001), so 0x7FFFFF reads as exactly 1.0.
float RtpSampleToFloat(int32_t sample);

// One audio datagram, held through a shared buffer: copies share the bytes. Without a buffer the
// packet is "empty", which stands for a lost or missing packet. A received buffer is taken as it
// came: nothing here reads or writes outside it, whatever its size.
class RtpPacket
{
public:
    RtpPacket() = default;
    explicit RtpPacket(std::shared_ptr<Packet> datagram) : packet_(std::move(datagram)) {}
    RtpPacket(const RtpPacket&) = default;
    RtpPacket& operator=(const RtpPacket&) = default;
    virtual ~RtpPacket() = default;

    bool IsEmpty() const { return !packet_; }
    // A buffer long enough for a header. A shorter received datagram reads as the new header with
    // no payload; receivers may drop it at once.
    bool HasHeader() const { return packet_ && packet_->Size() >= kRtpHeaderSize; }
    const std::shared_ptr<Packet>& GetPacket() const { return packet_; }

    // A new zeroed datagram of RtpPacketSize bytes with a new header of the type.
    ErrInfo Create(unsigned payloadType, size_t frames);

    RtpHeader GetHeader() const;
    ErrInfo SetHeader(const RtpHeader& header);

    uint8_t* GetPayload();
    const uint8_t* GetPayload() const;
    size_t GetPayloadSize() const;
    // Whole frames of the payload for the header's type (a partial frame at the end is ignored).
    size_t GetSmplCount() const;

    // One channel of every frame of the packet from src[i x stride] / into dst[i x stride]. The
    // frame count comes from the packet's own size, so a caller that reads a received packet
    // must know it fits its buffer: the overload with dstFrames refuses a packet with more
    // frames than that instead of writing past the buffer.
    ErrInfo SetAudioPayloadChan(const float* src, unsigned channel, unsigned stride);
    ErrInfo GetAudioPayloadChan(float* dst, unsigned channel, unsigned stride) const;
    ErrInfo GetAudioPayloadChan(float* dst, unsigned channel, unsigned stride, size_t dstFrames) const;

private:
    std::shared_ptr<Packet> packet_;
};

}  // namespace Network
