#pragma once
#include "foundation/win.h"

namespace os {

// The single owner of one kernel handle: whoever holds it closes it, in one place, exactly once.
// Both "no handle" values of the Win32 API (NULL and INVALID_HANDLE_VALUE) are held as empty, so
// callers never have to remember which one a given creation function returns on failure.
class Handle
{
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(Normalise(h)) {}
    ~Handle() { Close(); }

    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            Close();
            h_ = other.h_;
            other.h_ = nullptr;
        }
        return *this;
    }

    HANDLE Get() const { return h_; }
    bool IsValid() const { return h_ != nullptr; }

    // Takes over a new handle; the old one is closed first.
    void Reset(HANDLE h = nullptr)
    {
        Close();
        h_ = Normalise(h);
    }

    void Close()
    {
        if (h_) {
            ::CloseHandle(h_);
            h_ = nullptr;
        }
    }

private:
    static HANDLE Normalise(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

    HANDLE h_ = nullptr;
};

}  // namespace os
