// A latency probe: an ASIO host that records the emulated units' time-coded signal (their Mode 3)
// and judges every half it gets: the age of the half's first frame in each unit, against the input
// latency that the driver reports inside that half's callback. A half is off when any unit's first
// frame lies more than a block (192 samples) from the figure, older or younger; silence in the
// audio's place is never off. Judged twice: at the callback (a late callback makes its audio
// older), and where the half belongs in the stream, by its sample position on the line of the
// earliest callbacks around it (the audio in its place, or not, whenever the callback came). The
// verdict fails on any half off where it belongs, whatever happened meanwhile (events included);
// the late callbacks are counted beside it.
//
//   vxlatency [--skip from-to[,from-to...]] [--raw file] [--halves file] <seconds> [driver library]
//
// Every second of wall time after the start it prints one line as a summary: the input latency
// that getLatencies gives then (asked from the main thread), the measured age of the first frame
// of the halves of that second (min / median / max, in samples; the oldest unit's per half), the
// median less the reported figure, the halves measured, those off and those whose first block has
// no time code, the blocks without one in all (lost audio: silence in its place), and the notices
// so far. Each notice gets a line of its own as it comes. --skip names spans of seconds since the
// start (stalls made from outside) whose lines are marked; --raw keeps what the host got on its
// first input, with the callbacks' times, in a file; --halves writes one line per half (seconds
// since the first, reported, oldest and youngest age, units measured). The library defaults to the
// driver of this architecture beside the program; it is loaded directly, as vxrecord does.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/win.h"
#include "hostdriver.h"
#include "iasio.h"
#include "latencycheck.h"

