/*
 * Provides the JSON helpers the messages use, the base JsonMsg keys, and the conversion of
 * messages to and from datagrams. Outgoing, ToPacket and ToString both serialize through WriteText
 * into a fresh JSON value, and ToPacket then lays out the UTF-8 text, a zero byte and the
 * attachment. Incoming, Create calls Decode, which splits the datagram at its first zero byte and
 * parses the text. Decode then picks the class by "msg" from kFactory and lets it deserialize
 * before copying the attachment. The only state shared between messages is the atomic id counter
 * used by every constructor.
 */
#include "network/jsonmsg.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "foundation/text.h"
#include "json/builder.h"
#include "json/parser.h"
#include "network/jsonmessages.h"

namespace JSON {

uint32_t GetUInt(const Value& object, const wchar_t* key, const uint32_t* def)
{
    const Value* member = object.Find(key);
    // A present member is converted even when a default exists, so a wrong type still throws; only
    // an absent key falls back to *def.
    if (!member && def)
        return *def;
    return member ? member->AsUInt() : object[key].AsUInt();  // the latter throws "key not found"
}

uint32_t GetUInt(const Value& object, const std::wstring& key, const uint32_t* def)
{
    return GetUInt(object, key.c_str(), def);
}

bool IntArrayFromVector(Value& object, const std::wstring& key, const std::vector<int32_t>& values)
{
    if (values.empty())
        return true;
    Value& array = object[key];
    for (size_t i = 0; i < values.size(); ++i)
        array[i].SetInt(values[i]);
    return true;
}

bool IntArrayToVector(const Value& object, const std::wstring& key, std::vector<int32_t>& values)
{
    // Cleared before the lookup so an absent key leaves values empty.
    values.clear();
    const Value* array = object.Find(key);
    if (!array)
        return false;
    const size_t n = array->Size();
    values.reserve(n);
    for (size_t i = 0; i < n; ++i)
        values.push_back((*array)[i].AsInt());
    return true;
}

}  // namespace JSON

namespace Network {

namespace {

const char kFile[] = "src\\JsonMsg";

// Read only through fetch_add, so messages built on different threads get distinct ids.
std::atomic<uint32_t> g_nextMsgId{1};

template <class T>
JsonMsg* Make()
{
    return new T;
}

struct FactoryEntry
{
    const wchar_t* name;
    JsonMsg* (*make)();
};

// Each name must equal the one its class passes to JsonMsg, since Decode looks the received "msg"
// up here by linear search. A name missing from the table makes Create return null.
// JsonMsgFreqList has no entry of its own, only its two named subclasses.
const FactoryEntry kFactory[] = {
    {L"ack", Make<JsonMsgAck>},
    {L"attach", Make<JsonMsgAtt>},
    {L"dev_find", Make<JsonMsgDevFind>},
    {L"get_dev_info", Make<JsonMsgGetDevInfo>},
    {L"dev_info", Make<JsonMsgDevInfo>},
    {L"get_state", Make<JsonMsgGetState>},
    {L"set_state", Make<JsonMsgSetState>},
    {L"state", Make<JsonMsgState>},
    {L"get_inputs", Make<JsonMsgGetInputs>},
    {L"set_inputs", Make<JsonMsgSetInputs>},
    {L"inputs", Make<JsonMsgInputs>},
    {L"get_fm_freq", Make<JsonMsgGetFmFreq>},
    {L"set_fm_freq", Make<JsonMsgSetFmFreq>},
    {L"fm_freq", Make<JsonMsgFmFreq>},
    {L"get_fm_quality", Make<JsonMsgGetFmQuality>},
    {L"fm_quality", Make<JsonMsgFmQuality>},
    {L"error", Make<JsonMsgError>},
};

// Writes the message into a fresh value, as ToPacket and ToString both need it.
ErrInfo WriteText(const JsonMsg& m, std::wstring& text)
{
    JSON::Value root;
    ErrInfo err = m.Serialize(root);
    if (err.IsOk())
        root.WriteText(text);
    return err;
}

std::shared_ptr<JsonMsg> Decode(const Packet& packet)
{
    const size_t size = static_cast<size_t>(packet.Size());
    // At least one text byte and the terminating zero byte are needed.
    if (size < 2)
        return nullptr;
    const uint8_t* bytes = packet.Data();
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(bytes, 0, size));
    // The first zero byte ends the text; a zero at offset 0 would leave no text.
    if (!zero || zero == bytes)
        return nullptr;

    const std::wstring text = FromUtf8(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(zero - bytes)));
    if (text.empty())
        return nullptr;

    JSON::Value root;
    JSON::ParsingBuilder builder(&root);
    JSON::Parser parser(&builder);
    if (!Parse::ParseWholeString(parser, text))
        return nullptr;

