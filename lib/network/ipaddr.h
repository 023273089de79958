#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/win.h"

namespace Network {

// One IPv4 endpoint, laid out exactly like sockaddr_in so that the socket calls take it as it is.
// Port and address are kept in network byte order. The address 0xFFFFFFFF with port 0 marks "no
// endpoint": the limited broadcast address 255.255.255.255 is an endpoint with a port (where a
// search may go), and without one nothing can be sent to it or bound on it anyway.
//
// The text forms are parsed and printed here rather than by the platform's conversions, which
// disagree between Windows and Wine on port 0, hexadecimal ports and leading zeros. Accepted:
// exactly four decimal parts 0-255, each without leading zeros (010 could mean octal elsewhere),
// optionally a colon and a decimal port 0-65535 without leading zeros; nothing else, no blanks.
struct IpAddr
{
    uint16_t family;
    uint16_t port;
    uint32_t address;
    uint8_t reserved[8];

    static constexpr uint32_t kInvalidAddress = 0xFFFFFFFFu;

    IpAddr() { Clear(); }

    void Clear();

    // Address with optional port; the port is 0 when the text has none. On a parse failure the
    // endpoint becomes invalid with port 0 (the family is kept). The result is IsValid().
    bool FromString(const wchar_t* text);
    bool FromString(const std::wstring& text);

    // The address of the text and the given port (host order). Whatever follows a complete
    // four-part address is ignored, so "10.0.0.5:99" gives 10.0.0.5 with the given port.
    bool Set(const wchar_t* text, uint16_t hostPort);
    bool Set(const std::wstring& text, uint16_t hostPort);

    bool IsValid() const { return address != kInvalidAddress || port != 0; }

    // "a.b.c.d", followed by ":port" when the port is not 0. Validity is not looked at.
    std::wstring ToString() const;

    // Host-order views and setters for code that builds endpoints from numbers.
    uint16_t HostPort() const { return ntohs(port); }
    void SetHostPort(uint16_t p) { port = htons(p); }
    uint32_t HostAddress() const { return ntohl(address); }
    void SetHostAddress(uint32_t a) { address = htonl(a); }

    const sockaddr* SockAddr() const { return reinterpret_cast<const sockaddr*>(this); }
    sockaddr* SockAddr() { return reinterpret_cast<sockaddr*>(this); }
    static constexpr int SockAddrSize() { return static_cast<int>(sizeof(sockaddr_in)); }

    bool operator==(const IpAddr& o) const { return port == o.port && address == o.address; }
    bool operator!=(const IpAddr& o) const { return !(*this == o); }
};

static_assert(sizeof(IpAddr) == sizeof(sockaddr_in), "IpAddr must be a sockaddr_in");
static_assert(offsetof(IpAddr, family) == offsetof(sockaddr_in, sin_family), "family");
static_assert(offsetof(IpAddr, port) == offsetof(sockaddr_in, sin_port), "port");
static_assert(offsetof(IpAddr, address) == offsetof(sockaddr_in, sin_addr), "address");
static_assert(offsetof(IpAddr, reserved) == offsetof(sockaddr_in, sin_zero), "reserved");

// The bytes of one datagram. The capacity is the largest datagram its creator means to send or
// receive; writers check it themselves before they resize, since a resize never refuses.
class Packet
{
public:
    explicit Packet(uint64_t capacity);
    virtual ~Packet() = default;

    uint8_t* Data() { return bytes_.data(); }
    const uint8_t* Data() const { return bytes_.data(); }
    uint64_t Size() const { return bytes_.size(); }
    uint64_t Capacity() const { return bytes_.capacity(); }
    // Growth is zero-filled and may enlarge the capacity.
    void Resize(uint64_t n);

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace Network
