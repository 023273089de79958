#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioCardEmu.h"
#include "emutest.h"
#include "network/rtppacket.h"

using namespace Network;
using emutest::Loop;

namespace {

constexpr unsigned kFrames = 192;
constexpr int kPatienceMs = 10000;  // hang guard only

struct Block
{
    std::vector<float> left = std::vector<float>(kFrames, 0.0f), right = std::vector<float>(kFrames, 0.0f);
    unsigned payloadType = 0;
    bool operator==(const Block& o) const { return left == o.left && right == o.right; }
    bool Silent() const { return *this == Block{}; }
};

// The test's RTP receiver: every datagram that arrives on the socket it listens to, decoded into
// a block. A stream the test has moved away from may still deliver what was on its way (the unit
// sent it before it stopped); that lands on the old socket and is left out.
class RtpSink : public IUdpReceiver
{
public:
    void ListenTo(const IUdpSock* sock)
    {
        std::lock_guard<std::mutex> l(mutex_);
        current_ = sock;
    }
    void OnDatagramReceived(IUdpSock* sock, std::shared_ptr<Packet> datagram, const IpAddr&) override
    {
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (sock != current_)
                return;
        }
        RtpPacket packet(datagram);
        Block b;
        b.payloadType = packet.GetHeader().GetPayloadType();
        bool ok = packet.GetSmplCount() == kFrames && packet.GetAudioPayloadChan(b.left.data(), 0, 1, kFrames).IsOk() &&
                  packet.GetAudioPayloadChan(b.right.data(), 1, 1, kFrames).IsOk();
        std::lock_guard<std::mutex> l(mutex_);
        (ok ? blocks_ : malformed_).push_back(b);
    }
    void OnError(IUdpSock*, ErrInfo) override {}

    std::vector<Block> Blocks()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return blocks_;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return blocks_.size();
    }
    size_t Malformed()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return malformed_.size();
    }

private:
    std::mutex mutex_;
    const IUdpSock* current_ = nullptr;
    std::vector<Block> blocks_, malformed_;
};

// Raw samples that survive the 24-bit trip exactly.
float Exact(int32_t v) { return RtpSampleToFloat(v); }

// The block the unit's checker expects.
Block TestPattern(float offset = 0.0f, unsigned at = 0)
{
    Block b;
    for (unsigned i = 0; i < kFrames; ++i) {
        b.left[i] = static_cast<float>(i + 1) / kFrames;
        b.right[i] = static_cast<float>(kFrames - i) / kFrames;
    }
    b.left[at] += offset;
    return b;
}

struct AudioUnit : testing::Test
{
    // The sink outlives the manager whose thread calls it: its sockets stay registered there, and
    // the last stream's packets still on their way arrive until the manager ends.
    RtpSink sink;
    std::unique_ptr<INetManager> net{CreateNetManager()};
    std::unique_ptr<INetManager> rtpNet{CreateNetManager()};
    std::unique_ptr<AudioCardEmu> unit;
    emutest::Controller ctl;
    looptest::LineCatcher lines;
    std::shared_ptr<IUdpSock> sinkSock;
    std::vector<std::shared_ptr<IUdpSock>> oldSinks;  // kept open: their ports are not given out again
    std::shared_ptr<IUdpSock> sender = looptest::BoundUdp(*rtpNet, nullptr);
    EmuSettings settings;
    uint16_t seq = 0;
    uint32_t stamp = 0;

    // Moves the sink to a socket of its own for the stream that is set up next: what is still on
    // its way from an earlier stream never counts as this one's.
    IpAddr NewSinkSocket()
    {
        if (sinkSock)
            oldSinks.push_back(sinkSock);
        sinkSock = looptest::BoundUdp(*rtpNet, &sink);
        sink.ListenTo(sinkSock.get());
        return sinkSock ? sinkSock->GetLocalAddr() : IpAddr();
    }

    void Open(const std::wstring& type, int32_t mode, uint32_t rate = 48000)
    {
        ASSERT_TRUE(ctl.Started());
        NewSinkSocket();
        ASSERT_TRUE(sinkSock && sender);
        settings = emutest::LoopbackSettings({type});
        settings.units[0].Mode = mode;
        settings.units[0].SampleFreq = rate;
        unit.reset(new AudioCardEmu(net.get()));
        ASSERT_TRUE(unit->Init(settings, settings.units[0]).IsOk());
        ASSERT_TRUE(unit->Start().IsOk());
        // Every input of the unit streams to the sink.
        auto set = std::make_shared<JsonMsgSetInputs>();
        set->inputs.assign(EmuInputs(type), {true, sinkSock->GetLocalAddr()});
        ctl.Send(set, Loop(settings.units[0].port));
        auto check = std::dynamic_pointer_cast<JsonMsgInputs>(
            ctl.Ask(std::make_shared<JsonMsgGetInputs>(), Loop(settings.units[0].port)));
        ASSERT_TRUE(check);
        ASSERT_EQ(check->inputs, std::vector<IpAddr>(EmuInputs(type), sinkSock->GetLocalAddr()));
    }
    void TearDown() override
    {
        if (unit)
            ErrInfo stopped = unit->Stop();
        unit.reset();
    }

