#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errinfo.h"
#include "json/value.h"
#include "network/ipaddr.h"

namespace JSON {

// The member's value as an unsigned 32-bit integer, *def when the key is absent (a null def makes
// the key required). Throws JSON::Exception for a wrong type, a value out of range or an argument
// that is not an object.
uint32_t GetUInt(const Value& object, const wchar_t* key, const uint32_t* def);
uint32_t GetUInt(const Value& object, const std::wstring& key, const uint32_t* def);

// Writes the values as an array member; an empty vector writes no member at all. Always true.
bool IntArrayFromVector(Value& object, const std::wstring& key, const std::vector<int32_t>& values);
// Fills values from the array member; false (and empty) when the key is absent. Throws
// JSON::Exception when the member is not an array of signed 32-bit integers.
bool IntArrayToVector(const Value& object, const std::wstring& key, std::vector<int32_t>& values);

}  // namespace JSON

namespace Network {

// The base of the unit control messages. On the wire a message is one datagram: its compact JSON
// text in UTF-8, one zero byte, then the attachment bytes.
//
// A message is used by one thread at a time and handed on through queues; only the id counter is
// shared between threads.
struct JsonMsg
{
    std::wstring msg;                 // the message name; a received "msg" only picks the class
    uint32_t msg_id;                  // from the process-wide counter, or as received
    uint64_t att = 0;                 // attachment length as declared on the wire
    std::vector<uint8_t> attachment;  // the bytes behind the JSON text

    // A received "att" above this is refused as a bad message: one datagram could otherwise make
    // the socket thread allocate and zero-fill up to 4 GB. The reliable connection segments
    // attachments into 1300-byte pieces, so this still allows about 800 segments.
    static constexpr uint64_t kMaxAttachment = 1024 * 1024;

    explicit JsonMsg(const std::wstring& name);
    virtual ~JsonMsg() = default;

    // The concrete messages first call these, pass on a failure unchanged, then do their own keys.
    virtual ErrInfo Serialize(JSON::Value& root) const;
    // Reading keys throws JSON::Exception for a missing required key, a wrong type or a value out
    // of range.
    virtual ErrInfo Deserialize(const JSON::Value& root);

    // Fails when the datagram would not stay below the packet's capacity; the packet is then
    // untouched.
    ErrInfo ToPacket(Packet& packet) const;
    ErrInfo ToString(std::wstring& text) const;
    // The JSON text, or "ERROR:" and the failure, for log lines.
    std::wstring ToLogString() const;

    // The decoder: a new message of the class that "msg" names, or null for a datagram that is not
    // a message (too short, no zero byte, incomplete JSON, unknown or empty "msg", an attachment
    // longer than kMaxAttachment, no memory). Malformed content throws JSON::Exception, malformed
    // UTF-8 std::range_error("bad conversion"); nothing else leaves it.
    static std::shared_ptr<JsonMsg> Create(const Packet& packet);
};

}  // namespace Network
