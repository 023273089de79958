/*
 * Builds the security attributes the creating side hands to the section and to the mutexes and
 * events: the section's come from a converted SDDL text, the signals' from an open descriptor.
 */
#include "exproc/security.h"

// The SDDL conversion is not part of windows.h.

namespace ExProc {

SharedObjectSecurity::SharedObjectSecurity(const wchar_t* sddl)
{
    Setup(sddl);
}

SharedObjectSecurity::~SharedObjectSecurity()
{
    FreeConverted();
}

void SharedObjectSecurity::FreeConverted()
{
    if (converted_) {
        ::LocalFree(converted_);
        converted_ = nullptr;
    }
}

void SharedObjectSecurity::Setup(const wchar_t* sddl)
{
    // Drops any descriptor from an earlier Setup so that a second call does not leak it.
    FreeConverted();
    section_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    signals_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    // A text that does not convert leaves converted_ null, so ForSection gives null and the
    // section gets default security.
    if (sddl && !::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &converted_, nullptr))
        converted_ = nullptr;
    section_.lpSecurityDescriptor = converted_;
    // If either call fails, signals_ keeps a null descriptor pointer, which means default security
    // rather than an open DACL.
    if (::InitializeSecurityDescriptor(&open_, SECURITY_DESCRIPTOR_REVISION) &&
        ::SetSecurityDescriptorDacl(&open_, TRUE, nullptr, FALSE))
        signals_.lpSecurityDescriptor = &open_;
}

}  // namespace ExProc
