// Builds a JSON::Value tree from the parser's events.
//
// Reading a JSON text: an Undefined root value, a ParsingBuilder on it, a
// fresh Parser on the builder, then Parse::ParseWholeString. Every syntax
// error then arrives as a JSON::Exception thrown out of the parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/parser.h"
#include "json/value.h"

namespace JSON {

// A key given twice in one object, where the builder refuses that
// (ParsingBuilder::RefuseRepeatedKeys); what() is "repeated key".
class RepeatedKeyError : public Exception {
public:
    RepeatedKeyError() noexcept : Exception("repeated key") {}
};

class ParsingBuilder : public IParserCallback {
public:
    // The root is not owned; it is cleared here when not null.
    explicit ParsingBuilder(Value* root);

    // Whether a key given twice in one object throws RepeatedKeyError (at the
    // end of its second occurrence; LastKey names it). Off by default: the
    // later member wins and the earlier one stays, unreachable.
    void RefuseRepeatedKeys(bool refuse) noexcept { refuseRepeatedKeys_ = refuse; }
    // The key read last, or being read.
    std::wstring_view LastKey() const noexcept { return key_.view(); }

    // Starts over at the root, whatever node a failed parse stopped at.
    void Reset() override;
    // Throws the error's text; never returns.
    void OnError(std::uint32_t code) override;
    void BeginObject() override;
    void NextObjectItem() override;
    void EndObject() override;
    void BeginArray() override;
    void NextArrayItem() override;
    void EndArray() override;
    void BeginKey() override;
    void KeyChar(std::uint32_t ch) override;
    void EndKey() override;
    void BeginString() override;
    void StringChar(std::uint32_t ch) override;
    void KeyChars(const wchar_t* run, std::size_t n) override;
    void StringChars(const wchar_t* run, std::size_t n) override;
    void EndString() override;
    void Literal(std::uint32_t kind) override;
    void Integer(std::int64_t v) override;
    void Float(double d) override;

private:
    // One open container.
    struct Open {
        // The container when its address is fixed while it is open (the root,
        // or an item that its parent holds already), else null: it is its
        // parent's first item, still waiting among firsts_.
        Value* placed;
        // Whether its items are in its items_, which happens at the second.
        bool inPlace;
    };

    // The first item of each open container, by level, for as long as it is
    // the only one: a container reserves room only once a second item
    // arrives, and a container of one item gets exactly one. The first few
    // levels live in the builder itself, so a typical text allocates nothing
    // here.
    class FirstItems {
    public:
        std::size_t size() const noexcept { return size_; }
        Value& operator[](std::size_t level) noexcept {
            return level < kInline ? inline_[level] : spill_[level - kInline];
        }
        Value& back() noexcept { return (*this)[size_ - 1]; }
        void push_back();
        void pop_back() noexcept;
        void clear() noexcept;

    private:
        static constexpr std::size_t kInline = 4;
        Value inline_[kInline];
        std::vector<Value> spill_;
        std::size_t size_ = 0;
    };

    Value& ContainerAt(std::size_t level) noexcept {
        const Open& open = open_[level];
        return open.placed ? *open.placed : firsts_[level - 1];
    }
    Value& StartValue(ValueType type);
    void OpenContainer(ValueType type);
    void NextItem(ValueType type, const char* emptyText);
    void EndContainer();

    // The key being read, in the builder itself while it is short.
    class Key {
    public:
        void clear() noexcept {
            length_ = 0;
            long_.clear();
        }
        void append(const wchar_t* run, std::size_t n);
        std::wstring_view view() const noexcept {
            return length_ <= kInline ? std::wstring_view(inline_, length_) : std::wstring_view(long_);
        }

    private:
        static constexpr std::size_t kInline = 32;
        wchar_t inline_[kInline];
        // Above kInline once the key has moved to long_.
        std::size_t length_ = 0;
        std::wstring long_;
    };

    Value* root_;
    // The value that the next value event fills: the last item of the
    // innermost open container, or the root. Set anew by every event that
    // opens, adds or closes an item, and never kept across a growth.
    Value* current_;
    detail::SmallStack<Open, 32> open_;
    FirstItems firsts_;
    Key key_;
    bool refuseRepeatedKeys_ = false;
};

}  // namespace JSON
