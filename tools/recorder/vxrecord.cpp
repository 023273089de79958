// A minimal ASIO recording host: loads the driver library, opens the sound card, records every
// input channel for a number of seconds into a 32-bit float WAV file, and prints what it saw:
// every sample checked against the ramp that the emulated units send, each discontinuity listed.
//
//   vxrecord [--whole] <seconds> <out.wav> [driver library]
//
// Without --whole it records for that many seconds of wall time; with it, until that many seconds
// of audio have arrived (a loaded machine may switch late), waiting at most a few seconds longer.
// Ctrl+C ends the recording early: what was recorded until then is checked and written all the same.
// Up to an hour (3600 s); the memory for it all is taken before the recording starts, and a length
// that does not fit is refused then.
// The library defaults to the driver of this architecture beside the program. It is loaded
// directly (no registration needed), the way a host would after finding it in the registry.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "foundation/win.h"
#include "hostdriver.h"
#include "iasio.h"
#include "rampcheck.h"

namespace {

// What the callbacks share with the main thread. The callbacks are plain functions, so the one
// recording in progress is reached through this.
struct Recording
{
    std::vector<ASIOBufferInfo> buffers;  // inputs first, then outputs
    long inputs = 0;
    long outputs = 0;
    long frames = 0;  // per half
    std::mutex mutex;
    std::vector<vxrecord::SampleStore> channels;  // recorded input samples
    std::vector<float> peak;
    long unkeptHalves = 0;  // halves that came after the stores were full
    std::atomic<long> switches{0};
    std::atomic<long> resetRequests{0};
    // The driver's sample position at each switch: a half it passed over without handing it to
    // the host leaves the ramp whole (it repeats with every block) but moves the position twice.
    bool havePosition = false;
    int64_t lastPosition = 0;
    long skippedHalves = 0;
    long positionJumps = 0;  // positions that did not move on by one half: skips, repeats, going back
};
Recording g_rec;

// How long past the asked length a whole recording waits for halves that are late.
constexpr DWORD kGraceMs = 5000;
// The longest recording asked for, in seconds.
constexpr double kMostSeconds = 3600;

// Set by Ctrl+C (or Ctrl+Break, or the console closing): the recording ends at once and is kept.
HANDLE g_stop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD)
{
    if (g_stop)
        ::SetEvent(g_stop);
    return TRUE;
}

// Waits ms, or less when the recording is to end now: true then.
bool WaitForStop(DWORD ms)
{
    if (!g_stop) {
        ::Sleep(ms);
        return false;
    }
    return ::WaitForSingleObject(g_stop, ms) == WAIT_OBJECT_0;
}

// Now, as the programs' logs write their times, so that their lines can be set beside the recording.
std::string LogClockNow()
{
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    char text[32];
    std::snprintf(text, sizeof text, "%04u/%02u/%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

void OnBufferSwitch(long half, ASIOBool)
{
    if (half < 0 || half > 1)
        return;
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    for (long c = 0; c < g_rec.inputs; ++c) {
        const float* in = static_cast<const float*>(g_rec.buffers[static_cast<size_t>(c)].buffers[half]);
        if (!g_rec.channels[static_cast<size_t>(c)].Append(in, static_cast<size_t>(g_rec.frames))) {
            ++g_rec.unkeptHalves;
            break;
        }
        float peak = 0.0f;
        for (long i = 0; i < g_rec.frames; ++i)
            peak = std::max(peak, std::fabs(in[i]));
        g_rec.peak[static_cast<size_t>(c)] = std::max(g_rec.peak[static_cast<size_t>(c)], peak);
    }
    for (long c = 0; c < g_rec.outputs; ++c)
        std::memset(g_rec.buffers[static_cast<size_t>(g_rec.inputs + c)].buffers[half], 0, sizeof(float) * static_cast<size_t>(g_rec.frames));
    ++g_rec.switches;
}

ASIOTime* OnBufferSwitchTimeInfo(ASIOTime* params, long half, ASIOBool direct)
{
    if (params && (params->timeInfo.flags & kSamplePositionValid)) {
        std::lock_guard<std::mutex> lock(g_rec.mutex);
        const int64_t position = params->timeInfo.samplePosition.Get();
        const int64_t step = position - g_rec.lastPosition;
        if (g_rec.havePosition && step != g_rec.frames) {
            ++g_rec.positionJumps;
            if (g_rec.frames > 0 && step > g_rec.frames)
                g_rec.skippedHalves += static_cast<long>((step - g_rec.frames) / g_rec.frames);
        }
        g_rec.havePosition = true;
        g_rec.lastPosition = position;
    }
    OnBufferSwitch(half, direct);
    return params;
}

void OnSampleRateChange(ASIOSampleRate) {}

long OnAsioMessage(long selector, long value, void*, double*)
{
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioSupportsTimeInfo;
    case kAsioEngineVersion:
        return 2;
    case kAsioResetRequest:
        ++g_rec.resetRequests;
        return 1;
    case kAsioSupportsTimeInfo:
        return 1;
    default:
        return 0;
    }
}

bool WriteWav(const std::wstring& path, double rate, const std::vector<vxrecord::SampleStore>& channels)
{
    const size_t count = channels.size();
    size_t frames = 0;
    for (const auto& c : channels)
        frames = std::max(frames, c.size());
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f)
        return false;
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    const uint32_t dataBytes = static_cast<uint32_t>(frames * count * 4);
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(3);  // IEEE float
    u16(static_cast<uint16_t>(count));
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate) * static_cast<uint32_t>(count) * 4);
    u16(static_cast<uint16_t>(count * 4));
    u16(32);
    std::fwrite("data", 1, 4, f);
    u32(dataBytes);
    for (size_t i = 0; i < frames; ++i)
        for (const auto& c : channels) {
            const float v = i < c.size() ? c[i] : 0.0f;
            std::fwrite(&v, 4, 1, f);
        }
    return std::fclose(f) == 0;
}

