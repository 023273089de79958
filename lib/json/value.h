// JSON value tree and its compact writer.
//
// All text is wide (UTF-16 units on Windows); converting to and from UTF-8
// for files and datagrams is the caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace JSON {

// Deepest nesting of arrays and objects that the parser, the builder and the
// writer accept. Real settings and messages nest three levels deep, and a
// control datagram (1,432 bytes) holds at most about 1,400 levels. Copying,
// writing and destroying use no stack per level, so a tree built in code may
// nest deeper; it is only refused when written.
constexpr std::size_t kMaxNestingDepth = 2048;

namespace detail {

// A stack whose first N entries live inside the object, so that reading a
// typical text allocates nothing for its nesting.
template <class T, std::size_t N>
class SmallStack {
public:
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    T& back() noexcept { return size_ <= N ? inline_[size_ - 1] : spill_.back(); }
    T& operator[](std::size_t i) noexcept { return i < N ? inline_[i] : spill_[i - N]; }
    void push_back(const T& v) {
        if (size_ < N) {
            inline_[size_] = v;
        } else {
            spill_.push_back(v);
        }
        ++size_;
    }
    void pop_back() noexcept {
        if (size_ > N) {
            spill_.pop_back();
        }
        --size_;
    }
    void clear() noexcept {
        spill_.clear();
        size_ = 0;
    }

private:
    T inline_[N] = {};
    std::vector<T> spill_;
    std::size_t size_ = 0;
};

}  // namespace detail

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

class Value final {
public:
    Value() noexcept = default;
    Value(const Value& other);
    Value(Value&& other) noexcept = default;
    // Both assignments build the new content before releasing the old, so a
    // value may be assigned one of its own descendants.
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    virtual ~Value();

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

    // An object's keys in ascending order of their UTF-16 units, and the
    // member each designates (0 keys for any other type).
    std::size_t KeyCount() const noexcept { return keys_.size(); }
    std::wstring_view KeyAt(std::size_t i) const;
    const Value& MemberOfKeyAt(std::size_t i) const;
    // Members stored, including those shadowed by a repeated key.
    std::size_t MemberCount() const noexcept { return type_ == ValueType::Object ? items_.size() : 0; }

private:
    friend class ParsingBuilder;

    // The key table is one sorted vector; a key of up to kShortKey units is
    // held in its entry, a longer one in string_, so that a typical object
    // costs one allocation for all its keys.
    static constexpr std::size_t kShortKey = 16;
    struct KeyEntry {
        std::size_t member;
        std::size_t length;
        union {
            wchar_t text[kShortKey];
            std::size_t offset;
        };
    };

    // Copies everything but the items into this empty value.
    void CopyScalars(const Value& other);
    // Takes the items of every container nested below the items into a
    // flat work list before they are destroyed, so that no destructor
    // recurses more than two levels.
    void ReleaseNested() noexcept;
    // Items grow to the next multiple of 16 above the wanted index, and at
    // least double, so that filling a large array one item at a time stays
    // linear. The capacity to reserve before taking index >= capacity.
    static std::size_t GrownCapacity(std::size_t index, std::size_t capacity);
    void BecomeType(ValueType type) noexcept;
    std::wstring_view KeyText(const KeyEntry& e) const noexcept {
        return std::wstring_view(e.length <= kShortKey ? e.text : string_.data() + e.offset, e.length);
    }
    // The first entry whose key is not below key.
    std::size_t LowerBound(std::wstring_view key) const noexcept;
    // Maps key to member, replacing the member of an existing key.
    void MapKey(std::wstring_view key, std::size_t member);
    bool HasKey(std::wstring_view key) const noexcept;
    const Value& Member(std::size_t index) const;
    const Value* FindKey(std::wstring_view key) const;
    const Value& MemberByKey(std::wstring_view key) const;
    Value& GrowKey(std::wstring_view key);
    void WriteTree(std::wstring& out) const;
    void WriteLeaf(std::wstring& out) const;

    ValueType type_ = ValueType::Undefined;
    LiteralKind literal_ = LiteralKind::None;
    // A String's text, or an Object's long keys one after another.
    std::wstring string_;
    std::vector<KeyEntry> keys_;
    // An Object's members in the order added, or an Array's elements.
    std::vector<Value> items_;
    double double_ = 0.0;
    std::int64_t int64_ = 0;
};

std::wstring ValueToString(const Value& value);

}  // namespace JSON
