// JSON benchmark: parses and writes typical unit control messages and a
// service settings file with this library and with RapidJSON, in the same
// run, and prints nanoseconds per text and the ratio (ours / RapidJSON).
// Goal: the parse of every control message within 2x, and the write of the
// messages within 1.5x. Each figure is the best of 25 short rounds, taken
// in turn with the other library's, so that a loaded machine slows both.
//
// Both sides read and write UTF-16 text (RapidJSON with UTF16<wchar_t>), as
// the system does after converting a datagram. A parse includes building and
// freeing the tree: a fresh Value, builder and parser for ours, a fresh
// Document for RapidJSON. A write appends to a reused buffer. Each side lives
// in a file of its own (json_bench_ours.cpp, json_bench_rapid.cpp), so that
// RapidJSON's machine code, placed first, is the same in every build.
//
// Run after scripts/build.sh (release build):
//   WINEDEBUG=-all /usr/lib/wine/wine64 $VX_BUILD_DIR/x64/bin/json_bench.exe
//   WINEDEBUG=-all /usr/lib/wine/wine   $VX_BUILD_DIR/x86/bin/json_bench.exe
// An optional argument scales the measuring time (default 1).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "json_bench.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    const char* name;
    std::wstring text;
    bool isMessage;
};

const std::vector<Sample>& Samples() {
    static const std::vector<Sample> samples = {
        {"ack", L"{\"ack_msg_id\":40961,\"msg\":\"ack\",\"msg_id\":40962}", true},
        {"dev_find", L"{\"msg\":\"dev_find\",\"msg_id\":3}", true},
        {"dev_info",
         L"{\"audio_protocol\":1,\"control_protocol\":1,\"firmware\":3,\"hardware\":2,\"inputs\":4,"
         L"\"msg\":\"dev_info\",\"msg_id\":117,\"outputs\":0,\"rtp_port\":16000,\"software\":7,"
         L"\"unit_id\":\"VX512-0042F0\",\"unit_type\":\"VX512\"}",
         true},
        {"set_state", L"{\"device_freq\":48000,\"msg\":\"set_state\",\"msg_id\":118}", true},
        {"set_inputs",
         L"{\"inputs\":[\"192.168.10.5:10002\",\"192.168.10.5:10004\",\"off\",\"\"],"
         L"\"msg\":\"set_inputs\",\"msg_id\":119}",
         true},
        {"set_fm_freq", L"{\"freq\":[87500,95300,101100,104600],\"msg\":\"set_fm_freq\",\"msg_id\":120}", true},
        {"fm_quality",
         L"{\"msg\":\"fm_quality\",\"msg_id\":121,\"multipath\":[3,5,2,9],\"pilot\":[1,1,0,1],"
         L"\"rssi\":[-61,-72,-55,-80],\"snr\":[32,25,41,18]}",
         true},
        {"error",
         L"{\"code\":2,\"err_msg_id\":120,\"msg\":\"error\",\"msg_id\":122,"
         L"\"txt\":\"Number of channels mismatch\"}",
         true},
        {"attach", L"{\"att\":1024,\"leader_id\":300,\"msg\":\"attach\",\"msg_id\":301,\"seg_count\":3,\"seg_number\":1}",
         true},
        {"settings file",
         L"{\"BasePort\":10000,\"SampleFreq\":48000,\"ServiceAddr\":\"127.0.0.1\",\"TestMode\":0,"
         L"\"UnitBroadcastAddr\":\"127.255.255.255:15001\",\"units\":["
         L"{\"UnitId\":\"VX207-00A1B2\",\"UnitType\":\"VX207\"},{\"UnitId\":\"VX207-00A1B3\",\"UnitType\":\"VX207\"},"
         L"{\"UnitId\":\"VX512-0042F0\",\"UnitType\":\"VX512\"},{\"UnitId\":\"VX512-0042F1\",\"UnitType\":\"VX512\"},"
         L"{\"UnitId\":\"VX207-00A1C0\",\"UnitType\":\"VX207\"},{\"UnitId\":\"VX207-00A1C1\",\"UnitType\":\"VX207\"},"
         L"{\"UnitId\":\"VX512-0042F2\",\"UnitType\":\"VX512\"},{\"UnitId\":\"\",\"UnitType\":\"VX207\"}]}",
         false},
    };
    return samples;
}