// What was recorded against the ramp the emulated units send: every discontinuity, where it lies
// (also within the buffer half it arrived in) and how long it is.
void ReportVerdict(double seconds, double rate, long halfFrames)
{
    const vxrecord::RampVerdict v = vxrecord::VerifyRamp(g_rec.channels);
    auto ms = [&](uint64_t frames) { return rate > 0 ? 1000.0 * static_cast<double>(frames) / rate : 0.0; };
    std::printf("recorded %.2f s of %.2f s asked, %ld reset requests; against the emulated units' ramp: "
                "%zu discontinuities (%llu frames), ",
                ms(v.frames) / 1000.0, seconds, g_rec.resetRequests.load(), v.discontinuities.size(),
                static_cast<unsigned long long>(v.brokenFrames));
    // Without the ramp, what there was: a real unit's audio is no fault, silence on every input is
    // audio that never reached the card (or units that send none).
    float peak = 0.0f;
    for (float p : g_rec.peak)
        peak = std::max(peak, p);
    const bool listed = v.HoldsRamp();
    if (listed) {
        std::printf("the audio began after %.0f ms\n", ms(v.leadingFrames));
    } else if (v.silent) {
        std::printf("no sample of it: silence only, every sample of every input is 0 (no audio reached the card)\n");
    } else {
        if (v.begun)
            std::printf("the audio began after %.0f ms; but the ramp holds in only %.2f%% of it, so ",
                        ms(v.leadingFrames),
                        100.0 * static_cast<double>(v.frames - v.leadingFrames - v.brokenFrames) /
                            static_cast<double>(v.frames - v.leadingFrames));
        else
            std::printf("no sample of it, so ");
        std::printf("other audio than the emulated units' ramp, peak %.4f: what a real unit's inputs give "
                    "(the ramp's discontinuities are not listed)\n",
                    static_cast<double>(peak));
    }
    constexpr size_t kListed = 20;
    for (size_t i = 0; listed && i < v.discontinuities.size() && i < kListed; ++i) {
        const vxrecord::Discontinuity& d = v.discontinuities[i];
        std::printf("discontinuity at frame %llu (%.3f s, %llu frames into a half): %llu frames (%.1f ms)\n",
                    static_cast<unsigned long long>(d.position), ms(d.position) / 1000.0,
                    static_cast<unsigned long long>(halfFrames > 0 ? d.position % static_cast<uint64_t>(halfFrames) : 0),
                    static_cast<unsigned long long>(d.frames), ms(d.frames));
    }
    if (listed && v.discontinuities.size() > kListed)
        std::printf("... and %zu more discontinuities\n", v.discontinuities.size() - kListed);
}

// Room for every half the recording can bring, whole or not: the asked length, the time a whole one
// waits longer, and a second for halves that a loaded machine hands over in a burst. Taken now,
// before the driver calls back, and refused here when there is not that much memory or the WAV
// file could not hold it (its sizes are 32-bit).
bool MakeStores(double seconds, double rate, long halfFrames)
{
    const double halves = std::ceil((seconds + kGraceMs / 1000.0 + 1) * rate / std::max(halfFrames, 1L));
    const double frames = halves * std::max(halfFrames, 1L);
    const double bytes = frames * 4 * static_cast<double>(g_rec.inputs);
    if (36 + bytes > 4294967295.0) {
        std::fprintf(stderr, "%.0f s of %ld inputs would not fit in a WAV file (4 GB at most): ask for fewer seconds\n",
                     seconds, g_rec.inputs);
        return false;
    }
    try {
        g_rec.channels.clear();
        for (long c = 0; c < g_rec.inputs; ++c)
            g_rec.channels.emplace_back(static_cast<uint64_t>(frames));
    } catch (const std::bad_alloc&) {
        g_rec.channels.clear();
        std::fprintf(stderr, "not enough memory to record %.0f s of %ld inputs (%.0f MB): ask for fewer seconds\n",
                     seconds, g_rec.inputs, bytes / 1048576);
        return false;
    }
    return true;
}

