/*
 * Tests JsonMsg's conversion between messages and datagrams: a JSON object whose keys are written
 * in alphabetical order, a zero byte, then the attachment bytes. A catalogue of one message of
 * each kind, with its exact wire bytes, drives encode-decode round trips. Further tables fix the
 * outcome of malformed input (a null result, a JSON::Exception or a std::range_error from UTF-8
 * conversion), how the declared attachment size is applied, and how input lists read and write.
 * Writing failures must come back as ErrInfo with the packet left as it was. Global operator new
 * and delete are replaced to count the test thread's allocations, so that a long run of mutated
 * datagrams can bound each decode's peak memory and catch leaks.
 */
#include "network/jsonmessages.h"
#include "network/jsonmsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>

using namespace Network;
using namespace std::string_literals;

namespace {

// Capacity equals the byte count, so decoding sees a packet with no spare room. Resize is needed
// because a new packet has size zero.
Packet PacketOf(const std::string& bytes)
{
    Packet p(bytes.size());
    p.Resize(bytes.size());
    std::copy(bytes.begin(), bytes.end(), p.Data());
    return p;
}

// Takes Size bytes explicitly so that embedded zero bytes, the terminator and binary attachments
// survive into the string.
std::string BytesOf(const Packet& p) { return std::string(reinterpret_cast<const char*>(p.Data()), p.Size()); }

// A failed ToPacket is reported as a test failure, and the function still returns whatever bytes
// the packet then holds.
std::string Encode(const JsonMsg& m, uint64_t capacity = 1432)
{
    Packet p(capacity);
    ErrInfo err = m.ToPacket(p);
    EXPECT_TRUE(err.IsOk()) << err.ToString();
    return BytesOf(p);
}

// Create returns null for a refused datagram and may throw for a malformed one; callers here
// either check for null or catch.
std::shared_ptr<JsonMsg> Decode(const std::string& bytes) { return JsonMsg::Create(PacketOf(bytes)); }

// msg_id is assigned after construction, replacing the id the constructor drew from the shared
// counter, so the expected wire bytes do not depend on how many messages were built before.
template <class T>
std::shared_ptr<T> Build(uint32_t id, std::function<void(T&)> fill = nullptr)
{
    auto m = std::make_shared<T>();
    m->msg_id = id;
    if (fill)
        fill(*m);
    return m;
}

// The parse result is ignored, so an unparsable text leaves the invalid endpoint.
IpAddr Ip(const wchar_t* text)
{
    IpAddr ip;
    ip.FromString(text);
    return ip;
}

struct RoundTrip
{
    // A factory rather than a message, so each use starts from a fresh object.
    std::function<std::shared_ptr<JsonMsg>()> build;
    std::string datagram;  // the exact bytes on the wire
};

// One of every message, with values that exercise the key order, the escaped slash, UTF-8 text,
// endpoints with and without port, the entries "off" and "", signed limits and an attachment.
std::vector<RoundTrip> Catalogue()
{
    // Each expected string carries the s suffix so its embedded zero bytes are part of the
    // std::string; without it the string would end at the first zero.
    return {
        {[] { return Build<JsonMsgAck>(40, [](auto& m) { m.ack_msg_id = 7; }); },
         "{\"ack_msg_id\":7,\"msg\":\"ack\",\"msg_id\":40}\0"s},
        {[] {
             // The attachment's own zero byte follows the terminator on the wire, so its end is
             // given by att, not by a zero.
             return Build<JsonMsgAtt>(41, [](auto& m) {
                 m.leader_id = 40, m.seg_count = 3, m.seg_number = 1;
                 m.attachment = {'x', 0, 'z'};
                 m.att = 3;
             });
         },
         "{\"att\":3,\"leader_id\":40,\"msg\":\"attach\",\"msg_id\":41,\"seg_count\":3,\"seg_number\":1}\0x\0z"s},
        {[] { return Build<JsonMsgDevFind>(42); }, "{\"msg\":\"dev_find\",\"msg_id\":42}\0"s},
        {[] { return Build<JsonMsgGetDevInfo>(43); }, "{\"msg\":\"get_dev_info\",\"msg_id\":43}\0"s},
        {[] {
             // On the wire ü becomes its two UTF-8 bytes C3 BC and the slash is escaped as \/. The
             // expected literal is split after \xbc because the following c would otherwise be
             // read as more hex digits of the same escape.
             return Build<JsonMsgDevInfo>(44, [](auto& m) {
                 m.unit_id = L"K\u00fcche/1";
                 m.unit_type = L"fm4";
                 m.hardware = 2, m.firmware = 3, m.software = 4, m.rtp_port = 6000, m.inputs = 4;
             });
         },
         "{\"audio_protocol\":1,\"control_protocol\":1,\"firmware\":3,\"hardware\":2,\"inputs\":4,"
         "\"msg\":\"dev_info\",\"msg_id\":44,\"outputs\":0,\"rtp_port\":6000,\"software\":4,"
         "\"unit_id\":\"K\xc3\xbc" "che\\/1\",\"unit_type\":\"fm4\"}\0"s},
        {[] { return Build<JsonMsgGetState>(45); }, "{\"msg\":\"get_state\",\"msg_id\":45}\0"s},
        {[] { return Build<JsonMsgSetState>(46, [](auto& m) { m.device_freq = 48000; }); },
         "{\"device_freq\":48000,\"msg\":\"set_state\",\"msg_id\":46}\0"s},
        {[] { return Build<JsonMsgState>(47, [](auto& m) { m.device_freq = 48000, m.input_freq = 47999; }); },
         "{\"device_freq\":48000,\"input_freq\":47999,\"msg\":\"state\",\"msg_id\":47}\0"s},
        {[] { return Build<JsonMsgGetInputs>(48); }, "{\"msg\":\"get_inputs\",\"msg_id\":48}\0"s},
        {[] {
             return Build<JsonMsgSetInputs>(49, [](auto& m) {
                 // Each pair is (given, endpoint). Given with a valid endpoint writes the
                 // endpoint, given with an invalid one writes "off", and not given writes "".
                 m.inputs = {{true, Ip(L"10.0.0.2:6002")}, {true, IpAddr()}, {false, IpAddr()}};
             });
         },
         "{\"inputs\":[\"10.0.0.2:6002\",\"off\",\"\"],\"msg\":\"set_inputs\",\"msg_id\":49}\0"s},
        {[] {
             return Build<JsonMsgInputs>(50, [](auto& m) {
                 // An invalid endpoint writes "", and a zero port is left out of the text.
                 m.inputs = {Ip(L"10.0.0.2:6002"), IpAddr(), Ip(L"192.168.1.20")};
             });
         },
         "{\"inputs\":[\"10.0.0.2:6002\",\"\",\"192.168.1.20\"],\"msg\":\"inputs\",\"msg_id\":50}\0"s},
        {[] { return Build<JsonMsgGetFmFreq>(51); }, "{\"msg\":\"get_fm_freq\",\"msg_id\":51}\0"s},
        {[] { return Build<JsonMsgSetFmFreq>(52, [](auto& m) { m.freq = {87500, 0, -1, 108000}; }); },
         "{\"freq\":[87500,0,-1,108000],\"msg\":\"set_fm_freq\",\"msg_id\":52}\0"s},
        {[] { return Build<JsonMsgFmFreq>(53, [](auto& m) { m.freq = {2147483647, -2147483647 - 1}; }); },
         "{\"freq\":[2147483647,-2147483648],\"msg\":\"fm_freq\",\"msg_id\":53}\0"s},
        {[] { return Build<JsonMsgGetFmQuality>(54); }, "{\"msg\":\"get_fm_quality\",\"msg_id\":54}\0"s},
        {[] {
             return Build<JsonMsgFmQuality>(55, [](auto& m) {
                 m.rssi = {-60, -70}, m.snr = {30, 25}, m.multipath = {1, 2}, m.pilot = {1, 0};
             });
         },
         "{\"msg\":\"fm_quality\",\"msg_id\":55,\"multipath\":[1,2],\"pilot\":[1,0],\"rssi\":[-60,-70],"
         "\"snr\":[30,25]}\0"s},
        {[] {
             // The arguments are the code, the text and the id of the message being answered, as
             // the expected err_msg_id 52 shows.
             auto m = std::make_shared<JsonMsgError>(2, L"Number of channels mismatch", 52);
             m->msg_id = 56;
             return m;
         },
         "{\"code\":2,\"err_msg_id\":52,\"msg\":\"error\",\"msg_id\":56,\"txt\":\"Number of channels mismatch\"}\0"s},
    };
}

}  // namespace

