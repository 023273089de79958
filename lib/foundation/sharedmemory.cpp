/*
 * Page-file-backed named memory shared between a creating service and an opening driver, with a
 * 16-byte header (two magic words, then the payload size) placed before the payload. Create sizes
 * the section, maps it and writes the header. Open maps whatever section has the name and checks
 * the header against the real mapped extent, then maps again to header plus payload exactly. Ptr,
 * Zero and RestoreHeader work on the open view and are bounded by size_, the size this object
 * checked itself. Every failure passes through Fail, which closes the object and records an error
 * code for LastError.
 */
#include "foundation/sharedmemory.h"

#include <cstring>
#include <limits>

namespace os {

namespace {

// The largest byte count a view can have in this process; on a 32-bit build this is 4 GiB minus
// one.
constexpr uint64_t MaxMappable = std::numeric_limits<size_t>::max();

// Reads through memcpy, so the header needs no alignment and each field is read once from memory
// that another process may be writing.
uint32_t ReadU32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint64_t ReadU64(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

SharedMemory::SharedMemory(const wchar_t* name)
{
    SetName(name);
}

// Copies at most NameCapacity - 1 characters and fills the rest with NULs, so the name is always
// terminated; a null name gives an empty name, which Create and Open reject.
void SharedMemory::SetName(const wchar_t* name)
{
    size_t n = 0;
    for (; name && name[n] && n < NameCapacity - 1; ++n)
        name_[n] = name[n];
    for (; n < NameCapacity; ++n)
        name_[n] = L'\0';
}

// Closes before recording the error, so after any failed call the object is closed and LastError
// gives the reason.
bool SharedMemory::Fail(uint32_t error)
{
    Close();
    lastError_ = error;
    return false;
}

bool SharedMemory::Create(uint64_t size, SECURITY_ATTRIBUTES* sa)
{
    if (size == 0 || name_[0] == L'\0')
        return Fail(ERROR_INVALID_PARAMETER);
    // Checked before adding the header so that size + HeaderBytes can neither wrap nor exceed what
    // a view can hold.
    if (size > MaxMappable - HeaderBytes)
        return Fail(ERROR_ARITHMETIC_OVERFLOW);
    Close();
    const uint64_t total = size + HeaderBytes;
    // The 64-bit total is split into high and low DWORDs; for example, size 0x100000000 gives
    // total 0x100000010, high 1, low 0x10.
    mapping_.Reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE,
                                        static_cast<DWORD>(total >> 32), static_cast<DWORD>(total), name_));
    if (!mapping_.IsValid())
        return Fail(::GetLastError());
    view_ = ::MapViewOfFile(mapping_.Get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(total));
    if (!view_)
        return Fail(::GetLastError());
    const uint32_t magic[2] = {Magic1, Magic2};
    std::memcpy(Bytes(), magic, sizeof magic);
    std::memcpy(Bytes() + 8, &size, sizeof size);
    size_ = size;
    lastError_ = 0;
    return true;
}

bool SharedMemory::Open()
{
    if (name_[0] == L'\0')
        return Fail(ERROR_INVALID_PARAMETER);
    Close();
    mapping_.Reset(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name_));
    if (!mapping_.IsValid())
        return Fail(::GetLastError());
    // First the whole section, whatever its header claims: its real extent (which VirtualQuery
    // gives in whole pages) is what bounds the payload size that the header may claim.
    view_ = ::MapViewOfFile(mapping_.Get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (!view_)
        return Fail(::GetLastError());
    MEMORY_BASIC_INFORMATION info{};
    if (::VirtualQuery(view_, &info, sizeof info) != sizeof info)
        return Fail(::GetLastError());
    // RegionSize is counted in whole pages, so a 16-byte header plus 100 payload bytes still gives
    // 4096 here.
    const uint64_t mapped = info.RegionSize;
    // The extent is checked before any header read, so a section shorter than the header is never
    // read past its end.
    if (mapped < HeaderBytes || ReadU32(Bytes()) != Magic1)
        return Fail(ERROR_INVALID_DATA);
    const uint64_t size = ReadU64(Bytes() + 8);  // read once: the other side may change it
    if (size > MaxMappable - HeaderBytes)
        return Fail(ERROR_ARITHMETIC_OVERFLOW);
    // Safe from wrapping because mapped is at least HeaderBytes here; with one 4096-byte page, a
    // claim of 4080 passes and 4081 gives ERROR_BAD_LENGTH.
    if (size > mapped - HeaderBytes)
        return Fail(ERROR_BAD_LENGTH);
    // Then exactly header and payload, so that the system checks the size to the byte.
    ::UnmapViewOfFile(view_);
    // The second view is exactly header plus payload, so Ptr and Zero, which are bounded by size_,
    // stay inside it.
    view_ = ::MapViewOfFile(mapping_.Get(), FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(size + HeaderBytes));
    if (!view_)
        return Fail(::GetLastError());
    size_ = size;
    lastError_ = 0;
    return true;
}

void SharedMemory::Close()
{
    if (view_) {
        ::UnmapViewOfFile(view_);
        view_ = nullptr;
    }
    mapping_.Close();
    size_ = 0;
}

void* SharedMemory::Ptr(uint64_t offset) const
{
    if (!IsOpen() || offset > size_)
        return nullptr;
    return Bytes() + HeaderBytes + offset;
}

void SharedMemory::Zero(uint64_t offset, uint64_t length)
{
    if (!IsOpen() || ReadU32(Bytes()) != Magic1)
        return;
    // The header size is read once and clamped to size_; for example, with size_ 100 and a header
    // now claiming 1000, offset 40 and length 0 zero bytes 40 to 99.
    uint64_t end = ReadU64(Bytes() + 8);
    if (end > size_)
        end = size_;
    if (offset >= end)
        return;
    if (length == 0 || length > end - offset)
        length = end - offset;
    std::memset(Bytes() + HeaderBytes + offset, 0, static_cast<size_t>(length));
}

bool SharedMemory::RestoreHeader()
{
    if (!IsOpen())
        return false;
    // Returns false both when closed and when the header already matches, so true means only that
    // this call rewrote the header.
    if (ReadU32(Bytes()) == Magic1 && ReadU32(Bytes() + 4) == Magic2 && ReadU64(Bytes() + 8) == size_)
        return false;
    const uint32_t magic[2] = {Magic1, Magic2};
    std::memcpy(Bytes(), magic, sizeof magic);
    std::memcpy(Bytes() + 8, &size_, sizeof size_);
    return true;
}

}  // namespace os
