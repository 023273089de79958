/*
 * Manages the double-buffered audio section shared by the service and the drivers. Create, on the
 * service side, sizes each half from channels times samples, maps the section, creates the lock
 * and the event, zeroes everything and writes the geometry; Open, on the driver side, accepts the
 * header only if its sizes follow from its geometry and match the mapped size. A switch clears the
 * halves filled next, flips CurrentHalf, counts the switch and sets the event. The owner keeps its
 * own half, count and delay, so header bytes written by another process cannot steer it, and
 * Repair restores the fixed fields. Any failed Create or Open closes everything and records the
 * error.
 */
#include "exproc/asiosharedbuffer.h"

#include <cstring>

namespace {

// A null base counts as empty, so the object names are the bare suffixes.
std::wstring Joined(const wchar_t* base, const wchar_t* suffix)
{
    return std::wstring(base ? base : L"") + suffix;
}

}  // namespace

// Only the memory gets the joined name here; the lock and the event are given base and suffix
// apart. security_ supplies the section and signal security at Create; Open passes none.
AsioSharedBuffer::AsioSharedBuffer(const wchar_t* baseName, const wchar_t* sddl)
    : baseName_(baseName ? baseName : L""),
      memory_(Joined(baseName, L".ASIO.BUF.MEM").c_str()),
      lock_(baseName, L".ASIO.BUF.MTX"),
      event_(baseName, L".ASIO.BUF.EVT"),
      security_(sddl)
{
}

// The product is formed in 64 bits, so two 32-bit inputs cannot overflow it, and the 2^40 cap
// keeps values * 4 + 15 far below 2^64. Four bytes per float, rounded up to 16: 2 channels of 3
// samples are 6 values, 24 bytes, so 32. No channels gives 0.
bool AsioSharedBuffer::HalfBytes(uint32_t channels, uint32_t samples, uint64_t& bytes)
{
    const uint64_t values = static_cast<uint64_t>(channels) * samples;
    if (values > (1ull << 40))
        return false;
    bytes = (values * 4 + 15) & ~static_cast<uint64_t>(15);
    return true;
}

bool AsioSharedBuffer::Fail(uint32_t error)
{
    Close();
    lastError_ = error;
    return false;
}

// Close first drops any earlier mapping. The total is the header plus two record and two playback
// halves: 256 samples with 2 and 2 channels give r = p = 2048 and 96 + 2 * 4096 = 8288 bytes.
bool AsioSharedBuffer::Create(uint32_t halfBufferSamples, uint32_t recordChannels, uint32_t playbackChannels)
{
    Close();
    uint64_t r = 0, p = 0;
    if (!HalfBytes(recordChannels, halfBufferSamples, r) || !HalfBytes(playbackChannels, halfBufferSamples, p))
        return Fail(ERROR_ARITHMETIC_OVERFLOW);
    samples_ = halfBufferSamples;
    recordChannels_ = recordChannels;
    playbackChannels_ = playbackChannels;
    recordHalfBytes_ = r;
    playbackHalfBytes_ = p;
    totalSize_ = 2 * (r + p) + HeaderBytes;

    // Fail closes whatever was already created, so a failure at any step leaves nothing open.
    if (!memory_.Create(totalSize_, security_.ForSection()))
        return Fail(memory_.LastError());
    if (!lock_.Create(security_.ForSignals()))
        return Fail(lock_.LastError());
    if (!event_.Create(security_.ForSignals()))
        return Fail(event_.LastError());
    InitHeader();
    // The owner's own half starts at 0, matching the zeroed header.
    owner_ = true;
    ownerHalf_ = 0;
    ownerSwitches_ = 0;
    ownerRecordDelay_ = 0;
    lastError_ = 0;
    return true;
}

