#pragma once
#include <cstdint>

#include "foundation/handle.h"
#include "foundation/win.h"

namespace os {

// Page-file-backed named shared memory. The section begins with a 16-byte header that lets an
// opener check what it mapped and learn the payload size:
//   offset 0  u32 0xDEADBEEF   offset 4  u32 0xDDEEAADD   offset 8  u64 payload size
// followed by the payload. The other process may be hostile or broken, so Open believes the
// header only as far as the section really reaches.
//
// Last errors besides the system's own codes:
//   ERROR_INVALID_PARAMETER (87)   size 0 or empty name
//   ERROR_INVALID_DATA (13)        the section does not start with the magic
//   ERROR_BAD_LENGTH (24)          the header claims more payload than the section holds
//   ERROR_ARITHMETIC_OVERFLOW (534) the size cannot be mapped in this process's address space
class SharedMemory
{
public:
    static constexpr uint32_t Magic1 = 0xDEADBEEF;
    static constexpr uint32_t Magic2 = 0xDDEEAADD;
    static constexpr uint64_t HeaderBytes = 16;
    static constexpr size_t NameCapacity = 64;

    explicit SharedMemory(const wchar_t* name = nullptr);
    ~SharedMemory() { Close(); }
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    void SetName(const wchar_t* name);
    const wchar_t* Name() const { return name_; }

    // Service side. A section of that name that exists already is opened and its header
    // rewritten (the mapping fails if it is smaller than asked for).
    bool Create(uint64_t size, SECURITY_ATTRIBUTES* sa);
    // Driver side: maps the whole section after checking its header against the section's size.
    bool Open();
    bool IsOpen() const { return mapping_.IsValid() && view_ != nullptr; }
    void Close();

    // The payload at offset, or null when closed or when offset lies past the payload's end
    // (offset == Size() gives the end pointer).
    void* Ptr(uint64_t offset) const;
    // Zero-fills [offset, offset + length) of the payload; length 0 means to the end. Never
    // writes past the end, whatever the other process has put into the header meanwhile.
    void Zero(uint64_t offset, uint64_t length);
    // Creator side: writes the header again as Create wrote it when another process changed it;
    // true when it had to.
    bool RestoreHeader();

    // Payload bytes that this object mapped and checked (0 when closed).
    uint64_t Size() const { return size_; }
    uint32_t LastError() const { return lastError_; }

private:
    bool Fail(uint32_t error);
    unsigned char* Bytes() const { return static_cast<unsigned char*>(view_); }

    Handle mapping_;
    void* view_ = nullptr;
    uint64_t size_ = 0;
    uint32_t lastError_ = 0;
    wchar_t name_[NameCapacity];
};

}  // namespace os
