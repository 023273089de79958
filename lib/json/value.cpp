/*
 * Implements the JSON value tree: typed readers that throw Exception on a wrong type or range,
 * growing subscripts that build arrays and objects, and a compact text writer. An Object keeps its
 * members in items_ in the order added, plus keys_, a table sorted by key text that maps each key
 * to a member index; every lookup binary-searches that table. Copying, deep destruction and
 * writing walk the tree with explicit work lists instead of recursion. WriteText guards WriteTree,
 * which opens containers itself and hands scalars to WriteLeaf, which formats them through
 * AppendAscii, AppendFloat and AppendEscaped.
 */
#include "json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace JSON {

namespace {

const char kNotInt[] = "access 'int' value for object with another type";
const char kIntOverflow[] = "overflow 'signed int' value";
const char kNotUInt[] = "access 'unsigned int' value for object with another type";
const char kUIntOverflow[] = "overflow 'unsigned int' value";
const char kNotInt64[] = "access 'int64' value for object with another type";
const char kNotString[] = "access 'wstring' value for non-string object";
const char kNotNumber[] = "access 'double' value for object with another type";
const char kSizeOfNonArray[] = "access array[] size for non-array object";
const char kElementOfNonArray[] = "access array[] element for non-array object";
const char kIndexOutOfBounds[] = "index out of array bounds in array[] element access";
const char kItemOfNonObject[] = "access object{} item for non-object object";
const char kKeyNotFound[] = "key not found in object{} for item access";
const char kMemberNotFound[] = "object not found in object{} for item access";
const char kUndefined[] = "JSON value undefined: cannot generate text representation";
const char kNotFinite[] = "JSON number is not finite: cannot generate text representation";
const char kTooDeep[] = "JSON nesting depth limit exceeded: cannot generate text representation";

// Widens the bytes in [first, last) into out, one wchar_t per byte, by growing out once and
// filling the new tail in place.
void AppendAscii(std::wstring& out, const char* first, const char* last) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(last - first));
    for (wchar_t* p = &out[at]; first != last; ++first, ++p) {
        *p = static_cast<unsigned char>(*first);
    }
}

// The form of printf's %#.6g, but with an exponent of at least three digits,
// a digit after a final point, and independent of the C locale.
void AppendFloat(std::wstring& out, double v) {
    char sci[32];
    // Precision 5 in scientific form gives six significant digits already rounded, so a carry
    // shows in the exponent: 999999.5 becomes "1.00000e+06" and takes the exponent branch. 32
    // bytes hold the longest case, "-d.ddddde-308", and res.ptr marks where the exponent digits
    // end.
    const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific, 5);
    // sci holds [-]d.ddddde(+|-)x...; pull out the six digits and the exponent.
    const char* p = sci;
    char text[40];
    char* t = text;
    if (*p == '-') {
        *t++ = *p++;
    }
    char digits[6];
    digits[0] = *p++;
    ++p;  // the point
    std::memcpy(digits + 1, p, 5);
    p += 6;  // five digits and the 'e'
    const bool expNegative = *p++ == '-';
    int exponent = 0;
    // Reads only the exponent's digits, since the sign was taken off on the line above.
    std::from_chars(p, res.ptr, exponent);
    if (expNegative) {
        exponent = -exponent;
    }
    // The %g rule for precision 6: fixed notation when -4 <= exponent < 6. For example, 0.00123
    // gives "1.23000e-03", exponent -3, and this branch writes "0.", then two zeros from the loop,
    // then the six digits, "0.00123000".
    if (exponent >= -4 && exponent < 6) {
        if (exponent < 0) {
            *t++ = '0';
            *t++ = '.';
            for (int i = -1; i > exponent; --i) {
                *t++ = '0';
            }
            std::memcpy(t, digits, 6);
            t += 6;
        } else {
            // exponent + 1 digits go before the point and the other 5 - exponent after it, six in
            // all. For example, 1234.5 gives digits "123450" and exponent 3, which is written as
            // "1234.50".
            std::memcpy(t, digits, static_cast<std::size_t>(exponent) + 1);
            t += exponent + 1;
            *t++ = '.';
            std::memcpy(t, digits + exponent + 1, static_cast<std::size_t>(5 - exponent));
            t += 5 - exponent;
            // %#.6g ends six-digit numbers with a bare point ("123456."),
            // which no JSON reader accepts, this library's included.
            if (exponent == 5) {
                *t++ = '0';
            }
        }
    } else {
        *t++ = digits[0];
        *t++ = '.';
        std::memcpy(t, digits + 1, 5);
        t += 5;
        *t++ = 'e';
        *t++ = expNegative ? '-' : '+';
        // The exponent is padded to at least three digits, so 1e10 is written as "1.00000e+010"
        // and 1e-5 as "1.00000e-005".
        const int magnitude = expNegative ? -exponent : exponent;
        if (magnitude < 100) {
            *t++ = '0';
        }
        if (magnitude < 10) {
            *t++ = '0';
        }
        t = std::to_chars(t, text + sizeof text, magnitude).ptr;
    }
    AppendAscii(out, text, t);
}