TEST(JsonMsg, EveryMessageEncodesToItsBytesAndDecodesBack)
{
    const auto table = Catalogue();
    // Catches a row dropped from or added to the catalogue.
    ASSERT_EQ(table.size(), 17u);
    for (const RoundTrip& c : table) {
        std::shared_ptr<JsonMsg> sent = c.build();
        SCOPED_TRACE(testing::Message() << "message " << sent->msg);
        const std::string wire = Encode(*sent);
        EXPECT_EQ(wire, c.datagram);

        std::shared_ptr<JsonMsg> received = Decode(wire);
        ASSERT_TRUE(received);
        const JsonMsg& r = *received;
        // Compares dynamic types, so decoding must build the same subclass that the "msg" value
        // names.
        EXPECT_EQ(typeid(r), typeid(*sent));
        EXPECT_EQ(received->msg, sent->msg);
        EXPECT_EQ(received->msg_id, sent->msg_id);
        EXPECT_EQ(received->att, sent->att);
        EXPECT_EQ(received->attachment, sent->attachment);
        // every field is written, so equal bytes mean equal fields
        EXPECT_EQ(Encode(*received), wire);
    }
}

TEST(JsonMsg, PacketMustBeLargerThanTheDatagram)
{
    JsonMsgAck ack(7);
    ack.msg_id = 40;
    // The ack encodes to 40 JSON characters plus the zero byte, 41 bytes. A capacity of 41 is
    // refused and 42 is accepted, so capacity must exceed the datagram's size.
    Packet small(41);
    small.Resize(3);
    small.Data()[0] = 'k';
    ErrInfo err = ack.ToPacket(small);
    EXPECT_FALSE(err.IsOk());
    EXPECT_EQ(err.Text(), L"Can not deserialize msg. Packet too small");
    EXPECT_EQ(err.Type(), 3u);
    EXPECT_STREQ(err.Method(), "Network::JsonMsg::ToPacket");
    EXPECT_STREQ(err.File(), "src\\JsonMsg");
    EXPECT_EQ(small.Size(), 3u);  // untouched
    EXPECT_EQ(small.Data()[0], 'k');

    Packet enough(42);
    EXPECT_TRUE(ack.ToPacket(enough).IsOk());
    // 41 is the 40 JSON characters plus the terminating zero byte.
    EXPECT_EQ(enough.Size(), 41u);
}

