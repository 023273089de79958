/*
 * Names and drives the events and mutexes that processes share. SetName fills a fixed, NUL-padded
 * name. Create and Open close any held handle, call the system and pass the result to Adopt, which
 * keeps the error code. Set, Reset, Wait, LockFor and Unlock act only while a handle is held.
 */
#include "foundation/namedobjects.h"

#include <initializer_list>

namespace os {

NamedObject::NamedObject(const wchar_t* prefix, const wchar_t* suffix)
{
    SetName(prefix, suffix);
}

void NamedObject::SetName(const wchar_t* prefix, const wchar_t* suffix)
{
    if (!prefix) {
        prefix = suffix;
        suffix = nullptr;
    }
    size_t n = 0;
    // At most 63 characters are copied: a 60-character prefix with a 10-character suffix keeps 3
    // of the suffix.
    for (const wchar_t* part : {prefix, suffix})
        for (; part && *part && n < NameCapacity - 1; ++part)
            name_[n++] = *part;
    // Zeroing the rest of the buffer ensures the name ends in NUL, even when it is cut.
    for (; n < NameCapacity; ++n)
        name_[n] = L'\0';
}

bool NamedObject::Adopt(HANDLE h)
{
    handle_.Reset(h);
    // Handle holds INVALID_HANDLE_VALUE as empty, so IsValid covers both failure values that the
    // create and open calls return.
    lastError_ = handle_.IsValid() ? 0 : ::GetLastError();
    return handle_.IsValid();
}

bool NamedEvent::Create(SECURITY_ATTRIBUTES* sa)
{
    Close();
    return Adopt(::CreateEventW(sa, TRUE, FALSE, Name()));
}

bool NamedEvent::Open()
{
    Close();
    // This asks only for the access that Wait, Set and Reset use; TRUE lets child processes
    // inherit the handle.
    return Adopt(::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, TRUE, Name()));
}

void NamedEvent::Set()
{
    if (IsOpen())
        ::SetEvent(handle_.Get());
}

void NamedEvent::Reset()
{
    if (IsOpen())
        ::ResetEvent(handle_.Get());
}

unsigned NamedEvent::Wait(unsigned ms)
{
    if (!IsOpen())
        return Failed;
    switch (::WaitForSingleObject(handle_.Get(), ms)) {
    case WAIT_OBJECT_0: return Signalled;
    case WAIT_TIMEOUT: return TimedOut;
    default: return Failed;
    }
}

bool NamedMutex::Create(SECURITY_ATTRIBUTES* sa)
{
    Close();
    return Adopt(::CreateMutexW(sa, FALSE, Name()));
}

bool NamedMutex::Open()
{
    Close();
    return Adopt(::OpenMutexW(SYNCHRONIZE, TRUE, Name()));
}

bool NamedMutex::Lock()
{
    return LockFor(INFINITE) == Acquired;
}

NamedMutex::LockResult NamedMutex::LockFor(unsigned timeoutMs)
{
    if (!IsOpen())
        return Failed;
    const DWORD r = ::WaitForSingleObject(handle_.Get(), timeoutMs);
    // An abandoned wait still gives this thread ownership, so it needs Unlock like any acquire.
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED)
        return Acquired;
    return r == WAIT_TIMEOUT ? TimedOut : Failed;
}

void NamedMutex::Unlock()
{
    if (IsOpen())
        ::ReleaseMutex(handle_.Get());
}

}  // namespace os