namespace {

// How far the measured age may lie from the reported latency: one block.
constexpr double kAllowedSamples = 192.0;
// How often the main thread looks for notices between its once-a-second lines.
constexpr DWORD kPollMs = 20;

struct Notice
{
    int64_t at100ns;
    long selector;
};

// What the callbacks share with the main thread (the callbacks are plain functions).
struct Probe
{
    IASIO* asio = nullptr;  // asked for the latency inside each callback
    std::vector<ASIOBufferInfo> buffers;  // inputs first, then outputs
    long inputs = 0;
    long outputs = 0;
    long frames = 0;  // per half
    double rate = 0;
    int64_t start100ns = 0;
    std::mutex mutex;
    std::vector<double> ages;  // this second's measured buffers
    long unmeasured = 0;       // this second's buffers whose first block has no time code (in any unit)
    long partial = 0;          // this second's buffers where only some units carried one
    long gaps = 0;             // this second's blocks without a time code, in all measured channels
    std::vector<Notice> notices;
    std::atomic<long> switches{0};
    // Every half, reserved for the whole run: the callbacks never allocate.
    std::vector<vxlatency::HalfRecord> halves;
    long offThisSecond = 0;
    std::vector<float> raw;  // --raw: the first input as the host got it
    std::vector<int64_t> rawTimes;
    size_t rawLimit = 0;
};
Probe g_probe;

void MeasureHalf(long half, int64_t now, int64_t position)
{
    vxlatency::HalfRecord record;
    record.at100ns = now;
    record.position = position;
    long inputLatency = 0, outputLatency = 0;
    record.reported = g_probe.asio && g_probe.asio->getLatencies(&inputLatency, &outputLatency) == ASE_OK ? inputLatency : -1;
    double oldest = -1e300, youngest = 1e300;
    long pairs = 0, gaps = 0;
    // The first channel of each stereo input: one per unit pair, all carrying the time code.
    for (long c = 0; c < g_probe.inputs; c += 2) {
        ++pairs;
        const float* in = static_cast<const float*>(g_probe.buffers[static_cast<size_t>(c)].buffers[half]);
        double age = 0;
        if (in && vxlatency::FirstFrameAge(in, static_cast<size_t>(g_probe.frames), now, g_probe.rate, age)) {
            ++record.units;
            oldest = std::max(oldest, age);
            youngest = std::min(youngest, age);
        }
        // Every block of the half: one without a time code is audio lost on the way (silence in its
        // place) or broken.
        for (long b = 0; in && (b + 1) * static_cast<long>(vxlatency::kBlockFrames) <= g_probe.frames; ++b)
            if (vxlatency::BlockTimeCode(in + b * vxlatency::kBlockFrames, vxlatency::kBlockFrames) < 0)
                ++gaps;
    }
    if (record.units > 0) {
        record.oldest = oldest;
        record.youngest = youngest;
    }
    for (long c = 0; c < g_probe.outputs; ++c)
        std::memset(g_probe.buffers[static_cast<size_t>(g_probe.inputs + c)].buffers[half], 0,
                    sizeof(float) * static_cast<size_t>(g_probe.frames));
    {
        std::lock_guard<std::mutex> lock(g_probe.mutex);
        if (g_probe.raw.size() < g_probe.rawLimit) {
            const float* in = static_cast<const float*>(g_probe.buffers[0].buffers[half]);
            g_probe.raw.insert(g_probe.raw.end(), in, in + g_probe.frames);
            g_probe.rawTimes.push_back(now);
        }
        if (record.units > 0)
            g_probe.ages.push_back(oldest);
        else
            ++g_probe.unmeasured;
        if (record.units > 0 && record.units < pairs)
            ++g_probe.partial;
        g_probe.gaps += gaps;
        if (g_probe.halves.size() < g_probe.halves.capacity())
            g_probe.halves.push_back(record);
    }
    ++g_probe.switches;
}

// The clock first: the age is the audio's at the moment the host gets it.
void Measure(long half, int64_t now, int64_t position)
{
    if (half < 0 || half > 1)
        return;
    try {
        MeasureHalf(half, now, position);
    } catch (...) {
        // Nothing may leave a callback into the driver; a lost measurement only counts less.
    }
}

void OnBufferSwitch(long half, ASIOBool) { Measure(half, os::Now100ns(), -1); }

ASIOTime* OnBufferSwitchTimeInfo(ASIOTime* params, long half, ASIOBool)
{
    const int64_t now = os::Now100ns();
    const bool placed = params && (params->timeInfo.flags & kSamplePositionValid);
    Measure(half, now, placed ? params->timeInfo.samplePosition.Get() : -1);
    return params;
}

void OnSampleRateChange(ASIOSampleRate) {}

long OnAsioMessage(long selector, long value, void*, double*)
{
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioLatenciesChanged ||
               value == kAsioSupportsTimeInfo;
    case kAsioEngineVersion:
        return 2;
    case kAsioResetRequest:
    case kAsioLatenciesChanged:
        try {
            std::lock_guard<std::mutex> lock(g_probe.mutex);
            g_probe.notices.push_back({os::Now100ns(), selector});
        } catch (...) {
        }
        return 1;
    case kAsioSupportsTimeInfo:
        return 1;
    default:
        return 0;
    }
}

double Seconds(int64_t t100ns) { return static_cast<double>(t100ns - g_probe.start100ns) / 1e7; }

// The input latency now, or -1 when the driver refuses the question.
long InputLatency(IASIO* asio, long* output = nullptr)
{
    long in = 0, out = 0;
    const ASIOError e = asio->getLatencies(&in, &out);
    if (output)
        *output = e == ASE_OK ? out : -1;
    return e == ASE_OK ? in : -1;
}

struct Span
{
    double from;
    double to;
};

bool ParseSpans(const wchar_t* text, std::vector<Span>& spans)
{
    const wchar_t* p = text;
    while (*p) {
        wchar_t* end = nullptr;
        const double from = std::wcstod(p, &end);
        if (end == p || *end != L'-')
            return false;
        p = end + 1;
        const double to = std::wcstod(p, &end);
        if (end == p || to < from)
            return false;
        spans.push_back({from, to});
        p = end;
        if (*p == L',')
            ++p;
        else if (*p)
            return false;
    }
    return true;
}

