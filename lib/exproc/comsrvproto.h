#pragma once
// What the service and the drivers agree on: object names, security, time constants, the four
// records that travel through the mailbox, the command codes and the accepted driver class ids.
//
// Every record has fixed-width little-endian fields only (no pointers, size_t, bool or enums), so
// a 32-bit driver and a 64-bit service, or the reverse, lay them out byte for byte alike; the
// static_asserts below pin every size and offset in both builds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "exproc/mailbox.h"
#include "foundation/win.h"

namespace vx418srv {
namespace ComSrvProto {

class Constants
{
public:
    // Base names: "Global\" when the service runs as a Windows service, session-local when it
    // runs as a console application.
    static const wchar_t* XchgBufferName(bool global)
    {
        return global ? L"Global\\ZARVEK.VX418.MEM.COM.XCHG" : L"ZARVEK.VX418.MEM.COM.XCHG";
    }
    static const wchar_t* AsioBufferName(bool global)
    {
        return global ? L"Global\\ZARVEK.VX418.MEM.ASIO.BUFFER" : L"ZARVEK.VX418.MEM.ASIO.BUFFER";
    }
    // A driver session without any request for longer than this is dropped.
    static uint32_t SessionTimeoutMs() { return 500; }
    // A driver gives the service up only after this long without an answer or a switch, or this
    // many half-buffer periods for a slow rate: shorter stalls happen on a busy machine while the
    // service is well, and a host restarts its audio engine on every reset request.
    static uint32_t DeadTimeoutMs() { return 2000; }
    static uint32_t DeadTimeoutHalfBuffers() { return 5; }
    // Time-out of every driver request, and the longest one post of the service's notification
    // waits in the slot for its driver.
    static uint32_t RequestTimeoutMs() { return 30; }
    // How long a host waits for the radio-quality report it asked for; the service tries to hand
    // the report to the driver as long, and no longer.
    static uint32_t RadioQualityWaitMs() { return 200; }
    // Security of both sections; mutexes and events get a null DACL.
    static const wchar_t* SectionSddl() { return L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GWGR;;;IU)"; }
    // Payload bytes of the mailbox: the largest record, Srv2ComRsp.
    static uint32_t MailboxCapacity() { return 276; }
};

enum CommandCode : uint32_t
{
    KeepAlive = 0,
    Connect = 10,
    Release = 11,
    QueryAudio = 12,
    QueryNumUnits = 13,
    QueryUnitDescription = 14,
    QueryUnitRadioFreqs = 15,
    SetUnitRadioFreqs = 16,
    QueryUnitRadioQuality = 17,
    // The host of the session starts (Unit 1) or stops (Unit 0) streaming. Answered with the
    // record delay in force (StreamStateBody): a service of an older kind answers without it.
    StreamState = 18,
    NotifyUnitRadioQuality = 30,
};

// Status word of a response record (it lies over the type word and never reaches the requester).
enum ResponseStatus : uint32_t { StatusDone = 1, StatusRefused = 2 };

const uint32_t MaxFreqs = 16;
const uint32_t TextBytes = 128;

struct Srv2ComRsp;
struct Com2SrvRsp;

// Driver request to the service (80 bytes). For Connect, bytes 4 to 19 hold the driver's class id
// instead of Session, Unit, Count and Freqs[0] (see ConnectClassId).
struct Com2SrvCmd
{
    using Response = Srv2ComRsp;
    uint32_t Code;
    uint32_t Session;
    uint32_t Unit;
    uint32_t Count;
    int32_t Freqs[MaxFreqs];
};

// Service response to a request (276 bytes, the mailbox capacity). Bytes 8 on depend on the
// command: read and written with GetBody / SetBody and the body records below.
struct Srv2ComRsp
{
    uint32_t Status;
    uint32_t Session;
    uint8_t Body[268];
};

struct RadioQuality
{
    int32_t Rssi;
    int32_t Snr;
    int32_t Multipath;
    int32_t Pilot;
};

// Service command to a driver (272 bytes): the radio-quality notification.
struct Srv2ComCmd
{
    using Response = Com2SrvRsp;
    uint32_t Code;
    uint32_t Session;
    uint32_t Unit;
    uint32_t Count;  // the values the unit reported, not limited to 16
    RadioQuality Quality[MaxFreqs];
};

// Driver response to a service command (8 bytes).
struct Com2SrvRsp
{
    uint32_t Status;
    uint32_t Session;
};

// Bodies of Srv2ComRsp, from its byte 8.
struct ConnectBody
{
    uint8_t ServiceId[16];  // the service's mailbox id: the target of all later requests
};

struct AudioBody
{
    uint32_t SampleRate;
    uint32_t HalfBufferSamples;
    uint32_t PlaybackChannels;
    uint32_t RecordChannels;
    uint32_t NumUnits;
};

struct NumUnitsBody
{
    uint32_t NumUnits;
};

struct UnitDescription
{
    char UnitType[TextBytes];  // UTF-8, zero-filled, byte 127 always 0
    char UnitId[TextBytes];
    uint32_t Connected;        // 1 when the unit is connected
    uint32_t RecordChannels;
    uint32_t PlaybackChannels;
};

struct RadioFreqsBody
{
    uint32_t Count;
    int32_t Freqs[MaxFreqs];
};

struct StreamStateBody
{
    // kStreamStateKnown: the service holds the streaming state (an older one leaves other bytes)
    uint32_t Known;
    uint32_t RecordDelaySamples;  // the record delay the stream keeps
};
const uint32_t kStreamStateKnown = 0x4D525453;

struct RadioQualityBody
{
    uint32_t Requested;  // 1 when the request went out to the unit
};

template <typename Body>
Body GetBody(const Srv2ComRsp& rsp)
{
    static_assert(sizeof(Body) <= sizeof rsp.Body, "body larger than the response");
    Body body;
    std::memcpy(&body, rsp.Body, sizeof body);
    return body;
}

template <typename Body>
void SetBody(Srv2ComRsp& rsp, const Body& body)
{
    static_assert(sizeof(Body) <= sizeof rsp.Body, "body larger than the response");
    std::memcpy(rsp.Body, &body, sizeof body);
}

// The class id of a Connect request (16 bytes from byte 4, a GUID in its in-memory form).
GUID ConnectClassId(const Com2SrvCmd& cmd);
void SetConnectClassId(Com2SrvCmd& cmd, const GUID& classId);
// One of the four class ids that the service accepts.
bool IsAcceptedClassId(const GUID& classId);
extern const GUID ClassIdDriver32;
extern const GUID ClassIdDriver64;

// Puts UTF-8 text into a 128-byte field: at most 127 bytes, cut before a character that would
// not fit whole (a cut sequence would be malformed for the reader), zero-filled to the end.
void PutText(char (&field)[TextBytes], const std::string& utf8);
// The text of a field written by the other process: up to its first zero, never past the field.
std::string GetText(const char (&field)[TextBytes]);
// The same as wide text. The bytes come from another process and may be malformed UTF-8: each
// malformed piece becomes U+FFFD instead of an exception.
std::wstring GetWideText(const char (&field)[TextBytes]);

// Data and reply lengths of each command, as the requester passes and receives them (the record
// from byte 4 on).
struct CommandLengths
{
    uint32_t data;
    uint32_t reply;
};
// False for codes that are not commands.
bool LengthsOf(uint32_t code, CommandLengths& lengths);

static_assert(sizeof(Com2SrvCmd) == 80, "Com2SrvCmd");
static_assert(offsetof(Com2SrvCmd, Session) == 4 && offsetof(Com2SrvCmd, Unit) == 8 &&
                  offsetof(Com2SrvCmd, Count) == 12 && offsetof(Com2SrvCmd, Freqs) == 16,
              "Com2SrvCmd offsets");
static_assert(sizeof(Srv2ComRsp) == 276 && offsetof(Srv2ComRsp, Session) == 4 && offsetof(Srv2ComRsp, Body) == 8,
              "Srv2ComRsp");
static_assert(sizeof(RadioQuality) == 16, "RadioQuality");
static_assert(sizeof(Srv2ComCmd) == 272 && offsetof(Srv2ComCmd, Unit) == 8 && offsetof(Srv2ComCmd, Count) == 12 &&
                  offsetof(Srv2ComCmd, Quality) == 16,
              "Srv2ComCmd");
static_assert(sizeof(Com2SrvRsp) == 8 && offsetof(Com2SrvRsp, Session) == 4, "Com2SrvRsp");
// Offsets in the response record are 8 more than in the body.
static_assert(sizeof(UnitDescription) == 268 && offsetof(UnitDescription, UnitId) + 8 == 136 &&
                  offsetof(UnitDescription, Connected) + 8 == 264 &&
                  offsetof(UnitDescription, RecordChannels) + 8 == 268 &&
                  offsetof(UnitDescription, PlaybackChannels) + 8 == 272,
              "UnitDescription offsets");
static_assert(sizeof(AudioBody) == 20 && sizeof(RadioFreqsBody) == 68 && sizeof(ConnectBody) == 16, "bodies");
static_assert(sizeof(GUID) == 16, "GUID");

}  // namespace ComSrvProto

// The service's end of the mailbox: driver requests in, responses out.
class AsioSrv2ComXchange : public ExProc::TypedInterprocMsgBuffer<ComSrvProto::Com2SrvCmd>
{
public:
    AsioSrv2ComXchange(const wchar_t* baseName, Handler handler, const wchar_t* sddl)
        : TypedInterprocMsgBuffer(baseName, ComSrvProto::Constants::MailboxCapacity(), std::move(handler), sddl)
    {
    }
};

}  // namespace vx418srv

namespace vx418com {

// A driver's end of the mailbox: service notifications in, the driver's replies out.
class AsioCom2SrvXchange : public ExProc::TypedInterprocMsgBuffer<vx418srv::ComSrvProto::Srv2ComCmd>
{
public:
    AsioCom2SrvXchange(const wchar_t* baseName, Handler handler, const wchar_t* sddl)
        : TypedInterprocMsgBuffer(baseName, vx418srv::ComSrvProto::Constants::MailboxCapacity(), std::move(handler),
                                  sddl)
    {
    }
};

}  // namespace vx418com
