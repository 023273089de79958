// Helpers shared by the JSON library's tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "json/builder.h"
#include "json/parser.h"
#include "json/value.h"

namespace jsontest {

// A unit as itself when printable ASCII, else as <hex>.
inline void AppendPrintable(std::string& out, std::uint32_t ch) {
    if (ch >= 0x20 && ch < 0x7F) {
        out += static_cast<char>(ch);
    } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "<%X>", static_cast<unsigned>(ch));
        out += buf;
    }
}

// The system's way of reading a text: fresh root, builder and parser.
inline bool ParseText(const std::wstring& text, JSON::Value& root) {
    JSON::ParsingBuilder builder(&root);
    JSON::Parser parser(&builder);
    return Parse::ParseWholeString(parser, text);
}

// The text of the exception that f throws, or "no exception".
template <class F>
std::string ThrownText(F&& f) {
    try {
        f();
    } catch (const JSON::Exception& e) {
        return e.what();
    }
    return "no exception";
}

// Structural equality over what a reader can see: an object's members
// shadowed by a repeated key do not count.
inline bool Same(const JSON::Value& a, const JSON::Value& b) {
    if (a.GetType() != b.GetType()) {
        return false;
    }
    switch (a.GetType()) {
    case JSON::ValueType::Literal:
        return a.GetLiteralKind() == b.GetLiteralKind();
    case JSON::ValueType::Integer:
        return a.AsInt64() == b.AsInt64();
    case JSON::ValueType::Float: {
        const double x = a.AsDouble();
        const double y = b.AsDouble();
        return x == y && std::signbit(x) == std::signbit(y);
    }
    case JSON::ValueType::String:
        return a.AsWString() == b.AsWString();
    case JSON::ValueType::Array:
        if (a.Size() != b.Size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.Size(); ++i) {
            if (!Same(a[i], b[i])) {
                return false;
            }
        }
        return true;
    case JSON::ValueType::Object:
        if (a.KeyCount() != b.KeyCount()) {
            return false;
        }
        for (std::size_t i = 0; i < a.KeyCount(); ++i) {
            const JSON::Value* other = b.Find(std::wstring(a.KeyAt(i)));
            if (!other || !Same(a.MemberOfKeyAt(i), *other)) {
                return false;
            }
        }
        return true;
    default:
        return true;
    }
}

}  // namespace jsontest
