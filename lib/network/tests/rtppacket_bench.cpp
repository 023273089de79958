// Nanoseconds per audio packet (192 stereo frames) to build one from two float channels and to
// read one back into two float channels: the per-block work of every unit in each direction.
//
//   rtppacket_bench [packets per row, default 200000]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "foundation/clock.h"
#include "network/rtppacket.h"

using namespace Network;

namespace {

double NsPerPacket(uint64_t start, uint64_t end, long packets)
{
    const double freq = static_cast<double>(os::QpcFreq());
    return freq > 0 ? static_cast<double>(end - start) * 1e9 / freq / packets : 0;
}

void Fail(const char* what, ErrInfo& err)
{
    std::fprintf(stderr, "%s failed: %ls\n", what, err.ToString().c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    const long packets = argc > 1 ? std::atol(argv[1]) : 200000;
    if (packets <= 0)
        return 2;
    std::vector<float> left(kRtpFramesPerPacket), right(kRtpFramesPerPacket);
    for (unsigned i = 0; i < kRtpFramesPerPacket; ++i) {
        left[i] = static_cast<float>(i) / kRtpFramesPerPacket - 0.5f;
        right[i] = -left[i];
    }

    // Building: a new packet per block, as the audio manager does before sending.
    float sink = 0;
    RtpPacket packet;
    uint64_t t0 = os::QpcNow();
    for (long n = 0; n < packets; ++n) {
        ErrInfo err = packet.Create(100, kRtpFramesPerPacket);
        if (err.IsOk())
            err = packet.SetAudioPayloadChan(left.data(), 0, 1);
        if (err.IsOk())
            err = packet.SetAudioPayloadChan(right.data(), 1, 1);
        if (!err.IsOk())
            Fail("build", err);
    }
    uint64_t t1 = os::QpcNow();
    std::printf("build (create + 2 channels): %8.1f ns/packet\n", NsPerPacket(t0, t1, packets));

    t0 = os::QpcNow();
    for (long n = 0; n < packets; ++n) {
        ErrInfo err = packet.GetAudioPayloadChan(left.data(), 0, 1, left.size());
        if (err.IsOk())
            err = packet.GetAudioPayloadChan(right.data(), 1, 1, right.size());
        if (!err.IsOk())
            Fail("read", err);
        sink += left[n % kRtpFramesPerPacket];
    }
    t1 = os::QpcNow();
    std::printf("read (2 channels):           %8.1f ns/packet\n", NsPerPacket(t0, t1, packets));
    std::printf("(checksum %g)\n", static_cast<double>(sink));
    return 0;
}
