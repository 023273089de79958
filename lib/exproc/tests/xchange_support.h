#pragma once
// Test support shared by the mailbox tests, the peer program and the benchmark: a mailbox whose
// handler is a function, and a thread that serves a mailbox the way the service's loop does.
#include <atomic>
#include <functional>
#include <string>

#include "exproc/mailbox.h"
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
                  if (box_.GetRequestEvent().Wait(1) == os::NamedEvent::Signalled)
                      box_.ProcessMessage();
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

private:
    ExProc::InterprocessMessageBuffer& box_;
    std::atomic<bool> stop_{false};
    os::MyThreadCb thread_;
};

}  // namespace xchange
