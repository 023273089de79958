// RapidJSON's side of the JSON benchmark.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "json_bench.h"

namespace jsonbench {

namespace {

// UTF-16 in and out, as the system reads and writes after converting a datagram.
using Doc = rapidjson::GenericDocument<rapidjson::UTF16<wchar_t>>;
using Buffer = rapidjson::GenericStringBuffer<rapidjson::UTF16<wchar_t>>;
using DocWriter = rapidjson::Writer<Buffer, rapidjson::UTF16<wchar_t>, rapidjson::UTF16<wchar_t>>;

// Parses once in the constructor and keeps the Document, so each Write times only serializing the
// same tree again. The buffer is a member and is cleared, not recreated, so its storage is reused
// from call to call.
class RapidTextWriter : public Writer {
public:
    explicit RapidTextWriter(const std::wstring& text) { doc_.Parse(text.c_str()); }
    bool Parsed() const { return !doc_.HasParseError(); }
    std::size_t Write() override {
        buffer_.Clear();
        // A new writer per call starts with no state of its own; only the buffer it appends to is
        // reused.
        DocWriter writer(buffer_);
        doc_.Accept(writer);
        return buffer_.GetSize();
    }

private:
    Doc doc_;
    Buffer buffer_;
};

}  // namespace

// The Document is built and destroyed inside each call, so the time includes allocating and
// releasing the whole tree. The 0 or 1 returned gives the caller something to keep.
std::size_t RapidParse(const std::wstring& text) {
    Doc doc;
    doc.Parse(text.c_str());
    return doc.HasParseError() ? 0 : 1;
}

std::unique_ptr<Writer> RapidWriter(const std::wstring& text) {
    auto writer = std::make_unique<RapidTextWriter>(text);
    if (!writer->Parsed()) {
        return nullptr;
    }
    return writer;
}

}  // namespace jsonbench
