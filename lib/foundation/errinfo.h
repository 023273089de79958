#pragma once
#include <cstdint>
#include <memory>
#include <string>

// The payload of a failure.
struct ErrData
{
    uint32_t ErrCode = 0;  // Win32 or Winsock code
    uint32_t ErrType = 0;  // 0 fresh, 1 code and text, 3 text only
    std::wstring ErrStr;
};

// The result of a fallible operation, returned by value. It names the method, source file and
// line that made it (narrow static texts, not copied); no payload means success.
//
// Copying is a transfer: the target takes the payload and the source falls silent. A failure
// that its last holder drops without handing it on is written once to the process debug log, so
// an ignored failure still leaves a trace.
class ErrInfo
{
public:
    ErrInfo(const char* method, const char* file, unsigned line);
    ErrInfo(ErrInfo& other);
    ErrInfo(ErrInfo&& other);
    ErrInfo& operator=(ErrInfo& other);
    ErrInfo& operator=(ErrInfo&& other);
    virtual ~ErrInfo();

    ErrInfo& SetError(const wchar_t* text);
    ErrInfo& SetError(std::wstring text);
    // Malformed UTF-8 is kept as U+FFFD: describing a failure must not fail.
    ErrInfo& SetErrorUtf8(const char* text);
    ErrInfo& SetError(unsigned code, const wchar_t* text);
    ErrInfo& SetError(unsigned code, const std::wstring& text);
    // Takes the calling thread's last Win32 error at the moment of the call.
    ErrInfo& SetLastError(const wchar_t* text);

    // An attached payload is a failure even with code 0 and no text.
    bool IsOk() const { return !data_; }
    // " ErrType=1 ErrCode=57 ErrStr=... Method=... File=... Line=12"; empty for a success.
    std::wstring ToString() const;

    // The payload, attached (empty) when there is none yet.
    ErrData& Data();
    uint32_t Code() const { return data_ ? data_->ErrCode : 0; }
    uint32_t Type() const { return data_ ? data_->ErrType : 0; }
    std::wstring Text() const { return data_ ? data_->ErrStr : std::wstring(); }
    const char* Method() const { return method_; }
    const char* File() const { return file_; }
    unsigned Line() const { return line_; }

private:
    void TakeFrom(ErrInfo& other);

    std::shared_ptr<ErrData> data_;
    const char* method_;
    const char* file_;
    unsigned line_;
    bool movedFrom_ = false;
};