TEST(JsonMsg, AttachmentIsSentWhateverAttSays)
{
    JsonMsgDevFind m;
    m.msg_id = 9;
    m.attachment = {1, 2, 3};
    m.att = 3;
    // att is written only when it is nonzero, yet the attachment bytes follow the zero byte in
    // both encodings.
    EXPECT_EQ(Encode(m), "{\"att\":3,\"msg\":\"dev_find\",\"msg_id\":9}\0\1\2\3"s);
    m.att = 0;
    EXPECT_EQ(Encode(m), "{\"msg\":\"dev_find\",\"msg_id\":9}\0\1\2\3"s);
}

TEST(JsonMsg, ReceivedAttachmentTakesTheDeclaredSize)
{
    const std::string head10 = "{\"att\":10,\"msg\":\"dev_find\",\"msg_id\":3}\0"s;
    // The head declares 10 bytes. A shorter tail is zero-filled to 10, with att set to the bytes
    // actually present (4 or 0). A longer tail is cut to 10. Without att, or with att 0, any bytes
    // after the zero are dropped.
    const struct
    {
        std::string datagram;
        std::string attachment;
        uint64_t att;
    } cases[] = {
        {head10 + "abcd", "abcd\0\0\0\0\0\0"s, 4},
        {head10, std::string(10, '\0'), 0},
        {head10 + "0123456789ABCDE", "0123456789", 10},
        {"{\"msg\":\"dev_find\",\"msg_id\":3}\0ignored"s, "", 0},
        {"{\"att\":0,\"msg\":\"dev_find\",\"msg_id\":3}\0ignored"s, "", 0},
    };
    for (const auto& c : cases) {
        auto m = Decode(c.datagram);
        ASSERT_TRUE(m);
        EXPECT_EQ(std::string(m->attachment.begin(), m->attachment.end()), c.attachment);
        EXPECT_EQ(m->att, c.att);
        EXPECT_EQ(m->msg_id, 3u);
    }
}

TEST(JsonMsg, AttachmentLargerThanTheLimitIsABadMessage)
{
    auto withAtt = [](uint64_t att) {
        return "{\"att\":" + std::to_string(att) + ",\"msg\":\"attach\",\"msg_id\":1,\"leader_id\":0,"
               "\"seg_count\":1,\"seg_number\":0}\0xy"s;
    };
    // The attachment is sized to the declared kMaxAttachment even though only "xy" arrived, and
    // att records those 2 bytes. One byte more than the limit, or the largest 32-bit value, gives
    // null instead.
    auto largest = Decode(withAtt(JsonMsg::kMaxAttachment));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->attachment.size(), JsonMsg::kMaxAttachment);
    EXPECT_EQ(largest->att, 2u);
    EXPECT_FALSE(Decode(withAtt(JsonMsg::kMaxAttachment + 1)));
    EXPECT_FALSE(Decode(withAtt(4294967295u)));
}

namespace {

// Which of the three results Create gave: null, a JSON::Exception, or a std::range_error from
// UTF-8 conversion.
enum class Outcome { Null, JsonThrow, Utf8Throw };

struct Malformed
{
    const char* what;
    std::string datagram;
    Outcome outcome;
    const char* text;  // the exception's text, when one is expected
};

// Opens depth brackets, closes them only if asked, then adds the terminating zero byte.
std::string Nested(size_t depth, bool closed)
{
    return std::string(depth, '[') + (closed ? std::string(depth, ']') : "") + "\0"s;
}

// A missing "msg" key yields this non-string error, while a missing msg_id or other field yields
// kKeyNotFound, as the rows below show.
const char kNonString[] = "access 'wstring' value for non-string object";
const char kKeyNotFound[] = "key not found in object{} for item access";
const char kNotUInt[] = "access 'unsigned int' value for object with another type";
const char kUIntOverflow[] = "overflow 'unsigned int' value";

}  // namespace

