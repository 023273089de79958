#include "json/builder.h"

#include <algorithm>

namespace JSON {

namespace {

const char kAlreadyAssigned[] = "value already assigned";
const char kInternalError[] = "internal error";

// The UTF-16 units of ch; returns their number.
std::size_t Utf16Units(std::uint32_t ch, wchar_t (&units)[2]) {
    if (ch >= 0x110000) {
        throw Exception("illegal UTF-32 character");
    }
    if (ch >= 0x10000) {
        ch -= 0x10000;
        units[0] = static_cast<wchar_t>(0xD800 + (ch >> 10));
        units[1] = static_cast<wchar_t>(0xDC00 + (ch & 0x3FF));
        return 2;
    }
    units[0] = static_cast<wchar_t>(ch);
    return 1;
}

}  // namespace

void ParsingBuilder::FirstItems::push_back() {
    if (size_ >= kInline) {
        spill_.emplace_back();
    }
    ++size_;
}

void ParsingBuilder::FirstItems::pop_back() noexcept {
    if (size_ > kInline) {
        spill_.pop_back();
    } else {
        inline_[size_ - 1].Clear();
    }
    --size_;
}

void ParsingBuilder::FirstItems::clear() noexcept {
    spill_.clear();
    for (Value& v : inline_) {
        v.Clear();
    }
    size_ = 0;
}

ParsingBuilder::ParsingBuilder(Value* root) : root_(root), current_(root) {
    if (root_) {
        root_->Clear();
    }
}

void ParsingBuilder::Reset() {
    key_.clear();
    open_.clear();
    firsts_.clear();
    current_ = root_;
    if (root_) {
        root_->Clear();
    }
}

void ParsingBuilder::OnError(std::uint32_t code) {
    throw Exception(ParserErrorText(code));
}

Value& ParsingBuilder::StartValue(ValueType type) {
    if (!current_) {
        throw Exception(kInternalError);
    }
    if (current_->type_ != ValueType::Undefined) {
        throw Exception(kAlreadyAssigned);
    }
    current_->type_ = type;
    return *current_;
}

void ParsingBuilder::OpenContainer(ValueType type) {
    // Whoever sends the events, the tree stays within the depth that the
    // writer accepts.
    if (open_.size() >= kMaxNestingDepth) {
        throw Exception(ParserErrorText(static_cast<std::uint32_t>(ParserError::NestingTooDeep)));
    }
    Value& container = StartValue(type);
    // A first item waiting among firsts_ moves when they grow.
    Value* const placed = open_.empty() || open_.back().inPlace ? &container : nullptr;
    firsts_.push_back();
    open_.push_back(Open{placed, false});
    current_ = &firsts_.back();
}

void ParsingBuilder::NextItem(ValueType type, const char* emptyText) {
    if (open_.empty()) {
        throw Exception(emptyText);
    }
    Open& top = open_.back();
    Value& container = ContainerAt(open_.size() - 1);
    if (container.type_ != type) {
        throw Exception(kInternalError);
    }
    // Room for 8 once a second item arrives, then twice as much each time:
    // few allocations for a typical message, and a text of many small
    // containers does not cost many times its size in unused slots.
    std::vector<Value>& items = container.items_;
    if (items.size() == items.capacity()) {
        items.reserve(items.empty() ? 8 : 2 * items.size());
    }
    if (!top.inPlace) {
        items.push_back(std::move(firsts_.back()));
        top.inPlace = true;
    }
    items.emplace_back();
    current_ = &items.back();
}

void ParsingBuilder::EndContainer() {
    if (open_.empty()) {
        throw Exception("stack exhausted");
    }
    if (!open_.back().inPlace) {
        // {} and [] hold no item: the first one is dropped when it was never set.
        Value& first = firsts_.back();
        if (first.type_ != ValueType::Undefined) {
            std::vector<Value>& items = ContainerAt(open_.size() - 1).items_;
            items.reserve(items.size() + 1);
            items.push_back(std::move(first));
        }
    }
    current_ = &ContainerAt(open_.size() - 1);
    firsts_.pop_back();
    open_.pop_back();
}

void ParsingBuilder::BeginObject() {
    OpenContainer(ValueType::Object);
}

void ParsingBuilder::NextObjectItem() {
    NextItem(ValueType::Object, "stack must not be empty within object");
}

void ParsingBuilder::EndObject() {
    EndContainer();
}

void ParsingBuilder::BeginArray() {
    OpenContainer(ValueType::Array);
}

void ParsingBuilder::NextArrayItem() {
    NextItem(ValueType::Array, "stack must not be empty within array");
}

void ParsingBuilder::EndArray() {
    EndContainer();
}

void ParsingBuilder::BeginKey() {
    key_.clear();
}

void ParsingBuilder::Key::append(const wchar_t* run, std::size_t n) {
    if (length_ + n <= kInline) {
        std::copy(run, run + n, inline_ + length_);
        length_ += n;
        return;
    }
    if (length_ <= kInline) {
        long_.assign(inline_, length_);
    }
    long_.append(run, n);
    length_ = long_.size();
}

void ParsingBuilder::KeyChar(std::uint32_t ch) {
    wchar_t units[2];
    key_.append(units, Utf16Units(ch, units));
}

void ParsingBuilder::EndKey() {
    if (open_.empty()) {
        throw Exception("stack must not be empty within object");
    }
    Value& top = ContainerAt(open_.size() - 1);
    if (top.type_ != ValueType::Object) {
        throw Exception(kInternalError);
    }
    if (refuseRepeatedKeys_ && top.HasKey(key_.view())) {
        throw RepeatedKeyError();
    }
    // The member is the first item, or the last of those in place. A repeated
    // key is re-pointed: the later member wins.
    top.MapKey(key_.view(), open_.back().inPlace ? top.items_.size() - 1 : 0);
}

void ParsingBuilder::BeginString() {
    StartValue(ValueType::String);
}

void ParsingBuilder::StringChar(std::uint32_t ch) {
    if (!current_ || current_->type_ != ValueType::String) {
        throw Exception(kInternalError);
    }
    wchar_t units[2];
    current_->string_.append(units, Utf16Units(ch, units));
}

// A run never holds a unit above 0xFFFF, so it is appended as it stands.
void ParsingBuilder::KeyChars(const wchar_t* run, std::size_t n) {
    key_.append(run, n);
}

void ParsingBuilder::StringChars(const wchar_t* run, std::size_t n) {
    if (!current_ || current_->type_ != ValueType::String) {
        throw Exception(kInternalError);
    }
    current_->string_.append(run, n);
}

void ParsingBuilder::EndString() {}

void ParsingBuilder::Literal(std::uint32_t kind) {
    StartValue(ValueType::Literal).literal_ = static_cast<LiteralKind>(kind);
}

void ParsingBuilder::Integer(std::int64_t v) {
    StartValue(ValueType::Integer).int64_ = v;
}

void ParsingBuilder::Float(double d) {
    StartValue(ValueType::Float).double_ = d;
}

}  // namespace JSON
