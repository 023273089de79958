#pragma once
#include "foundation/win.h"

namespace ExProc {

// The security that the creating side (the service) gives the shared objects: the sections get
// the descriptor of an SDDL text, or default security when there is none or it does not convert;
// the mutexes and events get a null DACL, open to every user, so that drivers in host processes
// of any account can wait on them and signal them. The opening side gives no security.
class SharedObjectSecurity
{
public:
    explicit SharedObjectSecurity(const wchar_t* sddl);
    ~SharedObjectSecurity();
    SharedObjectSecurity(const SharedObjectSecurity&) = delete;
    SharedObjectSecurity& operator=(const SharedObjectSecurity&) = delete;

    // Replaces what was built before.
    void Setup(const wchar_t* sddl);

    // For CreateFileMappingW: null (default security) when no descriptor was built.
    SECURITY_ATTRIBUTES* ForSection() { return section_.lpSecurityDescriptor ? &section_ : nullptr; }
    // For CreateMutexW / CreateEventW.
    SECURITY_ATTRIBUTES* ForSignals() { return &signals_; }

private:
    void FreeConverted();

    PSECURITY_DESCRIPTOR converted_ = nullptr;  // LocalAlloc'd by the conversion
    SECURITY_DESCRIPTOR open_{};
    SECURITY_ATTRIBUTES section_{};
    SECURITY_ATTRIBUTES signals_{};
};

}  // namespace ExProc
