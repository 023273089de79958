#pragma once
// The one way this project includes the Windows headers. Winsock 2 must come before windows.h,
// and the A/W name macros are removed because classes here have methods of those names
// (fs::IFS::DeleteFile, MoveFile, CreateDirectory...). Call the W functions explicitly.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <sddl.h>
#include <winioctl.h>
#include <mmsystem.h>
#include <tlhelp32.h>
// COM declarations (IUnknown, IClassFactory, StringFromCLSID) only for targets that define
// VX_WIN_COM: objbase.h brings macros such as `small` and `interface` that other code must not see.
#ifdef VX_WIN_COM
#include <objbase.h>
#endif

#undef DeleteFile
#undef MoveFile
#undef CreateDirectory
#undef GetMessage
#undef SendMessage
#undef PostMessage
#undef CreateEvent
#undef CreateMutex
#undef OpenEvent
#undef OpenMutex
#undef GetModuleFileName
#undef GetTempPath
#undef CreateFile
#undef FindFirstFile
#undef FindNextFile
#undef SetFileAttributes
#undef GetFileAttributes
#undef MoveFileEx
#undef CreateService
#undef OpenService
#undef StartService
#undef RegisterServiceCtrlHandler
#undef GetObject
#undef Yield
#undef min
#undef max
