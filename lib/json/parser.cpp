/*
 * A character-at-a-time JSON state machine that reports what it reads as events to an
 * IParserCallback. Each unit is classified once (code points of 128 and up all share one class),
 * and Step dispatches on state_. stack_ records the kind and item count of each open container,
 * and the number fields accumulate integer digits, fraction digits with their count, and exponent
 * digits until NumberEnd emits Integer or Float. Raise marks the parser failed before it calls
 * OnError, and every later input is refused until Reset. A NUL unit, as sent by Finish, marks the
 * end of input.
 */
#include "json/parser.h"

#include <charconv>
#include <cstring>
#include <system_error>
#include <type_traits>

namespace JSON {

namespace {

// Indexed by ParserError code, in enum order; ParserErrorText bounds the index.
const char* const kErrorTexts[] = {
    "no error",
    "value expected",
    "invalid end stream chars",
    "mismatch or unclosed square brackets",
    "comma or right square bracket expected",
    "mismatch or unclosed curly braces",
    "key string expected",
    "colon separator expected",
    "comma or right curly brace expected",
    "invalid character in string",
    "invalid escape sequence in string",
    "number digit expected",
    "integer digits overflow",
    "fractional digits overflow",
    "exponent digits overflow",
    "wrong number syntax",
    "invalid comma character",
    "wrong literal character",
    "misplaced extra brace or bracket",
    "unclosed string",
    "unclosed/missing brace or bracket",
    "nesting depth limit exceeded",
};

// Character classes.
enum : std::uint32_t {
    // IsWhitespace depends on cTab, cLf, cCr and cSpace staying contiguous, and IsDigit depends on
    // cZero and cDigit.
    cNul, cControl, cTab, cLf, cCr, cSpace, cQuote, cColon, cSlash, cBackslash, cComma,
    // Only 'A' to 'F' are cHexLetter. Lower-case 'a' to 'f' and 'e' fall in cLetter, so the number
    // and escape states compare ch itself where case matters.
    cStop, cPlus, cMinus, cLBracket, cRBracket, cLBrace, cRBrace, cZero, cDigit, cHexLetter,
    cLetter, cOther, cHigh,
};

struct ClassTable {
    std::uint8_t of[128];
    constexpr ClassTable() : of() {
        for (int c = 0; c < 128; ++c) {
            std::uint8_t k = cOther;
            if (c == 0) k = cNul;
            else if (c == 9) k = cTab;
            else if (c == 10) k = cLf;
            else if (c == 13) k = cCr;
            else if (c < 32) k = cControl;
            else if (c == ' ') k = cSpace;
            else if (c == '"') k = cQuote;
            else if (c == ':') k = cColon;
            else if (c == '/') k = cSlash;
            else if (c == '\\') k = cBackslash;
            else if (c == ',') k = cComma;
            else if (c == '.') k = cStop;
            else if (c == '+') k = cPlus;
            else if (c == '-') k = cMinus;
            else if (c == '[') k = cLBracket;
            else if (c == ']') k = cRBracket;
            else if (c == '{') k = cLBrace;
            else if (c == '}') k = cRBrace;
            else if (c == '0') k = cZero;
            else if (c >= '1' && c <= '9') k = cDigit;
            else if (c >= 'A' && c <= 'F') k = cHexLetter;
            else if ((c >= 'G' && c <= 'Z') || (c >= 'a' && c <= 'z')) k = cLetter;
            of[c] = k;
        }
    }
};
constexpr ClassTable kClasses;

std::uint32_t Classify(std::uint32_t ch) {
    // Every unit of 128 or above becomes cHigh, which the String state passes on unchanged.
    return ch < 128 ? kClasses.of[ch] : std::uint32_t{cHigh};
}

// A unit that the String state passes on unchanged.
bool IsPlainStringUnit(wchar_t c) {
    // Control units, the quote and the backslash end a run in PutUntilComplete's fast path. They
    // then go through Step one at a time.
    return c >= 0x20 && c != L'"' && c != L'\\';
}

bool IsWhitespace(std::uint32_t cls) {
    return cls >= cTab && cls <= cSpace;
}

bool IsDigit(std::uint32_t cls) {
    return cls == cZero || cls == cDigit;
}

// Adds a decimal digit to an accumulator that must stay within the signed
// 64-bit range; allowOneMore admits 9223372036854775808 for a minus sign.
bool Accumulate(std::uint64_t& acc, std::uint32_t digit, bool allowOneMore) {
    const std::uint64_t kMax = 9223372036854775807ULL;
    // kMax/10 is 922337203685477580; any larger accumulator overflows once multiplied by 10.
    if (acc > kMax / 10) {
        return false;
    }
    acc *= 10;
    const std::uint64_t room = kMax - acc;
    // With acc = 9223372036854775800, room is 7. Digit 8 passes only when allowOneMore is set and
    // gives 2^63; digit 9 never passes. An accumulator of 2^63 then fails the first check on any
    // further digit.
    if (room < digit && !(allowOneMore && room + 1 >= digit)) {
        return false;
    }
    acc += digit;
    return true;
}

// The same for fraction and exponent digits, whose count is bounded too:
// leading zeros do not grow the accumulator.
bool AccumulateCounted(std::uint64_t& acc, std::uint32_t& count, std::uint32_t digit) {
    // Every digit is counted, leading zeros included. The value read as an integer must still fit
    // the signed range, so 0.9999999999999999999 (19 nines) overflows at its last digit.
    if (count == UINT32_MAX || !Accumulate(acc, digit, false)) {
        return false;
    }
    ++count;
    return true;
}

// The value of the decimal digits [first, last) times 10^exponent when both
// the digits and the power of ten are exact doubles: then one multiplication
// or division, rounded once, gives the correctly rounded result. The standard
// library takes the same short cut, but its i686 build computes it in x87
// extended precision and rounds twice, one unit off now and then and unlike
// x64; done here it runs in this library's own SSE2 arithmetic.
bool ExactProduct(const char* first, const char* last, std::int64_t exponent, double& out) {
    static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const std::int64_t kMaxPower = 22;
    // 10^22 is the largest exact power of ten in a double. At most 19 digits keeps from_chars
    // within uint64, and at most 2^53 keeps the conversion to double exact. For example, "15" with
    // exponent -1 gives 15/10 = 1.5.
    if (exponent < -kMaxPower || exponent > kMaxPower || last - first > 19) {
        return false;
    }
    std::uint64_t digits = 0;
    if (std::from_chars(first, last, digits).ptr != last || digits > (std::uint64_t{1} << 53)) {
        return false;
    }
    const double m = static_cast<double>(digits);
    out = exponent < 0 ? m / kPowers[-exponent] : m * kPowers[exponent];
    return true;
}

}  // namespace

void IParserCallback::KeyChars(const wchar_t* run, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // The unsigned cast keeps each unit non-negative whatever the signedness of wchar_t.
        KeyChar(static_cast<std::make_unsigned_t<wchar_t>>(run[i]));
    }
}

