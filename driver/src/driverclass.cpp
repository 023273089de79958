/*
 * Supplies this build's driver class id, its file and registration names, and the one-entry class
 * table that DllGetClassObject searches. The preprocessor picks the 64-bit or the 32-bit set, so
 * each build registers and serves only its own class.
 */
#include "driverclass.h"

#include "exproc/comsrvproto.h"

namespace vx418com {

namespace {
// Constant-initialised, so the class table below is complete before any code of the module runs.
#ifdef _WIN64
const CLSID* const driverClsid = &vx418srv::ComSrvProto::ClassIdDriver64;
#else
const CLSID* const driverClsid = &vx418srv::ComSrvProto::ClassIdDriver32;
#endif
}  // namespace

const CLSID& GetDriverClsid()
{
    return *driverClsid;
}

const DriverIdentity& GetDriverIdentity()
{
#ifdef _WIN64
    static const DriverIdentity identity{"vxasiodr64.dll", "Zarvek ASIO Driver (64-bit version)",
                                         "Zarvek ASIO Driver (64-bit)"};
#else
    static const DriverIdentity identity{"vxasiodr32.dll", "Zarvek ASIO Driver (32-bit version)",
                                         "Zarvek ASIO Driver (32-bit)"};
#endif
    return identity;
}

const CFactoryTemplate g_Templates[] = {
    {L"VXASIODR", driverClsid, &CreateDriverObject},
};
// The element count comes from the array's size, here 1; GetClassObjectFrom looks at exactly this
// many entries.
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

}  // namespace vx418com
