// How evenly the pacing thread ticks: runs a sync manager for a while with one target that only
// stamps the counter, then prints the distribution of the spacing between ticks and of each
// tick's lateness against the ideal line through the first tick.
//
//   network_syncmanager_bench.exe [seconds] [rate] [step]     (defaults 5, 48000, 192)
//
// The system timer resolution is left as it is: Wine's waits last about 1 ms anyway; on Windows
// the figures mean what the service sees only while something has raised it to 1 ms.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/clock.h"
#include "foundation/win.h"
#include "network/syncmanager.h"

namespace {

class Stamper : public Network::ISyncTarget
{
public:
    explicit Stamper(size_t capacity) { stamps_.reserve(capacity); }
    void OnSync(Network::ISyncSource*, int64_t, uint32_t) override
    {
        if (stamps_.size() < stamps_.capacity())
            stamps_.push_back(os::QpcCounter());
    }
    const std::vector<int64_t>& Stamps() const { return stamps_; }

private:
    std::vector<int64_t> stamps_;  // only the pacing thread writes, read after Stop
};

void PrintDistribution(const char* title, std::vector<double> us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us)
        sum += v;
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
    std::printf("%s (us): n=%u mean=%.1f min=%.1f p50=%.1f p90=%.1f p99=%.1f p99.9=%.1f max=%.1f\n", title,
                static_cast<unsigned>(us.size()), sum / static_cast<double>(us.size()), us.front(), at(0.5), at(0.9),
                at(0.99), at(0.999), us.back());
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const unsigned rate = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 48000u;
    const unsigned step = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 192u;
    if (seconds <= 0 || seconds > 3600 || rate == 0 || step == 0) {
        std::fprintf(stderr, "usage: network_syncmanager_bench [seconds 0-3600] [rate] [step]\n");
        return 2;
    }
    const double freq = static_cast<double>(os::QpcFreq());
    const double nominalUs = 1e6 * step / rate;

    Stamper stamper(static_cast<size_t>(seconds * rate / step) + 1000);
    std::unique_ptr<Network::ISyncManager> sm(Network::CreateSyncManager(L"SyncBench"));
    ErrInfo set = sm->SetSyncFreq(rate, step);
    sm->AddTarget(&stamper);
    ErrInfo start = sm->Start();
    if (!set.IsOk() || !start.IsOk()) {
        std::fprintf(stderr, "cannot start the sync manager\n");
        return 1;
    }
    ::Sleep(static_cast<DWORD>(seconds * 1000));
    ErrInfo stop = sm->Stop();

    const auto& s = stamper.Stamps();
    if (s.size() < 2) {
        std::fprintf(stderr, "no ticks\n");
        return 1;
    }
    std::vector<double> spacing, lateness;
    std::vector<unsigned> buckets(11);  // spacing in quarters of the nominal spacing, last one open
    for (size_t i = 1; i < s.size(); ++i) {
        const double us = 1e6 * static_cast<double>(s[i] - s[i - 1]) / freq;
        spacing.push_back(us);
        ++buckets[std::min<size_t>(10, static_cast<size_t>(4 * us / nominalUs))];
    }
    for (size_t i = 0; i < s.size(); ++i)
        lateness.push_back(1e6 * static_cast<double>(s[i] - s[0]) / freq - nominalUs * static_cast<double>(i));
    const double span = static_cast<double>(s.back() - s.front()) / freq;

    std::printf("%u ticks in %.3f s: %.2f ticks/s (nominal %.2f), step %u at %u Hz = %.1f us\n",
                static_cast<unsigned>(s.size()), span, static_cast<double>(s.size() - 1) / span,
                static_cast<double>(rate) / step, step, rate, nominalUs);
    PrintDistribution("spacing", spacing);
    PrintDistribution("lateness against the ideal line", lateness);
    std::printf("spacing histogram (quarters of the nominal spacing):\n");
    for (size_t b = 0; b < buckets.size(); ++b)
        std::printf("  %s%4.2f x: %u\n", b == 10 ? ">=" : "  ", b / 4.0, buckets[b]);
    return 0;
}