void IParserCallback::StringChars(const wchar_t* run, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        StringChar(static_cast<std::make_unsigned_t<wchar_t>>(run[i]));
    }
}

const char* ParserErrorText(std::uint32_t code) noexcept {
    if (code < sizeof kErrorTexts / sizeof kErrorTexts[0]) {
        return kErrorTexts[code];
    }
    return "unidentified parser error";
}

Parser::Parser(IParserCallback* callback) : callback_(callback) {}

// Also resets the callback, so a builder drops the tree of a failed or finished parse.
void Parser::Reset() {
    state_ = State::ExpectValue;
    scratch_ = 0;
    stack_.clear();
    ClearNumber();
    escapeValue_ = 0;
    inKey_ = false;
    failed_ = false;
    errorCode_ = 0;
    if (callback_) {
        callback_->Reset();
    }
}

bool Parser::PutChar(std::uint32_t ch) {
    // A failed parser refuses every unit until Reset.
    if (failed_) {
        return false;
    }
    Step(Classify(ch), ch);
    return !failed_;
}

bool Parser::PutUntilComplete(const wchar_t* p, const wchar_t* last) {
    if (failed_) {
        return false;
    }
    while (p != last) {
        // Hands a run of plain units to the callback in one call. When the unit at p ends the run
        // at once, p equals run, and that unit falls through to Step below. There is no fast path
        // without a callback.
        if (state_ == State::String && callback_) {
            const wchar_t* const run = p;
            while (p != last && IsPlainStringUnit(*p)) {
                ++p;
            }
            if (p != run) {
                if (inKey_) {
                    callback_->KeyChars(run, static_cast<std::size_t>(p - run));
                } else {
                    callback_->StringChars(run, static_cast<std::size_t>(p - run));
                }
                continue;
            }
        } else if (state_ == State::IntDigits) {
            // Digits that cannot overflow need no check each.
            const std::uint64_t kSafe = (9223372036854775807ULL - 9) / 10;
            // kSafe leaves room for a ninth digit, so acc*10+9 never passes 9223372036854775807
            // here. A digit past kSafe goes through Step, whose Accumulate applies the exact bound
            // and the extra digit allowed for a minus sign.
            std::uint64_t acc = intDigits_;
            while (p != last && acc <= kSafe && static_cast<unsigned>(*p - L'0') < 10) {
                acc = acc * 10 + static_cast<unsigned>(*p - L'0');
                ++p;
            }
            intDigits_ = acc;
            if (p == last) {
                break;
            }
        }
        const std::uint32_t ch = static_cast<std::make_unsigned_t<wchar_t>>(*p++);
        Step(Classify(ch), ch);
        if (failed_) {
            return false;
        }
        if (IsComplete()) {
            // Returns right after the unit that completes the root, without reading the rest of
            // the range.
            return true;
        }
    }
    return IsComplete();
}