    // A missing "msg" reads like a member of the wrong type.
    static const JSON::Value kAbsent;
    const JSON::Value* name = root.Find(L"msg");
    const std::wstring& msgName = (name ? *name : kAbsent).AsWString();
    if (msgName.empty())
        return nullptr;
    const FactoryEntry* entry = std::find_if(std::begin(kFactory), std::end(kFactory),
                                             [&](const FactoryEntry& e) { return msgName == e.name; });
    if (entry == std::end(kFactory))
        return nullptr;

    std::shared_ptr<JsonMsg> m(entry->make());
    // Deserialize throws JSON::Exception for a missing or ill-typed key; only an ErrInfo failure
    // returns null here.
    if (!m->Deserialize(root).IsOk())
        return nullptr;

    // For example, att 3000 with 1300 bytes after the zero gives a 3000-byte attachment: the first
    // 1300 bytes are copied, the rest stay zero, and att becomes 1300. Bytes beyond the declared
    // length are dropped.
    if (m->att > 0) {
        if (m->att > JsonMsg::kMaxAttachment)
            return nullptr;
        const size_t declared = static_cast<size_t>(m->att);
        m->attachment.assign(declared, 0);
        // att ends as the count actually received, 0 when nothing followed the zero, while
        // attachment keeps the declared length.
        m->att = 0;
        const size_t received = static_cast<size_t>(bytes + size - (zero + 1));
        if (received > 0) {
            const size_t n = std::min(declared, received);
            std::memcpy(m->attachment.data(), zero + 1, n);
            m->att = n;
        }
    }
    return m;
}

}  // namespace

// A received message also takes an id here, and Deserialize then overwrites it.
JsonMsg::JsonMsg(const std::wstring& name) : msg(name), msg_id(g_nextMsgId.fetch_add(1)) {}

ErrInfo JsonMsg::Serialize(JSON::Value& root) const
{
    ErrInfo err("Network::JsonMsg::Serialize", kFile, __LINE__);
    root[L"msg"].SetWString(msg);
    root[L"msg_id"].SetUInt(msg_id);
    // att is written only when nonzero, which matches Deserialize reading an absent att as 0.
    if (att != 0)
        root[L"att"].SetUInt64(att);
    return err;
}

ErrInfo JsonMsg::Deserialize(const JSON::Value& root)
{
    ErrInfo err("Network::JsonMsg::Deserialize", kFile, __LINE__);
    // msg_id is required; msg is not read back, because the name already chose the class.
    msg_id = root[L"msg_id"].AsUInt();
    const uint32_t none = 0;
    att = JSON::GetUInt(root, L"att", &none);
    return err;
}

ErrInfo JsonMsg::ToPacket(Packet& packet) const
{
    ErrInfo err("Network::JsonMsg::ToPacket", kFile, __LINE__);
    try {
        std::wstring text;
        ErrInfo written = WriteText(*this, text);
        if (!written.IsOk())
            return written;
        const std::string utf8 = ToUtf8(text);
        // For example, 40 bytes of JSON and a 100-byte attachment give 141, which needs a capacity
        // of at least 142, since equality is refused.
        const uint64_t total = utf8.size() + 1 + static_cast<uint64_t>(attachment.size());
        if (utf8.empty())
            return err.SetError(L"Can not deserialize msg");
        // Both checks come before Resize, so a failing call leaves the packet as it was.
        if (packet.Capacity() <= total)
            return err.SetError(L"Can not deserialize msg. Packet too small");
        packet.Resize(total);
        uint8_t* out = packet.Data();
        std::memcpy(out, utf8.data(), utf8.size());
        out[utf8.size()] = 0;
        if (!attachment.empty())
            std::memcpy(out + utf8.size() + 1, attachment.data(), attachment.size());
    } catch (const std::exception& e) {
        // Exceptions from serializing, converting or resizing become the returned error instead of
        // leaving ToPacket.
        err.SetErrorUtf8(e.what());
    }
    return err;
}

ErrInfo JsonMsg::ToString(std::wstring& text) const
{
    ErrInfo err("Network::JsonMsg::ToString", kFile, __LINE__);
    try {
        std::wstring t;
        ErrInfo written = WriteText(*this, t);
        if (!written.IsOk())
            return written;
        // Swapping only after success leaves the caller's text unchanged on failure.
        text.swap(t);
    } catch (const std::exception& e) {
        err.SetErrorUtf8(e.what());
    }
    return err;
}

std::wstring JsonMsg::ToLogString() const
{
    std::wstring text;
    ErrInfo err = ToString(text);
    return err.IsOk() ? text : L"ERROR:" + err.ToString();
}

std::shared_ptr<JsonMsg> JsonMsg::Create(const Packet& packet)
{
    // Running out of memory costs this datagram only; the JSON and UTF-8 errors are the caller's.
    try {
        return Decode(packet);
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

}  // namespace Network
