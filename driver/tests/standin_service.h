#pragma once
// A stand-in for the audio card service, built from the service's end of the exchange: it creates
// the shared audio area and the mailbox under names unique to the test run, answers the driver's
// requests from a small table of settings, and switches halves when the test says so. Plus a
// catcher of log lines, for the driver's lines that tests wait for.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exproc/asiosharedbuffer.h"
#include "exproc/comsrvproto.h"
#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/tests/log_lines.h"
#include "foundation/tests/peer_process.h"
#include "foundation/tests/wait_until.h"
#include "foundation/thread.h"
#include "servicelink.h"

namespace standin {

using namespace vx418srv::ComSrvProto;

struct Unit
{
    std::string type, id;
    uint32_t connected, record, playback;
};

struct Settings
{
    // The lowest rate a card runs at: halves of 125 ms, switched by hand; the dead time-out is
    // the driver's least one.
    uint32_t sampleRate = 8000;
    uint32_t half = 1000;
    uint32_t record = 4, playback = 2;
    // What QueryAudio reports; 0: the area's own values.
    uint32_t reportedHalf = 0, reportedRecord = 0, reportedUnits = 0;
    std::vector<Unit> units{{"VX512", "fm-1", 1, 4, 0}, {"VX418", "io-\xC3\xBC", 0, 2, 2}};
    uint32_t session = 5;
};

// Names unique to this process and to one use inside it.
inline vx418com::ServiceObjectNames UniqueNames(const char* what)
{
    static std::atomic<int> serial{0};
    const std::string tag = std::string(what) + "." + std::to_string(++serial);
    return vx418com::ServiceObjectNames{peer::UniqueName((tag + ".area").c_str()),
                                        peer::UniqueName((tag + ".xchg").c_str())};
}

class Service
{
public:
    Service(const vx418com::ServiceObjectNames& names, Settings settings)
        : settings_(std::move(settings)),
          area_(names.area.c_str(), nullptr),
          box_(names.mailbox.c_str(),
               [this](const Random::UUID& s, const Com2SrvCmd& q, Srv2ComRsp& r) { return Handle(s, q, r); }, nullptr),
          thread_([this] { return Serve(); }),
          mailboxName_(names.mailbox)
    {
        created = area_.Create(settings_.half, settings_.record, settings_.playback) && box_.Create();
        box_.SetAcceptNullTarget(true);
        freqs.assign(settings_.units.size(), std::vector<uint32_t>(MaxFreqs, 0));
        if (created)
            thread_.Start(0);
    }
    ~Service()
    {
        stop_ = true;
        thread_.Wait(1);
    }

    bool created = false;
    std::atomic<int> connects{0}, releases{0}, keepAlives{0}, audioQueries{0}, descriptionQueries{0},
        qualityQueries{0}, streamStates{0};
    std::atomic<uint32_t> streaming{0};  // what the last StreamState said
    std::atomic<bool> refuseKeepAlive{false}, acceptQuality{true}, sendQuality{true};
    std::atomic<uint32_t> qualityCount{0};      // values in the notification; 0: one per receiver
    std::atomic<uint32_t> qualityUnitShift{0};  // added to the unit of the notification
    std::atomic<uint32_t> qualityDelayMs{0};    // between the request and the notification
    std::atomic<uint32_t> descriptionDelayMs{0};  // before each description is answered
    // The request asked as this one (counted from 1) of its kind gets "timed out" for its answer,
    // as a driver sees an answer that came too late.
    std::atomic<int> lateAudioNo{0}, lateDescriptionNo{0}, lateQualityNo{0};
    std::atomic<bool> deaf{false};                // takes no message from the mailbox
    std::atomic<int> notifications{0};
    std::atomic<uint32_t> notifyResult{99};  // of the last post
    std::atomic<uint32_t> lastSession{0};
    std::vector<std::vector<uint32_t>> freqs;  // per unit, as last set
    std::mutex freqsMutex;

