// Builds a JSON::Value tree from the parser's events.
//
// Reading a JSON text: an Undefined root value, a ParsingBuilder on it, a
// fresh Parser on the builder, then Parse::ParseWholeString. Every syntax
// error then arrives as a JSON::Exception thrown out of the parse.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/parser.h"
#include "json/value.h"

namespace JSON {

class ParsingBuilder : public IParserCallback {
public:
    // The root is not owned; it is cleared here when not null.
    explicit ParsingBuilder(Value* root);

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
    static void AppendSlot(std::vector<Value>& items);
    Value& StartValue(ValueType type);
    void OpenContainer(ValueType type);
    void NextItem(ValueType type, const char* emptyText);
    void EndContainer();

    Value* root_;
    // The value the next value event fills: the last member or element of
    // the innermost open container, or the root. Containers on the stack
    // never grow while a child is open, so these addresses stay valid.
    Value* current_;
    detail::SmallStack<Value*, 32> stack_;
    std::wstring key_;
};

}  // namespace JSON
