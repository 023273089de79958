/*
 * Tests IpAddr's parsing, printing and layout, and Packet's sizing. A table of endpoint texts
 * drives FromString through its pointer and string-object overloads, each time over an endpoint
 * that is already set. A refused text must therefore reset the address to the invalid marker and
 * the port to zero, not leave the old values. Printing is checked to omit a zero port and to parse
 * back to an equal object, Set to take only the address from its text, and the object to be byte
 * for byte a sockaddr_in. The Packet test checks that growth zero-fills bytes and that shrinking
 * keeps capacity.
 */
#include "network/ipaddr.h"

#include <gtest/gtest.h>

#include <cstring>

using Network::IpAddr;
using Network::Packet;

namespace {

// One row of the parse table; address and port are what the object must hold after the call, on
// success and on failure alike.
struct EndpointCase
{
    const wchar_t* text;
    bool result;          // what FromString returns
    const char* address;  // expected dotted address afterwards, nullptr: the invalid marker
    uint16_t port;        // expected host-order port afterwards
};

const EndpointCase kEndpoints[] = {
    {L"192.168.1.20:5000", true, "192.168.1.20", 5000},
    {L"192.168.1.20", true, "192.168.1.20", 0},
    {L"192.168.1.20:0", true, "192.168.1.20", 0},
    {L"0.0.0.0", true, "0.0.0.0", 0},
    {L"127.0.0.1:65535", true, "127.0.0.1", 65535},
    {L"255.255.255.254:1", true, "255.255.255.254", 1},
    // The limited broadcast address with a port is an endpoint ("dev_find" may go there); without a
    // port it is what an endpoint that is not set looks like: parsed, but not valid.
    {L"255.255.255.255:7000", true, "255.255.255.255", 7000},
    {L"255.255.255.255:15001", true, "255.255.255.255", 15001},
    {L"255.255.255.255", false, nullptr, 0},
    {L"255.255.255.255:0", false, nullptr, 0},
    // refused: address invalid, port 0
    {L"", false, nullptr, 0},
    {L"192.168.1", false, nullptr, 0},
    {L"192.168.1.20.5", false, nullptr, 0},
    {L"192.168.1.256", false, nullptr, 0},
    {L"192.168.1.1000", false, nullptr, 0},
    {L"192.168.01.20", false, nullptr, 0},
    {L"192.168.1.20:", false, nullptr, 0},
    {L"192.168.1.20:65536", false, nullptr, 0},
    {L"192.168.1.20:99999999999", false, nullptr, 0},
    {L"192.168.1.20:0x1F", false, nullptr, 0},
    {L"192.168.1.20:05000", false, nullptr, 0},
    {L"192.168.1.20:-1", false, nullptr, 0},
    {L"192.168.1.20:+1", false, nullptr, 0},
    {L"192.168.1.20 ", false, nullptr, 0},
    {L" 192.168.1.20", false, nullptr, 0},
    {L"192.168.1.20:5000x", false, nullptr, 0},
    {L"192..1.20", false, nullptr, 0},
    {L".192.168.1.20", false, nullptr, 0},
    {L"0x7f.0.0.1", false, nullptr, 0},
    {L"localhost:5000", false, nullptr, 0},
    {L"unit.example:5000", false, nullptr, 0},
    {L"\x0661.2.3.4", false, nullptr, 0},  // a non-ASCII digit
};

uint32_t Dotted(const char* text)
{
    unsigned a, b, c, d;
    EXPECT_EQ(sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d), 4) << text;
    return (a << 24) | (b << 16) | (c << 8) | d;
}

}  // namespace

TEST(IpAddr, ParsesEndpointTexts)
{
    for (const EndpointCase& c : kEndpoints) {
        SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
        IpAddr ip;
        ip.FromString(L"10.9.8.7:6543");  // start from a different endpoint
        EXPECT_EQ(ip.FromString(c.text), c.result);
        EXPECT_EQ(ip.HostAddress(), c.address ? Dotted(c.address) : IpAddr::kInvalidAddress);
        EXPECT_EQ(ip.HostPort(), c.port);
        EXPECT_EQ(ip.family, AF_INET);
        // the string-object form agrees with the pointer form
        IpAddr viaObject;
        EXPECT_EQ(viaObject.FromString(std::wstring(c.text)), c.result);
        // Comparing the raw bytes, sin_zero included, requires both overloads to produce the same
        // object even in the parts no accessor reads.
        EXPECT_EQ(std::memcmp(&viaObject, &ip, sizeof ip), 0);
    }
}

