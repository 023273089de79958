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

struct JsonMsgAtt;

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
    // Reliable delivery: queued, sent one piece at a time per destination and repeated until
    // acknowledged. Each destination has its own queue and piece in flight, so a peer that does
    // not acknowledge delays nobody else. The message is changed: its att is set, and an
    // attachment above the segment size is moved into segments. Fails for a null message and,
    // without queuing it, for a message to a destination that already has kMaxPeerBacklog
    // messages waiting (kMaxPeerAnswerBacklog for the answer to a message being received); when all destinations together hold kMaxTotalBacklog, the newest waiting
    // message of the destination that holds the most gives way (reported through OnError), and a
    // message to that destination itself is refused. Every later problem goes to OnError. When a
    // message is given up, every message still queued for the same destination is given up with
    // it, each reported by its own error. A message given up whose acknowledgement comes later
    // still (within kLateAckWindow100ns, from where it was sent) was delivered after all: OnMsgSent
    // then reports it, after its error.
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
    // Each sender may have kMaxPeerInbound waiting; a sender with none waiting is taken while
    // all together hold fewer than twice kMaxBacklog, so that a flood from others cannot shut
    // out a peer that asks one thing at a time. The user gets the senders' messages in turns.
    static constexpr size_t kMaxBacklog = 256;
    static constexpr size_t kMaxPeerInbound = 16;
    // Messages waiting to be sent to one destination; Send refuses more.
    static constexpr size_t kMaxPeerBacklog = 64;
    // A message is acknowledged only with room for its answer: what waits to be sent to its
    // sender, with the sender's messages waiting for or with the user, stays below this. The
    // user's first Send to the sender from inside OnMsgReceived is that answer and may fill the
    // room past kMaxPeerBacklog, so every message acknowledged can be answered; a sender that
    // asks faster than it takes its answers goes unacknowledged and repeats later. The user's
    // other messages alone never fill it, so two peers that both send much never stop answering
    // each other's pieces.
    static constexpr size_t kMaxPeerAnswerBacklog = kMaxPeerBacklog + kMaxPeerInbound + 1;
    // Messages waiting to be sent to all destinations together.
    static constexpr size_t kMaxTotalBacklog = 1024;
    // Destinations whose last message is remembered for the duplicate filter.
    static constexpr size_t kMaxRemembered = 256;
    // Messages given up that are remembered for an acknowledgement that comes late, at most this
    // many (the oldest gives way) and for this long (100-ns units).
    static constexpr size_t kMaxGivenUpRemembered = 64;
    static constexpr int64_t kLateAckWindow100ns = 50000000;
    // Senders other than the connection's own peer (its default destination) whose segmented
    // message is being rebuilt at once (each up to a message's largest attachment); beyond them,
    // the one silent longest gives way. The own peer's reassembly comes on top and never gives way
    // to theirs.
    static constexpr size_t kMaxReassemblies = 16;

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
    using PeerKey = std::pair<uint32_t, uint16_t>;
    // What is waiting for one destination, and its piece in flight.
    struct PeerQueue
    {
        std::deque<OutgoingMsg> pieces;
        size_t messages = 0;  // messages (not pieces) among them
        OutgoingMsg inFlight;
        int64_t lastSendTime = 0;
        uint32_t sendCount = 0;
    };
    // A message whose last piece was given up while in flight: its acknowledgement may still come.
    struct GivenUp
    {
        uint32_t msgId = 0;  // of the piece given up
        std::shared_ptr<JsonMsg> userMsg;
        IpAddr addr;         // where it went; invalid: the default destination
        int64_t time = 0;
    };
    // The last message accepted from one sender, for the duplicate filter.
    struct Received
    {
        uint32_t msgId = 0;
        int64_t time = 0;  // the last non-"ack" message from it, repeats included
    };
    // One sender's segmented message being rebuilt: its leader, whose att counts the bytes so far.
    struct Reassembly
    {
        InternalMsg leader;
        uint32_t nextSegment = 0;
        uint32_t segCount = 0;  // as the first segment announced it
        int64_t time = 0;       // the last piece taken
    };

    void StopLocked();
    void ThreadProc();
    // True while a piece is in flight somewhere (its repeat is due within a period).
    bool Cycle();
    // Drops the newest waiting message of the destination that holds the most, unless that is
    // `except`; false when nothing could give way. Under outMutex.
    bool EvictLargest(const PeerKey& except);
    // A message that arrives after a longer silence than this (100-ns units) cannot be a repeat
    // of the one before: its sender has given that one up.
    int64_t RepeatWindow() const { return repeatPeriod * maxSends; }
    // The record of the last message accepted from sender: a new one has time 0. Forgets the
    // senders heard longest ago to make room.
    Received& Remembered(const PeerKey& sender, int64_t now);
    // Takes a new message or piece: delivered, opening or continuing its sender's reassembly.
    // False, and nothing changed, for what must not be acknowledged: a segment that does not
    // continue its own sender's message, or a message without room.
    bool Take(std::shared_ptr<JsonMsg> message, const IpAddr& sender, int64_t now);
    bool TakeSegment(const JsonMsgAtt& segment, const PeerKey& sender, int64_t now);
    // Opens a reassembly for sender, making room among the others first.
    void OpenReassembly(InternalMsg leader, const PeerKey& sender, int64_t now);
    // The default destination, the peer this connection is for; false when none is set.
    bool OwnPeer(PeerKey& key);
    // A sender still at its message sends one of its pieces at least once a repeat window: one
    // silent for several has given the message up.
    int64_t ReassemblyWindow() const { return 4 * RepeatWindow(); }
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
    // Pieces waiting and in flight, per destination. A destination's entry lives while it has
    // either. The lock is held only to read or change them, never across a send or a call out.
    std::mutex outMutex;
    std::map<PeerKey, PeerQueue> peers;
    size_t queuedMessages = 0;  // waiting messages of all destinations
    // Messages given up in flight, oldest first, for their late acknowledgements; under outMutex.
    std::deque<GivenUp> givenUp;
    // The record of the message given up that this "ack" from sender acknowledges, taken out of
    // the list; none when there is no such record. Under outMutex.
    std::shared_ptr<JsonMsg> TakeGivenUp(uint32_t ackedId, const IpAddr& sender, const IpAddr& ownPeer, int64_t now);
    // Received messages waiting for the user, per sender, and the senders in turn.
    std::mutex inMutex;
    std::map<PeerKey, std::deque<InternalMsg>> inPeers;
    std::deque<PeerKey> inTurns;
    size_t inBacklog = 0;  // messages in inPeers
    // The sender whose message is with the user, if any.
    PeerKey handling;
    bool isHandling = false;
    // Takes the next sender's oldest message, which is then with the user until Handled; an
    // invalid one when none waits.
    InternalMsg NextReceived();
    void Handled();
    // Whether a new message from this sender may wait for the user, with room for its answer.
    bool InboundRoom(const PeerKey& sender);
    ConcurrentQueue<std::shared_ptr<JsonMsg>> sentQueue;

    // The socket manager's thread alone, but for the request to forget.
    std::map<PeerKey, Received> received;
    std::atomic<bool> forgetReceived{false};
    std::map<PeerKey, Reassembly> reassemblies;

    const int64_t repeatPeriod = 500000;  // 100-ns units
    const uint32_t maxSends = 5;
    const uint32_t segmentSize = 1300;

    os::Handle wakeEvent;
    std::mutex lifecycleMutex;  // Init, Start and Stop against each other
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> started{false};
};

}  // namespace Network
