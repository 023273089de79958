// The audio card service program.
#include "foundation/environment.h"
#include "servicerunner.h"

int wmain(int argc, wchar_t** argv)
{
    {
        // The first reference creates the environment and its log.
        EnvironmentRef environment;
        environment.Get()->GetLog();
    }
    const int code = RunCommandLine(argc, argv);
    // The creator's reference: ends the environment and its log.
    EnvironmentRef::Release();
    return code;
}