void AsioSharedBuffer::InitHeader()
{
    // A length of 0 zero-fills to the end, so the whole payload is cleared, header included:
    // CurrentHalf, SwitchCount and RecordDelaySamples all start at 0.
    memory_.Zero(0, 0);
    header_ = static_cast<AsioBufferHeader*>(memory_.Ptr(0));
    WriteGeometry();
}

// Field by field: CurrentHalf and SwitchCount belong to the tick, which may be switching.
void AsioSharedBuffer::WriteGeometry()
{
    header_->TotalSize = totalSize_;
    header_->RecordHalfBytes = recordHalfBytes_;
    header_->PlaybackHalfBytes = playbackHalfBytes_;
    header_->HalfBufferSamples = samples_;
    header_->RecordChannels = recordChannels_;
    header_->PlaybackChannels = playbackChannels_;
    std::memset(header_->Reserved, 0, sizeof header_->Reserved);
}

bool AsioSharedBuffer::Open()
{
    Close();
    if (!memory_.Open())
        return Fail(memory_.LastError());
    if (!lock_.Open())
        return Fail(lock_.LastError());
    if (!event_.Open())
        return Fail(event_.LastError());
    // header_ is set only after every check passes, so a refused area never exposes its pointer.
    if (!ReadHeader())
        return Fail(ERROR_INVALID_DATA);
    lastError_ = 0;
    return true;
}

bool AsioSharedBuffer::ReadHeader()
{
    if (memory_.Size() < HeaderBytes)
        return false;
    AsioBufferHeader h;
    std::memcpy(&h, memory_.Ptr(0), sizeof h);  // one copy: the service may be writing meanwhile
    uint64_t r = 0, p = 0;
    // Recomputes the half sizes from the copied geometry instead of trusting the sizes stored
    // beside it.
    if (!HalfBytes(h.RecordChannels, h.HalfBufferSamples, r) || !HalfBytes(h.PlaybackChannels, h.HalfBufferSamples, p))
        return false;
    // The halves must be exactly what the geometry needs, and together fill the section.
    if (h.RecordHalfBytes != r || h.PlaybackHalfBytes != p || h.TotalSize != HeaderBytes + 2 * (r + p) ||
        h.TotalSize != memory_.Size())
        return false;
    header_ = static_cast<AsioBufferHeader*>(memory_.Ptr(0));
    totalSize_ = h.TotalSize;
    recordHalfBytes_ = r;
    playbackHalfBytes_ = p;
    samples_ = h.HalfBufferSamples;
    recordChannels_ = h.RecordChannels;
    playbackChannels_ = h.PlaybackChannels;
    return true;
}

void AsioSharedBuffer::Close()
{
    // Clearing header_ makes every getter return null or 0 until the next successful Create or
    // Open; the size fields keep their last values.
    header_ = nullptr;
    memory_.Close();
    lock_.Close();
    event_.Close();
    owner_ = false;
}

float* AsioSharedBuffer::GetRecordHalf(unsigned half) const
{
    return header_ ? static_cast<float*>(memory_.Ptr(RecordOffset(half))) : nullptr;
}

float* AsioSharedBuffer::GetPlaybackHalf(unsigned half) const
{
    return header_ ? static_cast<float*>(memory_.Ptr(PlaybackOffset(half))) : nullptr;
}

unsigned AsioSharedBuffer::GetOwnHalf() const
{
    if (!header_)
        return 0;
    if (owner_)
        return ownerHalf_;
    // An opener works on the half the service does not, and any nonzero CurrentHalf counts as half
    // 1.
    return header_->CurrentHalf != 0 ? 0 : 1;
}

uint64_t AsioSharedBuffer::GetSwitchCount() const
{
    if (!header_)
        return 0;
    return owner_ ? ownerSwitches_ : header_->SwitchCount;
}