// Inline in the loops that feed characters: a call per character cost as
// much as the dispatch itself.
inline void Parser::Step(std::uint32_t cls, std::uint32_t ch) {
    switch (state_) {
    case State::ExpectValue: ExpectValue(cls, ch); return;
    case State::AfterRoot: AfterRoot(cls, ch); return;
    case State::ArrayStart: ArrayStart(cls, ch); return;
    case State::AfterArrayItem: AfterItem(cls, kArray); return;
    case State::ObjectStart: ObjectStart(cls, ch); return;
    case State::ExpectColon: ExpectColon(cls, ch); return;
    case State::AfterObjectItem: AfterItem(cls, kObject); return;
    case State::String: String(cls, ch); return;
    case State::Escape: Escape(cls, ch); return;
    case State::UnicodeEscape: UnicodeEscape(cls, ch); return;
    case State::AfterMinus: AfterMinus(cls, ch); return;
    case State::IntDigits: IntDigits(cls, ch); return;
    case State::AfterInt: AfterInt(cls, ch); return;
    case State::Fraction: Fraction(cls, ch); return;
    case State::ExponentStart: ExponentStart(cls, ch); return;
    case State::Exponent: Exponent(cls, ch); return;
    case State::LiteralFalse: LiteralFalse(cls, ch); return;
    case State::LiteralTrue: LiteralTrue(cls, ch); return;
    case State::LiteralNull: LiteralNull(cls, ch); return;
    }
}

void Parser::Finish() {
    // NUL is the end marker. It ends a pending number or literal check, is accepted after the
    // root, and raises UnclosedString inside a string. A NUL inside the text has the same effect.
    PutChar(0);
}

void Parser::Raise(ParserError error) {
    // failed_ is set before OnError because a builder's OnError throws, and the parser must still
    // read as failed afterwards.
    failed_ = true;
    errorCode_ = static_cast<std::uint32_t>(error);
    if (callback_) {
        callback_->OnError(errorCode_);
    }
}

void Parser::ValueComplete() {
    if (stack_.empty()) {
        state_ = State::AfterRoot;
        return;
    }
    Container& top = stack_.back();
    // The count lets ArrayStart and ObjectStart accept a closer only directly after the opener.
    ++top.items;
    state_ = top.kind == kObject ? State::AfterObjectItem : State::AfterArrayItem;
}

void Parser::CloseContainer(std::uint32_t kind) {
    if (stack_.empty()) {
        Raise(ParserError::MisplacedClosing);
        return;
    }
    if (stack_.back().kind != kind) {
        // The error follows the container that is open: a ']' inside an object gives
        // CurlyBraceMismatch.
        Raise(stack_.back().kind == kObject ? ParserError::CurlyBraceMismatch
                                            : ParserError::SquareBracketMismatch);
        return;
    }
    stack_.pop_back();
    // The closed container counts as one item of its parent before the End event goes out.
    ValueComplete();
    if (callback_) {
        if (kind == kObject) {
            callback_->EndObject();
        } else {
            callback_->EndArray();
        }
    }
}

