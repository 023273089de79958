// Datagrams per second that one socket manager thread receives and hands to its receiver, with
// 1, 8 and 64 sockets on that manager, fed over loopback by sender threads of another manager.
// Every datagram sent is accounted for: received, or lost (sent and never handed over, counted
// once the receiver has had time to drain its sockets after the senders stopped).
//
//   udp_bench [seconds per row, default 2] [sender threads, default 2]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/ipaddr.h"
#include "network/netmanager.h"
#include "network/sockets.h"

using namespace Network;

namespace {

// Counts every datagram and error handed over by all sockets of one row; the fields are atomic
// because the manager's thread increments them while the measuring thread reads them.
class Counter : public IUdpReceiver
{
public:
    std::atomic<long long> datagrams{0}, errors{0};
    void OnDatagramReceived(IUdpSock*, std::shared_ptr<Packet>, const IpAddr&) override { ++datagrams; }
    void OnError(IUdpSock*, ErrInfo) override { ++errors; }
};

// Port 0 lets the system pick a free port when a socket is bound to it.
IpAddr Loopback(uint16_t port)
{
    IpAddr ip;
    ip.Set(L"127.0.0.1", port);
    return ip;
}

// One printed table row: rates cover only the timed window, while the totals cover the whole run
// of the row.
struct Row
{
    int sockets;
    double sentPerSecond, receivedPerSecond;
    long long sent, lost, sendErrors, receiveErrors;
};

// Builds fresh receiving and sending managers, binds socketCount loopback sockets, floods them
// from senderThreads threads, times a window after a warm-up, then stops the senders and waits for
// the counts to settle.
Row Measure(int socketCount, double seconds, int senderThreads)
{
    std::unique_ptr<INetManager> receiving(CreateNetManager());
    std::unique_ptr<INetManager> sending(CreateNetManager());
    Counter counter;
    std::vector<std::shared_ptr<IUdpSock>> sockets;
    std::vector<IpAddr> targets;
    for (int i = 0; i < socketCount; ++i) {
        auto s = receiving->CreateUdpSock();
        UdpSockParams p;
        p.localAddr = Loopback(0);
        p.receiver = &counter;
        ErrInfo err = s->Open(p);
        if (!err.IsOk()) {
            std::fprintf(stderr, "open failed: %ls\n", err.ToString().c_str());
            std::exit(1);
        }
        // Read after Open, since only the bound socket knows the port the system chose for port 0.
        targets.push_back(s->GetLocalAddr());
        sockets.push_back(s);
    }

    std::atomic<bool> stop{false};
    std::atomic<long long> sent{0}, sendErrors{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < senderThreads; ++t) {
        // Each thread starts at a different socket (index t) and then goes round all of them; with
        // 2 threads and 8 sockets, thread 0 starts at socket 0 and thread 1 at socket 1.
        senders.emplace_back([&, t] {
            auto s = sending->CreateUdpSock();
            ErrInfo opened = s->Open(UdpSockParams());
            char payload[64] = "datagram";
            for (size_t i = static_cast<size_t>(t); !stop; ++i) {
                ErrInfo err = s->Send(payload, sizeof payload, targets[i % targets.size()]);
                // Every attempt lands in exactly one of the two counters.
                ++(err.IsOk() ? sent : sendErrors);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
    // Counts at the start of the window, so that warm-up traffic is left out of the rates.
    const long long sentBefore = sent, receivedBefore = counter.datagrams;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long long sentInRow = sent - sentBefore, receivedInRow = counter.datagrams - receivedBefore;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    for (auto& t : senders)
        t.join();
    // What is still queued arrives now: the count settles once nothing came for 200 ms (at most 5 s).
    long long settled = counter.datagrams;
    // Sleeps at least four times 50 ms and stops at the first later check that saw no new
    // datagram; 100 sleeps cap the wait at about 5 s.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long long now = counter.datagrams;
        if (now == settled && i >= 3)
            break;
        settled = now;
    }
    // Released while counter is still alive, since each socket holds a pointer to it as its
    // receiver.
    for (auto& s : sockets)
        s->Release();
    // lost is total sent minus total received, both including warm-up and drain; for example,
    // 1,000,000 sent and 999,200 received give 800 lost.
    return {socketCount,       static_cast<double>(sentInRow) / elapsed,
            static_cast<double>(receivedInRow) / elapsed,
            sent.load(),       sent.load() - counter.datagrams.load(),
            sendErrors.load(), counter.errors.load()};
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int senderThreads = argc > 2 ? std::atoi(argv[2]) : 2;
    std::printf("one socket manager thread receiving on loopback, %d sender threads, 64-byte datagrams, %.1f s per row\n\n",
                senderThreads, seconds);
    std::printf("%8s  %14s  %14s  %12s  %18s  %11s  %11s\n", "sockets", "sent/s", "received/s", "sent", "lost",
                "send errors", "recv errors");
    bool faults = false;
    // Every row gets new managers and sockets from Measure, so no row inherits another's queues.
    for (int n : {1, 8, 64}) {
        const Row r = Measure(n, seconds, senderThreads);
        // Guarded against zero sent; 800 lost of 1,000,000 is 0.08 %, printed as 0.1 %.
        const double lostShare = r.sent > 0 ? 100.0 * static_cast<double>(r.lost) / static_cast<double>(r.sent) : 0.0;
        std::printf("%8d  %14.0f  %14.0f  %12lld  %10lld (%4.1f%%)  %11lld  %11lld\n", r.sockets, r.sentPerSecond,
                    r.receivedPerSecond, r.sent, r.lost, lostShare, r.sendErrors, r.receiveErrors);
        // Any loss or error in any row changes the final verdict.
        faults |= r.lost != 0 || r.sendErrors != 0 || r.receiveErrors != 0;
    }
    std::printf("\n%s\n", faults ? "datagrams were lost or refused: the receiving thread did not keep up with the senders"
                                  : "every datagram sent was received");
    // The exit status is 0 either way; the verdict is only printed.
    return 0;
}
