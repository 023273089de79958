// The send pool with its workers blocked: a clock-like thread hands over one block per unit every
// 4 ms while every send of the pool's workers waits, then the sends are let go. Prints the
// process's private memory before, during and after, and how many packets went out once the
// workers recovered (every one of them stale).
//
//   network_rtpsendpool_bench.exe [seconds] [units] [channels]     (defaults 5, 16, 2)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/tests/peer_process.h"
#include "foundation/win.h"
#include "network/rtpmanager.h"
#include "network/rtpsendpool.h"
#include "rtploop.h"

#include <psapi.h>

namespace {

double PrivateMb()
{
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof counters))
        return -1;
    // Wine leaves PrivateUsage at 0; the commit charge is what grows with the heap.
    return double(counters.PagefileUsage) / (1024.0 * 1024.0);
}

// Every send waits while the gate is shut, then counts.
struct Gate
{
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<uint64_t> sent{0};

    void Send()
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return open; });
        ++sent;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> l(m);
            open = true;
        }
        cv.notify_all();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const size_t units = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16;
    const size_t chans = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2;
    looptest::WinsockForTest winsock;
    Gate gate;
    auto pool = std::make_shared<Network::RtpSendPool>(Network::RtpSendPool::DefaultWorkers(),
                                                       [&](const Network::RtpSendQueue::Item&) { gate.Send(); });
    std::unique_ptr<Network::INetManager> net{Network::CreateNetManager()};
    std::vector<std::unique_ptr<Network::RtpManager>> managers;
    for (size_t u = 0; u < units; ++u) {
        auto info = rtptest::LoopbackInfo(0, chans);
        for (auto& chan : info.SendChans)
            chan.addr = looptest::Loopback(9);  // never reached: the pool's sends wait at the gate
        managers.emplace_back(new Network::RtpManager(L"bench" + std::to_wstring(u), net.get()));
        managers.back()->Init(info);
        managers.back()->SetSendPool(pool);
    }
    std::vector<Network::RtpPacket> packets(chans);
    for (auto& p : packets)
        p = rtptest::MakePacket(0, 0);

    // Warm up with the gate open, so that the figures begin from the steady state.
    gate.Open();
    for (int t = 0; t < 250; ++t) {
        for (auto& m : managers)
            m->SendPackets(packets);
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> l(gate.m);
        gate.open = false;
    }
    // One block per unit on each queue: every worker is now caught at the gate.
    for (auto& m : managers)
        m->SendPackets(packets);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const double before = PrivateMb();
    const uint64_t sentBefore = gate.sent.load();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint64_t ticks = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (auto& m : managers)
            m->SendPackets(packets);
        ++ticks;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    const double during = PrivateMb();
    gate.Open();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const uint64_t burst = gate.sent.load() - sentBefore;
    const double after = PrivateMb();
    std::printf("%s: %u workers, %zu units x %zu channels, workers blocked %d s (%llu ticks handed over)\n",
                peer::OwnArch(), pool->Workers(), units, chans, seconds,
                (unsigned long long)ticks);
    std::printf("private memory: %.1f MB before, %.1f MB after %d s blocked (+%.1f MB), %.1f MB once drained\n",
                before, during, seconds, during - before, after);
    std::printf("packets sent once the workers recovered: %llu (%.1f ticks per channel)\n",
                (unsigned long long)burst, double(burst) / double(units * chans));
    managers.clear();
    pool.reset();
    return 0;
}