volatile std::size_t g_sink;
double g_scale = 1.0;

// Calls per round so that a round of f runs about 5 ms (scaled).
template <class F>
std::size_t CallsPerRound(F&& f) {
    std::size_t n = 1;
    for (;;) {
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            f();
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        if (ns > 5e6 * g_scale || n > (std::size_t(1) << 30)) {
            return n;
        }
        n *= 2;
    }
}

template <class F>
double RoundNs(F&& f, std::size_t n) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        f();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

// ns per call of a and of b: the best of 25 rounds each, the rounds of the
// two taken in turn, so that both meet the same load of a shared machine.
template <class A, class B>
std::pair<double, double> NsPerCallOfBoth(A&& a, B&& b) {
    const std::size_t na = CallsPerRound(a);
    const std::size_t nb = CallsPerRound(b);
    double bestA = 1e300;
    double bestB = 1e300;
    for (int round = 0; round < 25; ++round) {
        const double ta = RoundNs(a, na);
        const double tb = RoundNs(b, nb);
        bestA = ta < bestA ? ta : bestA;
        bestB = tb < bestB ? tb : bestB;
    }
    return {bestA, bestB};
}

struct Row {
    double oursParse, rapidParse, oursWrite, rapidWrite;
};

Row Measure(const std::wstring& text) {
    Row row{};
    std::tie(row.oursParse, row.rapidParse) =
        NsPerCallOfBoth([&] { g_sink = g_sink + jsonbench::OursParse(text); },
                        [&] { g_sink = g_sink + jsonbench::RapidParse(text); });
    const std::unique_ptr<jsonbench::Writer> ours = jsonbench::OursWriter(text);
    const std::unique_ptr<jsonbench::Writer> rapid = jsonbench::RapidWriter(text);
    if (!ours || !rapid) {
        std::fprintf(stderr, "sample does not parse\n");
        std::exit(1);
    }
    std::tie(row.oursWrite, row.rapidWrite) = NsPerCallOfBoth([&] { g_sink = g_sink + ours->Write(); },
                                                              [&] { g_sink = g_sink + rapid->Write(); });
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        g_scale = std::atof(argv[1]) > 0 ? std::atof(argv[1]) : 1.0;
    }
    std::printf("%-14s %6s | %9s %9s %6s | %9s %9s %6s\n", "text", "chars", "parse ns", "rapid ns", "ratio",
                "write ns", "rapid ns", "ratio");
    Row messages{};
    int count = 0;
    double worstParse = 0.0;
    for (const Sample& s : Samples()) {
        const Row r = Measure(s.text);
        std::printf("%-14s %6u | %9.0f %9.0f %6.2f | %9.0f %9.0f %6.2f\n", s.name,
                    static_cast<unsigned>(s.text.size()), r.oursParse, r.rapidParse, r.oursParse / r.rapidParse,
                    r.oursWrite, r.rapidWrite, r.oursWrite / r.rapidWrite);
        if (s.isMessage) {
            messages.oursParse += r.oursParse;
            messages.rapidParse += r.rapidParse;
            messages.oursWrite += r.oursWrite;
            messages.rapidWrite += r.rapidWrite;
            ++count;
            worstParse = r.oursParse / r.rapidParse > worstParse ? r.oursParse / r.rapidParse : worstParse;
        }
    }
    const double parseRatio = messages.oursParse / messages.rapidParse;
    const double writeRatio = messages.oursWrite / messages.rapidWrite;
    std::printf("%-14s %6s | %9.0f %9.0f %6.2f | %9.0f %9.0f %6.2f\n", "messages, mean", "",
                messages.oursParse / count, messages.rapidParse / count, parseRatio, messages.oursWrite / count,
                messages.rapidWrite / count, writeRatio);
    std::printf("goal: parse ratio <= 2.00 for every message (worst %.2f: %s), write ratio <= 1.50 (%s)\n",
                worstParse, worstParse <= 2.0 ? "met" : "MISSED", writeRatio <= 1.5 ? "met" : "MISSED");
    return 0;
}