TEST(JsonMsg, MalformedDatagramsGiveTheirFailureAndNothingElse)
{
    const std::string ack = "\"msg\":\"ack\",\"msg_id\":1";
    // By these rows, the result is null in these cases: a datagram without a zero byte, one with
    // nothing before its first zero, or one whose text stops before the root object is complete;
    // an empty, unknown or differently cased "msg"; an att above the limit. An att beyond 32 bits
    // throws instead. A root nested exactly to the limit throws when closed but gives null when
    // left open.
    const Malformed cases[] = {
        {"empty", "", Outcome::Null, nullptr},
        {"one byte", "{", Outcome::Null, nullptr},
        {"one zero byte", "\0"s, Outcome::Null, nullptr},
        {"no zero byte", "{" + ack + ",\"ack_msg_id\":1}", Outcome::Null, nullptr},
        {"zero byte first", "\0{"s + ack + ",\"ack_msg_id\":1}\0"s, Outcome::Null, nullptr},
        {"incomplete object", "{" + ack + ",\"ack_msg_id\":1\0"s, Outcome::Null, nullptr},
        {"blank text", "   \0"s, Outcome::Null, nullptr},
        {"bare number", "42\0"s, Outcome::Null, nullptr},
        {"not JSON", "x\0"s, Outcome::JsonThrow, "value expected"},
        {"missing colon", "{\"msg\" \"ack\"}\0"s, Outcome::JsonThrow, "colon separator expected"},
        {"root is an array", "[1,2]\0"s, Outcome::JsonThrow, "access object{} item for non-object object"},
        {"root is a string", "\"ack\"\0"s, Outcome::JsonThrow, "access object{} item for non-object object"},
        {"no msg", "{\"msg_id\":1}\0"s, Outcome::JsonThrow, kNonString},
        {"msg is a number", "{\"msg\":5,\"msg_id\":1}\0"s, Outcome::JsonThrow, kNonString},
        {"msg empty", "{\"msg\":\"\",\"msg_id\":1}\0"s, Outcome::Null, nullptr},
        {"msg unknown", "{\"msg\":\"nack\",\"msg_id\":1}\0"s, Outcome::Null, nullptr},
        {"msg in other case", "{\"msg\":\"ACK\",\"msg_id\":1,\"ack_msg_id\":1}\0"s, Outcome::Null, nullptr},
        {"msg with a prefix of a name", "{\"msg\":\"get\",\"msg_id\":1}\0"s, Outcome::Null, nullptr},
        {"no msg_id", "{\"msg\":\"ack\",\"ack_msg_id\":1}\0"s, Outcome::JsonThrow, kKeyNotFound},
        {"msg_id negative", "{\"msg\":\"ack\",\"msg_id\":-1,\"ack_msg_id\":1}\0"s, Outcome::JsonThrow,
         kUIntOverflow},
        {"msg_id too big", "{\"msg\":\"ack\",\"msg_id\":4294967296,\"ack_msg_id\":1}\0"s, Outcome::JsonThrow,
         kUIntOverflow},
        {"msg_id fraction", "{\"msg\":\"ack\",\"msg_id\":1.5,\"ack_msg_id\":1}\0"s, Outcome::JsonThrow, kNotUInt},
        {"msg_id string", "{\"msg\":\"ack\",\"msg_id\":\"1\",\"ack_msg_id\":1}\0"s, Outcome::JsonThrow, kNotUInt},
        {"ack without ack_msg_id", "{" + ack + "}\0"s, Outcome::JsonThrow, kKeyNotFound},
        {"ack_msg_id -1", "{" + ack + ",\"ack_msg_id\":-1}\0"s, Outcome::JsonThrow, kUIntOverflow},
        {"att a string", "{" + ack + ",\"ack_msg_id\":1,\"att\":\"3\"}\0abc"s, Outcome::JsonThrow, kNotUInt},
        {"att negative", "{" + ack + ",\"ack_msg_id\":1,\"att\":-1}\0abc"s, Outcome::JsonThrow, kUIntOverflow},
        {"att beyond 32 bits", "{" + ack + ",\"ack_msg_id\":1,\"att\":4294967296}\0"s, Outcome::JsonThrow,
         kUIntOverflow},
        {"att huge", "{" + ack + ",\"ack_msg_id\":1,\"att\":4294967295}\0abc"s, Outcome::Null, nullptr},
        {"dev_info without software",
         "{\"audio_protocol\":1,\"control_protocol\":1,\"firmware\":1,\"hardware\":1,\"inputs\":1,"
         "\"msg\":\"dev_info\",\"msg_id\":1,\"outputs\":0,\"rtp_port\":0,\"unit_id\":\"\",\"unit_type\":\"\"}\0"s,
         Outcome::JsonThrow, kKeyNotFound},
        {"dev_info unit_id a number",
         "{\"msg\":\"dev_info\",\"msg_id\":1,\"unit_id\":1,\"unit_type\":\"\"}\0"s, Outcome::JsonThrow, kNonString},
        {"error txt a number", "{\"code\":1,\"err_msg_id\":1,\"msg\":\"error\",\"msg_id\":1,\"txt\":5}\0"s,
         Outcome::JsonThrow, kNonString},
        {"freq not an array", "{\"freq\":5,\"msg\":\"set_fm_freq\",\"msg_id\":1}\0"s, Outcome::JsonThrow,
         "access array[] size for non-array object"},
        {"freq with a fraction", "{\"freq\":[1,1.5],\"msg\":\"fm_freq\",\"msg_id\":1}\0"s, Outcome::JsonThrow,
         "access 'int' value for object with another type"},
        {"freq beyond int", "{\"freq\":[2147483648],\"msg\":\"fm_freq\",\"msg_id\":1}\0"s, Outcome::JsonThrow,
         "overflow 'signed int' value"},
        {"rssi an object", "{\"msg\":\"fm_quality\",\"msg_id\":1,\"rssi\":{}}\0"s, Outcome::JsonThrow,
         "access array[] size for non-array object"},
        {"inputs a string", "{\"inputs\":\"off\",\"msg\":\"inputs\",\"msg_id\":1}\0"s, Outcome::JsonThrow,
         "access array[] size for non-array object"},
        {"invalid UTF-8", "{\"msg\":\"\xff\",\"msg_id\":1}\0"s, Outcome::Utf8Throw, "bad conversion"},
        {"truncated UTF-8", "{\"msg\":\"a\xc3\0"s, Outcome::Utf8Throw, "bad conversion"},
        {"encoded surrogate", "{\"msg\":\"\xed\xa0\x80\"}\0"s, Outcome::Utf8Throw, "bad conversion"},
        {"deepest nesting, closed", Nested(JSON::kMaxNestingDepth, true), Outcome::JsonThrow,
         "access object{} item for non-object object"},
        {"deepest nesting, open", Nested(JSON::kMaxNestingDepth, false), Outcome::Null, nullptr},
        {"nesting beyond the parser's limit", Nested(JSON::kMaxNestingDepth + 1, false), Outcome::JsonThrow,
         "nesting depth limit exceeded"},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome got = Outcome::Null;
        std::string text;
        try {
            auto m = Decode(c.datagram);
            // The message is streamed only when the expectation fails, that is when m is not null,
            // so m->msg is not read through a null pointer.
            EXPECT_FALSE(m) << "decoded as " << m->msg;
        } catch (const JSON::Exception& e) {
            got = Outcome::JsonThrow;
            text = e.what();
        } catch (const std::range_error& e) {
            got = Outcome::Utf8Throw;
            text = e.what();
        }
        // Cast to int because gtest has no printer for the enum; the caught text is shown on a
        // mismatch.
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.outcome)) << text;
        // Rows expecting null carry no text, and text stays empty for them.
        if (c.text) {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST(JsonMsg, TextAfterTheRootObjectAndUnknownKeysAreIgnored)
{
    // Both the text after the closing brace, before the zero byte, and the key "extra" with its
    // nested value must be skipped without error.
    auto m = Decode("{\"ack_msg_id\":5,\"extra\":[1,{\"x\":null}],\"msg\":\"ack\",\"msg_id\":8} not JSON\0"s);
    ASSERT_TRUE(m);
    ASSERT_EQ(typeid(*m), typeid(JsonMsgAck));
    EXPECT_EQ(static_cast<JsonMsgAck&>(*m).ack_msg_id, 5u);
    EXPECT_EQ(m->msg_id, 8u);
}

TEST(JsonMsg, DecodingConsumesAnIdFromTheCounter)
{
    const uint32_t first = JsonMsgGetState().msg_id;
    const uint32_t second = JsonMsgGetState().msg_id;
    EXPECT_EQ(second, first + 1);
    auto received = Decode("{\"msg\":\"get_state\",\"msg_id\":4000000000}\0"s);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->msg_id, 4000000000u);
    // Constructing a message draws the next id from a shared counter. The decode drew second+1
    // before its id was replaced by 4000000000, so the next construction gets second+2.
    EXPECT_EQ(JsonMsgAck().msg_id, second + 2);
}