void Parser::OpenContainer(std::uint32_t kind) {
    // The writer refuses deeper trees, so whatever is read here can be
    // written back; and a hostile text costs a bounded stack.
    if (stack_.size() >= kMaxNestingDepth) {
        Raise(ParserError::NestingTooDeep);
        return;
    }
    // A new container starts with no items, so an immediate closer is accepted.
    stack_.push_back(Container{kind, 0});
    if (kind == kObject) {
        state_ = State::ObjectStart;
        if (callback_) {
            callback_->BeginObject();
        }
    } else {
        state_ = State::ArrayStart;
        if (callback_) {
            callback_->BeginArray();
        }
    }
}

void Parser::ClearNumber() {
    intDigits_ = 0;
    fracDigits_ = 0;
    expDigits_ = 0;
    fracCount_ = 0;
    expCount_ = 0;
    negative_ = false;
    expNegative_ = false;
}

// The number as the double nearest to its decimal value. Scaling the
// integer by powers of ten in double arithmetic would round twice, give
// inf for 1e400 and NaN for 0e400, so the digits are handed to a correctly
// rounding conversion instead. Returns false when the value is beyond the
// largest double; a value below the smallest one becomes zero.
bool Parser::ToDouble(double& out) const {
    const std::uint64_t whole = intDigits_;
    const std::uint64_t fraction = fracDigits_;
    // Zero keeps its sign whatever the exponent, so "-0e400" gives -0.0.
    if (whole == 0 && fraction == 0) {
        out = negative_ ? -0.0 : 0.0;
        return true;
    }
    // Beyond the cap either way the exponent alone decides, and the
    // arithmetic below stays far from the 64-bit limits. The cap lies above
    // any count of fraction digits, which the exponent must be able to
    // outweigh: 0.<a million zeros>1e1000005 is 10^4.
    const std::int64_t kExpCap = std::int64_t{1} << 40;
    std::int64_t exponent = expDigits_ > static_cast<std::uint64_t>(kExpCap)
                                ? kExpCap
                                : static_cast<std::int64_t>(expDigits_);
    if (expNegative_) {
        exponent = -exponent;
    }
    // Digits beyond the 770th significant one can only break a tie, which
    // any single non-zero digit further down does as well.
    const std::uint32_t kStickyPos = 790;
    char buf[32 + kStickyPos + 32];
    char* const end = buf + sizeof buf;
    char* p = buf;
    if (fraction == 0) {
        p = std::to_chars(p, end, whole).ptr;
    } else if (whole == 0) {
        // For "0.05", the fraction is 5 with a count of 2, which gives the digits "5" and exponent
        // -2.
        p = std::to_chars(p, end, fraction).ptr;
        exponent -= fracCount_;
    } else if (fracCount_ <= kStickyPos) {
        p = std::to_chars(p, end, whole).ptr;
        char digits[24];
        const char* const last = std::to_chars(digits, digits + sizeof digits, fraction).ptr;
        const std::size_t n = static_cast<std::size_t>(last - digits);
        // Restores the fraction's leading zeros. For "3.005", the whole part 3 and fraction 5
        // (count 3) give "3005" with exponent -3. fraction has no more digits than fracCount_, so
        // n never exceeds it.
        std::memset(p, '0', fracCount_ - n);
        p += fracCount_ - n;
        std::memcpy(p, digits, n);
        p += n;
        exponent -= fracCount_;
    } else {
        p = std::to_chars(p, end, whole).ptr;
        // With more than 790 fraction digits, the non-zero ones lie beyond the significant places.
        // They are replaced by one sticky '1' after 790 zeros.
        std::memset(p, '0', kStickyPos);
        p += kStickyPos;
        *p++ = '1';
        exponent -= kStickyPos + 1;
    }
    // The value lies in [10^(top-1), 10^top). Far outside the double range
    // the answer is decided here, so the conversion never sees an extreme
    // exponent.
    const std::int64_t top = exponent + (p - buf);
    if (top > 309) {
        return false;
    }
    double d = 0.0;
    if (ExactProduct(buf, p, exponent, d)) {
        out = negative_ ? -d : d;
        return true;
    }
    // Below -330 the value is under the smallest positive double, and d stays zero.
    if (top >= -330) {
        *p++ = 'e';
        p = std::to_chars(p, end, exponent).ptr;
        // from_chars leaves d unchanged when the result is out of range, so the sign of top
        // decides between overflow and zero.
        if (std::from_chars(buf, p, d).ec == std::errc::result_out_of_range) {
            if (top > 0) {
                return false;
            }
            d = 0.0;
        }
    }
    out = negative_ ? -d : d;
    return true;
}

