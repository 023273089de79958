// The two sides of the JSON benchmark (json_bench.cpp), each in a file of its
// own: RapidJSON's machine code then stays the same whatever changes in this
// library, and each call costs both sides the same.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace jsonbench {

// A whole parse, the tree built and freed; returns something to keep.
std::size_t OursParse(const std::wstring& text);
std::size_t RapidParse(const std::wstring& text);

// Writing one parsed text again and again into a reused buffer.
class Writer {
public:
    virtual ~Writer() = default;
    // Returns the length written.
    virtual std::size_t Write() = 0;
};
// Null when the text does not parse.
std::unique_ptr<Writer> OursWriter(const std::wstring& text);
std::unique_ptr<Writer> RapidWriter(const std::wstring& text);

}  // namespace jsonbench
