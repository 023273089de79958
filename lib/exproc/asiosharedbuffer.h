#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "exproc/security.h"
#include "foundation/namedobjects.h"
#include "foundation/sharedmemory.h"

// Header of the shared audio area, at the start of the section's payload (little-endian, the same
// for 32-bit and 64-bit processes).
struct AsioBufferHeader
{
    uint64_t TotalSize;          // payload bytes of the section: 96 + 2R + 2P
    uint64_t RecordHalfBytes;    // R
    uint64_t PlaybackHalfBytes;  // P
    uint32_t HalfBufferSamples;
    uint32_t RecordChannels;
    uint32_t PlaybackChannels;
    uint32_t CurrentHalf;        // the half on which the service works
    uint64_t SwitchCount;
    // Samples that recorded audio now spends in the service beyond the half it keeps: more while
    // the units' senders are held up on a busy machine. Written by the service at each switch;
    // an older service leaves it 0.
    uint32_t RecordDelaySamples;
    uint8_t Reserved[44];
};
static_assert(sizeof(AsioBufferHeader) == 96, "AsioBufferHeader");
static_assert(offsetof(AsioBufferHeader, RecordHalfBytes) == 8 && offsetof(AsioBufferHeader, PlaybackHalfBytes) == 16 &&
                  offsetof(AsioBufferHeader, HalfBufferSamples) == 24 && offsetof(AsioBufferHeader, RecordChannels) == 28 &&
                  offsetof(AsioBufferHeader, PlaybackChannels) == 32 && offsetof(AsioBufferHeader, CurrentHalf) == 36 &&
                  offsetof(AsioBufferHeader, SwitchCount) == 40 && offsetof(AsioBufferHeader, RecordDelaySamples) == 48 &&
                  offsetof(AsioBufferHeader, Reserved) == 52,
              "AsioBufferHeader offsets");

// The double-buffered audio exchange between the service and the drivers: record halves 0 and 1,
// then playback halves 0 and 1, each channel-major 32-bit float, each half rounded up to 16 bytes.
// The service creates it and works on the half that the header names as current; each driver
// opens it and works on the other half. The lock guards CurrentHalf, SwitchCount and every block
// or half exchange; the switch event announces each switch.
class AsioSharedBuffer
{
public:
    static constexpr uint64_t HeaderBytes = sizeof(AsioBufferHeader);

    AsioSharedBuffer(const wchar_t* baseName, const wchar_t* sddl);
    ~AsioSharedBuffer() { Close(); }
    AsioSharedBuffer(const AsioSharedBuffer&) = delete;
    AsioSharedBuffer& operator=(const AsioSharedBuffer&) = delete;

    // Service side; all or nothing. Fails (ERROR_ARITHMETIC_OVERFLOW) for a geometry whose halves
    // cannot be sized.
    bool Create(uint32_t halfBufferSamples, uint32_t recordChannels, uint32_t playbackChannels);
    // Driver side; all or nothing. The header comes from the other process: the area is refused
    // (ERROR_INVALID_DATA, nothing written) unless its sizes follow from its geometry and the
    // total equals the section's mapped payload.
    bool Open();
    bool IsOpen() const { return memory_.IsOpen() && lock_.IsOpen() && event_.IsOpen(); }
    void Close();
    // Why the last Create or Open failed (0 after success).
    uint32_t LastError() const { return lastError_; }

    // Null while not mapped; any half other than 0 counts as 1.
    float* GetRecordHalf(unsigned half) const;
    float* GetPlaybackHalf(unsigned half) const;
    // The half this side works on: the owner the current one, an opener the other.
    unsigned GetOwnHalf() const;
    uint64_t GetSwitchCount() const;
    // Owner side: the record delay that the next switch publishes.
    void SetRecordDelay(uint32_t samples) { ownerRecordDelay_ = samples; }
    // The record delay the last switch published; from another process's header, a value beyond
    // kMaxRecordDelayHalves halves counts as 0.
    uint32_t GetRecordDelay() const;
    static constexpr uint32_t kMaxRecordDelayHalves = 16;

    // Service side, with the lock held: zero-fills the halves filled next, makes the other half
    // current, counts the switch and sets the switch event.
    void SwitchHalf();
    // As many switches at once (a held-up service passing over the halves it missed): every half
    // is silence, and the count goes on by as many, so that the drivers see how many went by.
    void SwitchHalves(uint64_t count);
    void ResetSwitchEvent() { event_.Reset(); }
    // Zero-fills record half h and playback half 1 - h; an empty half (no channels) is skipped.
    void ClearHalves(unsigned half);
    // Owner side: restores what another process wrote over the fields that never change (the
    // section's prefix, the geometry, the reserved bytes). True when something had to be restored.
    // The current half and the switch count come from the owner's own record at each switch.
    bool Repair();

    uint32_t GetHalfBufferSamples() const { return samples_; }
    uint32_t GetRecordChannels() const { return recordChannels_; }
    uint32_t GetPlaybackChannels() const { return playbackChannels_; }
    uint64_t GetRecordHalfBytes() const { return recordHalfBytes_; }
    uint64_t GetPlaybackHalfBytes() const { return playbackHalfBytes_; }
    uint64_t GetTotalSize() const { return totalSize_; }
    bool IsOwner() const { return owner_; }

    os::NamedMutex& Lock() { return lock_; }
    os::NamedEvent& SwitchEvent() { return event_; }

    // Bytes of one half of c channels of n samples, rounded up to 16; false when it cannot be
    // formed (far beyond any real geometry).
    static bool HalfBytes(uint32_t channels, uint32_t samples, uint64_t& bytes);

private:
    void InitHeader();
    // The fields that never change after Create: the geometry and the reserved bytes.
    void WriteGeometry();
    bool ReadHeader();
    bool Fail(uint32_t error);
    uint64_t RecordOffset(unsigned half) const { return HeaderBytes + (half ? recordHalfBytes_ : 0); }
    uint64_t PlaybackOffset(unsigned half) const
    {
        return HeaderBytes + 2 * recordHalfBytes_ + (half ? playbackHalfBytes_ : 0);
    }

    std::wstring baseName_;
    os::SharedMemory memory_;
    os::NamedMutex lock_;
    os::NamedEvent event_;
    uint32_t samples_ = 0, recordChannels_ = 0, playbackChannels_ = 0;
    uint64_t recordHalfBytes_ = 0, playbackHalfBytes_ = 0, totalSize_ = 0;
    AsioBufferHeader* header_ = nullptr;
    bool owner_ = false;
    // The owner's own record of the half and the switches, which nothing in the section can change.
    unsigned ownerHalf_ = 0;
    uint64_t ownerSwitches_ = 0;
    uint32_t ownerRecordDelay_ = 0;
    uint32_t lastError_ = 0;
    ExProc::SharedObjectSecurity security_;
};
