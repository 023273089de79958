/*
 * Implements the failure record: each setter attaches a payload through Data and fills its type,
 * code and text, copies and moves pass the payload on through TakeFrom, and the destructor writes
 * a still-held failure, formatted by ToString, to the log reached through the environment.
 */
#include "foundation/errinfo.h"

#include <cstring>
#include <sstream>

#include "foundation/environment.h"
#include "foundation/text.h"
#include "foundation/win.h"

namespace {

void AppendWidened(std::wostringstream& out, const char* text)
{
    // Each byte becomes the code point of the same value, so non-ASCII names are shown byte by
    // byte rather than decoded; a null text adds nothing.
    for (const char* p = text; p && *p; ++p)
        out << static_cast<wchar_t>(static_cast<unsigned char>(*p));
}

}  // namespace

ErrInfo::ErrInfo(const char* method, const char* file, unsigned line) : method_(method), file_(file), line_(line)
{
}

ErrInfo::ErrInfo(ErrInfo& other) : method_(nullptr), file_(nullptr), line_(0)
{
    TakeFrom(other);
}

ErrInfo::ErrInfo(ErrInfo&& other) : method_(nullptr), file_(nullptr), line_(0)
{
    TakeFrom(other);
}

ErrInfo& ErrInfo::operator=(ErrInfo& other)
{
    // Self-assignment must leave the failure as it is: marking it handed on would silence it.
    if (&other != this)
        TakeFrom(other);
    return *this;
}

ErrInfo& ErrInfo::operator=(ErrInfo&& other)
{
    // Delegates to the copying assignment, so its self-assignment test covers moves too.
    return *this = static_cast<ErrInfo&>(other);
}

void ErrInfo::TakeFrom(ErrInfo& other)
{
    method_ = other.method_;
    file_ = other.file_;
    line_ = other.line_;
    data_ = other.data_;  // a payload held before is released unlogged
    // movedFrom_ is copied, so taking from a silenced record leaves the target silent; the source
    // keeps its pointer to the payload, so its IsOk still reports the failure and only its log
    // report is dropped.
    movedFrom_ = other.movedFrom_;
    other.movedFrom_ = true;
}

ErrInfo::~ErrInfo()
{
    if (!movedFrom_ && data_) {
        try {
            EnvironmentRef environment;
            if (std::shared_ptr<IDebugLog> log = environment.Get()->GetLog())
                log->Write(ToString());
        } catch (...) {
            // Out of memory while reporting: the report is lost, the destructor must not throw.
        }
    }
}

ErrData& ErrInfo::Data()
{
    if (!data_)
        data_ = std::make_shared<ErrData>();
    return *data_;
}

ErrInfo& ErrInfo::SetError(const wchar_t* text)
{
    return SetError(std::wstring(text ? text : L""));
}

ErrInfo& ErrInfo::SetError(std::wstring text)
{
    ErrData& d = Data();
    d.ErrType = 3;
    d.ErrStr = std::move(text);
    return *this;
}

ErrInfo& ErrInfo::SetErrorUtf8(const char* text)
{
    return SetError(FromUtf8Lenient(text, text ? strlen(text) : 0));
}

ErrInfo& ErrInfo::SetError(unsigned code, const wchar_t* text)
{
    return SetError(code, std::wstring(text ? text : L""));
}

ErrInfo& ErrInfo::SetError(unsigned code, const std::wstring& text)
{
    ErrData& d = Data();
    d.ErrType = 1;
    d.ErrCode = code;
    d.ErrStr = text;
    return *this;
}

ErrInfo& ErrInfo::SetLastError(const wchar_t* text)
{
    // The code is read before the text is copied, since allocating could change the thread's last
    // error.
    const unsigned code = ::GetLastError();
    return SetError(code, text);
}

std::wstring ErrInfo::ToString() const
{
    if (!data_)
        return std::wstring();
    std::wostringstream out;
    // The code is printed in hex: code 87 gives "ErrCode=57"; a text-only failure prints neither
    // field.
    if (data_->ErrType != 3)
        out << L" ErrType=" << std::dec << data_->ErrType << L" ErrCode=" << std::hex << data_->ErrCode << std::dec;
    if (!data_->ErrStr.empty())
        out << L" ErrStr=" << data_->ErrStr;
    out << L" Method=";
    AppendWidened(out, method_);
    out << L" File=";
    AppendWidened(out, file_);
    out << L" Line=" << line_;
    return out.str();
}