    // One half switch as the service makes it: the half it leaves is handed to the drivers.
    // Returns the half now handed to the drivers.
    unsigned Switch()
    {
        unsigned driverHalf = 0;
        TrySwitch(INFINITE, &driverHalf);
        return driverHalf;
    }
    // The same, given up when another process keeps the area's mutex longer than lockMs, so that
    // a test of a driver that holds it too long ends. False when it was given up.
    bool TrySwitch(unsigned lockMs, unsigned* driverHalf = nullptr)
    {
        {
            os::NamedMutexLock lock(area_.Lock(), lockMs);
            if (!lock.Held())
                return false;
            area_.SwitchHalf();
            if (driverHalf)
                *driverHalf = area_.GetOwnHalf() ^ 1u;
        }
        ::Sleep(2);
        area_.ResetSwitchEvent();
        return true;
    }
    // The half the service works on now.
    unsigned Current() const { return area_.GetOwnHalf(); }
    AsioSharedBuffer& Area() { return area_; }
    float* Record(unsigned half, uint32_t channel) { return area_.GetRecordHalf(half) + size_t(channel) * settings_.half; }
    float* Playback(unsigned half, uint32_t channel)
    {
        return area_.GetPlaybackHalf(half) + size_t(channel) * settings_.half;
    }
    const Settings& Config() const { return settings_; }
    // Messages posted into the mailbox since it was made (by anybody): its header's post counter.
    uint64_t Posts() const
    {
        peer::RawSection section(mailboxName_);
        uint64_t posts = 0;
        if (section.View())
            std::memcpy(&posts, section.View() + 16 + offsetof(ExProc::MailboxHeader, PostCounter), sizeof posts);
        return posts;
    }

private:
    unsigned Serve()
    {
        while (!stop_) {
            if (deaf) {
                ::Sleep(1);
                continue;
            }
            if (box_.GetRequestEvent().Wait(1) == os::NamedEvent::Signalled)
                box_.ProcessMessage();
            if (pendingQuality_ != kNone && os::QpcNow() >= pendingSince_ + os::QpcTicksFromMs(qualityDelayMs)) {
                const uint32_t unit = pendingQuality_.exchange(kNone);
                if (sendQuality)
                    Notify(unit);
            }
        }
        return 0;
    }

    void Notify(uint32_t unit)
    {
        Srv2ComCmd cmd{};
        cmd.Code = NotifyUnitRadioQuality;
        cmd.Session = settings_.session;
        cmd.Unit = unit + qualityUnitShift;
        const uint32_t receivers = unit < settings_.units.size() ? settings_.units[unit].record / 2 : 0;
        cmd.Count = qualityCount ? qualityCount.load() : receivers;
        for (uint32_t i = 0; i < MaxFreqs; ++i)
            cmd.Quality[i] = RadioQuality{int32_t(100 + i), int32_t(200 + i), int32_t(300 + i), int32_t(400 + i)};
        // Posted wanting no reply, when the slot is free, as a service of an earlier version posts it
        // (the service now collects its driver's answer; a driver takes both alike). The service gives
        // it a short life; here it lives as long as any message may, and the slot is waited for as
        // long as a loaded machine needs: a report that never reaches the driver is no test of it.
        ExProc::MessageResult posted = ExProc::MessageResult::TimedOut;
        const uint64_t giveUp = os::QpcDeadlineMs(3000);
        while (posted == ExProc::MessageResult::TimedOut && os::QpcNow() < giveUp && !stop_) {
            posted = box_.TryPost(driver_, NotifyUnitRadioQuality, reinterpret_cast<const uint8_t*>(&cmd) + 4,
                                  sizeof cmd - 4, 500);
            if (posted == ExProc::MessageResult::TimedOut)
                ::Sleep(1);
        }
        notifyResult = uint32_t(posted);
        ++notifications;
    }