// Copies runs of unremarkable units in one append each and escapes only quote, backslash, solidus
// and control units below 0x20. The solidus comes out as "\/".
void AppendEscaped(std::wstring& out, std::wstring_view s) {
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    out.push_back(L'"');
    const wchar_t* run = s.data();
    const wchar_t* const end = run + s.size();
    for (const wchar_t* p = run; p != end; ++p) {
        const wchar_t c = *p;
        if (c >= 0x20 && c != L'"' && c != L'\\' && c != L'/') {
            continue;
        }
        // Flushes the run that precedes the unit being escaped, then starts the next run just
        // after it.
        out.append(run, p);
        run = p + 1;
        // Starts as backslash plus the unit itself, which is already the right form for quote,
        // backslash and solidus.
        wchar_t esc[6] = {L'\\', c, 0, 0, 0, 0};
        std::size_t n = 2;
        switch (c) {
        case L'"': case L'\\': case L'/': break;
        case 0x08: esc[1] = L'b'; break;
        case 0x09: esc[1] = L't'; break;
        case 0x0A: esc[1] = L'n'; break;
        case 0x0C: esc[1] = L'f'; break;
        case 0x0D: esc[1] = L'r'; break;
        default:
            esc[1] = L'u';
            esc[2] = L'0';
            esc[3] = L'0';
            esc[4] = kHex[c >> 4];
            esc[5] = kHex[c & 0xF];
            n = 6;
        }
        out.append(esc, n);
    }
    out.append(run, end);
    out.push_back(L'"');
}

}  // namespace

// Copies at most 255 characters into the fixed buffer and always terminates it. A null text gives
// an empty message.
Exception::Exception(const char* text) noexcept {
    std::size_t n = text ? std::strlen(text) : 0;
    if (n > sizeof message_ - 1) {
        n = sizeof message_ - 1;
    }
    if (n) {
        std::memcpy(message_, text, n);
    }
    message_[n] = '\0';
}

// keys_ and string_ are copied together, so the offsets of long keys still point at their text.
void Value::CopyScalars(const Value& other) {
    type_ = other.type_;
    literal_ = other.literal_;
    string_ = other.string_;
    keys_ = other.keys_;
    double_ = other.double_;
    int64_ = other.int64_;
}

Value::Value(const Value& other) {
    CopyScalars(other);
    if (other.items_.empty()) {
        return;
    }
    // Level by level from a work list rather than by recursion, so that
    // copying takes the same stack at any depth.
    std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
    // Each pop fills one container's items with shallow copies and queues any item that has
    // children of its own. Those children are copied on a later pass.
    while (!work.empty()) {
        const Value& from = *work.back().first;
        Value& to = *work.back().second;
        work.pop_back();
        // Reserved in full, so the addresses queued below stay valid.
        to.items_.reserve(from.items_.size());
        for (const Value& item : from.items_) {
            to.items_.emplace_back();
            to.items_.back().CopyScalars(item);
            if (!item.items_.empty()) {
                work.emplace_back(&item, &to.items_.back());
            }
        }
    }
}

// A deep tree is flattened first, so the member destructors that run after this body meet at most
// two levels of items.
Value::~Value() {
    if (!items_.empty()) {
        ReleaseNested();
    }
}

void Value::ReleaseNested() noexcept {
    // Trees of at most two levels below this one, which is every message,
    // are destroyed the ordinary way, without the work list's allocation.
    bool deep = false;
    // deep is set only when some grandchild has items. For example, [[[1]]] is deep and [[1]] is
    // not.
    for (const Value& item : items_) {
        for (const Value& inner : item.items_) {
            deep = deep || !inner.items_.empty();
        }
    }
    if (!deep) {
        return;
    }
    try {
        std::vector<std::vector<Value>> pending;
        pending.push_back(std::move(items_));
        while (!pending.empty()) {
            // Moving a vector leaves its source empty, so each item whose children went into
            // pending is then destroyed without recursion.
            std::vector<Value> level = std::move(pending.back());
            pending.pop_back();
            for (Value& item : level) {
                if (!item.items_.empty()) {
                    pending.push_back(std::move(item.items_));
                }
            }
            // The values of level hold no items now: they go without nesting.
        }
    } catch (...) {
        // Out of memory for the work list: what it has not taken yet is
        // destroyed the ordinary way, one stack frame per level.
    }
}