void AsioSharedBuffer::ClearHalves(unsigned half)
{
    if (!header_)
        return;
    // Any nonzero half counts as 1, so 1 - h below is always 0 or 1.
    const unsigned h = half ? 1 : 0;
    // A length of 0 would mean "to the end" to the zero-fill: an empty half is skipped instead.
    if (recordHalfBytes_)
        memory_.Zero(RecordOffset(h), recordHalfBytes_);
    if (playbackHalfBytes_)
        memory_.Zero(PlaybackOffset(1 - h), playbackHalfBytes_);
}

void AsioSharedBuffer::SwitchHalf()
{
    if (!header_)
        return;
    // The owner switches from its own record: bytes that another process wrote over the header
    // last until the next switch at most.
    const unsigned current = owner_ ? ownerHalf_ : (header_->CurrentHalf != 0 ? 1 : 0);
    const uint64_t switches = (owner_ ? ownerSwitches_ : header_->SwitchCount) + 1;
    const unsigned next = current ^ 1u;
    // The halves are cleared before the switch is published, so a driver woken by the event never
    // sees stale audio in them.
    ClearHalves(next);
    header_->CurrentHalf = next;
    header_->SwitchCount = switches;
    // Only the owner publishes the record delay; an opener that switches leaves the header's value
    // as it was.
    if (owner_)
        header_->RecordDelaySamples = ownerRecordDelay_;
    if (owner_) {
        ownerHalf_ = next;
        ownerSwitches_ = switches;
    }
    // The event is set last, after the header holds the new half and count.
    event_.Set();
}

void AsioSharedBuffer::SwitchHalves(uint64_t count)
{
    if (!header_ || count == 0)
        return;
    if (count == 1) {
        SwitchHalf();
        return;
    }
    // Only the parity of the count decides the half: from half 0, three switches land on 1 and
    // four on 0.
    const unsigned current = owner_ ? ownerHalf_ : (header_->CurrentHalf != 0 ? 1 : 0);
    const uint64_t switches = (owner_ ? ownerSwitches_ : header_->SwitchCount) + count;
    const unsigned next = current ^ static_cast<unsigned>(count & 1);
    // Every half is cleared, because every half that went by was missed and counts as silence.
    ClearHalves(0);
    ClearHalves(1);
    header_->CurrentHalf = next;
    header_->SwitchCount = switches;
    if (owner_) {
        header_->RecordDelaySamples = ownerRecordDelay_;
        ownerHalf_ = next;
        ownerSwitches_ = switches;
    }
    event_.Set();
}

uint32_t AsioSharedBuffer::GetRecordDelay() const
{
    if (!header_)
        return 0;
    if (owner_)
        return ownerRecordDelay_;
    const uint32_t delay = header_->RecordDelaySamples;
    // Beyond kMaxRecordDelayHalves halves the value counts as 0: with 256 samples per half the
    // limit is 16 * 256 = 4096. The product is formed in 64 bits, so it cannot overflow.
    return uint64_t(delay) <= uint64_t(kMaxRecordDelayHalves) * samples_ ? delay : 0;
}

bool AsioSharedBuffer::Repair()
{
    if (!header_ || !owner_)
        return false;
    // Restores the section's prefix first; the geometry is then checked on a single copy of the
    // header.
    bool repaired = memory_.RestoreHeader();
    AsioBufferHeader h;
    std::memcpy(&h, header_, sizeof h);
    static const uint8_t zeros[sizeof h.Reserved] = {};
    // A mismatch rewrites only the geometry and reserved bytes; CurrentHalf and SwitchCount are
    // left alone, since the next switch writes them from the owner's own record.
    if (h.TotalSize != totalSize_ || h.RecordHalfBytes != recordHalfBytes_ ||
        h.PlaybackHalfBytes != playbackHalfBytes_ || h.HalfBufferSamples != samples_ ||
        h.RecordChannels != recordChannels_ || h.PlaybackChannels != playbackChannels_ ||
        std::memcmp(h.Reserved, zeros, sizeof zeros) != 0) {
        WriteGeometry();
        repaired = true;
    }
    return repaired;
}