    ExProc::MessageResult Handle(const Random::UUID& sender, const Com2SrvCmd& req, Srv2ComRsp& rsp)
    {
        const uint32_t code = req.Code, session = req.Session, unit = req.Unit;
        const GUID classId = ConnectClassId(req);
        int32_t setFreqs[MaxFreqs];
        std::memcpy(setFreqs, req.Freqs, sizeof setFreqs);
        lastSession = session;
        const bool known = code == Connect || session == settings_.session;
        if (!known)
            return Refuse(rsp);
        switch (code) {
        case Connect: {
            if (!IsAcceptedClassId(classId))
                return Refuse(rsp);
            ++connects;
            driver_ = sender;
            ConnectBody body;
            std::memcpy(body.ServiceId, box_.Id().bytes, 16);
            SetBody(rsp, body);
            break;
        }
        case KeepAlive:
            ++keepAlives;
            if (refuseKeepAlive)
                return Refuse(rsp);
            break;
        case Release: ++releases; break;
        case StreamState:
            // Answered as the service answers: the record delay the stream keeps.
            ++streamStates;
            streaming = unit;
            SetBody(rsp, StreamStateBody{kStreamStateKnown, area_.GetRecordDelay()});
            break;
        case QueryAudio:
            if (++audioQueries == lateAudioNo)
                return ExProc::MessageResult::TimedOut;
            SetBody(rsp, AudioBody{settings_.sampleRate, settings_.reportedHalf ? settings_.reportedHalf : settings_.half,
                                   settings_.playback,
                                   settings_.reportedRecord ? settings_.reportedRecord : settings_.record,
                                   settings_.reportedUnits ? settings_.reportedUnits : uint32_t(settings_.units.size())});
            break;
        case QueryUnitDescription: {
            if (++descriptionQueries == lateDescriptionNo)
                return ExProc::MessageResult::TimedOut;
            if (unit >= settings_.units.size())
                return Refuse(rsp);
            if (descriptionDelayMs)
                ::Sleep(descriptionDelayMs);  // a busy service: each answer inside the request time-out
            const Unit& u = settings_.units[unit];
            UnitDescription d{};
            PutText(d.UnitType, u.type);
            PutText(d.UnitId, u.id);
            d.Connected = u.connected;
            d.RecordChannels = u.record;
            d.PlaybackChannels = u.playback;
            SetBody(rsp, d);
            break;
        }
        case QueryUnitRadioFreqs: {
            if (unit >= settings_.units.size())
                return Refuse(rsp);
            RadioFreqsBody body{};
            body.Count = MaxFreqs + 4;  // more than fit: the reader caps
            std::lock_guard<std::mutex> lock(freqsMutex);
            for (uint32_t i = 0; i < MaxFreqs; ++i)
                body.Freqs[i] = int32_t(freqs[unit][i] ? freqs[unit][i] : 87500 + i);
            SetBody(rsp, body);
            break;
        }
        case SetUnitRadioFreqs: {
            if (unit >= settings_.units.size())
                return Refuse(rsp);
            std::lock_guard<std::mutex> lock(freqsMutex);
            for (uint32_t i = 0; i < MaxFreqs; ++i)
                freqs[unit][i] = uint32_t(setFreqs[i]);
            break;
        }
        case QueryUnitRadioQuality:
            if (++qualityQueries == lateQualityNo)
                return ExProc::MessageResult::TimedOut;
            SetBody(rsp, RadioQualityBody{acceptQuality ? 1u : 0u});
            if (acceptQuality) {
                pendingSince_ = os::QpcNow();
                pendingQuality_ = unit;
            }
            break;
        default: return Refuse(rsp);
        }
        rsp.Status = StatusDone;
        rsp.Session = settings_.session;
        return ExProc::MessageResult::Ok;
    }

    static ExProc::MessageResult Refuse(Srv2ComRsp& rsp)
    {
        rsp.Status = StatusRefused;
        return ExProc::MessageResult::Rejected;
    }

    static const uint32_t kNone = 0xFFFFFFFF;
    Settings settings_;
    AsioSharedBuffer area_;
    vx418srv::AsioSrv2ComXchange box_;
    Random::UUID driver_;
    std::atomic<uint32_t> pendingQuality_{kNone};
    std::atomic<uint64_t> pendingSince_{0};
    std::atomic<bool> stop_{false};
    os::MyThreadCb thread_;
    std::wstring mailboxName_;
};

using LogCatcher = testing_support::LogLines;

using testing_support::WaitUntil;

}  // namespace standin