int Record(double seconds, bool whole, const std::wstring& wavPath, const std::wstring& library)
{
    vxhost::HostDriver asio;
    if (!asio.Load(library))
        return 2;

    int status = 0;
    char name[32] = {}, message[128] = {};
    if (!asio->init(nullptr)) {
        asio->getErrorMessage(message);
        std::fprintf(stderr, "the driver did not open: %s\n", message);
        status = 3;
    } else {
        asio->getDriverName(name);
        long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        ASIOSampleRate rate = 0;
        asio->getChannels(&g_rec.inputs, &g_rec.outputs);
        asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
        asio->getSampleRate(&rate);
        std::printf("%s: %ld inputs, %ld outputs, %ld frames per half, %.0f Hz\n", name, g_rec.inputs, g_rec.outputs,
                    preferred, rate);
        g_rec.frames = preferred;
        g_rec.peak.assign(static_cast<size_t>(g_rec.inputs), 0.0f);
        g_rec.buffers = vxhost::EveryChannel(g_rec.inputs, g_rec.outputs);
        static ASIOCallbacks callbacks = {OnBufferSwitch, OnSampleRateChange, OnAsioMessage, OnBufferSwitchTimeInfo};
        if (!MakeStores(seconds, rate, preferred)) {
            status = 8;
        } else if (g_rec.buffers.empty() ||
            asio->createBuffers(g_rec.buffers.data(), static_cast<long>(g_rec.buffers.size()), preferred, &callbacks) != ASE_OK) {
            asio->getErrorMessage(message);
            std::fprintf(stderr, "no buffers: %s\n", message);
            status = 4;
        } else if (const std::string started = LogClockNow(); asio->start() != ASE_OK) {
            asio->getErrorMessage(message);
            std::fprintf(stderr, "did not start: %s\n", message);
            status = 5;
            asio->disposeBuffers();
        } else {
            const long halves = std::max(1L, static_cast<long>(std::ceil(seconds * rate / std::max(preferred, 1L))));
            const DWORD deadline = ::GetTickCount() + static_cast<DWORD>(seconds * 1000) + kGraceMs;
            bool stopped = WaitForStop(static_cast<DWORD>(seconds * 1000));
            while (!stopped && whole && g_rec.switches.load() < halves && static_cast<LONG>(::GetTickCount() - deadline) < 0)
                stopped = WaitForStop(10);
            asio->stop();
            const std::string ended = LogClockNow();
            asio->disposeBuffers();
            std::lock_guard<std::mutex> lock(g_rec.mutex);
            if (stopped)
                std::printf("stopped by Ctrl+C: the recording ends here\n");
            std::printf("%ld buffer switches, %ld reset requests\n", g_rec.switches.load(), g_rec.resetRequests.load());
            std::printf("%ld halves passed over by the driver (%ld sample position jumps)\n", g_rec.skippedHalves,
                        g_rec.positionJumps);
            if (g_rec.unkeptHalves > 0)
                std::printf("%ld halves not kept: they came after the room taken for the recording\n", g_rec.unkeptHalves);
            // Every block of the recording went through the service between these two moments.
            std::printf("recording from %s to %s\n", started.c_str(), ended.c_str());
            ReportVerdict(seconds, rate, preferred);
            for (long c = 0; c < g_rec.inputs; ++c)
                std::printf("input %ld: %zu frames, peak %.4f\n", c, g_rec.channels[static_cast<size_t>(c)].size(),
                            static_cast<double>(g_rec.peak[static_cast<size_t>(c)]));
            if (!WriteWav(wavPath, rate, g_rec.channels)) {
                std::fprintf(stderr, "cannot write %ls\n", wavPath.c_str());
                status = 6;
            } else {
                std::printf("recorded into %ls\n", wavPath.c_str());
            }
            if (status == 0 && g_rec.switches.load() == 0)
                status = 7;  // the service never switched a half: nothing was recorded
        }
    }
    return status;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const bool whole = argc > 1 && std::wcscmp(argv[1], L"--whole") == 0;
    if (whole) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: vxrecord [--whole] <seconds> <out.wav> [driver library]\n");
        return 1;
    }
    const double seconds = std::wcstod(argv[1], nullptr);
    if (!(seconds > 0 && seconds <= kMostSeconds)) {
        std::fprintf(stderr, "seconds must be more than 0 and at most %.0f\n", kMostSeconds);
        return 1;
    }
    const std::wstring library = vxhost::LibraryOrDefault(argc > 3 ? argv[3] : nullptr);
    g_stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    ::CoInitialize(nullptr);
    const int status = Record(seconds, whole, argv[2], library);
    ::CoUninitialize();
    return status;
}
