#include "json/builder.h"

namespace JSON {

namespace {

const char kAlreadyAssigned[] = "value already assigned";
const char kInternalError[] = "internal error";

void AppendUtf32(std::wstring& s, std::uint32_t ch) {
    if (ch >= 0x110000) {
        throw Exception("illegal UTF-32 character");
    }
    if (ch >= 0x10000) {
        ch -= 0x10000;
        s.push_back(static_cast<wchar_t>(0xD800 + (ch >> 10)));
        s.push_back(static_cast<wchar_t>(0xDC00 + (ch & 0x3FF)));
    } else {
        s.push_back(static_cast<wchar_t>(ch));
    }
}

}  // namespace

ParsingBuilder::ParsingBuilder(Value* root) : root_(root), current_(root) {
    if (root_) {
        root_->Clear();
    }
}

void ParsingBuilder::Reset() {
    key_.clear();
    stack_.clear();
    current_ = root_;
    if (current_) {
        current_->Clear();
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

void ParsingBuilder::AppendSlot(std::vector<Value>& items) {
    // Starting at 8 rather than 16 keeps a text of many tiny containers from
    // costing many times its size in unused slots.
    if (items.size() == items.capacity()) {
        items.reserve(items.empty() ? 8 : 2 * items.size());
    }
    items.emplace_back();
}

void ParsingBuilder::OpenContainer(ValueType type) {
    // Whoever sends the events, the tree stays within the depth that can be
    // copied and destroyed safely.
    if (stack_.size() >= kMaxNestingDepth) {
        throw Exception(ParserErrorText(static_cast<std::uint32_t>(ParserError::NestingTooDeep)));
    }
    Value& container = StartValue(type);
    stack_.push_back(&container);
    AppendSlot(container.items_);
    current_ = &container.items_.back();
}

void ParsingBuilder::NextItem(ValueType type, const char* emptyText) {
    if (stack_.empty()) {
        throw Exception(emptyText);
    }
    Value& top = *stack_.back();
    if (top.type_ != type) {
        throw Exception(kInternalError);
    }
    AppendSlot(top.items_);
    current_ = &top.items_.back();
}

void ParsingBuilder::EndContainer() {
    if (stack_.empty()) {
        throw Exception("stack exhausted");
    }
    const bool lastIsEmpty = current_ && current_->type_ == ValueType::Undefined;
    current_ = stack_.back();
    stack_.pop_back();
    // The slot opened with the container is dropped again for {} and [].
    if (lastIsEmpty && current_->items_.size() == 1) {
        current_->items_.pop_back();
    }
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

void ParsingBuilder::KeyChar(std::uint32_t ch) {
    AppendUtf32(key_, ch);
}

void ParsingBuilder::EndKey() {
    if (stack_.empty()) {
        throw Exception("stack must not be empty within object");
    }
    Value& top = *stack_.back();
    if (top.type_ != ValueType::Object || top.items_.empty()) {
        throw Exception(kInternalError);
    }
    // A repeated key is re-pointed: the later member wins.
    top.MapKey(key_, top.items_.size() - 1);
}

void ParsingBuilder::BeginString() {
    StartValue(ValueType::String);
}

void ParsingBuilder::StringChar(std::uint32_t ch) {
    if (!current_ || current_->type_ != ValueType::String) {
        throw Exception(kInternalError);
    }
    AppendUtf32(current_->string_, ch);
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
