#pragma once
// The ASIO driver interface as host applications call it, declared here from its published binary
// conventions: IUnknown methods are stdcall, the driver methods are plain virtual C++ methods
// (thiscall on i686, as hosts built with MSVC call them), the interface has no virtual destructor
// (g++ would give it two vtable slots where the host expects none) and no method returns a
// record. Records have natural alignment; every size and offset is pinned below for both builds.
// `long` is 32 bits in both Windows builds, and the host's headers use it, so it is kept.
#include <cstddef>
#include <cstdint>

#include "foundation/win.h"

typedef long ASIOBool;
typedef long ASIOError;
typedef long ASIOSampleType;
typedef double ASIOSampleRate;

enum : ASIOBool { ASIOFalse = 0, ASIOTrue = 1 };

// Error codes (ASIOError).
enum : ASIOError {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3F4847A0,
    ASE_NotPresent = -1000,
    ASE_HWMalfunction = -999,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,
    ASE_SPNotAdvancing = -996,
    ASE_NoClock = -995,
    ASE_NoMemory = -994,
};

// Sample types (ASIOSampleType); the driver offers 32-bit float only.
enum : ASIOSampleType {
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,
};

// Selectors of IASIO::future.
enum : long {
    kAsioEnableTimeCodeRead = 1,
    kAsioDisableTimeCodeRead = 2,
    kAsioSetInputMonitor = 3,
    kAsioTransport = 4,
    kAsioSetInputGain = 5,
    kAsioGetInputMeter = 6,
    kAsioSetOutputGain = 7,
    kAsioGetOutputMeter = 8,
    kAsioCanInputMonitor = 9,
    kAsioCanTimeInfo = 10,
    kAsioCanTimeCode = 11,
    kAsioCanTransport = 12,
};

// Selectors of the host's asioMessage callback.
enum : long {
    kAsioSelectorSupported = 1,
    kAsioEngineVersion = 2,
    kAsioResetRequest = 3,
    kAsioBufferSizeChange = 4,
    kAsioResyncRequest = 5,
    kAsioLatenciesChanged = 6,
    kAsioSupportsTimeInfo = 7,
    kAsioSupportsTimeCode = 8,
};

// A 64-bit sample count or nanosecond time as two 32-bit words, the high word first in memory;
// hosts read the value as lo + hi * 2^32 (never as one native 64-bit integer). Set and Get are the
// only way the driver writes or reads one.
template <int Kind>
struct AsioWordPair
{
    unsigned long hi;
    unsigned long lo;

    void Set(int64_t value)
    {
        hi = static_cast<unsigned long>(static_cast<uint64_t>(value) >> 32);
        lo = static_cast<unsigned long>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
    }
    int64_t Get() const { return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo); }
};
typedef AsioWordPair<0> ASIOSamples;
typedef AsioWordPair<1> ASIOTimeStamp;

// Flags of AsioTimeInfo::flags.
enum : unsigned long {
    kSystemTimeValid = 1,
    kSamplePositionValid = 2,
    kSampleRateValid = 4,
    kSpeedValid = 8,
    kSampleRateChanged = 16,
    kClockSourceChanged = 32,
};

// Flags of ASIOTimeCode::flags.
enum : unsigned long {
    kTcValid = 1,
    kTcRunning = 2,
    kTcReverse = 4,
    kTcOnspeed = 8,
    kTcStill = 16,
    kTcSpeedValid = 0x100,
};

struct AsioTimeInfo
{
    double speed;
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    unsigned long flags;
    char reserved[12];
};

struct ASIOTimeCode
{
    double speed;
    ASIOSamples timeCodeSamples;
    unsigned long flags;
    char future[64];
};

struct ASIOTime
{
    long reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

struct ASIOClockSource
{
    long index;
    long associatedChannel;
    long associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo
{
    long channel;          // in: the channel asked for
    ASIOBool isInput;      // in
    ASIOBool isActive;     // out
    long channelGroup;     // out
    ASIOSampleType type;   // out
    char name[32];         // out
};

struct ASIOBufferInfo
{
    ASIOBool isInput;      // in
    long channelNum;       // in
    void* buffers[2];      // out: the two halves the host reads or fills
};

// The host's callbacks: plain C functions (cdecl), called on the driver's pumping thread.
struct ASIOCallbacks
{
    void (*bufferSwitch)(long doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    long (*asioMessage)(long selector, long value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, long doubleBufferIndex, ASIOBool directProcess);
};

// Slots 0-2 are IUnknown's; the driver's methods follow in slots 3-23 in this order.
class IASIO : public IUnknown
{
public:
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0;      // at most 32 bytes with the zero
    virtual long getDriverVersion() = 0;
    virtual void getErrorMessage(char* string) = 0;  // at most 124 bytes with the zero
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(long* numInputChannels, long* numOutputChannels) = 0;
    virtual ASIOError getLatencies(long* inputLatency, long* outputLatency) = 0;
    virtual ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) = 0;
    virtual ASIOError setClockSource(long reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(long selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;

protected:
    // Never deleted through the interface: the object ends with its last Release.
    ~IASIO() = default;
};

// Layout checks, both builds (pointer size 8 on x64, 4 on x86).
static_assert(sizeof(long) == 4, "ASIO long is 32 bits");
static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8 && offsetof(ASIOSamples, lo) == 4,
              "64-bit word pairs, high word first");
static_assert(offsetof(AsioTimeInfo, systemTime) == 8 && offsetof(AsioTimeInfo, samplePosition) == 16 &&
                  offsetof(AsioTimeInfo, sampleRate) == 24 && offsetof(AsioTimeInfo, flags) == 32 &&
                  offsetof(AsioTimeInfo, reserved) == 36 && sizeof(AsioTimeInfo) == 48,
              "AsioTimeInfo");
static_assert(offsetof(ASIOTimeCode, timeCodeSamples) == 8 && offsetof(ASIOTimeCode, flags) == 16 &&
                  offsetof(ASIOTimeCode, future) == 20 && sizeof(ASIOTimeCode) == 88,
              "ASIOTimeCode");
static_assert(offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64 && sizeof(ASIOTime) == 152,
              "ASIOTime");
static_assert(offsetof(ASIOClockSource, isCurrentSource) == 12 && offsetof(ASIOClockSource, name) == 16 &&
                  sizeof(ASIOClockSource) == 48,
              "ASIOClockSource");
static_assert(offsetof(ASIOChannelInfo, isActive) == 8 && offsetof(ASIOChannelInfo, type) == 16 &&
                  offsetof(ASIOChannelInfo, name) == 20 && sizeof(ASIOChannelInfo) == 52,
              "ASIOChannelInfo");
static_assert(offsetof(ASIOBufferInfo, channelNum) == 4 && offsetof(ASIOBufferInfo, buffers) == 8 &&
                  sizeof(ASIOBufferInfo) == 8 + 2 * sizeof(void*),
              "ASIOBufferInfo");
static_assert(offsetof(ASIOCallbacks, sampleRateDidChange) == sizeof(void*) &&
                  offsetof(ASIOCallbacks, asioMessage) == 2 * sizeof(void*) &&
                  offsetof(ASIOCallbacks, bufferSwitchTimeInfo) == 3 * sizeof(void*) &&
                  sizeof(ASIOCallbacks) == 4 * sizeof(void*),
              "ASIOCallbacks");
