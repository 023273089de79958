// JSON value tree and its compact writer.
//
// All text is wide (UTF-16 units on Windows); converting to and from UTF-8
// for files and datagrams is the caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace JSON {

// Deepest nesting of arrays and objects that the parser, the builder and the
// writer accept. Copying and destroying a tree recurse once per level, so the
// limit keeps every parsed tree far from the end of a 1 MB thread stack on
// both architectures (measured: well under 300 KB at this depth in a debug
// build). Real settings and messages nest three levels deep; a control
// datagram (1432 bytes) cannot hold more than about 1,400 levels, so no
// datagram ever reaches the limit.
constexpr std::size_t kMaxNestingDepth = 2048;

enum class ValueType : std::uint32_t {
    Undefined = 0,
    Literal = 1,
    Object = 2,
    Array = 3,
    Integer = 4,
    Float = 5,
    String = 6,
};

enum class LiteralKind : std::uint32_t {
    None = 0,
    Null = 1,
    False = 2,
    True = 3,
};

class Exception : public std::exception {
public:
    explicit Exception(const char* text) noexcept;
    explicit Exception(const std::string& text) noexcept : Exception(text.c_str()) {}
    const char* what() const noexcept override { return message_; }

private:
    // A fixed buffer: copying an exception can never throw.
    char message_[256];
};

class Value {
public:
    // std::less<> lets lookups by a plain wide C string avoid a temporary
    // string; comparing std::wstring compares UTF-16 units as unsigned.
    using KeyMap = std::map<std::wstring, std::size_t, std::less<>>;

    Value() noexcept = default;
    Value(const Value& other) = default;
    Value(Value&& other) noexcept = default;
    // Both assignments build the new content before releasing the old, so a
    // value may be assigned one of its own descendants.
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    virtual ~Value() = default;

    void Swap(Value& other) noexcept;

    void Clear() noexcept;
    ValueType GetType() const noexcept { return type_; }
    LiteralKind GetLiteralKind() const noexcept { return literal_; }

    int AsInt() const;
    unsigned AsUInt() const;
    std::int64_t AsInt64() const;
    const std::wstring& AsWString() const;
    double AsDouble() const;
    std::size_t Size() const;

    const Value& operator[](std::size_t index) const;
    // Without these, v[0] would be ambiguous with the key overloads.
    const Value& operator[](int index) const { return (*this)[static_cast<std::size_t>(index)]; }
    const Value& operator[](const wchar_t* key) const;
    const Value& operator[](const std::wstring& key) const;
    const Value* Find(const wchar_t* key) const;
    const Value* Find(const std::wstring& key) const;

    // Growing subscripts. The reference they return lives only until the
    // same container grows again: keep it no longer than that.
    Value& operator[](std::size_t index);
    Value& operator[](int index) { return (*this)[static_cast<std::size_t>(index)]; }
    Value& operator[](const wchar_t* key);
    Value& operator[](const std::wstring& key);

    void SetInt64(std::int64_t v);
    void SetInt(int v);
    void SetUInt(unsigned v);
    void SetUInt64(std::uint64_t v);
    void SetWString(const std::wstring& s);
    void SetWString(const wchar_t* s);
    void SetDouble(double v);

    std::wstring& WriteText(std::wstring& out) const;
    static void WriteEscapedString(std::wstring& out, const std::wstring& s);

    // Read-only views of an object's reachable members in key order and of
    // its member storage (which also holds members shadowed by a repeated key).
    const KeyMap& Keys() const noexcept { return keys_; }
    const std::vector<Value>& Members() const noexcept { return members_; }

private:
    friend class ParsingBuilder;

    void BecomeType(ValueType type) noexcept;
    const Value& MemberAt(std::size_t index) const;
    const Value& MemberByKey(std::wstring_view key) const;
    const Value* FindKey(std::wstring_view key) const;
    Value& GrowKey(std::wstring_view key);
    void Write(std::wstring& out, std::size_t depth) const;

    ValueType type_ = ValueType::Undefined;
    LiteralKind literal_ = LiteralKind::None;
    std::wstring string_;
    KeyMap keys_;
    std::vector<Value> members_;
    std::vector<Value> elements_;
    double double_ = 0.0;
    std::int64_t int64_ = 0;
};

std::wstring ValueToString(const Value& value);

}  // namespace JSON
