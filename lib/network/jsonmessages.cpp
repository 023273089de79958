/*
 * Writes and reads the keys of each concrete unit control message on top of the base JsonMsg keys.
 * Every Serialize and Deserialize calls the base first, runs its own keys through Then only on
 * success and returns the base's ErrInfo. Scalars go through PutU32 and GetU32, which make every
 * scalar key required. Endpoint lists go through WriteStrings and ReadStrings with per-entry
 * converters, and integer lists through the JSON helpers. Both kinds of list write no member for
 * an empty vector and read an absent member as empty.
 */
#include "network/jsonmessages.h"

namespace Network {

namespace {

// A message's own keys come after the base keys and only when those succeeded; the base's
// result is what the message returns.
template <class Body>
ErrInfo Then(ErrInfo base, Body body)
{
    // An exception thrown by body is not caught here; it leaves the calling Serialize or
    // Deserialize.
    if (base.IsOk())
        body();
    return base;
}

void PutU32(JSON::Value& root, const wchar_t* key, uint32_t value) { root[key].SetUInt(value); }
// The lookup goes through operator[], as JSON::GetUInt does for a required key, so an absent key
// throws rather than reading as 0.
uint32_t GetU32(const JSON::Value& root, const wchar_t* key) { return root[key].AsUInt(); }

// The entries of an optional array of strings; none when the key is absent.
template <class Entry>
void ReadStrings(const JSON::Value& root, const wchar_t* key, std::vector<Entry>& out,
                 Entry (*read)(const JSON::Value& element))
{
    // Cleared first, so an absent key leaves an empty vector rather than the previous entries.
    out.clear();
    const JSON::Value* array = root.Find(key);
    if (!array)
        return;
    const size_t n = array->Size();
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.push_back(read((*array)[i]));
}

template <class Entry>
void WriteStrings(JSON::Value& root, const wchar_t* key, const std::vector<Entry>& in,
                  std::wstring (*write)(const Entry& entry))
{
    // An empty vector writes no key, and ReadStrings turns the absent key back into an empty
    // vector, so the round trip holds.
    if (in.empty())
        return;
    JSON::Value& array = root[key];
    for (size_t i = 0; i < in.size(); ++i)
        array[i].SetWString(write(in[i]));
}

// An endpoint text, or an invalid endpoint for one that does not parse.
IpAddr ParseEndpoint(const std::wstring& text)
{
    IpAddr ip;
    // On a fresh IpAddr this gives every unparsable text the same invalid endpoint as a default
    // IpAddr.
    if (!ip.FromString(text))
        ip.Clear();
    return ip;
}

std::pair<bool, IpAddr> ReadInputSetting(const JSON::Value& element)
{
    // A non-string or empty entry means "leave this input as it is"; its endpoint part is never
    // used.
    if (element.GetType() != JSON::ValueType::String || element.AsWString().empty())
        return {false, IpAddr()};
    const std::wstring& text = element.AsWString();
    return {true, text == L"off" ? IpAddr() : ParseEndpoint(text)};
}

std::wstring WriteInputSetting(const std::pair<bool, IpAddr>& entry)
{
    if (!entry.first)
        return std::wstring();
    // Mirrors ReadInputSetting: an invalid endpoint is written as "off", which reads back as
    // (true, invalid).
    return entry.second.IsValid() ? entry.second.ToString() : L"off";
}

IpAddr ReadInput(const JSON::Value& element)
{
    // A non-string element, an empty string and unparsable text all read as an invalid endpoint.
    return element.GetType() == JSON::ValueType::String ? ParseEndpoint(element.AsWString()) : IpAddr();
}

// An invalid endpoint becomes the empty string, which ReadInput turns back into an invalid one.
std::wstring WriteInput(const IpAddr& ip) { return ip.IsValid() ? ip.ToString() : std::wstring(); }

}  // namespace

ErrInfo JsonMsgAck::Serialize(JSON::Value& root) const
{
    return Then(JsonMsg::Serialize(root), [&] { PutU32(root, L"ack_msg_id", ack_msg_id); });
}

ErrInfo JsonMsgAck::Deserialize(const JSON::Value& root)
{
    return Then(JsonMsg::Deserialize(root), [&] { ack_msg_id = GetU32(root, L"ack_msg_id"); });
}

ErrInfo JsonMsgAtt::Serialize(JSON::Value& root) const
{
    return Then(JsonMsg::Serialize(root), [&] {
        PutU32(root, L"leader_id", leader_id);
        PutU32(root, L"seg_count", seg_count);
        PutU32(root, L"seg_number", seg_number);
    });
}

ErrInfo JsonMsgAtt::Deserialize(const JSON::Value& root)
{
    return Then(JsonMsg::Deserialize(root), [&] {
        leader_id = GetU32(root, L"leader_id");
        seg_count = GetU32(root, L"seg_count");
        seg_number = GetU32(root, L"seg_number");
    });
}

ErrInfo JsonMsgDevInfo::Serialize(JSON::Value& root) const
{
    return Then(JsonMsg::Serialize(root), [&] {
        root[L"unit_id"].SetWString(unit_id);
        root[L"unit_type"].SetWString(unit_type);
        PutU32(root, L"hardware", hardware);
        PutU32(root, L"firmware", firmware);
        PutU32(root, L"software", software);
        PutU32(root, L"audio_protocol", audio_protocol);
        PutU32(root, L"control_protocol", control_protocol);
        PutU32(root, L"rtp_port", rtp_port);
        PutU32(root, L"inputs", inputs);
        PutU32(root, L"outputs", outputs);
    });
}

ErrInfo JsonMsgDevInfo::Deserialize(const JSON::Value& root)
{
    return Then(JsonMsg::Deserialize(root), [&] {
        // Both texts are required like the numbers, so an absent key throws and rejects the
        // datagram.
        unit_id = root[L"unit_id"].AsWString();
        unit_type = root[L"unit_type"].AsWString();
        hardware = GetU32(root, L"hardware");
        firmware = GetU32(root, L"firmware");
        software = GetU32(root, L"software");
        audio_protocol = GetU32(root, L"audio_protocol");
        control_protocol = GetU32(root, L"control_protocol");
        rtp_port = GetU32(root, L"rtp_port");
        inputs = GetU32(root, L"inputs");
        outputs = GetU32(root, L"outputs");
    });
}

ErrInfo JsonMsgSetState::Serialize(JSON::Value& root) const
{
    return Then(JsonMsg::Serialize(root), [&] { PutU32(root, L"device_freq", device_freq); });
}

ErrInfo JsonMsgSetState::Deserialize(const JSON::Value& root)
{
    return Then(JsonMsg::Deserialize(root), [&] { device_freq = GetU32(root, L"device_freq"); });
}

ErrInfo JsonMsgState::Serialize(JSON::Value& root) const
{
    return Then(JsonMsg::Serialize(root), [&] {
        PutU32(root, L"device_freq", device_freq);
        PutU32(root, L"input_freq", input_freq);
    });
}

ErrInfo JsonMsgState::Deserialize(const JSON::Value& root)
{
    return Then(JsonMsg::Deserialize(root), [&] {
        device_freq = GetU32(root, L"device_freq");
        input_freq = GetU32(root, L"input_freq");
    });
}

ErrInfo JsonMsgSetInputs::Serialize(JSON::Value& root) const
{
    return Then(JsonMsg::Serialize(root), [&] { WriteStrings(root, L"inputs", inputs, WriteInputSetting); });
}

ErrInfo JsonMsgSetInputs::Deserialize(const JSON::Value& root)
{
    return Then(JsonMsg::Deserialize(root), [&] { ReadStrings(root, L"inputs", inputs, ReadInputSetting); });
}

ErrInfo JsonMsgInputs::Serialize(JSON::Value& root) const
{
    return Then(JsonMsg::Serialize(root), [&] { WriteStrings(root, L"inputs", inputs, WriteInput); });
}

ErrInfo JsonMsgInputs::Deserialize(const JSON::Value& root)
{
    return Then(JsonMsg::Deserialize(root), [&] { ReadStrings(root, L"inputs", inputs, ReadInput); });
}

ErrInfo JsonMsgFreqList::Serialize(JSON::Value& root) const
{
    return Then(JsonMsg::Serialize(root), [&] { JSON::IntArrayFromVector(root, L"freq", freq); });
}

ErrInfo JsonMsgFreqList::Deserialize(const JSON::Value& root)
{
    // The false result for an absent "freq" is not used; the message then carries an empty list.
    return Then(JsonMsg::Deserialize(root), [&] { JSON::IntArrayToVector(root, L"freq", freq); });
}

ErrInfo JsonMsgFmQuality::Serialize(JSON::Value& root) const
{
    return Then(JsonMsg::Serialize(root), [&] {
        JSON::IntArrayFromVector(root, L"rssi", rssi);
        JSON::IntArrayFromVector(root, L"snr", snr);
        JSON::IntArrayFromVector(root, L"multipath", multipath);
        JSON::IntArrayFromVector(root, L"pilot", pilot);
    });
}

ErrInfo JsonMsgFmQuality::Deserialize(const JSON::Value& root)
{
    return Then(JsonMsg::Deserialize(root), [&] {
        // Each array is read on its own, with no check that the four lengths agree; an absent one
        // is empty.
        JSON::IntArrayToVector(root, L"rssi", rssi);
        JSON::IntArrayToVector(root, L"snr", snr);
        JSON::IntArrayToVector(root, L"multipath", multipath);
        JSON::IntArrayToVector(root, L"pilot", pilot);
    });
}

ErrInfo JsonMsgError::Serialize(JSON::Value& root) const
{
    return Then(JsonMsg::Serialize(root), [&] {
        PutU32(root, L"code", code);
        root[L"txt"].SetWString(txt);
        PutU32(root, L"err_msg_id", err_msg_id);
    });
}

ErrInfo JsonMsgError::Deserialize(const JSON::Value& root)
{
    return Then(JsonMsg::Deserialize(root), [&] {
        code = GetU32(root, L"code");
        txt = root[L"txt"].AsWString();
        err_msg_id = GetU32(root, L"err_msg_id");
    });
}

}  // namespace Network
