// One emulated FM unit's control port under a flood: 50 peers each send a burst of 100 requests
// every second and never acknowledge an answer. Beside them a well-behaved peer asks "get_dev_info"
// every 250 ms, and a controller playing the service reads the radio quality every 55 ms (the
// driver's 200 ms wait) and sets a frequency every tenth round. Prints the well-behaved peer's
// answer times and the controller's reads.
//
//   emulator_flood_bench.exe [seconds] [peers] [burst]     (defaults 20, 50, 100)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AudioCardEmu.h"
#include "emutest.h"
#include "foundation/tests/peer_process.h"
#include "network/jsonmessages.h"
#include "network/sockets.h"

using namespace Network;
using Clock = std::chrono::steady_clock;

namespace {

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Counts the messages of one name that a connection delivers.
class Counter : public IJsonUdpReceiver
{
public:
    explicit Counter(const wchar_t* name) : name_(name) {}
    void OnMsgSent(IJsonUdpManager*, std::shared_ptr<JsonMsg>) override {}
    void OnMsgReceived(IJsonUdpManager*, std::shared_ptr<JsonMsg> m, const IpAddr&) override
    {
        if (m->msg != name_)
            return;
        {
            std::lock_guard<std::mutex> l(m_);
            ++count_;
        }
        cv_.notify_all();
    }
    void OnError(IJsonUdpManager*, ErrInfo e) override
    {
        std::lock_guard<std::mutex> l(m_);
        ++errors_;
        lastError_ = e.Text();
    }
    std::string Errors()
    {
        std::lock_guard<std::mutex> l(m_);
        return std::to_string(errors_) + (errors_ ? " (last: " + std::string(lastError_.begin(), lastError_.end()) + ")" : "");
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(m_);
        return count_;
    }
    // True when the count passes seen within ms.
    bool WaitBeyond(size_t seen, int ms)
    {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return count_ > seen; });
    }

private:
    std::wstring name_;
    std::mutex m_;
    std::condition_variable cv_;
    size_t count_ = 0;
    size_t errors_ = 0;
    std::wstring lastError_;
};

// Answers land here and are never acknowledged.
class Sink : public IUdpReceiver
{
public:
    void OnDatagramReceived(IUdpSock*, std::shared_ptr<Packet>, const IpAddr&) override { ++got; }
    void OnError(IUdpSock*, ErrInfo) override {}
    std::atomic<uint64_t> got{0};
};

struct Peer
{
    std::unique_ptr<INetManager> net{CreateNetManager()};
    std::unique_ptr<IJsonUdpConnect> conn{CreateJsonUdpConnect(L"BenchPeer", net.get())};
};

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const size_t peers = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;
    const size_t burst = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100;
    looptest::WinsockForTest winsock;

    std::unique_ptr<INetManager> unitNet{CreateNetManager()};
    EmuSettings settings = emutest::LoopbackSettings({L"VX512"});
    AudioCardEmu unit(unitNet.get());
    if (!unit.Init(settings, settings.units[0]).IsOk() || !unit.Start().IsOk()) {
        std::printf("the unit did not start\n");
        return 1;
    }
    const IpAddr to = emutest::Loop(settings.units[0].port);

    Counter devInfos(L"dev_info"), reports(L"fm_quality");
    Peer polite, service;
    if (!looptest::StartOnLoopback(*polite.conn, &devInfos) || !looptest::StartOnLoopback(*service.conn, &reports)) {
        std::printf("the peers did not start\n");
        return 1;
    }

    std::unique_ptr<INetManager> floodNet{CreateNetManager()};
    Sink sink;
    std::vector<std::shared_ptr<IUdpSock>> floodSocks;
    for (size_t i = 0; i < peers; ++i)
        if (auto s = looptest::BoundUdp(*floodNet, &sink))
            floodSocks.push_back(s);

    std::atomic<bool> done{false};
    std::atomic<uint64_t> flooded{0};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::thread flood([&] {
        Packet p(1432);
        while (!done && Clock::now() < end) {
            const auto next = Clock::now() + std::chrono::seconds(1);
            for (auto& s : floodSocks) {
                for (size_t k = 0; k < burst; ++k) {
                    JsonMsgGetDevInfo request;  // an id of its own
                    if (request.ToPacket(p).IsOk()) {
                        looptest::SendText(*s, looptest::Text(p), to);
                        ++flooded;
                    }
                }
            }
            while (!done && Clock::now() < next)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    std::vector<double> answers;
    size_t unanswered = 0;
    std::thread asker([&] {
        while (Clock::now() < end) {
            const auto t0 = Clock::now();
            const size_t seen = devInfos.Count();
            ErrInfo sent = polite.conn->Send(std::make_shared<JsonMsgGetDevInfo>(), to);
            if (devInfos.WaitBeyond(seen, 30000))
                answers.push_back(MsSince(t0));
            else
                ++unanswered;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });

    size_t reads = 0, readsOk = 0, sets = 0, setsRefused = 0;
    int32_t lastFreq = 0;
    while (Clock::now() < end) {
        const auto next = Clock::now() + std::chrono::milliseconds(55);
        if (reads % 10 == 0) {
            auto set = std::make_shared<JsonMsgSetFmFreq>();
            lastFreq = 90000 + static_cast<int32_t>(sets % 100) * 100;
            set->freq.assign(4, lastFreq);
            ++sets;
            setsRefused += !service.conn->Send(set, to).IsOk();
        }
        const size_t seen = reports.Count();
        ++reads;
        if (service.conn->Send(std::make_shared<JsonMsgGetFmQuality>(), to).IsOk() && reports.WaitBeyond(seen, 200))
            ++readsOk;
        std::this_thread::sleep_for(next - Clock::now());
    }
    asker.join();
    done = true;
    flood.join();
    // The last frequency set reaches the unit once its connection has caught up.
    bool freqTaken = false;
    for (int i = 0; i < 100 && !freqTaken; ++i) {
        freqTaken = unit.GetFmFreq() == std::vector<int32_t>(4, lastFreq);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::sort(answers.begin(), answers.end());
    auto at = [&](double q) { return answers.empty() ? 0.0 : answers[size_t(q * double(answers.size() - 1))]; };
    std::printf("%s: %d s, %zu flooding peers x %zu requests a second (%llu sent, %llu answers came to them)\n",
                peer::OwnArch(), seconds, floodSocks.size(), burst,
                (unsigned long long)flooded.load(), (unsigned long long)sink.got.load());
    std::printf("well-behaved peer: %zu answers, median %.1f ms, 90%% %.1f ms, slowest %.1f ms, %zu unanswered\n",
                answers.size(), at(0.5), at(0.9), at(1.0), unanswered);
    std::printf("errors reported to the well-behaved peer: %s; to the service: %s\n", devInfos.Errors().c_str(),
                reports.Errors().c_str());
    std::printf("service: %zu of %zu quality reads answered within 200 ms (%.1f%%); %zu frequency sets (%zu refused), "
                "last one %s\n",
                readsOk, reads, reads ? 100.0 * double(readsOk) / double(reads) : 0.0, sets, setsRefused,
                freqTaken ? "taken" : "NOT taken");
    for (auto& s : floodSocks)
        s->Release();
    ErrInfo stopped = unit.Stop();
    return 0;
}
