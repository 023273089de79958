// A stranger sends datagrams larger than any the service takes to one unit's port, at a steady
// rate, and the log's growth over the flood is measured: the lines and bytes the process log was
// handed (what its files receive), in all and per second, and how long the log folder's 20 MiB
// would then last. The unit is started on loopback as the service starts it, and not found.
//
//   service_logflood_bench.exe [seconds] [per second] [bytes] [rtp|control]
//                              (defaults 20, 1000, 1512, rtp)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "VxUnit.h"
#include "foundation/environment.h"
#include "foundation/tests/peer_process.h"
#include "foundation/text.h"
#include "network/tests/loopback.h"

using namespace vx418srv;
using Clock = std::chrono::steady_clock;

namespace {

// Counts what the log's writer hands to its files.
class Growth : public IDebugLogSniffer
{
public:
    void OnLogLine(const std::wstring& line) override
    {
        ++lines;
        bytes += ToUtf8Lenient(line.c_str(), line.size()).size();
    }
    std::atomic<uint64_t> lines{0}, bytes{0};
};

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int rate = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
    const size_t size = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1512;
    const bool control = argc > 4 && std::strcmp(argv[4], "control") == 0;
    looptest::WinsockForTest winsock;
    std::shared_ptr<IDebugLog> log = GetProcessLog();
    if (!log) {
        std::printf("no process log\n");
        return 1;
    }

    BrainSettings settings;
    settings.UnitBroadcastAddr = looptest::Loopback(9);
    UnitSettings unitSettings;
    unitSettings.UnitId = L"flooded" + std::to_wstring(::GetCurrentProcessId());
    unitSettings.UnitType = L"VX207";
    unitSettings.port = looptest::FreePortBlock(16);
    auto unit = std::make_unique<VxUnit>(nullptr, 0);
    if (!unit->Init(settings, unitSettings, nullptr).IsOk() || !unit->Start().IsOk()) {
        std::printf("the unit did not start\n");
        return 1;
    }
    const std::wstring statePath = unit->GetStateFilePath();
    const uint16_t port = static_cast<uint16_t>(unitSettings.port + (control ? 0 : 2));
    const Network::IpAddr to = looptest::Loopback(port);

    std::unique_ptr<Network::INetManager> strangerNet{Network::CreateNetManager()};
    auto stranger = strangerNet->CreateUdpSock();
    if (!stranger->Open(Network::UdpSockParams()).IsOk()) {
        std::printf("the stranger's socket did not open\n");
        return 1;
    }

    Growth growth;
    log->SetSniffer(&growth);
    const std::string datagram(size, 'x');
    uint64_t sent = 0;
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(seconds);
    // In batches every 10 ms: a sleep of 1 ms lasts longer than asked under Wine.
    for (auto next = t0; Clock::now() < end;) {
        next += std::chrono::milliseconds(10);
        const uint64_t due = static_cast<uint64_t>(rate) *
                             std::chrono::duration_cast<std::chrono::milliseconds>(next - t0).count() / 1000;
        for (; sent < due; ++sent)
            looptest::SendText(*stranger, datagram, to);
        std::this_thread::sleep_until(next);
    }
    const double flood = std::chrono::duration<double>(Clock::now() - t0).count();
    // The unit goes as the service's would at its stop; the log's writer then catches up.
    unit.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    log->SetSniffer(nullptr);
    stranger->Release();
    ::DeleteFileW(statePath.c_str());

    const double lines = static_cast<double>(growth.lines.load()), bytes = static_cast<double>(growth.bytes.load());
    std::printf("%s: %.1f s, %llu datagrams of %zu bytes to the unit's %s port %u (%d a second)\n", peer::OwnArch(),
                flood, static_cast<unsigned long long>(sent), size, control ? "control" : "RTP", port, rate);
    std::printf("log: %.0f lines, %.0f bytes (%.1f lines/s, %.0f bytes/s)", lines, bytes, lines / flood, bytes / flood);
    if (bytes > 0)
        std::printf("; 20 MiB of log last %.0f s at this pace", 20.0 * 1024 * 1024 / (bytes / flood));
    std::printf("\n");
    return 0;
}