// Copy and swap: if the copy throws, this is unchanged. The old content is released when copy goes
// out of scope.
Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        Swap(copy);
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // Moving out first keeps other intact even when it lives inside the
        // tree that this assignment releases.
        Value taken(std::move(other));
        Swap(taken);
    }
    return *this;
}

// Swaps member by member, so nothing allocates and nothing throws.
void Value::Swap(Value& other) noexcept {
    std::swap(type_, other.type_);
    std::swap(literal_, other.literal_);
    string_.swap(other.string_);
    keys_.swap(other.keys_);
    items_.swap(other.items_);
    std::swap(double_, other.double_);
    std::swap(int64_, other.int64_);
}

// Destroying items_ runs each item's destructor, and each of those flattens its own deep subtree.
void Value::Clear() noexcept {
    type_ = ValueType::Undefined;
    literal_ = LiteralKind::None;
    string_.clear();
    keys_.clear();
    items_.clear();
    double_ = 0.0;
    int64_ = 0;
}

// The result always exceeds index. For example, index 20 with capacity 0 gives rounded 32, and 0 >
// 16 is false, so 32. Index 100 with capacity 96 gives rounded 112, and 96 > 56, so 192.
std::size_t Value::GrownCapacity(std::size_t index, std::size_t capacity) {
    const std::size_t rounded = (index / 16 + 1) * 16;
    return capacity > rounded / 2 ? 2 * capacity : rounded;
}

// Switching between two defined types discards the old content, for example a string's text when
// SetInt64 is called on it. An Undefined value keeps its fields.
void Value::BecomeType(ValueType type) noexcept {
    if (type_ != type) {
        if (type_ != ValueType::Undefined) {
            Clear();
        }
        type_ = type;
    }
}

int Value::AsInt() const {
    if (type_ != ValueType::Integer) {
        throw Exception(kNotInt);
    }
    // Any Integer outside int's range throws rather than being truncated.
    if (int64_ < std::numeric_limits<int>::min() || int64_ > std::numeric_limits<int>::max()) {
        throw Exception(kIntOverflow);
    }
    return static_cast<int>(int64_);
}

unsigned Value::AsUInt() const {
    if (type_ != ValueType::Integer) {
        throw Exception(kNotUInt);
    }
    // Negative values and values above unsigned's maximum throw.
    if (int64_ < 0 || int64_ > static_cast<std::int64_t>(std::numeric_limits<unsigned>::max())) {
        throw Exception(kUIntOverflow);
    }
    return static_cast<unsigned>(int64_);
}

std::int64_t Value::AsInt64() const {
    if (type_ != ValueType::Integer) {
        throw Exception(kNotInt64);
    }
    return int64_;
}

const std::wstring& Value::AsWString() const {
    if (type_ != ValueType::String) {
        throw Exception(kNotString);
    }
    return string_;
}

double Value::AsDouble() const {
    if (type_ == ValueType::Float) {
        return double_;
    }
    // Integers convert to double, so magnitudes above 2^53 may be rounded.
    if (type_ == ValueType::Integer) {
        return static_cast<double>(int64_);
    }
    throw Exception(kNotNumber);
}

std::size_t Value::Size() const {
    if (type_ != ValueType::Array) {
        throw Exception(kSizeOfNonArray);
    }
    return items_.size();
}

// Unlike the non-const overload, reading past the end throws instead of growing the array.
const Value& Value::operator[](std::size_t index) const {
    if (type_ != ValueType::Array) {
        throw Exception(kElementOfNonArray);
    }
    if (index >= items_.size()) {
        throw Exception(kIndexOutOfBounds);
    }
    return items_[index];
}

