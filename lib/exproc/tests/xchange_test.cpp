// The exchange between processes of both architectures: run from the x64 tests, the x64 side plays
// one role and the x86 peer the other; run from the x86 tests, the reverse. Each test swaps the
// roles once more, so every pairing is exercised.
#include <gtest/gtest.h>

#include <cstring>

#include "exproc/asiosharedbuffer.h"
#include "exproc/comsrvproto.h"
#include "exproc/tests/xchange_support.h"
#include "foundation/clock.h"
#include "foundation/tests/peer_process.h"

using namespace vx418srv::ComSrvProto;
using ExProc::MessageResult;

namespace {

std::string ConnectData(const GUID& classId)
{
    unsigned char data[32] = {};
    std::memcpy(data, &classId, 16);
    return peer::ToHex(data, sizeof data);
}

std::string U32Hex(std::initializer_list<uint32_t> values)
{
    std::string s;
    for (uint32_t v : values)
        s += peer::ToHex(&v, 4);
    return s;
}

class Exchange : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string missing = peer::StartOtherArchPeer(peer, L"exproc_xchange_peer.exe");
        ASSERT_TRUE(missing.empty()) << missing;
    }

    peer::Process peer;
};

}  // namespace

TEST_F(Exchange, DriverThereServiceHere)
{
    const std::wstring base = peer::UniqueName("xchg.a");
    xchange::DemoService demo;
    vx418srv::AsioSrv2ComXchange service(
        base.c_str(), [&](const Random::UUID& s, const Com2SrvCmd& req, Srv2ComRsp& rsp) { return demo.Handle(s, req, rsp); },
        Constants::SectionSddl());
    demo.serviceId = service.Id();
    ASSERT_TRUE(service.Create()) << service.LastError();
    service.SetAcceptNullTarget(true);
    xchange::Server serving(service);

    const std::string opened = peer.Ask("drv.open " + peer::Narrow(base));
    ASSERT_EQ(opened.substr(0, 3), "ok ");
    const std::string serviceId = peer::ToHex(service.Id().bytes, 16);

    EXPECT_EQ(peer.Ask("drv.send null 10 " + ConnectData(ClassIdDriver32) + " 20"), "0 07000000" + serviceId);
    EXPECT_EQ(peer::ToHex(demo.lastDriver.bytes, 16), opened.substr(3)) << "the Connect's sender is the driver's id";
    EXPECT_EQ(peer.Ask("drv.send " + serviceId + " 12 " + U32Hex({7}) + " 24"),
              "0 " + U32Hex({7, 48000, 960, 2, 8, 1}));
    const std::string description = peer.Ask("drv.send " + serviceId + " 14 " + U32Hex({7, 0}) + " 272");
    ASSERT_EQ(description.size(), 2 + 2 * 272u);
    EXPECT_EQ(description.substr(0, 12), "0 0700000056") << "result, session, 'V'";
    EXPECT_EQ(description.substr(2 + 2 * 260), U32Hex({1, 8, 0}));
    EXPECT_EQ(peer.Ask("drv.send " + serviceId + " 14 " + U32Hex({7, 5}) + " 4").substr(0, 2), "7 ")
        << "no unit 5: refused";
    GUID unknown = ClassIdDriver64;
    unknown.Data4[7] ^= 1;
    EXPECT_EQ(peer.Ask("drv.send null 10 " + ConnectData(unknown) + " 20").substr(0, 2), "7 ");

    // The service's notification to the driver: posted, nobody collects.
    ASSERT_EQ(peer.Ask("drv.serve"), "ok");
    Srv2ComCmd note{};
    note.Code = NotifyUnitRadioQuality;
    note.Session = 7;
    note.Unit = 0;
    note.Count = 20;
    for (uint32_t i = 0; i < MaxFreqs; ++i)
        note.Quality[i] = RadioQuality{int32_t(i), -int32_t(i), 100 + int32_t(i), 1};
    // It lives in the slot for a request's time-out only: a peer that a loaded machine keeps from
    // running that long misses it, and the service posts again (bounded).
    Com2SrvRsp ack{};
    std::string seen;
    int posted = 0;
    for (int attempt = 0; attempt < 50 && seen != peer::ToHex(&note, sizeof note); ++attempt) {
        posted += service.Send(demo.lastDriver, NotifyUnitRadioQuality, reinterpret_cast<unsigned char*>(&note) + 4,
                               sizeof note - 4, reinterpret_cast<unsigned char*>(&ack) + 4, 4,
                               Constants::RequestTimeoutMs(), false) == MessageResult::Ok;
        for (int i = 0; i < 200 && seen != peer::ToHex(&note, sizeof note); ++i) {
            seen = peer.Ask("drv.notification");
            ::Sleep(1);
        }
    }
    EXPECT_GE(posted, 1);
    EXPECT_EQ(seen, peer::ToHex(&note, sizeof note));

    // Posted as the service posts it now, for an answer it collects later: the driver of the
    // other architecture takes it alike, and its answer comes back. The note stays up to 2 s here
    // (a loaded machine), and is withdrawn then and posted again (bounded).
    note.Count = 3;
    MessageResult taken = MessageResult::Lost;
    for (int attempt = 0; attempt < 5 && taken != MessageResult::Ok; ++attempt) {
        uint64_t id = 0;
        MessageResult post = MessageResult::TimedOut;
        for (int i = 0; i < 2000 && post == MessageResult::TimedOut; ++i) {
            post = service.TryPostForAnswer(demo.lastDriver, NotifyUnitRadioQuality,
                                            reinterpret_cast<unsigned char*>(&note) + 4, sizeof note - 4, 4, id);
            if (post == MessageResult::TimedOut)
                ::Sleep(1);
        }
        ASSERT_EQ(post, MessageResult::Ok);
        const uint64_t withdrawAt = os::QpcDeadlineMs(2000);
        ack = Com2SrvRsp{};
        do {
            ::Sleep(1);
            taken = service.Collect(id, reinterpret_cast<unsigned char*>(&ack) + 4, 4, os::QpcNow() > withdrawAt);
        } while (taken == MessageResult::Pending);
    }
    EXPECT_EQ(taken, MessageResult::Ok);
    EXPECT_EQ(ack.Session, 7u) << "the driver's answer";
    EXPECT_EQ(peer.Ask("drv.notification"), peer::ToHex(&note, sizeof note));
}