    void SendBlock(const Block& b)
    {
        RtpPacket p;
        ASSERT_TRUE(p.Create(100, kFrames).IsOk());
        RtpHeader h = p.GetHeader();
        h.SetSeqNum(seq++);
        h.SetTimestamp(stamp);
        stamp += kFrames;
        ASSERT_TRUE(p.SetHeader(h).IsOk());
        ASSERT_TRUE(p.SetAudioPayloadChan(b.left.data(), 0, 1).IsOk());
        ASSERT_TRUE(p.SetAudioPayloadChan(b.right.data(), 1, 1).IsOk());
        ErrInfo sent = sender->Send(p.GetPacket()->Data(), static_cast<size_t>(p.GetPacket()->Size()),
                                    Loop(settings.units[0].port + 2));
    }

    // Streams blocks to the unit's first output at the stream's own rate, a few blocks ahead,
    // until done() holds; false after the hang guard.
    bool Stream(const std::function<Block(unsigned)>& make, const std::function<bool()>& done)
    {
        const auto start = std::chrono::steady_clock::now();
        unsigned n = 0;
        for (;;) {
            if (done())
                return true;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start).count();
            if (ms > kPatienceMs)
                return false;
            while (n < 4 + ms * 250 / 1000)
                SendBlock(make(n++));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

// Each mode's generated signal, checked sample by sample on every block of every input.
TEST_F(AudioUnit, ModesGenerateTheirRampOnEveryInput)
{
    struct Case
    {
        int32_t mode;
        uint32_t rate;
        unsigned payloadType;
    } cases[] = {{0, 48000, 100}, {1, 48000, 100}, {2, 44100, 101}, {3, 48000, 100}, {4, 44100, 101}, {7, 48000, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        Open(L"VX512", c.mode, c.rate);
        const size_t before = sink.Count();
        ASSERT_TRUE(looptest::WaitFor([&] { return sink.Count() >= before + 40; }));
        TearDown();
        const std::vector<Block> blocks = sink.Blocks();
        EXPECT_EQ(sink.Malformed(), 0u);
        for (size_t n = before; n < blocks.size(); ++n) {
            const Block& b = blocks[n];
            ASSERT_EQ(b.payloadType, c.payloadType);
            const float a = b.left[kFrames - 1];  // the ramp's end: 1, or the random amplitude
            if (c.mode == 1 || c.mode == 2) {
                ASSERT_EQ(a, Exact(RtpSampleFromFloat(1.0f)));
            }
            ASSERT_GE(a, 0.0f);
            ASSERT_LE(a, 1.0f);
            for (unsigned k = 1; k <= kFrames; ++k) {
                const bool generated = c.mode >= 1 && c.mode <= 4;
                const float left = generated ? Exact(RtpSampleFromFloat(k * a / kFrames)) : 0.0f;
                ASSERT_NEAR(b.left[k - 1], left, 2.0f / 8388607) << "block " << n << " sample " << k;
                // Without outputs nothing is received, so what a mode leaves alone is silence.
                const float right = (c.mode == 1 || c.mode == 3) ? b.left[k - 1] : 0.0f;
                ASSERT_EQ(b.right[k - 1], right) << "block " << n << " sample " << k;
            }
        }
    }
}

// Mode 0 sends back, block by block, what came in on the output of the same index; Mode 2 keeps
// the received right channel next to its own left ramp.
TEST_F(AudioUnit, ReceivedAudioGoesBackOutUnchanged)
{
    for (int32_t mode : {0, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Open(L"VX207", mode);
        const size_t first = sink.Count();
        auto make = [](unsigned n) {
            Block b;
            for (unsigned i = 0; i < kFrames; ++i) {
                b.left[i] = Exact(static_cast<int32_t>(1000 + n * kFrames + i));
                b.right[i] = Exact(-static_cast<int32_t>(1000 + n * kFrames + i));
            }
            return b;
        };
        std::vector<Block> sent;
        auto record = [&](unsigned n) {
            sent.push_back(make(n));
            return sent.back();
        };
        size_t echoed = 0;
        ASSERT_TRUE(Stream(record, [&] {
            echoed = 0;
            for (const Block& b : sink.Blocks())
                echoed += !(b.right == Block{}.right);
            return echoed >= 30;
        }));
        TearDown();

        // Every block that carries received audio is one that was sent, sample for sample (which
        // blocks come through, and whether one comes twice, is the stream's jitter handling).
        const std::vector<Block> blocks = sink.Blocks();
        for (size_t n = first; n < blocks.size(); ++n) {
            const Block& b = blocks[n];
            if (b.right == Block{}.right)
                continue;  // before the stream was in step, or a lost packet
            size_t match = 0;
            while (match < sent.size() && sent[match].right != b.right)
                ++match;
            ASSERT_LT(match, sent.size()) << "block " << n << " was never sent";

            if (mode == 0)
                EXPECT_EQ(b.left, sent[match].left);
            else
                EXPECT_EQ(b.left, TestPattern().left);  // its own ramp: 1/192 ... 1
        }
    }
}

// The checker of the first output: OK once the pattern arrives, FAILED when a sample misses by
// more than half a step, OK again within the tolerance.
TEST_F(AudioUnit, CheckerReportsTheTestPatternOnChange)
{
    Open(L"VX207", 1);
    EXPECT_FALSE(unit->IsTestOk());
    EXPECT_EQ(lines.Count(L"Test data stream"), 0u);

    struct Phase
    {
        float offset;
        unsigned at;
        bool ok;
    } phases[] = {{0.0f, 0, true}, {0.003f, 100, false}, {0.002f, 5, true}, {-0.003f, 0, false}, {0.0f, 0, true}};
    size_t oks = 0, faileds = 0;
    for (const auto& ph : phases) {
        SCOPED_TRACE("offset " + std::to_string(ph.offset));
        (ph.ok ? oks : faileds)++;
        ASSERT_TRUE(Stream([&](unsigned) { return TestPattern(ph.offset, ph.at); }, [&] {
            return unit->IsTestOk() == ph.ok && lines.Count(L"Test data stream OK") >= oks &&
                   lines.Count(L"Test data stream FAILED") >= faileds;
        }));
    }
    // Only changes are logged: the two kinds of line alternate, beginning with OK.
    const size_t ok = lines.Count(L"Test data stream OK"), failed = lines.Count(L"Test data stream FAILED");
    EXPECT_TRUE(ok == failed || ok == failed + 1) << ok << " OK, " << failed << " FAILED";
}

// A new rate rebuilds the streams: they stop until the inputs are set again, then carry the new
// rate's payload type.
TEST_F(AudioUnit, NewRateRestartsTheStreamsWithItsPayloadType)
{
    Open(L"VX207", 1);
    ASSERT_TRUE(looptest::WaitFor([&] { return sink.Count() >= 5; }));
    const IpAddr control = Loop(settings.units[0].port);
    auto state = std::make_shared<JsonMsgSetState>();
    state->device_freq = 44100;
    ctl.Send(state, control);
    auto inputs = std::dynamic_pointer_cast<JsonMsgInputs>(ctl.Ask(std::make_shared<JsonMsgGetInputs>(), control));
    ASSERT_TRUE(inputs);
    ASSERT_EQ(inputs->inputs, std::vector<IpAddr>{IpAddr()});
    EXPECT_EQ(sink.Blocks().back().payloadType, 100u);

    // Blocks sent before the rebuild may still be on their way to the old socket: the new stream
    // goes to a socket of its own, where every block must carry the new payload type.
    auto set = std::make_shared<JsonMsgSetInputs>();
    set->inputs = {{true, NewSinkSocket()}};
    const size_t stopped = sink.Count();
    ctl.Send(set, control);
    ASSERT_TRUE(looptest::WaitFor([&] { return sink.Count() >= stopped + 5; }));
    const std::vector<Block> blocks = sink.Blocks();
    for (size_t n = stopped; n < blocks.size(); ++n)
        ASSERT_EQ(blocks[n].payloadType, 101u) << "block " << n;
}

// An FM unit has no output: it never checks anything and never logs the checker's lines.
TEST_F(AudioUnit, UnitWithoutOutputsNeverChecks)
{
    Open(L"VX512", 1);
    ASSERT_TRUE(looptest::WaitFor([&] { return sink.Count() >= 20; }));
    EXPECT_FALSE(unit->IsTestOk());
    EXPECT_EQ(lines.Count(L"Test data stream"), 0u);
}

// A unit of an unknown model has no channels at all: it ticks without touching any buffer.
TEST_F(AudioUnit, UnitWithoutChannelsTicksSafely)
{
    Open(L"other", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // some ticks, whatever their number
    auto info = std::dynamic_pointer_cast<JsonMsgDevInfo>(
        ctl.Ask(std::make_shared<JsonMsgGetDevInfo>(), Loop(settings.units[0].port)));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->inputs + info->outputs, 0u);
    EXPECT_EQ(sink.Count(), 0u);
}

}  // namespace