TEST(JsonMsg, InputsEntriesAreReadByTheirMeaning)
{
    // For set_inputs, "" and a non-string entry read as not given. "off" and unparsable text read
    // as given with an invalid endpoint, and an address alone reads as given with port 0.
    auto m = Decode("{\"inputs\":[\"\",\"off\",\"10.0.0.2\",5,\"x\",\"255.255.255.255:7000\",\"1.2.3.4:80\"],"
                    "\"msg\":\"set_inputs\",\"msg_id\":1}\0"s);
    ASSERT_TRUE(m);
    const auto& set = static_cast<JsonMsgSetInputs&>(*m).inputs;
    const struct { bool given; const wchar_t* endpoint; } expected[] = {
        {false, nullptr}, {true, nullptr}, {true, L"10.0.0.2"}, {false, nullptr},
        {true, nullptr}, {true, L"255.255.255.255:7000"}, {true, L"1.2.3.4:80"},
    };
    ASSERT_EQ(set.size(), std::size(expected));
    for (size_t i = 0; i < set.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(set[i].first, expected[i].given);
        EXPECT_EQ(set[i].second.IsValid(), expected[i].endpoint != nullptr);
        if (expected[i].endpoint) {
            EXPECT_EQ(set[i].second.ToString(), expected[i].endpoint);
        }
    }

    // For inputs there is no given flag: "", null and unparsable text all become an invalid
    // endpoint, and the list keeps its length.
    auto in = Decode("{\"inputs\":[\"1.2.3.4:80\",\"\",null,\"x\"],\"msg\":\"inputs\",\"msg_id\":1}\0"s);
    ASSERT_TRUE(in);
    const auto& endpoints = static_cast<JsonMsgInputs&>(*in).inputs;
    ASSERT_EQ(endpoints.size(), 4u);
    EXPECT_EQ(endpoints[0].ToString(), L"1.2.3.4:80");
    for (size_t i = 1; i < 4; ++i)
        EXPECT_FALSE(endpoints[i].IsValid());

    // an invalid endpoint is written as "", and empty lists as no key at all
    JsonMsgInputs out;
    out.msg_id = 2;
    out.inputs = {IpAddr()};
    EXPECT_EQ(Encode(out), "{\"inputs\":[\"\"],\"msg\":\"inputs\",\"msg_id\":2}\0"s);
    out.inputs.clear();
    // An empty list omits the key, and decoding a message without the key yields an empty list.
    EXPECT_EQ(Encode(out), "{\"msg\":\"inputs\",\"msg_id\":2}\0"s);
    auto none = Decode("{\"msg\":\"set_inputs\",\"msg_id\":1}\0"s);
    ASSERT_TRUE(none);
    EXPECT_TRUE(static_cast<JsonMsgSetInputs&>(*none).inputs.empty());
}

