#pragma once
// Test support shared by the mailbox tests, the peer program and the benchmark: a mailbox whose
// handler is a function, and a thread that serves a mailbox the way the service's loop does.
#include <atomic>
#include <functional>
#include <string>

#include "exproc/comsrvproto.h"
#include "exproc/mailbox.h"
#include "foundation/clock.h"
#include "foundation/thread.h"

namespace xchange {

class FnBox : public ExProc::InterprocessMessageBuffer
{
public:
    using Fn = std::function<ExProc::MessageResult(const Random::UUID& sender, uint32_t type, void* data,
                                                   uint64_t length, uint64_t replyCapacity)>;
    FnBox(const std::wstring& name, Fn fn, uint64_t capacity = 276)
        : InterprocessMessageBuffer(name.c_str(), capacity, nullptr), fn_(std::move(fn))
    {
    }
    std::atomic<int> calls{0};

protected:
    ExProc::MessageResult OnMessage(const Random::UUID& sender, uint32_t type, void* data, uint64_t length,
                                    uint64_t replyCapacity) override
    {
        ++calls;
        return fn_ ? fn_(sender, type, data, length, replyCapacity) : ExProc::MessageResult::Ok;
    }

private:
    Fn fn_;
};

// Waits at most 1 ms at a time on the request event and handles what is addressed to the box.
class Server
{
public:
    explicit Server(ExProc::InterprocessMessageBuffer& box)
        : box_(box), thread_([this] {
              while (!stop_)
                  if (box_.GetRequestEvent().Wait(1) == os::NamedEvent::Signalled) {
                      lastWake = os::QpcNow();
                      box_.ProcessMessage();
                  }
              return 0u;
          })
    {
        thread_.Start(0);
    }
    ~Server()
    {
        stop_ = true;
        thread_.Wait(1);
    }

    // Counter value at the last wake-up by the request event (for the benchmark's breakdown).
    std::atomic<uint64_t> lastWake{0};

private:
    ExProc::InterprocessMessageBuffer& box_;
    std::atomic<bool> stop_{false};
    os::MyThreadCb thread_;
};

// A stand-in for the service's command handling with fixed answers: one unit, session 7.
struct DemoService
{
    static const uint32_t session = 7;
    Random::UUID serviceId;
    Random::UUID lastDriver;  // the sender of the last accepted Connect
    std::atomic<int> handled{0};
    const std::atomic<uint64_t>* wakeStamp = nullptr;  // the serving loop's last wake-up

    // Not a command of the system: answers with the counter values of the serving loop's wake-up
    // and of the handler's start, for the benchmark's breakdown of a round trip.
    static const uint32_t stampProbe = 99;

    ExProc::MessageResult Handle(const Random::UUID& sender, const vx418srv::ComSrvProto::Com2SrvCmd& req,
                                 vx418srv::ComSrvProto::Srv2ComRsp& rsp)
    {
        using namespace vx418srv::ComSrvProto;
        ++handled;
        // Everything needed from the request is read before the response overwrites it.
        const uint32_t code = req.Code, unit = req.Unit;
        const GUID classId = ConnectClassId(req);
        switch (code) {
        case Connect:
            if (!IsAcceptedClassId(classId))
                return Refuse(rsp);
            lastDriver = sender;
            rsp.Session = session;
            {
                ConnectBody body;
                std::memcpy(body.ServiceId, serviceId.bytes, 16);
                SetBody(rsp, body);
            }
            break;
        case KeepAlive:
        case Release:
            rsp.Session = session;
            break;
        case QueryAudio:
            rsp.Session = session;
            SetBody(rsp, AudioBody{48000, 960, 2, 8, 1});
            break;
        case QueryUnitDescription: {
            if (unit != 0)
                return Refuse(rsp);
            UnitDescription d{};
            PutText(d.UnitType, "VX512");
            PutText(d.UnitId, "fm-\xC3\xBC-1");
            d.Connected = 1;
            d.RecordChannels = 8;
            d.PlaybackChannels = 0;
            rsp.Session = session;
            SetBody(rsp, d);
            break;
        }
        case stampProbe: {
            const uint64_t stamps[2] = {wakeStamp ? wakeStamp->load() : 0, os::QpcNow()};
            std::memcpy(rsp.Body, stamps, sizeof stamps);
            return ExProc::MessageResult::Ok;
        }
        default:
            return ExProc::MessageResult::Ok;  // not a command: the payload stays as it is
        }
        rsp.Status = StatusDone;
        return ExProc::MessageResult::Ok;
    }

    static ExProc::MessageResult Refuse(vx418srv::ComSrvProto::Srv2ComRsp& rsp)
    {
        rsp.Status = vx418srv::ComSrvProto::StatusRefused;
        return ExProc::MessageResult::Rejected;
    }
};

}  // namespace xchange
