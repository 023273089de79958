#pragma once
#include <string>

#include "foundation/win.h"

// The module (program or library) whose memory holds address; null address: the module that
// holds this code, so that a library names itself rather than its host program. Null when the
// memory query fails.
HMODULE GetModuleBase(const void* address = nullptr);

// The file name of a module (default: the one holding this code). keepDir keeps the folder (and
// normalises the path), keepExt the extension: (false, true) gives "service.exe", (false, false)
// "service". Empty when the system cannot name the module.
std::wstring GetModuleName(bool keepDir, bool keepExt, HMODULE module = nullptr);
