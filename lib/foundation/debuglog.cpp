#include "foundation/debuglog.h"

#include <cstring>
#include <cwchar>

#include "foundation/text.h"

// The overloads that lead into the two cores. Narrow text is decoded leniently: a caller's bad
// bytes must cost only those bytes, never an exception from the log.

void IDebugLog::Write(const std::string& text)
{
    Write(FromUtf8Lenient(text.data(), text.size()));
}

void IDebugLog::Write(const char* text, size_t length)
{
    if (text)
        Write(FromUtf8Lenient(text, length));
}

void IDebugLog::Write(const char* text)
{
    if (text)
        Write(FromUtf8Lenient(text, strlen(text)));
}

void IDebugLog::Write(const std::wstring& text)
{
    Write(text.data(), text.size());
}

void IDebugLog::Write(const wchar_t* text)
{
    if (text)
        Write(text, wcslen(text));
}

void IDebugLog::Trace(const std::string& text)
{
    Trace(FromUtf8Lenient(text.data(), text.size()));
}

void IDebugLog::Trace(const char* text, size_t length)
{
    if (text)
        Trace(FromUtf8Lenient(text, length));
}

void IDebugLog::Trace(const char* text)
{
    if (text)
        Trace(FromUtf8Lenient(text, strlen(text)));
}

void IDebugLog::Trace(const std::wstring& text)
{
    Trace(text.data(), text.size());
}

void IDebugLog::Trace(const wchar_t* text)
{
    if (text)
        Trace(text, wcslen(text));
}
