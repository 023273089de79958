#pragma once
#include <wchar.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// UTF-16 <-> UTF-8. The strict forms throw std::range_error("bad conversion") on anything that is
// not well-formed: an unpaired surrogate in wide text; in UTF-8 a stray or missing continuation
// byte, a truncated sequence, an overlong form, an encoded surrogate, or a code point above
// U+10FFFF. No byte-order mark is read or written. A null pointer converts as empty text.
std::string ToUtf8(const std::wstring& text);
std::string ToUtf8(const wchar_t* text);
std::wstring FromUtf8(const std::string& text);
std::wstring FromUtf8(const char* text);

// The forms for callers that must never fail (the log): every malformed piece becomes U+FFFD.
std::string ToUtf8Lenient(const wchar_t* text, size_t length);
std::wstring FromUtf8Lenient(const char* text, size_t length);

// A leading UTF-8 byte-order mark (files saved by Windows editors) is dropped.
void DropUtf8Bom(std::string& bytes);

namespace text_detail {

// Wide strings go to the formatter as their characters; everything else as it is.
inline const wchar_t* FormatArg(const std::wstring& s) { return s.c_str(); }
template <typename T>
inline T FormatArg(T v)
{
    static_assert(std::is_arithmetic<T>::value || std::is_pointer<T>::value || std::is_enum<T>::value,
                  "StringFormat takes numbers, pointers and wide strings");
    return v;
}

}  // namespace text_detail

// printf-style formatting with the wide-character rules of the system's C library: %s takes a
// wide string (%hs a narrow one). msvcrt's _snwprintf is used deliberately; the mingw printf
// family reads %s as narrow. The result has exactly the formatted length; a format error gives
// an empty string.
template <typename... Args>
std::wstring StringFormat(const std::wstring& format, const Args&... args)
{
    const int n = ::_snwprintf(nullptr, 0, format.c_str(), text_detail::FormatArg(args)...);
    if (n <= 0)
        return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    const int written = ::_snwprintf(&out[0], out.size(), format.c_str(), text_detail::FormatArg(args)...);
    if (written < 0 || static_cast<size_t>(written) != out.size())
        return std::wstring();
    return out;
}

// Exactly 8 upper-case hexadecimal digits and a NUL; returns the position of the NUL.
wchar_t* HexU32(wchar_t* out, uint32_t value);
const wchar_t* StrRChr(const wchar_t* text, wchar_t c);