TEST_F(Exchange, ServiceThereDriverHere)
{
    const std::wstring base = peer::UniqueName("xchg.b");
    const std::string created = peer.Ask("srv.create " + peer::Narrow(base));
    ASSERT_EQ(created.substr(0, 3), "ok ");
    vx418com::AsioCom2SrvXchange driver(
        base.c_str(), [](const Random::UUID&, const Srv2ComCmd&, Com2SrvRsp&) { return MessageResult::Ok; }, nullptr);
    ASSERT_TRUE(driver.Open()) << driver.LastError();

    Com2SrvCmd connect{};
    connect.Code = Connect;
    SetConnectClassId(connect, ClassIdDriver64);
    Srv2ComRsp rsp{};
    ASSERT_EQ(driver.Send(Random::UUID(), Connect, reinterpret_cast<unsigned char*>(&connect) + 4, 32,
                          reinterpret_cast<unsigned char*>(&rsp) + 4, 20, Constants::RequestTimeoutMs() * 50, true),
              MessageResult::Ok);
    EXPECT_EQ(rsp.Session, 7u);
    const ConnectBody body = GetBody<ConnectBody>(rsp);
    EXPECT_EQ(peer::ToHex(body.ServiceId, 16), created.substr(3));
    Random::UUID serviceId;
    std::memcpy(serviceId.bytes, body.ServiceId, 16);

    Com2SrvCmd query{};
    query.Code = QueryUnitDescription;
    query.Session = 7;
    query.Unit = 0;
    Srv2ComRsp described{};
    ASSERT_EQ(driver.Send(serviceId, QueryUnitDescription, reinterpret_cast<unsigned char*>(&query) + 4, 8,
                          reinterpret_cast<unsigned char*>(&described) + 4, 272, 1500, true),
              MessageResult::Ok);
    const UnitDescription d = GetBody<UnitDescription>(described);
    EXPECT_EQ(GetText(d.UnitType), "VX512");
    EXPECT_EQ(GetText(d.UnitId), "fm-\xC3\xBC-1");
    EXPECT_EQ(d.Connected, 1u);
    EXPECT_EQ(d.RecordChannels, 8u);
    EXPECT_EQ(peer.Ask("srv.handled"), "2");
}

TEST_F(Exchange, AudioAreaSameBytesOnBothSides)
{
    for (bool ownerHere : {true, false}) {
        SCOPED_TRACE(ownerHere ? "owner here" : "owner there");
        const std::wstring base = peer::UniqueName(ownerHere ? "area.here" : "area.there");
        AsioSharedBuffer area(base.c_str(), ownerHere ? Constants::SectionSddl() : nullptr);
        if (ownerHere) {
            ASSERT_TRUE(area.Create(960, 2, 4));
            ASSERT_EQ(peer.Ask("asio.open " + peer::Narrow(base)), "ok 960 2 4");
        } else {
            ASSERT_EQ(peer.Ask("asio.create " + peer::Narrow(base) + " 960 2 4"), "ok 960 2 4");
            ASSERT_TRUE(area.Open()) << area.LastError();
        }
        EXPECT_EQ(area.GetRecordHalfBytes(), 7680u);
        EXPECT_EQ(area.GetPlaybackHalfBytes(), 15360u);
        // The last record sample of half 1 and the first playback sample of half 1, each way.
        const uint64_t lastRecord = 2 * 7680 - 4, firstPlayback1 = 2 * 7680 + 15360;
        const float value = 0.125f;
        std::memcpy(reinterpret_cast<unsigned char*>(area.GetRecordHalf(1)) + 7680 - 4, &value, 4);
        EXPECT_EQ(peer.Ask("asio.read " + std::to_string(lastRecord) + " 4"), peer::ToHex(&value, 4));
        EXPECT_EQ(peer.Ask("asio.write " + std::to_string(firstPlayback1) + " 0000C0BF"), "ok");
        float back = 0;
        std::memcpy(&back, area.GetPlaybackHalf(1), 4);
        EXPECT_EQ(back, -1.5f);

        // A switch made by the owner: both name different halves, and the count is shared.
        if (ownerHere) {
            ASSERT_TRUE(area.Lock().Lock());
            area.SwitchHalf();
            area.Lock().Unlock();
        } else {
            ASSERT_EQ(peer.Ask("asio.switch"), "ok");
        }
        ASSERT_TRUE(area.Lock().Lock());
        const unsigned mine = area.GetOwnHalf();
        EXPECT_EQ(area.GetSwitchCount(), 1u);
        area.Lock().Unlock();
        EXPECT_EQ(peer.Ask("asio.state"), std::to_string(1 - mine) + " 1");
        EXPECT_EQ(mine, ownerHere ? 1u : 0u);
        // The switch to half 1 zero-filled record half 1 and playback half 0, nothing else.
        EXPECT_EQ(peer.Ask("asio.read " + std::to_string(lastRecord) + " 4"), "00000000");
        EXPECT_EQ(peer.Ask("asio.read " + std::to_string(firstPlayback1) + " 4"), "0000C0BF");
    }
}
