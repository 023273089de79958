#pragma once
#include <cstdint>
#include <string>

#include "foundation/errinfo.h"

// Whole-file reading and writing for settings and state files, with ErrInfo results.
namespace fs {

// Writes the file completely or not at all: the bytes go to a temporary file beside it, which
// replaces the old file only when everything was written. A failure leaves the old file intact.
ErrInfo WriteWholeFile(const wchar_t* path, const void* data, uint32_t size);
ErrInfo WriteWholeFile(const wchar_t* path, const char* utf8Text);
// Written as UTF-8 without a byte-order mark; text with an unpaired surrogate fails (1113).
ErrInfo WriteWholeFile(const wchar_t* path, const std::wstring& text);

// The bytes as they are.
ErrInfo ReadWholeFile(const wchar_t* path, std::string& out);
// UTF-8 text; a leading byte-order mark is dropped. Bytes that are not UTF-8 fail the read
// (code 1113) instead of throwing.
ErrInfo ReadWholeFile(const wchar_t* path, std::wstring& out);

// Keeps a copy of the file's bytes beside it under the first free name "<path>.<n>.bad" (n from 1),
// never replacing an earlier copy; copyPath gets the name used.
ErrInfo KeepRefusedCopy(const wchar_t* path, std::wstring& copyPath);

}  // namespace fs