TEST(JsonMsg, NewDevInfoCarriesItsInitialValues)
{
    JsonMsgDevInfo m;
    m.msg_id = 5;
    // Every key is written even at its initial value, so a decoder that requires each key, as the
    // "dev_info without software" row shows, accepts these bytes.
    EXPECT_EQ(Encode(m),
              "{\"audio_protocol\":1,\"control_protocol\":1,\"firmware\":1,\"hardware\":1,\"inputs\":0,"
              "\"msg\":\"dev_info\",\"msg_id\":5,\"outputs\":0,\"rtp_port\":0,\"software\":1,"
              "\"unit_id\":\"\",\"unit_type\":\"\"}\0"s);
}

namespace {

// A message whose own keys cannot be written.
struct Unwritable : JsonMsg
{
    // True makes Serialize return its own error. False instead leaves an undefined value for the
    // writer to reject by throwing.
    bool failOwnStep;
    explicit Unwritable(bool fail) : JsonMsg(L"dev_find"), failOwnStep(fail) {}
    // Calls the base step first and returns its result when the own step does not fail.
    ErrInfo Serialize(JSON::Value& root) const override
    {
        ErrInfo err = JsonMsg::Serialize(root);
        if (failOwnStep)
            return ErrInfo("Test::Unwritable", "test", 1).SetError(L"cannot");
        root[L"undefined"];  // the writer refuses an undefined value
        return err;
    }
};

}  // namespace

TEST(JsonMsg, WritingFailuresAreResultsAndLeaveThePacketAlone)
{
    {
        Unwritable failing(true);
        Packet p(100);
        // An ErrInfo returned by Serialize reaches the caller unchanged, and the packet keeps size
        // zero.
        ErrInfo err = failing.ToPacket(p);
        EXPECT_EQ(err.Text(), L"cannot");
        EXPECT_STREQ(err.Method(), "Test::Unwritable");
        EXPECT_EQ(p.Size(), 0u);
        // When serialization fails, ToLogString gives the error in this form instead of JSON.
        EXPECT_EQ(failing.ToLogString(), L"ERROR: ErrStr=cannot Method=Test::Unwritable File=test Line=1");
    }
    {
        Unwritable throwing(false);
        Packet p(100);
        // A throw inside the writer is turned into an ErrInfo of type 3 rather than escaping
        // ToPacket.
        ErrInfo err = throwing.ToPacket(p);
        EXPECT_EQ(err.Text(), L"JSON value undefined: cannot generate text representation");
        EXPECT_EQ(err.Type(), 3u);
        EXPECT_EQ(p.Size(), 0u);
        std::wstring text = L"kept";
        // ToString leaves its output argument unchanged when it fails.
        ErrInfo toString = throwing.ToString(text);
        EXPECT_FALSE(toString.IsOk());
        EXPECT_EQ(text, L"kept");
    }
    {
        JsonMsgError lone(1, std::wstring(1, wchar_t(0xD800)), 2);  // an unpaired surrogate
        Packet p(100);
        ErrInfo err = lone.ToPacket(p);
        // Converting the unpaired surrogate to UTF-8 fails with the same "bad conversion" text the
        // decoder throws, here returned as an error.
        EXPECT_EQ(err.Text(), L"bad conversion");
        EXPECT_EQ(p.Size(), 0u);
    }
    JsonMsgAck ack(3);
    ack.msg_id = 4;
    // On success the log text is the JSON object alone, without the zero byte.
    EXPECT_EQ(ack.ToLogString(), L"{\"ack_msg_id\":3,\"msg\":\"ack\",\"msg_id\":4}");
}

