#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "network/ipaddr.h"
#include "network/jsonmsg.h"

// The unit control messages. Each default constructor takes a message id from the process-wide
// counter. Reading a required key that is absent, of the wrong type or out of range throws
// JSON::Exception, which rejects the whole datagram; keys a message does not know are ignored.
namespace Network {

struct JsonMsgAck : JsonMsg
{
    uint32_t ack_msg_id = 0;

    JsonMsgAck() : JsonMsg(L"ack") {}
    explicit JsonMsgAck(uint32_t ackMsgId) : JsonMsg(L"ack"), ack_msg_id(ackMsgId) {}
    ErrInfo Serialize(JSON::Value& root) const override;
    ErrInfo Deserialize(const JSON::Value& root) override;
};

// One segment of another message's attachment; its bytes are this message's own attachment.
struct JsonMsgAtt : JsonMsg
{
    uint32_t leader_id = 0;
    uint32_t seg_count = 0;
    uint32_t seg_number = 0;

    JsonMsgAtt() : JsonMsg(L"attach") {}
    ErrInfo Serialize(JSON::Value& root) const override;
    ErrInfo Deserialize(const JSON::Value& root) override;
};

struct JsonMsgDevFind : JsonMsg
{
    JsonMsgDevFind() : JsonMsg(L"dev_find") {}
};

struct JsonMsgGetDevInfo : JsonMsg
{
    JsonMsgGetDevInfo() : JsonMsg(L"get_dev_info") {}
};

struct JsonMsgDevInfo : JsonMsg
{
    std::wstring unit_id;
    std::wstring unit_type;
    uint32_t hardware = 1;
    uint32_t firmware = 1;
    uint32_t software = 1;
    uint32_t audio_protocol = 1;
    uint32_t control_protocol = 1;
    uint32_t rtp_port = 0;  // the audio of output k goes to rtp_port + 2k
    uint32_t inputs = 0;
    uint32_t outputs = 0;

    JsonMsgDevInfo() : JsonMsg(L"dev_info") {}
    ErrInfo Serialize(JSON::Value& root) const override;
    ErrInfo Deserialize(const JSON::Value& root) override;
};

struct JsonMsgGetState : JsonMsg
{
    JsonMsgGetState() : JsonMsg(L"get_state") {}
};

struct JsonMsgSetState : JsonMsg
{
    uint32_t device_freq = 0;

    JsonMsgSetState() : JsonMsg(L"set_state") {}
    ErrInfo Serialize(JSON::Value& root) const override;
    ErrInfo Deserialize(const JSON::Value& root) override;
};

struct JsonMsgState : JsonMsg
{
    uint32_t device_freq = 0;
    uint32_t input_freq = 0;

    JsonMsgState() : JsonMsg(L"state") {}
    ErrInfo Serialize(JSON::Value& root) const override;
    ErrInfo Deserialize(const JSON::Value& root) override;
};

struct JsonMsgGetInputs : JsonMsg
{
    JsonMsgGetInputs() : JsonMsg(L"get_inputs") {}
};

// One entry per unit input: (false, -) leaves the input as it is ""; (true, invalid) switches its
// stream off "off"; (true, endpoint) sends it there.
struct JsonMsgSetInputs : JsonMsg
{
    std::vector<std::pair<bool, IpAddr>> inputs;

    JsonMsgSetInputs() : JsonMsg(L"set_inputs") {}
    ErrInfo Serialize(JSON::Value& root) const override;
    ErrInfo Deserialize(const JSON::Value& root) override;
};

// One entry per unit input: where the unit sends its stream (invalid: nowhere).
struct JsonMsgInputs : JsonMsg
{
    std::vector<IpAddr> inputs;

    JsonMsgInputs() : JsonMsg(L"inputs") {}
    ErrInfo Serialize(JSON::Value& root) const override;
    ErrInfo Deserialize(const JSON::Value& root) override;
};

struct JsonMsgGetFmFreq : JsonMsg
{
    JsonMsgGetFmFreq() : JsonMsg(L"get_fm_freq") {}
};

// One frequency per FM receiver, in receiver order: "set_fm_freq" the wanted ones (0 leaves a
// receiver unchanged), "fm_freq" the current ones.
struct JsonMsgFreqList : JsonMsg
{
    std::vector<int32_t> freq;

    ErrInfo Serialize(JSON::Value& root) const override;
    ErrInfo Deserialize(const JSON::Value& root) override;

protected:
    explicit JsonMsgFreqList(const wchar_t* name) : JsonMsg(name) {}
};

struct JsonMsgSetFmFreq : JsonMsgFreqList
{
    JsonMsgSetFmFreq() : JsonMsgFreqList(L"set_fm_freq") {}
};

struct JsonMsgFmFreq : JsonMsgFreqList
{
    JsonMsgFmFreq() : JsonMsgFreqList(L"fm_freq") {}
};

struct JsonMsgGetFmQuality : JsonMsg
{
    JsonMsgGetFmQuality() : JsonMsg(L"get_fm_quality") {}
};

// Four parallel arrays, one value per FM receiver.
struct JsonMsgFmQuality : JsonMsg
{
    std::vector<int32_t> rssi;
    std::vector<int32_t> snr;
    std::vector<int32_t> multipath;
    std::vector<int32_t> pilot;

    JsonMsgFmQuality() : JsonMsg(L"fm_quality") {}
    ErrInfo Serialize(JSON::Value& root) const override;
    ErrInfo Deserialize(const JSON::Value& root) override;
};

struct JsonMsgError : JsonMsg
{
    uint32_t code = 0;
    std::wstring txt;
    uint32_t err_msg_id = 0;  // the request that failed

    JsonMsgError() : JsonMsg(L"error") {}
    JsonMsgError(uint32_t errCode, const std::wstring& text, uint32_t errMsgId)
        : JsonMsg(L"error"), code(errCode), txt(text), err_msg_id(errMsgId)
    {
    }
    ErrInfo Serialize(JSON::Value& root) const override;
    ErrInfo Deserialize(const JSON::Value& root) override;
};

}  // namespace Network