// Compares keys by their wchar_t units. It returns keys_.size() when every key is below key.
std::size_t Value::LowerBound(std::wstring_view key) const noexcept {
    std::size_t lo = 0;
    std::size_t hi = keys_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (KeyText(keys_[mid]) < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

void Value::MapKey(std::wstring_view key, std::size_t member) {
    // Keys usually arrive in order (this writer sorts them), so try the end first.
    std::size_t at = keys_.size();
    // When the last key is below the new one, at stays at the end and no search runs. Otherwise
    // the last key is not below key, so LowerBound returns a valid entry.
    if (at != 0 && !(KeyText(keys_.back()) < key)) {
        at = LowerBound(key);
        if (KeyText(keys_[at]) == key) {
            // A repeated key is pointed at the new member. The old member stays in items_,
            // shadowed, and is still counted by MemberCount.
            keys_[at].member = member;
            return;
        }
    }
    // One allocation for a typical message, and geometric growth.
    if (keys_.size() == keys_.capacity()) {
        keys_.reserve(keys_.size() < 16 ? 16 : 2 * keys_.size());
    }
    KeyEntry entry{};
    entry.member = member;
    entry.length = key.size();
    // Long keys are stored by offset, not by pointer, so a later reallocation of string_ leaves
    // them valid.
    if (key.size() <= kShortKey) {
        std::copy(key.begin(), key.end(), entry.text);
    } else {
        const std::size_t textSize = string_.size() + key.size();
        if (textSize > string_.capacity()) {
            string_.reserve(textSize < 128 ? 128 : 2 * textSize);
        }
        entry.offset = string_.size();
        string_.append(key.data(), key.size());
    }
    // Inserting at the lower bound keeps keys_ sorted.
    keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(at), entry);
}

bool Value::HasKey(std::wstring_view key) const noexcept {
    const std::size_t at = LowerBound(key);
    return at < keys_.size() && KeyText(keys_[at]) == key;
}

// i counts in sorted key order, not in the order the members were added.
std::wstring_view Value::KeyAt(std::size_t i) const {
    if (i >= keys_.size()) {
        throw Exception(kKeyNotFound);
    }
    return KeyText(keys_[i]);
}

const Value& Value::MemberOfKeyAt(std::size_t i) const {
    if (i >= keys_.size()) {
        throw Exception(kKeyNotFound);
    }
    return Member(keys_[i].member);
}

// Checks only the bounds, not the type.
const Value& Value::Member(std::size_t index) const {
    if (index >= items_.size()) {
        throw Exception(kMemberNotFound);
    }
    return items_[index];
}

// An Undefined value throws here too. A missing key gives nullptr.
const Value* Value::FindKey(std::wstring_view key) const {
    if (type_ != ValueType::Object) {
        throw Exception(kItemOfNonObject);
    }
    const std::size_t at = LowerBound(key);
    if (at == keys_.size() || KeyText(keys_[at]) != key) {
        return nullptr;
    }
    return &Member(keys_[at].member);
}

const Value& Value::MemberByKey(std::wstring_view key) const {
    const Value* member = FindKey(key);
    if (!member) {
        throw Exception(kKeyNotFound);
    }
    return *member;
}

// A null key is looked up as the empty key.
const Value& Value::operator[](const wchar_t* key) const {
    return MemberByKey(key ? key : L"");
}

const Value& Value::operator[](const std::wstring& key) const {
    return MemberByKey(key);
}

const Value* Value::Find(const wchar_t* key) const {
    return FindKey(key ? key : L"");
}

const Value* Value::Find(const std::wstring& key) const {
    return FindKey(key);
}

// An Undefined value becomes an Array, and an index past the end adds Undefined items up to and
// including it. Growth may move every item, which invalidates earlier references.
Value& Value::operator[](std::size_t index) {
    if (type_ != ValueType::Array && type_ != ValueType::Undefined) {
        throw Exception(kElementOfNonArray);
    }
    if (index >= items_.size()) {
        // GrownCapacity rounds up to at most index + 16, so this bound keeps its result below
        // max_size.
        if (index >= items_.max_size() - 16) {
            throw Exception(kIndexOutOfBounds);
        }
        if (index >= items_.capacity()) {
            items_.reserve(GrownCapacity(index, items_.capacity()));
        }
        items_.resize(index + 1);
    }
    type_ = ValueType::Array;
    return items_[index];
}

Value& Value::GrowKey(std::wstring_view key) {
    if (type_ != ValueType::Object && type_ != ValueType::Undefined) {
        throw Exception(kItemOfNonObject);
    }
    if (type_ == ValueType::Object) {
        // An existing key returns the member it maps to now, the last one given for that key.
        if (const Value* member = FindKey(key)) {
            return const_cast<Value&>(*member);
        }
    }
    const std::size_t n = items_.size();
    // Reserving before MapKey means that once the key is in the table, emplace_back cannot fail. A
    // key therefore never points past the items.
    if (n == items_.capacity()) {
        items_.reserve(GrownCapacity(n, n));
    }
    MapKey(key, n);
    items_.emplace_back();
    type_ = ValueType::Object;
    return items_.back();
}

Value& Value::operator[](const wchar_t* key) {
    return GrowKey(key ? key : L"");
}

Value& Value::operator[](const std::wstring& key) {
    return GrowKey(key);
}

void Value::SetInt64(std::int64_t v) {
    BecomeType(ValueType::Integer);
    int64_ = v;
}

void Value::SetInt(int v) {
    SetInt64(v);
}

void Value::SetUInt(unsigned v) {
    SetInt64(static_cast<std::int64_t>(v));
}

// Values above the int64 maximum are stored as negative numbers.
void Value::SetUInt64(std::uint64_t v) {
    SetInt64(static_cast<std::int64_t>(v));
}

void Value::SetWString(const std::wstring& s) {
    if (type_ == ValueType::String) {
        string_ = s;
        return;
    }
    // The copy is made before BecomeType clears this value. So s may be a string inside this
    // value's own tree, and if the copy throws, the old content stays.
    std::wstring copy(s);
    BecomeType(ValueType::String);
    string_.swap(copy);
}

// A null pointer stores the empty string.
void Value::SetWString(const wchar_t* s) {
    SetWString(std::wstring(s ? s : L""));
}

void Value::SetDouble(double v) {
    BecomeType(ValueType::Float);
    double_ = v;
}

std::wstring& Value::WriteText(std::wstring& out) const {
    const std::size_t mark = out.size();
    try {
        WriteTree(out);
    } catch (...) {
        // Half a text is worse than none: a caller that catches must not
        // find a fragment in its buffer.
        out.resize(mark);
        throw;
    }
    return out;
}

// Walks the tree with an explicit stack of open containers, so that writing
// takes the same thread stack at any depth.
void Value::WriteTree(std::wstring& out) const {
    // next is the index of the next key (Object) or item (Array) to write.
    struct Open {
        const Value* container;
        std::size_t next;
    };
    // The first 32 levels of nesting use no heap memory.
    detail::SmallStack<Open, 32> open;
    const Value* item = this;
    for (;;) {
        if (item->type_ == ValueType::Object || item->type_ == ValueType::Array) {
            // The root counts as the first level, so 2048 nested containers are written and the
            // 2049th throws.
            if (open.size() >= kMaxNestingDepth) {
                throw Exception(kTooDeep);
            }
            out.push_back(item->type_ == ValueType::Object ? L'{' : L'[');
            open.push_back(Open{item, 0});
        } else {
            item->WriteLeaf(out);
        }
        // Close finished containers, then step to the next item.
        for (;;) {
            if (open.empty()) {
                return;
            }
            Open& top = open.back();
            const Value& c = *top.container;
            const bool object = c.type_ == ValueType::Object;
            const std::size_t i = top.next;
            // An Object walks keys_, so its members come out sorted by key and shadowed members
            // are never written.
            if (i == (object ? c.keys_.size() : c.items_.size())) {
                out.push_back(object ? L'}' : L']');
                open.pop_back();
                continue;
            }
            ++top.next;
            // A comma goes before every entry except the first.
            if (i != 0) {
                out.push_back(L',');
            }
            if (object) {
                AppendEscaped(out, c.KeyText(c.keys_[i]));
                out.push_back(L':');
                item = &c.Member(c.keys_[i].member);
            } else {
                item = &c.items_[i];
            }
            break;
        }
    }
}

void Value::WriteLeaf(std::wstring& out) const {
    switch (type_) {
    case ValueType::Literal:
        switch (literal_) {
        case LiteralKind::Null: out.append(L"null", 4); return;
        case LiteralKind::False: out.append(L"false", 5); return;
        case LiteralKind::True: out.append(L"true", 4); return;
        // A Literal whose kind is None cannot be written.
        default: throw Exception(kUndefined);
        }
    case ValueType::Integer: {
        char text[24];
        // 24 bytes cover any int64, whose longest form is 20 characters.
        AppendAscii(out, text, std::to_chars(text, text + sizeof text, int64_).ptr);
        return;
    }
    case ValueType::Float:
        // The parser refuses every token that could stand for these, so
        // writing one would lose the whole text at the next read.
        if (!std::isfinite(double_)) {
            throw Exception(kNotFinite);
        }
        AppendFloat(out, double_);
        return;
    case ValueType::String:
        AppendEscaped(out, string_);
        return;
    // Undefined values throw, so a tree with a gap left by a growing subscript cannot be written.
    default:
        throw Exception(kUndefined);
    }
}

void Value::WriteEscapedString(std::wstring& out, const std::wstring& s) {
    AppendEscaped(out, s);
}

// Any exception from WriteText propagates, and the partial text is discarded with the local
// string.
std::wstring ValueToString(const Value& value) {
    std::wstring text;
    value.WriteText(text);
    return text;
}

}  // namespace JSON