void Parser::NumberEnd(std::uint32_t cls) {
    switch (cls) {
    // A number ends only at whitespace, NUL, a comma or a closer. "12x" and "01" both raise
    // WrongNumberSyntax.
    case cNul: case cTab: case cLf: case cCr: case cSpace:
    case cComma: case cRBracket: case cRBrace:
        break;
    default:
        Raise(ParserError::WrongNumberSyntax);
        return;
    }
    const bool isFloat = fracCount_ != 0 || expCount_ != 0;
    double d = 0.0;
    // A value beyond the largest double, such as 1e400, is reported as ExponentOverflow.
    if (isFloat && !ToDouble(d)) {
        Raise(ParserError::ExponentOverflow);
        return;
    }
    const bool opensNext = cls == cComma || cls == cRBracket || cls == cRBrace;
    // The terminating comma or closer is also syntax, handled below. Here the item is only
    // counted, which lets ArrayStart and ObjectStart refuse "[1,]" and "{"a":1,}".
    if (opensNext) {
        if (!stack_.empty()) {
            ++stack_.back().items;
        }
    } else {
        ValueComplete();
    }
    // The value event comes before the NextItem or End event that the same character triggers, so
    // the callback fills the item before it moves on.
    if (callback_) {
        if (isFloat) {
            callback_->Float(d);
        } else {
            // Negation wraps in uint64 and the cast yields the signed value: 9223372036854775808
            // becomes INT64_MIN. "-0" gives plain 0.
            callback_->Integer(static_cast<std::int64_t>(negative_ ? 0 - intDigits_ : intDigits_));
        }
    }
    switch (cls) {
    case cNul:
        if (!stack_.empty()) {
            // For example, "[1" followed by Finish.
            Raise(ParserError::UnclosedContainer);
        }
        return;
    case cComma:
        if (stack_.empty()) {
            Raise(ParserError::InvalidComma);
        } else {
            NextItem();
        }
        return;
    case cRBracket:
        CloseContainer(kArray);
        return;
    case cRBrace:
        CloseContainer(kObject);
        return;
    default:
        return;
    }
}

void Parser::ExpectValue(std::uint32_t cls, std::uint32_t ch) {
    switch (cls) {
    case cTab: case cLf: case cCr: case cSpace:
        return;
    case cQuote:
        inKey_ = false;
        state_ = State::String;
        if (callback_) {
            callback_->BeginString();
        }
        return;
    case cMinus:
        ClearNumber();
        negative_ = true;
        state_ = State::AfterMinus;
        return;
    case cLBracket:
        OpenContainer(kArray);
        return;
    case cLBrace:
        OpenContainer(kObject);
        return;
    // A leading zero goes straight to AfterInt, so any digit after it ends the number with an
    // error.
    case cZero:
        ClearNumber();
        state_ = State::AfterInt;
        return;
    case cDigit:
        ClearNumber();
        intDigits_ = ch - '0';
        state_ = State::IntDigits;
        return;
    case cLetter:
        // The first letter already matches, so LiteralChar compares from the second.
        scratch_ = 1;
        if (ch == 'f') {
            state_ = State::LiteralFalse;
            return;
        }
        if (ch == 'n') {
            state_ = State::LiteralNull;
            return;
        }
        if (ch == 't') {
            state_ = State::LiteralTrue;
            return;
        }
        scratch_ = 0;
        break;
    default:
        break;
    }
    Raise(ParserError::ValueExpected);
}

void Parser::AfterRoot(std::uint32_t cls, std::uint32_t) {
    // Only whitespace and NUL may follow the root value.
    if (cls != cNul && !IsWhitespace(cls)) {
        Raise(ParserError::InvalidEndStreamChars);
    }
}

void Parser::ArrayStart(std::uint32_t cls, std::uint32_t ch) {
    if (IsWhitespace(cls)) {
        return;
    }
    // After a comma the count is non-zero, so "]" falls through to ExpectValue and raises
    // ValueExpected.
    if (cls == cRBracket && stack_.back().items == 0) {
        CloseContainer(kArray);
        return;
    }
    ExpectValue(cls, ch);
}