TEST(JsonHelpers, UnsignedAndIntegerArrays)
{
    JSON::Value o;
    o[L"n"].SetUInt(7);
    o[L"neg"].SetInt(-1);
    const uint32_t def = 99;
    // With a default pointer, an absent key returns the default; with nullptr it throws. A
    // negative value throws even with a default, and so does reading a key from a value that is
    // not an object.
    EXPECT_EQ(JSON::GetUInt(o, L"n", &def), 7u);
    EXPECT_EQ(JSON::GetUInt(o, std::wstring(L"absent"), &def), 99u);
    EXPECT_THROW(JSON::GetUInt(o, L"absent", nullptr), JSON::Exception);
    EXPECT_THROW(JSON::GetUInt(o, L"neg", &def), JSON::Exception);
    EXPECT_THROW(JSON::GetUInt(o[L"n"], L"n", &def), JSON::Exception);

    std::vector<int32_t> values = {5};
    // An absent key returns false and clears the output vector.
    EXPECT_FALSE(JSON::IntArrayToVector(o, L"list", values));
    EXPECT_TRUE(values.empty());
    // An empty vector writes no key and still reports success, matching how empty input lists are
    // left out of messages.
    EXPECT_TRUE(JSON::IntArrayFromVector(o, L"list", {}));
    EXPECT_EQ(o.Find(L"list"), nullptr);
    EXPECT_TRUE(JSON::IntArrayFromVector(o, L"list", {3, -4, 0}));
    EXPECT_TRUE(JSON::IntArrayToVector(o, L"list", values));
    EXPECT_EQ(values, (std::vector<int32_t>{3, -4, 0}));
}

// ---- mutation run ---------------------------------------------------------------------------
//
// The allocations of the test's own thread are counted, so that one decode can be held to a
// memory bound and checked for leaks while other threads (the debug log's writer) go on.

namespace {

// Bytes held by counted blocks right now, and the highest value reached since the last reset; the
// mutation test resets the peak before each decode.
std::atomic<int64_t> g_liveBytes{0};
std::atomic<int64_t> g_peakBytes{0};
// Per thread, so only the test thread counts while other threads allocate freely.
thread_local bool t_counted = false;

// Written in front of every block so that a free subtracts exactly what was added, and only if the
// block was counted when allocated. This holds whichever thread frees the block and whether
// counting is still on.
struct BlockHeader
{
    size_t size;
    bool counted;
};
constexpr size_t kHeader = 16;  // keeps the user block 16-byte aligned
static_assert(sizeof(BlockHeader) <= kHeader, "header");

// Allocates n plus the header and returns the address after it. After adding n, the loop raises
// the peak only while the new live total exceeds it. compare_exchange_weak reloads peak on
// failure, so if another update stored a higher peak first, the loop ends. E.g. live 900 against
// peak 800 stores 900.
void* CountedAlloc(size_t n)
{
    void* block = std::malloc(n + kHeader);
    if (!block)
        return nullptr;
    BlockHeader* h = static_cast<BlockHeader*>(block);
    h->size = n;
    h->counted = t_counted;
    if (h->counted) {
        const int64_t live = g_liveBytes.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
        int64_t peak = g_peakBytes.load();
        while (live > peak && !g_peakBytes.compare_exchange_weak(peak, live)) {
        }
    }
    return static_cast<char*>(block) + kHeader;
}

// Null is ignored, as delete must allow; otherwise it steps back kHeader to the header that
// CountedAlloc wrote.
void CountedFree(void* p)
{
    if (!p)
        return;
    BlockHeader* h = reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - kHeader);
    if (h->counted)
        g_liveBytes.fetch_sub(static_cast<int64_t>(h->size));
    std::free(h);
}

// Counts the calling thread's allocations while it lives.
struct CountThisThread
{
    // Switches counting on for the owning thread, and off again at scope exit.
    CountThisThread() { t_counted = true; }
    ~CountThisThread() { t_counted = false; }
};

}  // namespace

// Throws on failure as plain new must; the nothrow forms below return null instead.
void* operator new(size_t n)
{
    if (void* p = CountedAlloc(n))
        return p;
    throw std::bad_alloc();
}
// The array, nothrow and sized forms route to the same two functions, so their blocks carry the
// header too. The sized deletes ignore their size argument and use the header's.
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }

namespace {

// The first eight tokens are numbers at or beyond the limits the decoder reads, or not integers,
// and they are the only ones step 6 substitutes. The rest are JSON punctuation, escapes including
// surrogate halves, key fragments with various att values, and byte sequences that are not valid
// UTF-8.
const char* const kTokens[] = {
    "4294967295", "4294967296", "-1", "-2147483649", "1e400", "1.5", "9223372036854775808", "0",
    "[", "]", "{", "}", "\"", ":", ",", "\\", "\\u0000", "\\ud800", "\\uDE00", "null", "true", "\"\"",
    "\"att\":4294967295,", "\"att\":1048577,", "\"att\":1048576,", "\"att\":65535,", "\"msg\":\"attach\",",
    "\"msg\":\"dev_info\",", "\"inputs\":[\"1.2.3.4:5\",\"off\",7],", "\"freq\":[1,2,3],",
    "\xff", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80",
};

// Applies random edits to a datagram. A fixed seed makes the sequence of mutations reproducible,
// and with it the run number of any failure.
class Mutator
{
public:
    explicit Mutator(uint32_t seed) : rng_(seed) {}

