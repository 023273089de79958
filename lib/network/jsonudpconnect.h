#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/concurrent_queue.h"
#include "foundation/errinfo.h"
#include "foundation/handle.h"
#include "network/ipaddr.h"
#include "network/jsonmsg.h"
#include "network/jsonudpmanager.h"
#include "network/netmanager.h"

namespace Network {

// One queued piece of an outgoing message: the message itself, its leader, or one segment.
struct OutgoingMsg
{
    std::shared_ptr<JsonMsg> userMsg;  // what the user passed to Send
    std::shared_ptr<JsonMsg> toSend;   // the datagram of this piece
    IpAddr addr;

    bool IsValid() const { return userMsg && toSend; }
    void Clear()
    {
        userMsg.reset();
        toSend.reset();
    }
    // A piece is a segment when it is not the user's message itself, so that a user who sends an
    // "attach" message of their own still gets OnMsgSent for it.
    bool IsSegment() const;
    bool IsLastPiece() const;
};

// A received (and reassembled) message on its way to the user, with its sender.
struct InternalMsg
{
    std::shared_ptr<JsonMsg> msg;
    IpAddr addr;

    bool IsValid() const { return msg != nullptr; }
};

// Control messages with acknowledgement, repetition, duplicate filtering and segmentation of
// large attachments; both ends of the unit control protocol run it.
//
// The receiver gets OnMsgSent and OnMsgReceived on the connection's worker thread and OnError on
// the worker or the socket manager's thread. Whatever a receiver call throws is caught: on the
// worker it comes back as an error, on the socket thread it is written to the debug log. Init,
// Start, Stop and destruction must not be called from inside a receiver call.
class IJsonUdpConnect : public IJsonUdpManager
{
public:
    // Reliable delivery: queued, sent one piece at a time and repeated until acknowledged.
    // The message is changed: its att is set, and an attachment above the segment size is moved
    // into segments. Fails for a null message and, without queuing it, for a message to a
    // destination that already has kMaxPeerBacklog messages waiting; every later problem goes to
    // OnError. When a message is given up, every message still queued for the same destination
    // is given up with it, each reported by its own error: a peer that does not acknowledge
    // costs the others one give-up at a time, not one per queued message.
    virtual ErrInfo Send(std::shared_ptr<JsonMsg> message, const IpAddr& destination) = 0;
    // Forgets the last message received, so that the next one is new whatever its id: a peer
    // that went away may come back counting its ids from the same start.
    virtual void ForgetReceived() = 0;
};

// The caller owns the result; the socket manager must outlive it.
IJsonUdpConnect* CreateJsonUdpConnect(const std::wstring& name, INetManager* netManager);

class JsonUdpConnect : public IJsonUdpConnect, public IJsonUdpReceiver
{
public:
    // Received messages waiting for the user beyond this many are not acknowledged: their
    // senders repeat them later, and a flood from the network cannot grow memory without end.
    static constexpr size_t kMaxBacklog = 256;
    // Messages waiting to be sent to one destination; Send refuses more.
    static constexpr size_t kMaxPeerBacklog = 64;

    JsonUdpConnect(const std::wstring& name, INetManager* netManager);
    ~JsonUdpConnect() override;
    JsonUdpConnect(const JsonUdpConnect&) = delete;
    JsonUdpConnect& operator=(const JsonUdpConnect&) = delete;

    ErrInfo Init(const JsonUdpManagerParams& params) override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() override;
    ErrInfo SetDefaultSendAddr(const IpAddr& addr) override;
    ErrInfo SendDirect(std::shared_ptr<JsonMsg> message, const IpAddr& destination) override;
    IpAddr GetLocalAddr() override;
    ErrInfo Send(std::shared_ptr<JsonMsg> message, const IpAddr& destination) override;
    void ForgetReceived() override;

    // The inner manager's side, on the socket manager's thread.
    void OnMsgSent(IJsonUdpManager* manager, std::shared_ptr<JsonMsg> message) override;
    void OnMsgReceived(IJsonUdpManager* manager, std::shared_ptr<JsonMsg> message, const IpAddr& sender) override;
    void OnError(IJsonUdpManager* manager, ErrInfo error) override;

private:
    void StopLocked();
    void ThreadProc();
    void Cycle(uint32_t& sendCount);
    void GiveUp(const OutgoingMsg& abandoned);
    // Next piece to send, or an invalid one.
    OutgoingMsg PopPiece();
    // A message that arrives after a longer silence than this (100-ns units) cannot be a repeat
    // of the one before: its sender has given that one up.
    int64_t RepeatWindow() const { return repeatPeriod * maxSends; }
    void Reassemble(std::shared_ptr<JsonMsg> message, const IpAddr& sender);
    void Deliver(InternalMsg message);
    // Reports the text of an exception that escaped a worker cycle.
    void SetError(const std::wstring& text);
    // Calls into the user's receiver; nothing it throws gets past these.
    void UserError(ErrInfo error);
    IJsonUdpReceiver* Receiver();
    void Wake();

    std::thread worker;
    JsonUdpManagerParams params;
    std::mutex paramsMutex;  // params, read by both threads; never held across a call out
    std::shared_ptr<IJsonUdpManager> inner;
    // Pieces waiting to be sent, in order, and how many messages (not pieces) each destination
    // has among them.
    std::mutex outMutex;
    std::deque<OutgoingMsg> outQueue;
    std::map<std::pair<uint32_t, uint16_t>, size_t> queuedPerPeer;
    ConcurrentQueue<InternalMsg> inQueue;
    std::atomic<size_t> inBacklog{0};  // messages in inQueue
    ConcurrentQueue<std::shared_ptr<JsonMsg>> sentQueue;

    // The piece in flight is taken and repeated by the worker and cleared by an "ack" on the
    // socket thread; the lock is held only to read or change it, never across a send.
    std::mutex flightMutex;
    OutgoingMsg inFlight;
    int64_t lastSendTime = 0;

    // The socket manager's thread alone, but for the request to forget.
    std::shared_ptr<JsonMsg> lastReceived;
    int64_t lastReceivedTime = 0;  // the last non-"ack" message, repeats included
    std::atomic<bool> forgetReceived{false};
    InternalMsg reassembly;
    uint32_t nextSegment = 0;

    const int64_t repeatPeriod = 500000;  // 100-ns units
    const uint32_t maxSends = 5;
    const uint32_t segmentSize = 1300;

    os::Handle wakeEvent;
    std::mutex lifecycleMutex;  // Init, Start and Stop against each other
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> started{false};
};

}  // namespace Network