void Parser::NextItem() {
    if (stack_.back().kind == kObject) {
        state_ = State::ObjectStart;
        if (callback_) {
            callback_->NextObjectItem();
        }
    } else {
        state_ = State::ArrayStart;
        if (callback_) {
            callback_->NextArrayItem();
        }
    }
}

void Parser::AfterItem(std::uint32_t cls, std::uint32_t kind) {
    if (IsWhitespace(cls)) {
        return;
    }
    if (cls == cComma) {
        NextItem();
    } else if (cls == (kind == kObject ? cRBrace : cRBracket)) {
        CloseContainer(kind);
    } else {
        Raise(kind == kObject ? ParserError::CommaOrRightCurlyBraceExpected
                              : ParserError::CommaOrRightSquareBracketExpected);
    }
}

void Parser::ObjectStart(std::uint32_t cls, std::uint32_t) {
    if (IsWhitespace(cls)) {
        return;
    }
    if (cls == cQuote) {
        inKey_ = true;
        state_ = State::String;
        if (callback_) {
            callback_->BeginKey();
        }
        return;
    }
    // Reached after a comma with a count above zero, "}" raises KeyStringExpected.
    if (cls == cRBrace && stack_.back().items == 0) {
        CloseContainer(kObject);
        return;
    }
    Raise(ParserError::KeyStringExpected);
}

void Parser::ExpectColon(std::uint32_t cls, std::uint32_t) {
    if (IsWhitespace(cls)) {
        return;
    }
    if (cls == cColon) {
        state_ = State::ExpectValue;
        return;
    }
    Raise(ParserError::ColonExpected);
}

void Parser::String(std::uint32_t cls, std::uint32_t ch) {
    switch (cls) {
    case cNul:
        Raise(ParserError::UnclosedString);
        return;
    // Raw tab, line feed, carriage return and other control units are refused; they must be
    // escaped.
    case cControl: case cTab: case cLf: case cCr:
        Raise(ParserError::InvalidStringChar);
        return;
    case cQuote:
        if (inKey_) {
            inKey_ = false;
            state_ = State::ExpectColon;
            if (callback_) {
                callback_->EndKey();
            }
        } else {
            ValueComplete();
            if (callback_) {
                callback_->EndString();
            }
        }
        return;
    case cBackslash:
        escapeValue_ = 0;
        state_ = State::Escape;
        return;
    default:
        if (callback_) {
            if (inKey_) {
                callback_->KeyChar(ch);
            } else {
                callback_->StringChar(ch);
            }
        }
        return;
    }
}

void Parser::EscapeDone() {
    state_ = State::String;
    if (callback_) {
        if (inKey_) {
            callback_->KeyChar(escapeValue_);
        } else {
            callback_->StringChar(escapeValue_);
        }
    }
}

void Parser::Escape(std::uint32_t cls, std::uint32_t ch) {
    switch (cls) {
    // For these three escapes, the escaped character is the value itself.
    case cQuote: case cSlash: case cBackslash:
        escapeValue_ = ch;
        EscapeDone();
        return;
    case cLetter:
        switch (ch) {
        case 'b': escapeValue_ = 0x08; EscapeDone(); return;
        case 'f': escapeValue_ = 0x0C; EscapeDone(); return;
        case 'n': escapeValue_ = 0x0A; EscapeDone(); return;
        case 'r': escapeValue_ = 0x0D; EscapeDone(); return;
        case 't': escapeValue_ = 0x09; EscapeDone(); return;
        case 'u':
            escapeValue_ = 0;
            scratch_ = 0;
            state_ = State::UnicodeEscape;
            return;
        default: break;
        }
        break;
    default:
        break;
    }
    Raise(ParserError::InvalidEscape);
}

void Parser::UnicodeEscape(std::uint32_t cls, std::uint32_t ch) {
    std::uint32_t nibble;
    if (IsDigit(cls)) {
        nibble = ch - '0';
    } else if (cls == cHexLetter) {
        // Only upper-case 'A' to 'F' reach here as cHexLetter.
        nibble = ch - 'A' + 10;
    } else if (ch >= 'a' && ch <= 'f') {
        // Both cases are JSON, and common tools write lower case.
        nibble = ch - 'a' + 10;
    } else {
        Raise(ParserError::InvalidEscape);
        return;
    }
    escapeValue_ = escapeValue_ * 16 + nibble;
    if (++scratch_ == 4) {
        EscapeDone();
    }
}

