/*
 * Tests the library's TCP sockets against plain blocking Winsock sockets on loopback. One end is
 * made through the net manager with a recording receiver, and the other is a blocking socket whose
 * receive time-out turns a missing byte into a failed check instead of a hang. The recorder keeps
 * bytes and error texts under a mutex because callbacks arrive asynchronously while the test polls
 * them through WaitFor. The tests check that data sent before a peer's close is delivered before
 * the close is reported, that large queued sends keep their order, and the error texts returned
 * for misuse.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "loopback.h"
#include "network/sockets.h"

using namespace Network;
using namespace looptest;

namespace {

// Defined at namespace scope, so it is constructed before any test runs and destroyed after all of
// them.
WinsockForTest winsock;

class TcpRecorder : public ITcpReceiver
{
public:
    void OnConnect(TcpSock*) override { ++connects; }
    // The check fails if a packet arrives after an error was recorded; this is how the first test
    // proves that every byte is read before the close is reported.
    bool OnReceive(TcpSock*, std::shared_ptr<Packet>& data) override
    {
        std::lock_guard<std::mutex> l(mutex_);
        EXPECT_TRUE(errors_.empty()) << "data after the close was reported";
        bytes_ += Text(*data);
        return false;
    }
    void OnError(TcpSock*, ErrInfo e) override
    {
        std::lock_guard<std::mutex> l(mutex_);
        errors_.push_back(e.Text());
    }
    std::string Bytes()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return bytes_;
    }
    std::vector<std::wstring> Errors()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return errors_;
    }

    // Atomic because OnConnect updates it without taking the mutex while the test thread reads it.
    std::atomic<int> connects{0};

private:
    std::mutex mutex_;
    std::string bytes_;
    std::vector<std::wstring> errors_;
};

// The pattern is deterministic, so the sender and the checker agree. The i/251 term shifts the
// 256-byte cycle of i*7, so a dropped or repeated block changes the content: i=1 gives 7, and
// i=251 gives (1757+1)&0xFF = 222.
std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// The far end: a plain blocking socket with a receive time-out as hang guard.
SocketHandle Blocking(SOCKET s)
{
    SocketHandle h(s);
    const DWORD timeout = kPatienceMs;
    ::setsockopt(h.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    return h;
}

bool SendAll(SOCKET s, const std::string& bytes)
{
    // Loops because send may accept only part of the buffer; zero or an error, including the
    // time-out, ends it with false.
    for (size_t done = 0; done < bytes.size();) {
        const int n = ::send(s, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string ReceiveExactly(SOCKET s, size_t n)
{
    std::string got;
    char buf[65536];
    // Stops early on close, error or time-out and returns what it has, so the caller's comparison
    // fails instead of waiting forever.
    while (got.size() < n) {
        const int r = ::recv(s, buf, static_cast<int>(std::min(sizeof buf, n - got.size())), 0);
        if (r <= 0)
            break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// The far end's listener, on a loopback port of the system's choice; closed when it cannot listen.
SocketHandle PlainListener()
{
    SocketHandle h = Blocking(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const IpAddr any = Loopback();
    if (::bind(h.Get(), any.SockAddr(), IpAddr::SockAddrSize()) != 0 || ::listen(h.Get(), 1) != 0)
        h.Close();
    return h;
}

// Reads back the address bind picked, including the system-assigned port, so the client knows
// where to connect.
IpAddr LocalOf(SOCKET s)
{
    IpAddr ip;
    int size = IpAddr::SockAddrSize();
    ::getsockname(s, ip.SockAddr(), &size);
    return ip;
}

}  // namespace

TEST(Tcp, DataSentBeforeTheCloseIsReadBeforeTheCloseIsReported)
{
    SocketHandle listener = PlainListener();
    ASSERT_TRUE(listener.IsOpen());

    std::unique_ptr<INetManager> net(CreateNetManager());
    TcpRecorder rec;
    auto client = net->CreateTcpSock();
    TcpSockParams p;
    p.remoteAddr = LocalOf(listener.Get());
    p.receiver = &rec;
    ASSERT_TRUE(client->Open(p).IsOk());
    // accept blocks until the library's connect reaches the backlog.
    SocketHandle server = Blocking(::accept(listener.Get(), nullptr, nullptr));
    ASSERT_TRUE(server.IsOpen());

    ASSERT_TRUE(client->Send("hello", 5).IsOk());
    EXPECT_EQ(ReceiveExactly(server.Get(), 5), "hello");
    EXPECT_TRUE(WaitFor([&] { return rec.connects == 1; }));

    // Far more than one read: the peer's close arrives while most of it is still unread.
    const std::string payload = Pattern(256 * 1024);
    ASSERT_TRUE(SendAll(server.Get(), payload));
    // Closing right after the large send puts the peer's close behind data that the client has not
    // yet read.
    server.Close();
    ASSERT_TRUE(WaitFor([&] { return !rec.Errors().empty(); }));
    EXPECT_EQ(rec.Bytes().size(), payload.size());
    EXPECT_TRUE(rec.Bytes() == payload);
    EXPECT_EQ(rec.Errors(), std::vector<std::wstring>{L"Disconnected(FD_CLOSE)"});
    // After reporting the error, the library has closed the socket itself, so later sends are
    // rejected.
    EXPECT_EQ(client->Send("late", 4).Text(), L"Socket is closed") << "closed by the poll after the error";
    client->Release();
}

namespace {

// Returning nullptr from OnAccept refuses the connection; otherwise the shared pointer is kept so
// the test can send on it and release it later.
class Acceptor : public ITcpListenReceiver
{
public:
    TcpRecorder connectionReceiver;
    std::shared_ptr<TcpSock> connection;
    std::atomic<int> accepted{0};
    std::atomic<bool> refuse{false};

    ITcpReceiver* OnAccept(ITcpListenSock*, std::shared_ptr<TcpSock>& c) override
    {
        ++accepted;
        if (refuse)
            return nullptr;
        connection = c;
        return &connectionReceiver;
    }
    void OnError(ITcpListenSock*, ErrInfo) override {}
};

}  // namespace

TEST(Tcp, ListenerAcceptsAndQueuedSendsKeepTheirOrder)
{
    std::unique_ptr<INetManager> net(CreateNetManager());
    Acceptor acceptor;
    auto listener = net->CreateTcpListenSock();
    TcpListenSockParams lp;
    lp.sockParams.localAddr = Loopback();
    lp.sockParams.sendBufSize = 3000;  // many packets, not a multiple of the socket's chunks
    lp.acceptor = &acceptor;
    ASSERT_TRUE(listener->Open(lp).IsOk());

    // A refused connection is closed at once.
    {
        acceptor.refuse = true;
        SocketHandle refused = Blocking(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        ASSERT_EQ(::connect(refused.Get(), listener->GetLocalAddr().SockAddr(), IpAddr::SockAddrSize()), 0);
        char c;
        // recv returning 0 or less shows that the listener dropped the refused connection.
        EXPECT_LE(::recv(refused.Get(), &c, 1, 0), 0);
        acceptor.refuse = false;
    }

    SocketHandle client = Blocking(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_EQ(::connect(client.Get(), listener->GetLocalAddr().SockAddr(), IpAddr::SockAddrSize()), 0);
    ASSERT_TRUE(WaitFor([&] { return acceptor.connection != nullptr; }));

    // More than the socket buffers hold while nobody reads: sends would block and resume.
    const std::string payload = Pattern(4 * 1024 * 1024);
    // Send accepts all 4 MiB at once; the rest stays queued until the blocking read below drains
    // the socket buffers.
    ASSERT_TRUE(acceptor.connection->Send(payload.data(), payload.size()).IsOk());
    EXPECT_TRUE(ReceiveExactly(client.Get(), payload.size()) == payload);

    ASSERT_TRUE(SendAll(client.Get(), "bye"));
    client.Close();
    ASSERT_TRUE(WaitFor([&] { return !acceptor.connectionReceiver.Errors().empty(); }));
    EXPECT_EQ(acceptor.connectionReceiver.Bytes(), "bye");
    EXPECT_EQ(acceptor.connectionReceiver.Errors(), std::vector<std::wstring>{L"Disconnected(FD_CLOSE)"});
    // Two accepts: the refused connection and the real one.
    EXPECT_EQ(acceptor.accepted, 2);
    acceptor.connection->Release();
    listener->Release();
}

TEST(Tcp, OpenAndSendFailures)
{
    std::unique_ptr<INetManager> net(CreateNetManager());
    TcpRecorder rec;
    auto s = net->CreateTcpSock();
    TcpSockParams p;
    p.receiver = &rec;
    // Without a remote address Open fails and leaves the socket closed, so Send reports it as
    // closed.
    ErrInfo noPeer = s->Open(p);
    EXPECT_EQ(noPeer.Text(), L"Undefined address");
    EXPECT_EQ(s->Send("x", 1).Text(), L"Socket is closed");

    SocketHandle listener = PlainListener();
    ASSERT_TRUE(listener.IsOpen());
    p.remoteAddr = LocalOf(listener.Get());
    ASSERT_TRUE(s->Open(p).IsOk());
    // A second Open on an open socket is rejected, while a null packet is refused and a
    // zero-length send succeeds.
    EXPECT_EQ(s->Open(p).Text(), L"Can not reopen socket");
    EXPECT_EQ(s->Send(std::shared_ptr<Packet>()).Text(), L"Bad packet");
    EXPECT_TRUE(s->Send("", 0).IsOk());
    s->Close();
    // Closing twice is tolerated.
    s->Close();
    EXPECT_EQ(s->Send("x", 1).Text(), L"Socket is closed");
    s->Release();

    auto l = net->CreateTcpListenSock();
    // Default listen parameters carry no local address, so Open fails and no local address is set.
    EXPECT_EQ(l->Open(TcpListenSockParams()).Text(), L"Undefined address");
    EXPECT_FALSE(l->GetLocalAddr().IsValid());
    l->Release();
}

TEST(Tcp, AConnectionWithoutReceiverSendsEverythingQueued)
{
    SocketHandle listener = PlainListener();
    ASSERT_TRUE(listener.IsOpen());

    std::unique_ptr<INetManager> net(CreateNetManager());
    auto client = net->CreateTcpSock();
    TcpSockParams p;
    p.remoteAddr = LocalOf(listener.Get());
    // 5500 bytes with sendBufSize 1000 is not a whole multiple, so the last piece is shorter than
    // the rest.
    p.sendBufSize = 1000;
    ASSERT_TRUE(client->Open(p).IsOk());
    SocketHandle server = Blocking(::accept(listener.Get(), nullptr, nullptr));
    ASSERT_TRUE(server.IsOpen());

    // Several packets queued at once wake the thread once.
    const std::string payload = Pattern(5500);
    ASSERT_TRUE(client->Send(payload.data(), payload.size()).IsOk());
    EXPECT_TRUE(ReceiveExactly(server.Get(), payload.size()) == payload);
    client->Release();
}