// --raw: per buffer, the callback's time (int64, 100-ns units of the clock the ages are read on)
// and the first input's samples (32-bit float, one half).
bool WriteRaw(const std::wstring& path)
{
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f)
        return false;
    const size_t frames = static_cast<size_t>(g_probe.frames);
    for (size_t i = 0; i < g_probe.rawTimes.size() && (i + 1) * frames <= g_probe.raw.size(); ++i) {
        std::fwrite(&g_probe.rawTimes[i], sizeof(int64_t), 1, f);
        std::fwrite(&g_probe.raw[i * frames], sizeof(float), frames, f);
    }
    return std::fclose(f) == 0;
}

// --halves: one line per half: seconds since the probe's start, the figure given with it, the
// oldest and youngest unit's age of its first frame, how many units carried a time code, and the
// half's sample position.
bool WriteHalves(const std::wstring& path)
{
    FILE* f = _wfopen(path.c_str(), L"w");
    if (!f)
        return false;
    std::fprintf(f, "t reported oldest youngest units position\n");
    for (const vxlatency::HalfRecord& h : g_probe.halves)
        std::fprintf(f, "%.4f %ld %.1f %.1f %d %lld\n", Seconds(h.at100ns), h.reported, h.units ? h.oldest : 0.0,
                     h.units ? h.youngest : 0.0, h.units, static_cast<long long>(h.position));
    return std::fclose(f) == 0;
}

struct SecondLine
{
    int t = 0;
    long reported = 0;
    vxlatency::Spread age;
    long unmeasured = 0;
    bool skipped = false;
    bool noticed = false;  // a notice came within this second
};

