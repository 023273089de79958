#pragma once
// The one COM class of the driver library and the identity of this build (x64 or x86): class id,
// file name and the names under which it is registered.
#include "comframe.h"
#include "foundation/win.h"

namespace vx418com {

// The driver's class id; the same 16 bytes are the interface id of IASIO and the class id that
// the driver presents to the service.
const CLSID& GetDriverClsid();

struct DriverIdentity
{
    const char* libraryName;  // the file name the module is looked up by
    const char* driverKey;    // the key under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO
    const char* description;
};
const DriverIdentity& GetDriverIdentity();

// The create function of the class table entry. It hands over to
// vx418com::ZarvekAsioDriver::CreateInstance, which is defined with the driver object.
CUnknown* CreateDriverObject(IUnknown* outer, HRESULT* result);

extern const CFactoryTemplate g_Templates[];
extern const int g_cTemplates;

}  // namespace vx418com