void Parser::AfterMinus(std::uint32_t cls, std::uint32_t ch) {
    if (cls == cZero) {
        state_ = State::AfterInt;
    } else if (cls == cDigit) {
        intDigits_ = ch - '0';
        state_ = State::IntDigits;
    } else {
        Raise(ParserError::DigitExpected);
    }
}

void Parser::IntDigits(std::uint32_t cls, std::uint32_t ch) {
    if (!IsDigit(cls)) {
        // A non-digit is re-dispatched so that '.', an exponent mark or a terminator is handled in
        // AfterInt.
        AfterInt(cls, ch);
    } else if (!Accumulate(intDigits_, ch - '0', negative_)) {
        Raise(ParserError::IntegerOverflow);
    }
}

void Parser::AfterInt(std::uint32_t cls, std::uint32_t ch) {
    if (cls == cStop) {
        state_ = State::Fraction;
    } else if (ch == 'e' || ch == 'E') {
        state_ = State::ExponentStart;
    } else {
        NumberEnd(cls);
    }
}

void Parser::Fraction(std::uint32_t cls, std::uint32_t ch) {
    if (IsDigit(cls)) {
        if (!AccumulateCounted(fracDigits_, fracCount_, ch - '0')) {
            Raise(ParserError::FractionOverflow);
        }
        return;
    }
    // "1." followed by a non-digit, including "1.e5", raises DigitExpected.
    if (fracCount_ == 0) {
        Raise(ParserError::DigitExpected);
    } else if (ch == 'e' || ch == 'E') {
        state_ = State::ExponentStart;
    } else {
        NumberEnd(cls);
    }
}

void Parser::ExponentStart(std::uint32_t cls, std::uint32_t ch) {
    state_ = State::Exponent;
    if (cls == cMinus) {
        expNegative_ = true;
    } else if (cls != cPlus) {
        // A non-sign character is re-dispatched to Exponent, so its first digit is counted, and
        // "1e]" raises DigitExpected. After a sign, a second sign also raises DigitExpected.
        Exponent(cls, ch);
    }
}

void Parser::Exponent(std::uint32_t cls, std::uint32_t ch) {
    if (IsDigit(cls)) {
        if (!AccumulateCounted(expDigits_, expCount_, ch - '0')) {
            Raise(ParserError::ExponentOverflow);
        }
        return;
    }
    if (expCount_ == 0) {
        Raise(ParserError::DigitExpected);
    } else {
        NumberEnd(cls);
    }
}

void Parser::LiteralChar(std::uint32_t ch, const char* word, std::uint32_t kind) {
    // scratch_ indexes the next expected letter of word, so any mismatch, such as "nul1", raises
    // WrongLiteralChar.
    if (ch != static_cast<unsigned char>(word[scratch_])) {
        Raise(ParserError::WrongLiteralChar);
        return;
    }
    if (word[++scratch_] == '\0') {
        // A character directly after the last letter goes to the next state, so "truex" fails
        // there.
        ValueComplete();
        if (callback_) {
            callback_->Literal(kind);
        }
    }
}

void Parser::LiteralFalse(std::uint32_t, std::uint32_t ch) {
    LiteralChar(ch, "false", static_cast<std::uint32_t>(LiteralKind::False));
}

void Parser::LiteralTrue(std::uint32_t, std::uint32_t ch) {
    LiteralChar(ch, "true", static_cast<std::uint32_t>(LiteralKind::True));
}

void Parser::LiteralNull(std::uint32_t, std::uint32_t ch) {
    LiteralChar(ch, "null", static_cast<std::uint32_t>(LiteralKind::Null));
}

}  // namespace JSON

namespace Parse {

namespace {

bool Feed(IGenericCharParser& parser, const std::wstring& text) {
    for (const wchar_t unit : text) {
        // One unit at a time, stopping at the first failure or completion.
        if (!parser.PutChar(static_cast<std::make_unsigned_t<wchar_t>>(unit))) {
            return false;
        }
        if (parser.IsComplete()) {
            break;
        }
    }
    return parser.IsComplete();
}

}  // namespace

bool ParseWholeString(IGenericCharParser& parser, const std::wstring& text) {
    return Feed(parser, text);
}

bool ParseWholeString(JSON::Parser& parser, const std::wstring& text) {
    // Uses the run and digit fast paths that PutChar lacks.
    return parser.PutUntilComplete(text.data(), text.data() + text.size());
}

}  // namespace Parse