int RunProbe(double seconds, const std::vector<Span>& skips, const std::wstring& rawPath, const std::wstring& halvesPath,
             const std::wstring& library)
{
    vxhost::HostDriver asio;
    if (!asio.Load(library))
        return 2;

    char name[32] = {}, message[128] = {};
    auto giveUp = [&](int status, const char* what, bool dispose = false) {
        asio->getErrorMessage(message);
        std::fprintf(stderr, "%s: %s\n", what, message);
        if (dispose)
            asio->disposeBuffers();
        return status;
    };
    if (!asio->init(nullptr))
        return giveUp(3, "the driver did not open");
    long outAtInit = 0;
    const long atInit = InputLatency(asio.get(), &outAtInit);
    asio->getDriverName(name);
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    asio->getChannels(&g_probe.inputs, &g_probe.outputs);
    asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    asio->getSampleRate(&g_probe.rate);
    g_probe.frames = preferred;
    std::printf("%s: %ld inputs, %ld outputs, %ld frames per half, %.0f Hz\n", name, g_probe.inputs, g_probe.outputs,
                preferred, g_probe.rate);
    std::printf("age of a buffer's first frame: the unit's time code of its first block, read on the clock the unit "
                "uses (the performance counter), plus %.0f samples (a block's first frame is a block older than "
                "its making); allowed difference %.0f samples\n",
                vxlatency::kFirstFrameBeforeMakingSamples, kAllowedSamples);
    g_probe.buffers = vxhost::EveryChannel(g_probe.inputs, g_probe.outputs);
    static ASIOCallbacks callbacks = {OnBufferSwitch, OnSampleRateChange, OnAsioMessage, OnBufferSwitchTimeInfo};
    if (g_probe.inputs < 1 || preferred < static_cast<long>(vxlatency::kBlockFrames) ||
        asio->createBuffers(g_probe.buffers.data(), static_cast<long>(g_probe.buffers.size()), preferred, &callbacks) != ASE_OK)
        return giveUp(4, "no buffers");
    long outAtBuffers = 0;
    const long atBuffers = InputLatency(asio.get(), &outAtBuffers);
    std::printf("reported latency (input/output): at init %ld/%ld, after createBuffers %ld/%ld\n", atInit, outAtInit,
                atBuffers, outAtBuffers);

    g_probe.ages.reserve(4096);  // a second's halves, many times over: kept across seconds
    g_probe.notices.reserve(256);
    // Every half of the run, and as many again: halves come faster than their period after a
    // held-up service.
    g_probe.halves.reserve(2 * (static_cast<size_t>(std::ceil(seconds * g_probe.rate / preferred)) + 64));
    g_probe.asio = asio.get();
    if (!rawPath.empty()) {
        // Reserved whole: the callback never allocates.
        const size_t halves = static_cast<size_t>(std::ceil(seconds * g_probe.rate / preferred)) + 8;
        g_probe.rawLimit = halves * static_cast<size_t>(preferred);
        g_probe.raw.reserve(g_probe.rawLimit);
        g_probe.rawTimes.reserve(halves);
    }
    FILETIME ft = {};
    SYSTEMTIME local = {};
    // Where the start lies on the wall clock, for lining up other programs' logs with t.
    g_probe.start100ns = os::Now100ns();
    ::GetSystemTimeAsFileTime(&ft);
    ::GetLocalTime(&local);
    if (asio->start() != ASE_OK)
        return giveUp(5, "did not start", true);
    // The figure this stream keeps: what a host reads once it started (a change before, of which
    // it was told, is no fault of the stream's).
    const long atStart = InputLatency(asio.get());
    const uint64_t unix100ns = ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - 116444736000000000ULL;
    std::printf("start: unix %llu.%07llu local %02u:%02u:%02u.%03u\n", static_cast<unsigned long long>(unix100ns / 10000000),
                static_cast<unsigned long long>(unix100ns % 10000000), local.wHour, local.wMinute, local.wSecond,
                local.wMilliseconds);
    std::printf("%5s %8s %9s %9s %9s %8s %8s %7s %5s %6s %6s %7s %6s\n", "t", "reported", "age min", "median", "max",
                "med-rep", "ms", "halves", "off", "unmeas", "gaps", "latchg", "resets");
    std::fflush(stdout);

    std::vector<SecondLine> lines;
    vxlatency::HalfJudge judge(g_probe.rate, preferred, kAllowedSamples);
    size_t halvesJudged = 0;
    size_t noticesShown = 0;
    long latencyNotices = 0, resetNotices = 0, totalGaps = 0;
    const int total = static_cast<int>(std::ceil(seconds));
    for (int t = 1; t <= total; ++t) {
        const int64_t due = g_probe.start100ns + static_cast<int64_t>(t) * 10000000;
        bool noticed = false;
        for (;;) {
            std::vector<Notice> fresh;
            {
                std::lock_guard<std::mutex> lock(g_probe.mutex);
                fresh.assign(g_probe.notices.begin() + static_cast<std::ptrdiff_t>(noticesShown), g_probe.notices.end());
                noticesShown = g_probe.notices.size();
            }
            for (const Notice& n : fresh) {
                noticed = true;
                const bool reset = n.selector == kAsioResetRequest;
                (reset ? resetNotices : latencyNotices)++;
                std::printf("notice at t=%.3f: %s; reported now %ld\n", Seconds(n.at100ns),
                            reset ? "reset request" : "latencies changed", InputLatency(asio.get()));
            }
            if (!fresh.empty())
                std::fflush(stdout);
            const int64_t now = os::Now100ns();
            if (now >= due)
                break;
            ::Sleep(static_cast<DWORD>(std::min<int64_t>(kPollMs, (due - now) / 10000 + 1)));
        }
        SecondLine line;
        line.t = t;
        line.reported = InputLatency(asio.get());
        line.noticed = noticed;
        for (const Span& s : skips)
            line.skipped = line.skipped || (s.from < t && s.to > t - 1);
        long partial = 0, gaps = 0, off = 0;
        {
            std::lock_guard<std::mutex> lock(g_probe.mutex);
            for (; halvesJudged < g_probe.halves.size(); ++halvesJudged)
                off += judge.Add(g_probe.halves[halvesJudged]);
            line.age = vxlatency::SpreadOf(g_probe.ages);
            line.unmeasured = g_probe.unmeasured;
            partial = g_probe.partial;
            gaps = g_probe.gaps;
            g_probe.gaps = 0;
            totalGaps += gaps;
            g_probe.ages.clear();
            g_probe.unmeasured = 0;
            g_probe.partial = 0;
        }
        if (line.age.count > 0) {
            const double diff = line.age.median - static_cast<double>(line.reported);
            std::printf("%5d %8ld %9.1f %9.1f %9.1f %+8.0f %+8.2f %7zu %5ld %6ld %6ld %7ld %6ld", t, line.reported,
                        line.age.min, line.age.median, line.age.max, diff, diff * 1000.0 / g_probe.rate, line.age.count,
                        off, line.unmeasured, gaps, latencyNotices, resetNotices);
        } else {
            std::printf("%5d %8ld %9s %9s %9s %8s %8s %7zu %5ld %6ld %6ld %7ld %6ld", t, line.reported, "-", "-", "-", "-",
                        "-", line.age.count, off, line.unmeasured, gaps, latencyNotices, resetNotices);
        }
        if (partial > 0)
            std::printf(" partial %ld", partial);
        if (line.skipped)
            std::printf(" event");
        std::printf("\n");
        std::fflush(stdout);
        lines.push_back(line);
    }
    asio->stop();
    asio->disposeBuffers();
    g_probe.asio = nullptr;
    if (!rawPath.empty() && !WriteRaw(rawPath))
        std::fprintf(stderr, "cannot write %ls\n", rawPath.c_str());
    {
        std::lock_guard<std::mutex> lock(g_probe.mutex);
        for (; halvesJudged < g_probe.halves.size(); ++halvesJudged)
            judge.Add(g_probe.halves[halvesJudged]);
    }
    // Where each half belongs in the stream: its position on the line of the earliest callbacks of
    // the five seconds around it.
    const long halvesPerSecond = static_cast<long>(g_probe.rate / preferred);
    const vxlatency::InPlaceFigures placed =
        vxlatency::JudgeInPlace(g_probe.halves, g_probe.rate, kAllowedSamples, static_cast<size_t>(halvesPerSecond * 5 / 2));
    if (!halvesPath.empty() && !WriteHalves(halvesPath))
        std::fprintf(stderr, "cannot write %ls\n", halvesPath.c_str());

    // At open: what a host that reads the latency once is told, against the first measured half.
    std::printf("summary: %ld buffer switches, %ld blocks without a time code, %ld latency notices, %ld reset "
                "requests\n",
                g_probe.switches.load(), totalGaps, latencyNotices, resetNotices);
    const vxlatency::HalfRecord* first = nullptr;
    for (const vxlatency::HalfRecord& h : g_probe.halves)
        if (h.units > 0) {
            first = &h;
            break;
        }
    double openOff = 0;
    if (first) {
        openOff = first->oldest - atInit;
        std::printf("at open: reported %ld at init, %ld after createBuffers; measured %.1f in the first measured half "
                    "(t=%.3f): %+.0f samples (%+.2f ms) against the figure at init\n",
                    atInit, atBuffers, first->oldest, Seconds(first->at100ns), openOff, openOff * 1000.0 / g_probe.rate);
    } else {
        std::printf("at open: reported %ld at init, %ld after createBuffers; nothing measured\n", atInit, atBuffers);
    }
    const vxlatency::HalfJudge::Figures& f = judge.Get();
    const double hours = seconds / 3600.0;
    std::printf("halves: %ld in all, %ld measured, %ld off by more than %.0f samples (%ld older, %ld younger than "
                "told), %.1f per 10k; on pace %ld, of them off %ld (%.1f per 10k); worst %.0f samples (%.2f ms) at "
                "t=%.3f; units apart by %.0f samples at most; %.1f latency notices per hour\n",
                f.halves, f.measured, f.off, kAllowedSamples, f.offOlder, f.off - f.offOlder,
                f.measured ? 1e4 * f.off / f.measured : 0.0, f.onPace, f.offOnPace,
                f.onPace ? 1e4 * f.offOnPace / f.onPace : 0.0, f.worst, f.worst * 1000.0 / g_probe.rate,
                g_probe.halves.empty() ? 0.0 : f.worstAt + Seconds(g_probe.halves.front().at100ns),
                f.maxSpread, hours > 0 ? latencyNotices / hours : 0.0);
    std::printf("in place: %ld measured halves where they belong in the stream, %ld off by more than %.0f samples "
                "(%ld older, %ld younger), %.1f per 10k; worst %.0f samples (%.2f ms) at t=%.3f; %ld callbacks more "
                "than a block late (the latest %.0f samples, %.2f ms)\n",
                placed.measured, placed.off, kAllowedSamples, placed.offOlder, placed.off - placed.offOlder,
                placed.measured ? 1e4 * placed.off / placed.measured : 0.0, placed.worst,
                placed.worst * 1000.0 / g_probe.rate,
                g_probe.halves.empty() ? 0.0 : placed.worstAt + Seconds(g_probe.halves.front().at100ns),
                placed.lateCallbacks, placed.mostLate, placed.mostLate * 1000.0 / g_probe.rate);
    if (g_probe.switches.load() == 0 || !first || placed.measured == 0) {
        std::printf("verdict: FAILED (nothing measured%s)\n", placed.measured == 0 ? " with a position" : "");
        std::fflush(stdout);
        return 7;
    }
    // The verdict is on the audio where each half belongs: a callback the machine delayed is
    // counted above, not taken for audio out of its place. So is the figure read right after the
    // start, against the first measured half where it belongs.
    const double openInPlace = placed.firstAge - atStart;
    std::printf("at open, where the half belongs: %+.0f samples (%+.2f ms) against the figure read after the start "
                "(%ld; at init %ld)\n",
                openInPlace, openInPlace * 1000.0 / g_probe.rate, atStart, atInit);
    const bool openTrue = std::fabs(openInPlace) <= kAllowedSamples;
    const bool passes = placed.off == 0 && openTrue;
    if (passes)
        std::printf("verdict: TRUE (every measured half within %.0f samples of the figure given with it, where it "
                    "belongs in the stream)\n",
                    kAllowedSamples);
    else
        std::printf("verdict: OFF (%ld of %ld measured halves off where they belong; at open %+.0f samples)\n",
                    placed.off, placed.measured, openInPlace);
    std::fflush(stdout);
    return passes ? 0 : 10;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const char* usage =
        "usage: vxlatency [--skip from-to[,from-to...]] [--raw file] [--halves file] <seconds> [driver library]\n";
    std::vector<Span> skips;
    std::wstring raw, halves;
    while (argc > 2 && argv[1][0] == L'-' && argv[1][1] == L'-') {
        if (std::wcscmp(argv[1], L"--skip") == 0) {
            if (!ParseSpans(argv[2], skips)) {
                std::fprintf(stderr, "--skip takes spans of seconds: from-to[,from-to...]\n");
                return 1;
            }
        } else if (std::wcscmp(argv[1], L"--raw") == 0) {
            raw = argv[2];
        } else if (std::wcscmp(argv[1], L"--halves") == 0) {
            halves = argv[2];
        } else {
            std::fprintf(stderr, "%s", usage);
            return 1;
        }
        argc -= 2;
        argv += 2;
    }
    if (argc < 2) {
        std::fprintf(stderr, "%s", usage);
        return 1;
    }
    const double seconds = std::wcstod(argv[1], nullptr);
    if (!(seconds >= 1 && seconds < 3600)) {
        std::fprintf(stderr, "seconds must be between 1 and 3600\n");
        return 1;
    }
    const std::wstring library = vxhost::LibraryOrDefault(argc > 2 ? argv[2] : nullptr);
    ::CoInitialize(nullptr);
    int status = 9;
    try {
        status = RunProbe(seconds, skips, raw, halves, library);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "probe failed: %s\n", e.what());
    }
    ::CoUninitialize();
    return status;
}
