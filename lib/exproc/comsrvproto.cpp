/*
 * Implements the protocol helpers the header declares. It reads and writes the class id that a
 * Connect request carries over Session, Unit, Count and Freqs[0], and checks it against a fixed
 * list. It moves UTF-8 text in and out of 128-byte fields, and gives each command code's data and
 * reply lengths.
 */
#include "exproc/comsrvproto.h"

#include "foundation/text.h"

namespace vx418srv {
namespace ComSrvProto {

const GUID ClassIdDriver32 = {0x866C4E79, 0xC0A3, 0x4F07, {0x92, 0x26, 0x6A, 0xCE, 0x22, 0x20, 0x5E, 0x04}};
const GUID ClassIdDriver64 = {0x866C4E79, 0xC0A3, 0x4D9B, {0xB6, 0xE1, 0x7B, 0x0F, 0x8F, 0x13, 0x0C, 0x4F}};

namespace {

// IsAcceptedClassId compares byte for byte against these four ids; two of them are also exported
// as ClassIdDriver32 and ClassIdDriver64.
const GUID acceptedClassIds[] = {
    {0x866C4E79, 0xC0A3, 0x4380, {0xAB, 0x0E, 0x8B, 0x98, 0xCA, 0x2E, 0xAD, 0xB0}},
    ClassIdDriver32,
    {0x866C4E79, 0xC0A3, 0x468E, {0x92, 0x32, 0x92, 0x08, 0x70, 0xA4, 0x3C, 0xB0}},
    ClassIdDriver64,
};

// The class id starts at byte 4, where Session lies, so memcpy reads and writes straight across
// Session, Unit, Count and Freqs[0].
const size_t classIdOffset = offsetof(Com2SrvCmd, Session);

}  // namespace

GUID ConnectClassId(const Com2SrvCmd& cmd)
{
    GUID id;
    std::memcpy(&id, reinterpret_cast<const unsigned char*>(&cmd) + classIdOffset, sizeof id);
    return id;
}

void SetConnectClassId(Com2SrvCmd& cmd, const GUID& classId)
{
    std::memcpy(reinterpret_cast<unsigned char*>(&cmd) + classIdOffset, &classId, sizeof classId);
}

bool IsAcceptedClassId(const GUID& classId)
{
    for (const GUID& accepted : acceptedClassIds)
        if (std::memcmp(&accepted, &classId, sizeof classId) == 0)
            return true;
    return false;
}

void PutText(char (&field)[TextBytes], const std::string& utf8)
{
    // Example: a 200-byte string gives n = 127; if byte 127 is a continuation byte, n steps back
    // to that character's lead byte, dropping the character whole.
    size_t n = utf8.size() < TextBytes - 1 ? utf8.size() : TextBytes - 1;
    // Back off over continuation bytes when the cut falls inside a character.
    if (n < utf8.size())
        while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80)
            --n;
    // Zero-filling the whole field keeps byte 127 zero and leaves nothing of earlier content after
    // the text.
    std::memset(field, 0, TextBytes);
    std::memcpy(field, utf8.data(), n);
}

std::string GetText(const char (&field)[TextBytes])
{
    size_t n = 0;
    // A field with no zero yields all 128 bytes.
    while (n < TextBytes && field[n] != '\0')
        ++n;
    return std::string(field, n);
}

std::wstring GetWideText(const char (&field)[TextBytes])
{
    const std::string text = GetText(field);
    return FromUtf8Lenient(text.data(), text.size());
}

// Any code without a case returns false and leaves lengths unchanged.
bool LengthsOf(uint32_t code, CommandLengths& lengths)
{
    switch (code) {
    case KeepAlive: lengths = {4, 4}; return true;
    case Connect: lengths = {32, 20}; return true;
    case Release: lengths = {4, 4}; return true;
    case QueryAudio: lengths = {4, 24}; return true;
    case QueryNumUnits: lengths = {4, 8}; return true;
    case QueryUnitDescription: lengths = {8, 272}; return true;
    case QueryUnitRadioFreqs: lengths = {8, 72}; return true;
    case SetUnitRadioFreqs: lengths = {76, 4}; return true;
    case QueryUnitRadioQuality: lengths = {8, 8}; return true;
    case NotifyUnitRadioQuality: lengths = {268, 4}; return true;
    default: return false;
    }
}

}  // namespace ComSrvProto
}  // namespace vx418srv