    // Applies one to four edits to its own copy.
    std::string Mutate(std::string s)
    {
        const unsigned steps = 1 + Below(4);
        for (unsigned i = 0; i < steps; ++i)
            Step(s);
        return s;
    }

private:
    // Uniform in [0, n-1]. n of 0 returns 0 because the distribution would need a maximum below
    // its minimum.
    size_t Below(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng_) : 0; }
    // Includes the end, so insertion and erasure points range over 0..size.
    size_t Position(const std::string& s) { return Below(s.size() + 1); }

    void Step(std::string& s)
    {
        switch (Below(8)) {
        case 0:  // flip a bit
            if (!s.empty())
                s[Below(s.size())] ^= static_cast<char>(1u << Below(8));
            break;
        case 1:  // any byte
            if (!s.empty())
                s[Below(s.size())] = static_cast<char>(Below(256));
            break;
        case 2: {  // cut a range
            const size_t at = Position(s);
            // erase clamps the count at the end of the string, so a cut near the end removes
            // whatever remains.
            s.erase(at, 1 + Below(8));
            break;
        }
        case 3:  // insert a token
            s.insert(Position(s), kTokens[Below(std::size(kTokens))]);
            break;
        case 4:  // truncate
            // Keeps 0 to size bytes, so the whole datagram can vanish.
            s.resize(Below(s.size() + 1));
            break;
        case 5: {  // repeat a range
            const size_t at = Position(s);
            // substr clamps too; at the end it copies nothing and the insert changes nothing.
            s.insert(at, s.substr(at, 1 + Below(32)));
            break;
        }
        case 6: {  // replace a number by a token
            // Searches from a random point; e.g. in "msg_id":42 a start before the 4 finds "42",
            // which runs to the first non-digit and is replaced.
            const size_t at = s.find_first_of("0123456789", Position(s));
            if (at != std::string::npos) {
                const size_t end = s.find_first_not_of("0123456789", at);
                // A run of digits reaching the end of the string is replaced up to the end.
                s.replace(at, (end == std::string::npos ? s.size() : end) - at, kTokens[Below(8)]);
            }
            break;
        }
        default:  // append bytes behind the JSON text
            // Appends up to 63 copies of a single byte, possibly none.
            s.append(Below(64), static_cast<char>(Below(256)));
            break;
        }
    }

    std::mt19937 rng_;
};

}  // namespace

TEST(JsonMsg, MutatedDatagramsCostOnlyThemselves)
{
    std::vector<std::string> corpus;
    for (const RoundTrip& c : Catalogue())
        corpus.push_back(c.datagram);

    const int kRuns = 200000;
    // The largest legal attachment and the JSON tree of a datagram-sized text.
    const int64_t kBound = static_cast<int64_t>(JsonMsg::kMaxAttachment) + 512 * 1024;
    // Counting covers the warm-up decodes and the loop, but not the corpus built above.
    CountThisThread counting;
    for (const std::string& d : corpus)  // first-use allocations that stay are not leaks
        JsonMsg::Create(PacketOf(d));
    Mutator mutator(20240613);
    int decoded = 0, refused = 0, jsonThrows = 0, utf8Throws = 0;
    int64_t worst = 0;
    for (int i = 0; i < kRuns; ++i) {
        // Cycles through the corpus so every message kind is mutated equally often.
        std::string datagram = mutator.Mutate(corpus[static_cast<size_t>(i) % corpus.size()]);
        // Built before the baseline is read, so the packet's own bytes are not charged to the
        // decode.
        const Packet packet = PacketOf(datagram);
        const int64_t before = g_liveBytes.load();
        // Setting the peak to the current live total makes peak minus before the highest rise
        // during this one decode.
        g_peakBytes.store(before);
        try {
            std::shared_ptr<JsonMsg> m = JsonMsg::Create(packet);
            if (m) {
                ++decoded;
                // Any decoded message must respect the attachment limit and report no more
                // attachment bytes than it holds.
                ASSERT_LE(m->attachment.size(), JsonMsg::kMaxAttachment);
                ASSERT_LE(m->att, m->attachment.size());
            } else {
                ++refused;
            }
        } catch (const JSON::Exception&) {
            ++jsonThrows;
        } catch (const std::range_error& e) {
            ASSERT_STREQ(e.what(), "bad conversion");
            ++utf8Throws;
        } catch (const std::exception& e) {
            // FAIL and ASSERT return from the test, so the first violation ends the run and
            // reports its run number.
            FAIL() << "run " << i << ": unexpected exception " << e.what();
        }
        const int64_t used = g_peakBytes.load() - before;
        worst = std::max(worst, used);
        ASSERT_LE(used, kBound) << "run " << i;
        // The message and any exception are gone by here, so the live total must be back at the
        // baseline.
        ASSERT_EQ(g_liveBytes.load(), before) << "run " << i << " leaked";
    }
    std::printf("%d mutated datagrams: %d decoded, %d refused, %d JSON errors, %d UTF-8 errors; "
                "largest decode %lld bytes\n",
                kRuns, decoded, refused, jsonThrows, utf8Throws, static_cast<long long>(worst));
    // the mutations reach every outcome, so the run is not testing one path only
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(jsonThrows, 0);
    EXPECT_GT(utf8Throws, 0);
}
