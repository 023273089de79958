/*
 * Parses and prints dotted IPv4 endpoint text for IpAddr, and keeps Packet sizes within what
 * size_t holds. ParseAddress builds a host-order address from four parts through ParseNumber.
 * FromString then accepts only a ":port" that reaches the end, while Set stops after the address
 * and takes the caller's port. Both store through the host-order setters, so the struct keeps
 * network order, and a parse failure leaves the invalid address with port 0.
 */
#include "network/ipaddr.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace Network {

namespace {

// One decimal number without a leading zero (except "0" itself) and not above max. On success
// *p is moved past its digits.
bool ParseNumber(const wchar_t*& p, const wchar_t* end, uint32_t max, uint32_t& value)
{
    const wchar_t* q = p;
    uint32_t v = 0;
    while (q != end && *q >= L'0' && *q <= L'9') {
        // Reached only for a digit after the first: v still 0 means the first digit was 0, so "0"
        // alone passes but "01" and "00" fail.
        if (q != p && v == 0)
            return false;  // leading zero
        v = v * 10 + static_cast<uint32_t>(*q - L'0');
        // Checking after every digit keeps v at most max * 10 + 9 before the next multiply, so
        // with max 65535 nothing overflows; "256" fails on its third digit.
        if (v > max)
            return false;
        ++q;
    }
    if (q == p)
        return false;
    value = v;
    p = q;
    return true;
}

// Four dotted parts; *p ends just after the fourth. The address comes back in host order.
bool ParseAddress(const wchar_t*& p, const wchar_t* end, uint32_t& address)
{
    uint32_t a = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p == end || *p != L'.')
                return false;
            ++p;
        }
        uint32_t part;
        if (!ParseNumber(p, end, 255, part))
            return false;
        a = (a << 8) | part;
    }
    address = a;
    return true;
}

// Text up to its terminating NUL; a null pointer is empty text.
const wchar_t* TextEnd(const wchar_t* text) { return text ? text + wcslen(text) : text; }

}  // namespace

void IpAddr::Clear()
{
    family = AF_INET;
    port = 0;
    address = kInvalidAddress;
    // Zeroes the sin_zero bytes of the sockaddr_in layout.
    std::memset(reserved, 0, sizeof reserved);
}

static bool FromStringRange(IpAddr& ip, const wchar_t* p, const wchar_t* end)
{
    uint32_t a, portValue = 0;
    bool ok = p != nullptr && ParseAddress(p, end, a);
    if (ok && p != end)
        ok = *p++ == L':' && ParseNumber(p, end, 65535, portValue) && p == end;
    if (!ok) {
        ip.address = IpAddr::kInvalidAddress;
        ip.port = 0;
        return false;
    }
    ip.SetHostAddress(a);
    ip.SetHostPort(static_cast<uint16_t>(portValue));
    return ip.IsValid();
}

static bool SetRange(IpAddr& ip, const wchar_t* p, const wchar_t* end, uint16_t hostPort)
{
    uint32_t a;
    // Unlike FromStringRange, the text after the fourth part is never looked at.
    if (p == nullptr || !ParseAddress(p, end, a)) {
        ip.address = IpAddr::kInvalidAddress;
        ip.port = 0;
        return false;
    }
    ip.SetHostAddress(a);
    ip.SetHostPort(hostPort);
    return ip.IsValid();
}

bool IpAddr::FromString(const wchar_t* text) { return FromStringRange(*this, text, TextEnd(text)); }

bool IpAddr::FromString(const std::wstring& text)
{
    return FromStringRange(*this, text.data(), text.data() + text.size());
}

bool IpAddr::Set(const wchar_t* text, uint16_t hostPort) { return SetRange(*this, text, TextEnd(text), hostPort); }

bool IpAddr::Set(const std::wstring& text, uint16_t hostPort)
{
    return SetRange(*this, text.data(), text.data() + text.size(), hostPort);
}

std::wstring IpAddr::ToString() const
{
    const uint32_t a = HostAddress();
    std::wstring s;
    s.reserve(21);
    for (int shift = 24; shift >= 0; shift -= 8) {
        s += std::to_wstring((a >> shift) & 0xFF);
        if (shift)
            s += L'.';
    }
    if (port != 0) {
        s += L':';
        s += std::to_wstring(HostPort());
    }
    return s;
}

Packet::Packet(uint64_t capacity)
{
    // Where size_t is narrower than 64 bits, a larger request throws instead of being cut down by
    // the cast.
    if (capacity > std::numeric_limits<size_t>::max())
        throw std::length_error("Network::Packet capacity");
    bytes_.reserve(static_cast<size_t>(capacity));
}

void Packet::Resize(uint64_t n)
{
    if (n > std::numeric_limits<size_t>::max())
        throw std::length_error("Network::Packet size");
    bytes_.resize(static_cast<size_t>(n));
}

}  // namespace Network
