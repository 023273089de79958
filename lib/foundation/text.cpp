/*
 * Converts between UTF-16 wide strings and UTF-8. DecodeAll walks the bytes through DecodeUtf8 and
 * writes units with AppendUtf16; EncodeAll joins surrogate pairs and writes bytes with AppendUtf8.
 * The public strict forms pass strict as true, so the first malformed piece throws
 * std::range_error through BadConversion. The lenient forms put U+FFFD in its place and go on.
 */
#include "foundation/text.h"

#include <cstring>
#include <stdexcept>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

[[noreturn]] void BadConversion()
{
    throw std::range_error("bad conversion");
}

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Decodes one UTF-8 sequence at p (n bytes available). Returns the bytes consumed; ok tells
// whether they formed a well-formed code point. A malformed piece consumes its lead byte and
// the continuation bytes that were still acceptable, so one bad sequence gives one error.
size_t DecodeUtf8(const unsigned char* p, size_t n, char32_t& cp, bool& ok)
{
    ok = false;
    const unsigned char lead = p[0];
    size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        cp = lead;
        ok = true;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, cp = lead & 0x07;
    } else {
        return 1;  // stray continuation byte, C0/C1 (always overlong) or F5..FF
    }
    size_t i = 1;
    for (; i < length; ++i) {
        // The bad byte is not counted in the return, so the caller decodes it again as the start
        // of the next sequence.
        if (i >= n || (p[i] & 0xC0) != 0x80)
            return i;  // truncated
        // Each continuation adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms fail the minimum (E0 80 80 decodes to 0, below 0x800). Encoded surrogates
    // fail the range check (ED A0 80 gives 0xD800), and F4 90 80 80 gives 0x110000, above the
    // limit.
    ok = cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    return i;
}

void AppendUtf16(std::wstring& out, char32_t cp)
{
    if (cp < 0x10000) {
        out.push_back(static_cast<wchar_t>(cp));
    } else {
        // U+1F600 becomes 0xF600 after the subtraction, giving the pair D83D, DE00.
        cp -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    }
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::wstring DecodeAll(const char* text, size_t length, bool strict)
{
    std::wstring out;
    if (!text)
        return out;
    // Each UTF-8 byte yields at most one UTF-16 unit, so the input length bounds the whole output.
    out.reserve(length);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t pos = 0;
    while (pos < length) {
        char32_t cp;
        bool ok;
        // DecodeUtf8 consumes at least one byte and never more than it is offered, so pos moves
        // forward and stops at length.
        pos += DecodeUtf8(p + pos, length - pos, cp, ok);
        if (!ok) {
            if (strict)
                BadConversion();
            cp = kReplacement;
        }
        AppendUtf16(out, cp);
    }
    return out;
}

std::string EncodeAll(const wchar_t* text, size_t length, bool strict)
{
    std::string out;
    if (!text)
        return out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        // The cast keeps 16 bits, so cp holds one UTF-16 unit in 0..0xFFFF.
        char32_t cp = static_cast<char16_t>(text[i]);
        if (IsHighSurrogate(cp) && i + 1 < length && IsLowSurrogate(static_cast<char16_t>(text[i + 1]))) {
            // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char16_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
            if (strict)
                BadConversion();
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

}  // namespace

std::string ToUtf8(const std::wstring& text)
{
    // Converts by size, so embedded NULs are converted too; the pointer form stops at the first
    // NUL.
    return EncodeAll(text.data(), text.size(), true);
}

std::string ToUtf8(const wchar_t* text)
{
    return EncodeAll(text, text ? wcslen(text) : 0, true);
}

std::wstring FromUtf8(const std::string& text)
{
    return DecodeAll(text.data(), text.size(), true);
}

std::wstring FromUtf8(const char* text)
{
    return DecodeAll(text, text ? strlen(text) : 0, true);
}

std::string ToUtf8Lenient(const wchar_t* text, size_t length)
{
    return EncodeAll(text, length, false);
}

std::wstring FromUtf8Lenient(const char* text, size_t length)
{
    return DecodeAll(text, length, false);
}

void DropUtf8Bom(std::string& bytes)
{
    // A string shorter than three bytes compares unequal and is left as it is.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        bytes.erase(0, 3);
}

wchar_t* HexU32(wchar_t* out, uint32_t value)
{
    static const wchar_t digits[] = L"0123456789ABCDEF";
    // Digits are written from the last position back, so 0x1A gives "0000001A"; out must hold nine
    // units.
    for (int i = 7; i >= 0; --i) {
        out[i] = digits[value & 0xF];
        value >>= 4;
    }
    out[8] = L'\0';
    return out + 8;
}

const wchar_t* StrRChr(const wchar_t* text, wchar_t c)
{
    return wcsrchr(text, c);
}
