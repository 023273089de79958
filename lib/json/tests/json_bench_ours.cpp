// This library's side of the JSON benchmark: a fresh root, builder and
// parser for every text, as the system reads each settings file and message.
#include "json/builder.h"
#include "json/parser.h"
#include "json/value.h"
#include "json_bench.h"

namespace jsonbench {

namespace {

class OursTextWriter : public Writer {
public:
    explicit OursTextWriter(const std::wstring& text) {
        JSON::ParsingBuilder builder(&root_);
        JSON::Parser parser(&builder);
        parsed_ = Parse::ParseWholeString(parser, text);
    }
    bool Parsed() const { return parsed_; }
    std::size_t Write() override {
        out_.clear();
        root_.WriteText(out_);
        return out_.size();
    }

private:
    JSON::Value root_;
    bool parsed_ = false;
    std::wstring out_;
};

}  // namespace

std::size_t OursParse(const std::wstring& text) {
    JSON::Value root;
    JSON::ParsingBuilder builder(&root);
    JSON::Parser parser(&builder);
    return Parse::ParseWholeString(parser, text) ? 1 : 0;
}

std::unique_ptr<Writer> OursWriter(const std::wstring& text) {
    auto writer = std::make_unique<OursTextWriter>(text);
    if (!writer->Parsed()) {
        return nullptr;
    }
    return writer;
}

}  // namespace jsonbench
