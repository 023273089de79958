// Mailbox round trip: a request posted by a driver end, served by the service end in another
// process (of the other architecture, and of this one), the response collected. Prints the median
// and the 99th percentile, and the costs of the kernel-object calls that one round trip is made of.
//
//   exproc_mailbox_bench [requests]      (default 5000)
//
// The peer program of the other architecture is found through VX_BIN_X64 / VX_BIN_X86, or beside
// this build tree (<root>/x64/bin, <root>/x86/bin).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "exproc/comsrvproto.h"
#include "exproc/tests/xchange_support.h"
#include "foundation/clock.h"
#include "foundation/tests/peer_process.h"

using namespace vx418srv::ComSrvProto;

namespace {

struct Stats
{
    double median, p99, max;
};

Stats Summarise(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    if (us.empty())
        return {0, 0, 0};
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], us.back()};
}

double Micros(uint64_t ticks)
{
    return static_cast<double>(ticks) * 1e6 / static_cast<double>(os::QpcFrequency());
}

// Times each of `rounds` calls of fn.
std::vector<double> Time(unsigned rounds, const std::function<bool()>& fn)
{
    std::vector<double> us;
    us.reserve(rounds);
    for (unsigned i = 0; i < rounds; ++i) {
        const uint64_t t0 = os::QpcNow();
        if (!fn())
            break;
        us.push_back(Micros(os::QpcNow() - t0));
    }
    return us;
}

void Row(const std::string& what, const std::vector<double>& us, unsigned wanted)
{
    const Stats s = Summarise(us);
    std::printf("| %-52s | %9.1f | %9.1f | %9.1f |%s\n", what.c_str(), s.median, s.p99, s.max,
                us.size() < wanted ? "  (stopped early: a request failed)" : "");
}

// Where the time of a round trip goes, from the counter values that the service end stamps into
// its answer (the counter is machine-wide, so stamps of both processes compare).
void Breakdown(vx418com::AsioCom2SrvXchange& driver, const Random::UUID& serviceId, unsigned rounds)
{
    std::vector<double> posted, dispatched, answered;
    uint32_t session = 7;
    unsigned char reply[20];
    for (unsigned i = 0; i < rounds; ++i) {
        const uint64_t t0 = os::QpcNow();
        if (driver.Send(serviceId, xchange::DemoService::stampProbe, &session, 4, reply, sizeof reply, 1000, true) !=
            ExProc::MessageResult::Ok)
            break;
        const uint64_t t1 = os::QpcNow();
        uint64_t stamps[2];
        std::memcpy(stamps, reply + 4, sizeof stamps);
        if (stamps[0] < t0 || stamps[1] < stamps[0] || t1 < stamps[1])
            continue;  // the serving loop woke for something else first
        posted.push_back(Micros(stamps[0] - t0));
        dispatched.push_back(Micros(stamps[1] - stamps[0]));
        answered.push_back(Micros(t1 - stamps[1]));
    }
    Row("  post and wake the service", posted, rounds / 2);
    Row("  service: lock, check the slot, call the handler", dispatched, rounds / 2);
    Row("  answer, wake the driver, collect", answered, rounds / 2);
}

// One KeepAlive from a driver end here to a service end in a peer process of the given
// architecture, `rounds` times.
void CrossProcess(const char* arch, unsigned rounds)
{
    const std::string what = std::string("driver ") + peer::OwnArch() + " -> service " + arch + ", other process";
    peer::Process service;
    const std::wstring exe = peer::BinDir(arch) + L"\\exproc_xchange_peer.exe";
    if (::GetFileAttributesW(exe.c_str()) == INVALID_FILE_ATTRIBUTES || !service.Start(exe)) {
        std::printf("| %-52s | (peer program not found: build both architectures) |\n", what.c_str());
        return;
    }
    const std::wstring base = peer::UniqueName((std::string("bench.") + arch).c_str());
    const std::string created = service.Ask("srv.create " + peer::Narrow(base));
    vx418com::AsioCom2SrvXchange driver(
        base.c_str(), [](const Random::UUID&, const Srv2ComCmd&, Com2SrvRsp&) { return ExProc::MessageResult::Ok; },
        nullptr);
    if (created.substr(0, 3) != "ok " || !driver.Open()) {
        std::printf("| %-52s | (cannot set up the mailbox) |\n", what.c_str());
        return;
    }
    Random::UUID serviceId;
    std::vector<unsigned char> id = peer::FromHex(created.substr(3));
    std::copy(id.begin(), id.end(), serviceId.bytes);

    uint32_t session = 7, echoed = 0;
    auto keepAlive = [&] {
        return driver.Send(serviceId, KeepAlive, &session, 4, &echoed, 4, 1000, true) == ExProc::MessageResult::Ok;
    };
    Time(200, keepAlive);  // warm-up
    Row(what, Time(rounds, keepAlive), rounds);
    Breakdown(driver, serviceId, rounds);

    // Two wake-ups across the process boundary, without the mailbox around them.
    os::NamedEvent ping(base.c_str(), L".PING"), pong(base.c_str(), L".PONG");
    ping.Create(nullptr);
    pong.Create(nullptr);
    service.Send("pingpong " + peer::Narrow(base) + " " + std::to_string(rounds + 200));
    auto pingPong = [&] {
        ping.Set();
        bool ok = pong.Wait(5000) == os::NamedEvent::Signalled;
        pong.Reset();
        return ok;
    };
    Time(200, pingPong);
    Row("  event ping-pong with that process (2 wake-ups)", Time(rounds, pingPong), rounds);
    service.ReadLine();
}

