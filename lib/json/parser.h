// Character-driven JSON push parser.
//
// The parser is fed one character at a time and reports what it recognises
// as events to an IParserCallback; it builds no values itself (see
// ParsingBuilder in json/builder.h for the tree-building callback).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json/value.h"

namespace Parse {

class IGenericCharParser {
public:
    virtual ~IGenericCharParser() = default;
    virtual void Reset() = 0;
    virtual bool PutChar(std::uint32_t ch) = 0;
    virtual void Finish() = 0;
    virtual bool IsFailed() const = 0;
    virtual bool IsComplete() const = 0;
};

}  // namespace Parse

namespace JSON {

enum class ParserError : std::uint32_t {
    None = 0,
    ValueExpected = 1,
    InvalidEndStreamChars = 2,
    SquareBracketMismatch = 3,
    CommaOrRightSquareBracketExpected = 4,
    CurlyBraceMismatch = 5,
    KeyStringExpected = 6,
    ColonExpected = 7,
    CommaOrRightCurlyBraceExpected = 8,
    InvalidStringChar = 9,
    InvalidEscape = 10,
    DigitExpected = 11,
    IntegerOverflow = 12,
    FractionOverflow = 13,
    // Also raised for a number too large for a double (1e400).
    ExponentOverflow = 14,
    WrongNumberSyntax = 15,
    InvalidComma = 16,
    WrongLiteralChar = 17,
    MisplacedClosing = 18,
    UnclosedString = 19,
    UnclosedContainer = 20,
    // More than kMaxNestingDepth arrays and objects open at once.
    NestingTooDeep = 21,
};

// The fixed text of an error code; "unidentified parser error" for a code
// the parser never raises.
const char* ParserErrorText(std::uint32_t code) noexcept;

class IParserCallback {
public:
    virtual ~IParserCallback() = default;
    virtual void Reset() = 0;
    virtual void OnError(std::uint32_t code) = 0;
    virtual void BeginObject() = 0;
    virtual void NextObjectItem() = 0;
    virtual void EndObject() = 0;
    virtual void BeginArray() = 0;
    virtual void NextArrayItem() = 0;
    virtual void EndArray() = 0;
    virtual void BeginKey() = 0;
    virtual void KeyChar(std::uint32_t ch) = 0;
    virtual void EndKey() = 0;
    virtual void BeginString() = 0;
    virtual void StringChar(std::uint32_t ch) = 0;
    virtual void EndString() = 0;
    virtual void Literal(std::uint32_t kind) = 0;
    virtual void Integer(std::int64_t v) = 0;
    virtual void Float(double d) = 0;
    // A run of plain units of a key or string (no quote, backslash or
    // control character), as whole-text parsing reports them to save a call
    // per character. The default passes them on one by one.
    virtual void KeyChars(const wchar_t* run, std::size_t n);
    virtual void StringChars(const wchar_t* run, std::size_t n);
};

class IParser : public Parse::IGenericCharParser {
public:
    virtual void SetCallback(IParserCallback* callback) = 0;
    virtual IParserCallback* GetCallback() const = 0;
    virtual std::uint32_t GetErrorCode() const = 0;
};

class Parser final : public IParser {
public:
    // The callback is not owned and may be null (events are then dropped).
    explicit Parser(IParserCallback* callback = nullptr);

    void Reset() override;
    // After an error every character is refused without being looked at.
    bool PutChar(std::uint32_t ch) override;
    void Finish() override;
    bool IsFailed() const override { return failed_; }
    bool IsComplete() const override { return state_ == State::AfterRoot; }

    // The same as PutChar for each unit in turn, stopping after the unit that
    // completes the root value; returns whether it is complete. Runs of
    // plain string units go to the callback's KeyChars and StringChars.
    bool PutUntilComplete(const wchar_t* first, const wchar_t* last);

    void SetCallback(IParserCallback* callback) override { callback_ = callback; }
    IParserCallback* GetCallback() const override { return callback_; }
    std::uint32_t GetErrorCode() const override { return errorCode_; }

private:
    enum class State : std::uint8_t {
        ExpectValue, AfterRoot, ArrayStart, AfterArrayItem, ObjectStart, ExpectColon,
        AfterObjectItem, String, Escape, UnicodeEscape, AfterMinus, IntDigits, AfterInt,
        Fraction, ExponentStart, Exponent, LiteralFalse, LiteralTrue, LiteralNull,
    };
    enum : std::uint32_t { kObject = 1, kArray = 2 };
    struct Container {
        std::uint32_t kind;
        std::uint32_t items;
    };

    void Step(std::uint32_t cls, std::uint32_t ch);
    void Raise(ParserError error);
    void ValueComplete();
    void CloseContainer(std::uint32_t kind);
    void OpenContainer(std::uint32_t kind);
    void ClearNumber();
    bool ToDouble(double& out) const;
    void NumberEnd(std::uint32_t cls);
    void EscapeDone();
    void LiteralChar(std::uint32_t ch, const char* word, std::uint32_t kind);

    void ExpectValue(std::uint32_t cls, std::uint32_t ch);
    void AfterRoot(std::uint32_t cls, std::uint32_t ch);
    void ArrayStart(std::uint32_t cls, std::uint32_t ch);
    void NextItem();
    void AfterItem(std::uint32_t cls, std::uint32_t kind);
    void ObjectStart(std::uint32_t cls, std::uint32_t ch);
    void ExpectColon(std::uint32_t cls, std::uint32_t ch);
    void String(std::uint32_t cls, std::uint32_t ch);
    void Escape(std::uint32_t cls, std::uint32_t ch);
    void UnicodeEscape(std::uint32_t cls, std::uint32_t ch);
    void AfterMinus(std::uint32_t cls, std::uint32_t ch);
    void IntDigits(std::uint32_t cls, std::uint32_t ch);
    void AfterInt(std::uint32_t cls, std::uint32_t ch);
    void Fraction(std::uint32_t cls, std::uint32_t ch);
    void ExponentStart(std::uint32_t cls, std::uint32_t ch);
    void Exponent(std::uint32_t cls, std::uint32_t ch);
    void LiteralFalse(std::uint32_t cls, std::uint32_t ch);
    void LiteralTrue(std::uint32_t cls, std::uint32_t ch);
    void LiteralNull(std::uint32_t cls, std::uint32_t ch);

    IParserCallback* callback_;
    State state_ = State::ExpectValue;
    std::uint32_t scratch_ = 0;
    detail::SmallStack<Container, 32> stack_;
    std::uint64_t intDigits_ = 0;
    std::uint64_t fracDigits_ = 0;
    std::uint64_t expDigits_ = 0;
    std::uint32_t fracCount_ = 0;
    std::uint32_t expCount_ = 0;
    bool negative_ = false;
    bool expNegative_ = false;
    std::uint32_t escapeValue_ = 0;
    bool inKey_ = false;
    bool failed_ = false;
    std::uint32_t errorCode_ = 0;
};

}  // namespace JSON

namespace Parse {

// Feeds the UTF-16 units of text one by one and stops as soon as the root
// value is complete; the rest of the text is not looked at. Returns whether a
// whole root value was read. Neither resets the parser nor calls Finish, so a
// bare root number needs a following whitespace character.
bool ParseWholeString(IGenericCharParser& parser, const std::wstring& text);
// The same for the system's own parser, without a virtual call per character.
bool ParseWholeString(JSON::Parser& parser, const std::wstring& text);

}  // namespace Parse
