/*
 * Tests the service protocol's shared definitions. These cover the byte form of a Connect command
 * and which class ids are accepted, and how fixed text fields are cut and read, as narrow and as
 * wide text. They also check that every command's data and reply fit the mailbox, that every named
 * object's full name survives uncut, and that the shared objects' security really comes from the
 * SDDL text.
 */
#include "exproc/comsrvproto.h"

#include <gtest/gtest.h>

#include "exproc/security.h"
#include "foundation/namedobjects.h"
#include "foundation/tests/peer_process.h"

using namespace vx418srv::ComSrvProto;

TEST(ComSrvProto, ConnectCarriesTheClassIdInItsInMemoryForm)
{
    Com2SrvCmd cmd{};
    cmd.Code = Connect;
    SetConnectClassId(cmd, ClassIdDriver32);
    // Compares the first 20 bytes, the code word followed by the 16-byte GUID, with fixed bytes,
    // then reads the id back out.
    EXPECT_EQ(peer::ToHex(&cmd, 20), "0A000000794E6C86A3C0074F92266ACE22205E04");
    GUID back = ConnectClassId(cmd);
    EXPECT_TRUE(IsAcceptedClassId(back));
}

TEST(ComSrvProto, OnlyTheFourClassIdsAreAccepted)
{
    // The refused ids differ from accepted ones in only a field or two, so a check that looks at
    // part of the GUID would fail here.
    const struct { GUID id; bool accepted; } cases[] = {
        {{0x866C4E79, 0xC0A3, 0x4380, {0xAB, 0x0E, 0x8B, 0x98, 0xCA, 0x2E, 0xAD, 0xB0}}, true},
        {ClassIdDriver32, true},
        {{0x866C4E79, 0xC0A3, 0x468E, {0x92, 0x32, 0x92, 0x08, 0x70, 0xA4, 0x3C, 0xB0}}, true},
        {ClassIdDriver64, true},
        {{0x866C4E79, 0xC0A3, 0x4D9B, {0xB6, 0xE1, 0x7B, 0x0F, 0x8F, 0x13, 0x0C, 0x4E}}, false},
        {{0x866C4E78, 0xC0A3, 0x4F07, {0x92, 0x26, 0x6A, 0xCE, 0x22, 0x20, 0x5E, 0x04}}, false},
        {GUID{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsAcceptedClassId(c.id), c.accepted) << peer::ToHex(&c.id, 16);
}

TEST(ComSrvProto, UnitTextsAreCutWholeAndAlwaysTerminated)
{
    // A field holds at most 127 bytes of text before its zero. A character that does not fit whole
    // is dropped: 125 + 3 bytes would pass 127, while 124 + 3 fits exactly and the following x is
    // cut.
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const struct { std::string in; std::string out; } cases[] = {
        {"VX512", "VX512"},
        {"", ""},
        {std::string(127, 'a'), std::string(127, 'a')},
        {std::string(200, 'b'), std::string(127, 'b')},
        // The euro sign would straddle byte 127: it goes whole.
        {std::string(125, 'c') + euro, std::string(125, 'c')},
        {std::string(124, 'd') + euro + "x", std::string(124, 'd') + euro},
    };
    for (const auto& c : cases) {
        char field[TextBytes];
        // The non-zero fill shows any byte that PutText fails to zero.
        std::memset(field, 0x7F, sizeof field);
        PutText(field, c.in);
        EXPECT_EQ(GetText(field), c.out);
        for (size_t i = c.out.size(); i < TextBytes; ++i)
            ASSERT_EQ(field[i], 0) << "byte " << i << " not zero-filled";
    }
    // A field from the other process without any zero is read to its end, never past it.
    struct { char field[TextBytes]; char after[8]; } hostile;
    std::memset(&hostile, 'z', sizeof hostile);
    EXPECT_EQ(GetText(hostile.field), std::string(TextBytes, 'z'));
}

// The driver shows the service's texts as wide text; what arrives may be cut inside a character
// or be no UTF-8 at all, and must still read without an exception: each malformed piece stands
// as U+FFFD between the well-formed text around it.
TEST(ComSrvProto, WideTextOfAFieldNeverThrows)
{
    const struct { const char* what; std::string bytes; std::wstring before, after; bool malformed; } cases[] = {
        {"well formed", "fm-\xC3\xBC-1", L"fm-\u00FC-1", L"", false},
        {"cut inside a character", "ab\xE2\x82", L"ab", L"", true},
        {"stray continuation byte", "a\x80" "b", L"a", L"b", true},
        {"encoded surrogate", "x\xED\xA0\x80y", L"x", L"y", true},
        {"no terminator, no UTF-8", std::string(TextBytes, '\xFF'), L"", L"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The zeroed field ends shorter input with a terminator, and the last case fills it
        // completely with no zero.
        char field[TextBytes] = {};
        std::memcpy(field, c.bytes.data(), c.bytes.size() < TextBytes ? c.bytes.size() : TextBytes);
        std::wstring text;
        ASSERT_NO_THROW(text = GetWideText(field));
        if (!c.malformed) {
            EXPECT_EQ(text, c.before);
            continue;
        }
        // At least one replacement character must stand between the well-formed prefix and suffix,
        // and the middle may hold nothing else.
        ASSERT_GT(text.size(), c.before.size() + c.after.size());
        EXPECT_EQ(text.substr(0, c.before.size()), c.before);
        EXPECT_EQ(text.substr(text.size() - c.after.size()), c.after);
        const std::wstring middle = text.substr(c.before.size(), text.size() - c.before.size() - c.after.size());
        EXPECT_EQ(middle.find_first_not_of(L'\uFFFD'), std::wstring::npos);
    }
}

TEST(ComSrvProto, EveryCommandFitsTheMailboxAndOnlyCommandsHaveLengths)
{
    const uint32_t capacity = Constants::MailboxCapacity();
    for (uint32_t code = 0; code < 40; ++code) {
        CommandLengths l{};
        // Only codes 0, 10 to 17 and 30 are commands, and LengthsOf must report false for every
        // other code below 40.
        const bool command = code == 0 || (code >= 10 && code <= 17) || code == 30;
        ASSERT_EQ(LengthsOf(code, l), command) << code;
        if (!command)
            continue;
        // The 4 added bytes are the type word that precedes the data and the reply in the payload.
        EXPECT_LE(4 + l.data, capacity) << code;
        EXPECT_LE(4 + l.reply, capacity) << code;
    }
    CommandLengths l{};
    ASSERT_TRUE(LengthsOf(QueryUnitDescription, l));
    EXPECT_EQ(4 + l.reply, sizeof(Srv2ComRsp)) << "the description fills the whole response";
    ASSERT_TRUE(LengthsOf(NotifyUnitRadioQuality, l));
    EXPECT_EQ(4 + l.data, sizeof(Srv2ComCmd));
}

// Cut names would make different objects share one name.
TEST(ComSrvProto, EveryObjectNameFitsUncut)
{
    for (bool global : {false, true}) {
        for (const wchar_t* suffix : {L".LOK", L".REQ", L".RSP", L".IDL"}) {
            std::wstring full = std::wstring(Constants::XchgBufferName(global)) + suffix;
            // NamedEvent's Name must equal the base and suffix joined in full. A cut name would
            // let two objects share one name.
            EXPECT_EQ(os::NamedEvent(Constants::XchgBufferName(global), suffix).Name(), full);
        }
        for (const wchar_t* suffix : {L".ASIO.BUF.MEM", L".ASIO.BUF.MTX", L".ASIO.BUF.EVT"}) {
            std::wstring full = std::wstring(Constants::AsioBufferName(global)) + suffix;
            EXPECT_EQ(os::NamedEvent(Constants::AsioBufferName(global), suffix).Name(), full);
        }
    }
}

// The sections' descriptor must really come from the text: a text that does not convert would
// silently give the sections default security. The mutexes and events get a null DACL.
TEST(ComSrvProto, SharedObjectSecurityIsBuiltFromTheText)
{
    ExProc::SharedObjectSecurity security(Constants::SectionSddl());
    ASSERT_NE(security.ForSection(), nullptr);
    EXPECT_EQ(security.ForSection()->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_FALSE(security.ForSection()->bInheritHandle);
    wchar_t* text = nullptr;
    // Turning the descriptor back into SDDL and comparing it with the source text proves the
    // conversion took place, since a failed conversion would leave no descriptor.
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        security.ForSection()->lpSecurityDescriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::wstring back(text);
    ::LocalFree(text);
    EXPECT_EQ(back, Constants::SectionSddl());

    BOOL present = FALSE, defaulted = TRUE;
    // The non-null starting value shows that the call really wrote a null DACL instead of leaving
    // the pointer untouched.
    PACL dacl = reinterpret_cast<PACL>(1);
    ASSERT_NE(security.ForSignals(), nullptr);
    ASSERT_TRUE(::GetSecurityDescriptorDacl(security.ForSignals()->lpSecurityDescriptor, &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(dacl, nullptr);

    // With no text or a broken one, the section falls back to default security while the signals
    // still get their attributes.
    ExProc::SharedObjectSecurity none(nullptr), broken(L"D:(nonsense");
    EXPECT_EQ(none.ForSection(), nullptr);
    EXPECT_EQ(broken.ForSection(), nullptr);
    EXPECT_NE(broken.ForSignals(), nullptr);
}
