// The other process of the exchange tests and of the mailbox benchmark, built for both
// architectures: it plays the service or a driver on the mailbox, and the owner or an opener of
// the audio area, as the test's lines tell it.
#include <cstring>
#include <memory>

#include "exproc/asiosharedbuffer.h"
#include "exproc/comsrvproto.h"
#include "exproc/tests/xchange_support.h"
#include "foundation/tests/peer_process.h"

namespace {

using namespace vx418srv::ComSrvProto;

// Formats a mailbox result as its numeric value, so that the test reads, for example, "0" for the
// first field of a reply.
std::string Result(ExProc::MessageResult r)
{
    return std::to_string(static_cast<uint32_t>(r));
}

// Reads the next whitespace-separated word from the command's arguments, or an empty string once
// they are used up.
std::string Word(std::istringstream& a)
{
    std::string w;
    a >> w;
    return w;
}

// If the hex does not decode to exactly 16 bytes, the id stays as the default-constructed UUID.
Random::UUID IdFromHex(const std::string& hex)
{
    Random::UUID id;
    std::vector<unsigned char> bytes = peer::FromHex(hex);
    if (bytes.size() == 16)
        std::memcpy(id.bytes, bytes.data(), 16);
    return id;
}

}  // namespace

int main()
{
    // Answers the service's requests with fixed values, so the test on the other side can compare
    // exact reply bytes.
    xchange::DemoService demo;
    std::unique_ptr<vx418srv::AsioSrv2ComXchange> service;
    std::unique_ptr<vx418com::AsioCom2SrvXchange> driver;
    std::unique_ptr<xchange::Server> serving;
    std::unique_ptr<AsioSharedBuffer> area;
    // Zero-initialised, so that drv.notification before any notification reports zero bytes of the
    // command's full size.
    Srv2ComCmd lastNotification{};

    // Reports the sizes seen by this side, for example "960 2 4", so the test can check that both
    // processes agree on the layout; it must only run after area has been set.
    auto areaInfo = [&] {
        return std::to_string(area->GetHalfBufferSamples()) + " " + std::to_string(area->GetRecordChannels()) + " " +
               std::to_string(area->GetPlaybackChannels());
    };

    std::map<std::string, peer::Handler> handlers = {
        // The service's end, served by a thread as the service's loop does.
        {"srv.create", [&](std::istringstream& a) {
             // The Server holds a reference to the mailbox it serves, so any running Server is
             // dropped before that mailbox is replaced.
             serving.reset();
             service = std::make_unique<vx418srv::AsioSrv2ComXchange>(
                 peer::Widen(Word(a)).c_str(),
                 [&](const Random::UUID& s, const Com2SrvCmd& req, Srv2ComRsp& rsp) { return demo.Handle(s, req, rsp); },
                 Constants::SectionSddl());
             demo.serviceId = service->Id();
             if (!service->Create())
                 return "err " + std::to_string(service->LastError());
             // The driver's Connect goes out with a null target (drv.send null ...), so the
             // service must accept requests that have no target.
             service->SetAcceptNullTarget(true);
             serving = std::make_unique<xchange::Server>(*service);
             // Lets the stampProbe command report the serving loop's last wake-up counter.
             demo.wakeStamp = &serving->lastWake;
             return "ok " + peer::ToHex(service->Id().bytes, 16);
         }},
        {"srv.handled", [&](std::istringstream&) { return std::to_string(demo.handled); }},
        // A driver's end.
        {"drv.open", [&](std::istringstream& a) {
             // Dropped for the same reason as in srv.create: a Server must not outlive the mailbox
             // it refers to.
             serving.reset();
             driver = std::make_unique<vx418com::AsioCom2SrvXchange>(
                 peer::Widen(Word(a)).c_str(),
                 [&](const Random::UUID&, const Srv2ComCmd& cmd, Com2SrvRsp& rsp) {
                     // Keeps a copy of the command for drv.notification and acknowledges it with
                     // the same session, which the test checks as ack.Session == 7.
                     lastNotification = cmd;
                     rsp.Status = StatusDone;
                     rsp.Session = cmd.Session;
                     return ExProc::MessageResult::Ok;
                 },
                 nullptr);
             if (!driver->Open())
                 return "err " + std::to_string(driver->LastError());
             return "ok " + peer::ToHex(driver->Id().bytes, 16);
         }},
        {"drv.serve", [&](std::istringstream&) {
             // Without this thread, the service's notifications to the driver are never taken and
             // lastNotification never changes.
             serving = std::make_unique<xchange::Server>(*driver);
             return std::string("ok");
         }},
        // drv.send <target hex | null> <code> <data hex> <reply length>: "<result> <reply hex>"
        {"drv.send", [&](std::istringstream& a) {
             std::string target = Word(a);
             uint32_t code = 0;
             std::string data;
             uint64_t replyLength = 0;
             a >> code >> data >> replyLength;
             // "-" stands for empty data, because an empty word cannot be read from the stream.
             std::vector<unsigned char> bytes = peer::FromHex(data == "-" ? "" : data);
             // The reply buffer has exactly the requested length and is sent back whole. For
             // example, a Connect with reply length 20 gives "0 07000000" followed by the 16-byte
             // service id in hex.
             std::vector<unsigned char> reply(static_cast<size_t>(replyLength));
             ExProc::MessageResult r =
                 driver->Send(target == "null" ? Random::UUID() : IdFromHex(target), code, bytes.data(), bytes.size(),
                              reply.data(), replyLength, 2000, true);
             return Result(r) + " " + peer::ToHex(reply.data(), reply.size());
         }},
        {"drv.notification", [&](std::istringstream&) { return peer::ToHex(&lastNotification, sizeof lastNotification); }},
        // The audio area.
        {"asio.create", [&](std::istringstream& a) {
             std::string base = Word(a);
             uint32_t n = 0, r = 0, p = 0;
             a >> n >> r >> p;
             area = std::make_unique<AsioSharedBuffer>(peer::Widen(base).c_str(), Constants::SectionSddl());
             return area->Create(n, r, p) ? "ok " + areaInfo() : "err " + std::to_string(area->LastError());
         }},
        {"asio.open", [&](std::istringstream& a) {
             area = std::make_unique<AsioSharedBuffer>(peer::Widen(Word(a)).c_str(), nullptr);
             return area->Open() ? "ok " + areaInfo() : "err " + std::to_string(area->LastError());
         }},
        // Offsets count from the start of record half 0, across all four halves.
        {"asio.write", [&](std::istringstream& a) {
             uint64_t offset = 0;
             std::string hex;
             a >> offset >> hex;
             std::vector<unsigned char> bytes = peer::FromHex(hex);
             // Both bounds are measured past the header. With the test's 960 samples, 2 record and
             // 4 playback channels, the halves are 7680 and 15360 bytes long, so offset 30720 is
             // the first playback byte of half 1.
             if (offset + bytes.size() > area->GetTotalSize() - AsioSharedBuffer::HeaderBytes)
                 return std::string("err range");
             std::memcpy(reinterpret_cast<unsigned char*>(area->GetRecordHalf(0)) + offset, bytes.data(), bytes.size());
             return std::string("ok");
         }},
        {"asio.read", [&](std::istringstream& a) {
             uint64_t offset = 0, length = 0;
             a >> offset >> length;
             if (offset + length > area->GetTotalSize() - AsioSharedBuffer::HeaderBytes)
                 return std::string("err range");
             // Reads under the same bound as asio.write and returns length bytes as hex.
             return peer::ToHex(reinterpret_cast<unsigned char*>(area->GetRecordHalf(0)) + offset,
                                static_cast<size_t>(length));
         }},
        {"asio.switch", [&](std::istringstream&) {
             // The switch happens under the area's lock, so asio.state in the other process sees
             // the half and the count change together.
             if (!area->Lock().Lock())
                 return std::string("err lock");
             area->SwitchHalf();
             area->Lock().Unlock();
             return std::string("ok");
         }},
        {"asio.state", [&](std::istringstream&) {
             if (!area->Lock().Lock())
                 return std::string("err lock");
             std::string s = std::to_string(area->GetOwnHalf()) + " " + std::to_string(area->GetSwitchCount());
             area->Lock().Unlock();
             return s;
         }},
        // A broken host: raw.write <section> <offset> <hex> [<offset> <hex> ...] writes the bytes at
        // offsets from the section's first byte (its prefix included) and lets the section go.
        {"raw.write", [&](std::istringstream& a) {
             // Offsets count from the section's first byte, prefix included. The section is let go
             // when raw leaves scope at the handler's return.
             peer::RawSection raw(peer::Widen(Word(a)));
             if (!raw.View())
                 return std::string("err open");
             uint64_t offset = 0;
             std::string hex;
             // Reads offset and hex pairs until the arguments run out.
             while (a >> offset >> hex) {
                 std::vector<unsigned char> bytes = peer::FromHex(hex);
                 std::memcpy(raw.View() + offset, bytes.data(), bytes.size());
             }
             return std::string("ok");
         }},
        // Answers each set of <base>.PING with a set of <base>.PONG, rounds times.
        {"pingpong", [&](std::istringstream& a) {
             std::wstring base = peer::Widen(Word(a));
             unsigned rounds = 0;
             a >> rounds;
             os::NamedEvent ping(base.c_str(), L".PING"), pong(base.c_str(), L".PONG");
             if (!ping.Open() || !pong.Open())
                 return std::string("err open");
             for (unsigned i = 0; i < rounds; ++i) {
                 // Each round waits at most 5000 ms for the ping and gives up on the first miss.
                 if (ping.Wait(5000) != os::NamedEvent::Signalled)
                     return std::string("err wait");
                 // The ping is reset before the pong is set, so the next round's wait cannot be
                 // satisfied again by this round's signal.
                 ping.Reset();
                 pong.Set();
             }
             return std::string("ok");
         }},
    };
    // The value returned by the command loop becomes the process's exit code.
    int rc = peer::RunLoop(handlers);
    // Stops the serving thread before main returns.
    serving.reset();
    return rc;
}