// The same round trip with the service end on a thread of this process; pollOnly makes the
// service look at the slot once per 1 ms sleep instead of waiting on the request event.
void InProcess(unsigned rounds, bool pollOnly)
{
    const std::wstring base = peer::UniqueName(pollOnly ? "bench.poll" : "bench.thread");
    xchange::DemoService demo;
    vx418srv::AsioSrv2ComXchange service(
        base.c_str(), [&](const Random::UUID& s, const Com2SrvCmd& req, Srv2ComRsp& rsp) { return demo.Handle(s, req, rsp); },
        nullptr);
    demo.serviceId = service.Id();
    vx418com::AsioCom2SrvXchange driver(
        base.c_str(), [](const Random::UUID&, const Srv2ComCmd&, Com2SrvRsp&) { return ExProc::MessageResult::Ok; },
        nullptr);
    if (!service.Create() || !driver.Open())
        return;
    uint32_t session = 7, echoed = 0;
    auto keepAlive = [&] {
        return driver.Send(service.Id(), KeepAlive, &session, 4, &echoed, 4, 1000, true) == ExProc::MessageResult::Ok;
    };
    if (pollOnly) {
        std::atomic<bool> stop{false};
        os::MyThreadCb loop([&] {
            while (!stop) {
                ::Sleep(1);
                service.ProcessMessage();
            }
            return 0u;
        });
        loop.Start(0);
        const unsigned n = std::min(rounds, 1000u);
        Time(50, keepAlive);
        Row("service here, polling every 1 ms without the event", Time(n, keepAlive), n);
        stop = true;
        loop.Wait(1);
        return;
    }
    xchange::Server serving(service);
    demo.wakeStamp = &serving.lastWake;
    Time(200, keepAlive);
    Row("driver and service on two threads of this process", Time(rounds, keepAlive), rounds);
    Breakdown(driver, service.Id(), rounds);
}

void Primitives(unsigned rounds)
{
    const std::wstring base = peer::UniqueName("bench.prim");
    os::NamedMutex mutex(base.c_str(), L".M");
    os::NamedEvent event(base.c_str(), L".E"), ping(base.c_str(), L".P1"), pong(base.c_str(), L".P2");
    mutex.Create(nullptr);
    event.Create(nullptr);
    ping.Create(nullptr);
    pong.Create(nullptr);
    Row("  named mutex lock + unlock", Time(rounds, [&] { mutex.Lock(); mutex.Unlock(); return true; }), rounds);
    Row("  SetEvent", Time(rounds, [&] { event.Set(); return true; }), rounds);
    Row("  ResetEvent", Time(rounds, [&] { event.Reset(); return true; }), rounds);
    event.Set();
    Row("  wait on a signalled event", Time(rounds, [&] { return event.Wait(0) == 0; }), rounds);
    std::thread echo([&] {
        for (unsigned i = 0; i < rounds; ++i) {
            if (ping.Wait(5000) != 0)
                return;
            ping.Reset();
            pong.Set();
        }
    });
    Row("  event ping-pong with a thread (2 wake-ups)", Time(rounds, [&] {
            ping.Set();
            bool ok = pong.Wait(5000) == 0;
            pong.Reset();
            return ok;
        }), rounds);
    echo.join();
    Row("  high-resolution counter read", Time(rounds, [] { os::QpcNow(); return true; }), rounds);
}

}  // namespace

int main(int argc, char** argv)
{
    const unsigned rounds = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 5000;
    std::printf("Mailbox round trip (KeepAlive: 4 bytes each way), %u requests per row, times in microseconds\n\n",
                rounds);
    std::printf("| %-52s | %9s | %9s | %9s |\n", "", "median", "p99", "max");
    std::printf("|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(11, '-').c_str(),
                std::string(11, '-').c_str(), std::string(11, '-').c_str());
    CrossProcess(peer::OtherArch(), rounds);
    CrossProcess(peer::OwnArch(), rounds);
    InProcess(rounds, false);
    InProcess(rounds, true);
    std::printf("| %-52s | %9s | %9s | %9s |\n", "one round trip is made of (this process, per call):", "", "", "");
    Primitives(rounds);
    std::printf("\nA round trip makes about 13 non-blocking kernel-object calls (driver: lock, reset\n"
                "response and idle events, unlock, set request, then after the wake-up reset response,\n"
                "lock, set idle, unlock; service: lock, reset request, set response, unlock) and two\n"
                "wake-ups across the processes.\n");
    return 0;
}