TEST(IpAddr, PrintsWithPortOnlyWhenNotZeroAndRoundTrips)
{
    const struct { const wchar_t* text; const wchar_t* printed; } cases[] = {
        {L"192.168.1.20:5000", L"192.168.1.20:5000"},
        {L"192.168.1.20", L"192.168.1.20"},
        {L"192.168.1.20:0", L"192.168.1.20"},
        {L"0.0.0.0:1", L"0.0.0.0:1"},
        {L"255.255.255.255:7000", L"255.255.255.255:7000"},
    };
    for (const auto& c : cases) {
        IpAddr ip;
        ip.FromString(c.text);
        EXPECT_EQ(ip.ToString(), c.printed);
        IpAddr again;
        // The return value is checked against IsValid rather than true, so even an invalid printed
        // endpoint would have to parse back to an equal object.
        EXPECT_EQ(again.FromString(ip.ToString()), ip.IsValid());
        EXPECT_EQ(again, ip);
    }
    // An unset endpoint prints as the limited broadcast address without a port, matching the table
    // rows that parse but are not valid.
    EXPECT_EQ(IpAddr().ToString(), L"255.255.255.255");
}

TEST(IpAddr, DefaultAndFailedParseAreInvalidWithPortZero)
{
    IpAddr ip;
    EXPECT_FALSE(ip.IsValid());
    EXPECT_EQ(ip.port, 0);
    ip.FromString(L"1.2.3.4:80");
    EXPECT_TRUE(ip.IsValid());
    // The cast selects the pointer overload; a null text is refused and the object returns to its
    // default state, port zero included.
    EXPECT_FALSE(ip.FromString(static_cast<const wchar_t*>(nullptr)));
    EXPECT_FALSE(ip.IsValid());
    EXPECT_EQ(ip.port, 0);
    // embedded NUL in a string object is text after the endpoint
    EXPECT_FALSE(ip.FromString(std::wstring(L"1.2.3.4\0:80", 11)));
}

TEST(IpAddr, SetTakesTheAddressAndIgnoresWhatFollowsIt)
{
    const struct { const wchar_t* text; bool result; const wchar_t* printed; } cases[] = {
        {L"10.0.0.5", true, L"10.0.0.5:6002"},
        {L"10.0.0.5:99", true, L"10.0.0.5:6002"},
        {L"10.0.0.5 trailing", true, L"10.0.0.5:6002"},
        {L"255.255.255.255", true, L"255.255.255.255:6002"},
        {L"10.0.0", false, L"255.255.255.255"},
        {L"10.0.0.256", false, L"255.255.255.255"},
        {L"", false, L"255.255.255.255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
        IpAddr ip;
        // Set's own port argument replaces any port in the text, so 6002 shows on every success;
        // on failure the object prints like a default one, with no port.
        EXPECT_EQ(ip.Set(c.text, 6002), c.result);
        EXPECT_EQ(ip.ToString(), c.printed);
        IpAddr viaObject;
        EXPECT_EQ(viaObject.Set(std::wstring(c.text), 6002), c.result);
        EXPECT_EQ(viaObject, ip);
    }
}

TEST(IpAddr, IsASockaddrIn)
{
    IpAddr ip;
    ASSERT_TRUE(ip.FromString(L"192.168.1.20:5000"));
    sockaddr_in sa;
    // The copy below reads every field only if IpAddr has exactly the size of sockaddr_in.
    static_assert(sizeof sa == sizeof ip, "layout");
    std::memcpy(&sa, &ip, sizeof sa);
    EXPECT_EQ(sa.sin_family, AF_INET);
    // Port and address are held in network byte order, so they are compared through htons and
    // htonl; 0xC0A80114 is 192.168.1.20.
    EXPECT_EQ(sa.sin_port, htons(5000));
    EXPECT_EQ(sa.sin_addr.s_addr, htonl(0xC0A80114));
    for (unsigned char z : sa.sin_zero)
        EXPECT_EQ(z, 0);
}

TEST(Packet, CapacitySizeAndZeroFilledGrowth)
{
    // The constructor sets only the capacity; the packet starts empty.
    Packet p(1432);
    EXPECT_EQ(p.Capacity(), 1432u);
    EXPECT_EQ(p.Size(), 0u);
    p.Resize(10);
    ASSERT_EQ(p.Size(), 10u);
    for (uint64_t i = 0; i < 10; ++i)
        EXPECT_EQ(p.Data()[i], 0);
    for (uint8_t i = 0; i < 10; ++i)
        p.Data()[i] = static_cast<uint8_t>(i + 1);
    // Shrinking lowers only Size: capacity stays 1432 and the first four bytes keep the values 1
    // to 4.
    p.Resize(4);
    EXPECT_EQ(p.Size(), 4u);
    EXPECT_EQ(p.Capacity(), 1432u);
    EXPECT_EQ(p.Data()[3], 4);
    // regrowth does not bring back the cut bytes
    p.Resize(6);
    EXPECT_EQ(p.Data()[3], 4);
    // Bytes 4 and 5 held 5 and 6 before the cut and read zero after regrowth.
    EXPECT_EQ(p.Data()[4], 0);
    EXPECT_EQ(p.Data()[5], 0);
    // Growth beyond capacity reallocates to at least the requested size, and the new tail is zero
    // as well.
    p.Resize(2000);
    EXPECT_GE(p.Capacity(), 2000u);
    EXPECT_EQ(p.Data()[1999], 0);
}
