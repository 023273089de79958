/*
 * Tests how EmuSettings reads JSON text with FromString or FromFile and writes it back with
 * ToString, and how an Emulator built on a file path handles a missing, refused or UTF-16 file. A
 * refused file is copied aside as path.N.bad and rewritten with the defaults, and Init then fails
 * with the reason, so no unit is emulated. Each unit's port follows from BasePort and the types of
 * the units before it. The SettingsFile fixture gives each test a temporary path and deletes it
 * and the first .bad copy afterwards.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Emulator.h"
#include "emutest.h"
#include "foundation/textfiles.h"

using namespace Network;

namespace {

const std::wstring kDefaultFile =
    L"{\"AddrStr\":\"\",\"BasePort\":8000,\"BroadcastPort\":15001,\"units\":[{\"Mode\":0,\"SampleFreq\":48000,"
    L"\"Speed\":1.00000,\"UnitId\":\"emulator1\",\"UnitType\":\"VX207\"}]}";

// A settings file of this test run, removed again at the end.
struct SettingsFile : testing::Test
{
    // Every test of the fixture uses this same name, so each one starts by writing or deleting the
    // file itself.
    std::wstring path = emutest::TempPath(L"settings.json");
    // Only the first .bad copy is removed here; tests that make more of them delete their own list
    // of names.
    void TearDown() override
    {
        ::DeleteFileW(path.c_str());
        ::DeleteFileW((path + L".1.bad").c_str());
    }
    // An ASSERT inside a void helper returns only from the helper; the test goes on but is marked
    // failed.
    void Write(const std::wstring& text) { ASSERT_TRUE(fs::WriteWholeFile(path.c_str(), text).IsOk()); }
    std::wstring Read()
    {
        std::wstring text;
        // EXPECT rather than ASSERT because the function returns a value; on failure the text
        // comes back empty.
        EXPECT_TRUE(fs::ReadWholeFile(path.c_str(), text).IsOk());
        return text;
    }
};

// Collects each unit's derived port in order, so a whole port layout can be compared as one
// vector.
std::vector<uint32_t> Ports(const EmuSettings& s)
{
    std::vector<uint32_t> ports;
    for (const auto& u : s.units)
        ports.push_back(u.port);
    return ports;
}

}  // namespace

// No file: the constructor writes the defaults and makes no .bad copy, since nothing was refused;
// reading the file back gives the same text, and a second Emulator over it leaves it as it was.
TEST_F(SettingsFile, MissingFileIsWrittenWithTheDefaultsAndReadBackTheSame)
{
    ::DeleteFileW(path.c_str());
    {
        Emulator emulator(path);
        EXPECT_EQ(::GetFileAttributesW((path + L".1.bad").c_str()), INVALID_FILE_ATTRIBUTES);
        ASSERT_EQ(emulator.GetSettings().units.size(), 1u);
        EXPECT_EQ(emulator.GetSettings().units[0].port, 8000u);
    }
    EXPECT_EQ(Read(), kDefaultFile);

    EmuSettings back;
    ASSERT_TRUE(back.FromFile(path).IsOk());
    EXPECT_EQ(back.ToString(), kDefaultFile);
    // A well-formed file is rewritten with text identical to what it held.
    Emulator again(path);
    EXPECT_EQ(Read(), kDefaultFile);
}

// Every text that cannot be used leaves the defaults, and the file is rewritten with them; the
// user's text is kept beside it, and a refused value is named by its key in the reason.
TEST_F(SettingsFile, UnusableTextGivesTheDefaults)
{
    // A null reason stands for a parse error, which is checked only by its prefix because the
    // column differs from case to case.
    struct Case
    {
        std::wstring text;
        const wchar_t* reason;  // the whole reason after "Invalid settings value "
    };
    // The port cases count blocks as the port test below shows: one VX207 unit at 65531 spans
    // 65531..65536, and a VX512 unit at 65521 takes 10 ports, so unit 1 starts at 65531 and spans
    // the same six.
    const Case cases[] = {
        {L"", nullptr},  // not JSON: "Parse error"
        {L"{\"BasePort\":", nullptr},
        {L"not json", nullptr},
        // Text of more than one meaning: a key given twice, text after the root object.
        {L"{\"BasePort\":8000,\"BasePort\":9000}", nullptr},
        {L"{\"units\":[{\"UnitId\":\"a\",\"Mode\":1,\"UnitId\":\"b\"}]}", nullptr},
        {L"{\"AddrStr\":\"0.0.0.0\"} BasePrt: 1", nullptr},
        {L"[1,2]", L"\"(root)\": not an object"},
        {L"{\"AddrStr\":5}", L"\"AddrStr\": not a string"},
        {L"{\"AddrStr\":\"not-an-ip\"}", L"\"AddrStr\": 'not-an-ip' is not an IPv4 address"},
        {L"{\"AddrStr\":\"127.0.0.1:8000\"}", L"\"AddrStr\": '127.0.0.1:8000' is not an IPv4 address"},
        {L"{\"AddrStr\":\"255.255.255.255\"}", L"\"AddrStr\": '255.255.255.255' is not an IPv4 address"},
        {L"{\"BasePort\":\"x\"}", L"\"BasePort\": not an integer"},
        {L"{\"BasePort\":70000}", L"\"BasePort\": 70000 is not in 1..65535"},
        {L"{\"BasePort\":-1}", L"\"BasePort\": -1 is not in 1..65535"},
        {L"{\"BasePort\":0}", L"\"BasePort\": 0 is not in 1..65535"},
        {L"{\"BroadcastPort\":65536}", L"\"BroadcastPort\": 65536 is not in 1..65535"},
        {L"{\"BroadcastPort\":0}", L"\"BroadcastPort\": 0 is not in 1..65535"},
        {L"{\"BasePort\":65531,\"units\":[{}]}", L"\"units[0]\": its ports 65531..65536 go past 65535"},
        {L"{\"BasePort\":65521,\"units\":[{\"UnitType\":\"VX512\"},{}]}", L"\"units[1]\": its ports 65531..65536 go past 65535"},
        {L"{\"units\":{\"a\":1}}", L"\"units\": not an array"},
        {L"{\"units\":[7]}", L"\"units[0]\": not an object"},
        {L"{\"units\":[{\"UnitId\":7}]}", L"\"units[0].UnitId\": not a string"},
        {L"{\"units\":[{},{\"UnitType\":null}]}", L"\"units[1].UnitType\": not a string"},
        {L"{\"units\":[{\"SampleFreq\":1.5}]}", L"\"units[0].SampleFreq\": not an integer"},
        {L"{\"units\":[{\"SampleFreq\":-48000}]}", L"\"units[0].SampleFreq\": -48000 is not in 8000..192000"},
        {L"{\"units\":[{\"SampleFreq\":0}]}", L"\"units[0].SampleFreq\": 0 is not in 8000..192000"},
        {L"{\"units\":[{\"SampleFreq\":4294919296}]}", L"\"units[0].SampleFreq\": 4294919296 is not in 8000..192000"},
        {L"{\"units\":[{\"Mode\":2147483648}]}", L"\"units[0].Mode\": 2147483648 is not in -2147483648..2147483647"},
        {L"{\"units\":[{\"Mode\":\"1\"}]}", L"\"units[0].Mode\": not an integer"},
        {L"{\"units\":[{\"Speed\":\"fast\"}]}", L"\"units[0].Speed\": not a number"},
        {L"{\"units\":[{\"Speed\":0}]}", L"\"units[0].Speed\": 0 is not in 0.01..100"},
        {L"{\"units\":[{\"Speed\":-1.5}]}", L"\"units[0].Speed\": -1.5 is not in 0.01..100"},
        {L"{\"units\":[{\"Speed\":100.5}]}", L"\"units[0].Speed\": 100.5 is not in 0.01..100"},
    };
    // The copy names the emulator must make: copies are not deleted inside the loop, so the Nth
    // refused file becomes path.N.bad.
    std::vector<std::wstring> kept;
    for (const Case& c : cases) {
        // Narrows each wide character to one byte, which is enough for the ASCII case texts.
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        EmuSettings read;
        ErrInfo r = read.FromString(c.text);
        ASSERT_FALSE(r.IsOk());
        if (c.reason) {
            EXPECT_EQ(r.Text(), std::wstring(L"Invalid settings value ") + c.reason);
        } else {
            EXPECT_EQ(r.Text().find(L"Parse error at line 1, column "), 0u);
        }
        // Comparing with a default record shows that nothing of a refused text was partly applied.
        EXPECT_EQ(read.ToString(), EmuSettings().ToString()) << "a refused text changes nothing";

        Write(c.text);
        // The constructor has already rewritten the file by now, since it is read while the
        // emulator still exists.
        Emulator emulator(path);
        EXPECT_EQ(Read(), kDefaultFile);
        EXPECT_EQ(Ports(emulator.GetSettings()), std::vector<uint32_t>{8000});
        // The defaults are only written for the user to mend: no unit is emulated on them, where no
        // service would look for it.
        ErrInfo init = emulator.Init();
        EXPECT_FALSE(init.IsOk());
        // Init's reason must begin with exactly the reason FromString gave for the same text.
        EXPECT_EQ(init.Text().find(r.Text()), 0u) << std::string(init.Text().begin(), init.Text().end());
        EXPECT_EQ(emulator.GetUnitCount(), 0u);
        // The user's text is not lost, nor the one refused before it.
        kept.push_back(path + L"." + std::to_wstring(kept.size() + 1) + L".bad");
        // All earlier copies are checked again on each pass, so a later refusal that overwrote or
        // renumbered one of them is caught.
        for (size_t i = 0; i < kept.size(); ++i) {
            std::wstring text;
            EXPECT_TRUE(fs::ReadWholeFile(kept[i].c_str(), text).IsOk()) << i;
            EXPECT_EQ(text, cases[i].text) << i;
        }
    }
    for (const std::wstring& copy : kept)
        ::DeleteFileW(copy.c_str());
}

// A file saved as UTF-16 (Notepad's "Unicode") is refused like other unusable text, and the start's
// reason says what to do about it.
TEST_F(SettingsFile, AUtf16FileIsToldToBeSavedAsUtf8)
{
    // Builds UTF-16 little-endian bytes by hand: the byte order mark FF FE, then each ASCII
    // character followed by a zero byte.
    const std::string text = "{\"AddrStr\":\"0.0.0.0\"}";
    std::string bytes = "\xFF\xFE";
    for (char c : text) {
        bytes += c;
        bytes += '\0';
    }
    // The byte overload writes the bytes as they are, with no conversion.
    ASSERT_TRUE(fs::WriteWholeFile(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())).IsOk());
    Emulator emulator(path);
    const ErrInfo init = emulator.Init();
    EXPECT_FALSE(init.IsOk());
    const std::wstring said = L"is UTF-16 text (which Notepad calls \"Unicode\"): a settings file must be UTF-8; "
                              L"save it again with the encoding UTF-8";
    // Searched anywhere in the reason, not as a prefix, because the message does not start with
    // these words.
    EXPECT_NE(init.Text().find(said), std::wstring::npos) << std::string(init.Text().begin(), init.Text().end());
    std::string copy;
    EXPECT_TRUE(fs::ReadWholeFile((path + L".1.bad").c_str(), copy).IsOk());
    // The kept copy holds the very bytes written, byte order mark included.
    EXPECT_EQ(copy, bytes);
}

// A key the emulator does not know is most likely a mistyped one ("AdrStr" would leave the unit
// where no service finds it): the file is refused as a whole, like a bad value, the user's text is
// kept beside the rewritten file, and the reason names the key where it stands.
TEST_F(SettingsFile, AnUnknownKeyRefusesTheFile)
{
    struct Case
    {
        std::wstring text;
        const wchar_t* reason;
    };
    // Reasons are compared as prefixes, so text after them is allowed. A trailing space or a
    // different case makes a different key, and "port" is refused although each unit has a port,
    // because ports are derived and never read.
    const Case cases[] = {
        {L"{\"AdrStr\":\"0.0.0.0\"}",
         L"Unknown settings key \"AdrStr\" (the keys here: AddrStr, BasePort, BroadcastPort, units)"},
        {L"{\"AddrStr\":\"127.0.0.1\",\"BasePrt\":9000}", L"Unknown settings key \"BasePrt\""},
        {L"{\"BroadcastPort \":15001}", L"Unknown settings key \"BroadcastPort \""},
        {L"{\"units\":[{\"UnitTyp\":\"VX512\"}]}",
         L"Unknown settings key \"units[0].UnitTyp\" (the keys here: Mode, SampleFreq, Speed, UnitId, UnitType)"},
        {L"{\"units\":[{},{\"UnitId\":\"b\",\"speed\":2}]}", L"Unknown settings key \"units[1].speed\""},
        {L"{\"units\":[{\"UnitId\":\"a\",\"port\":9000}]}", L"Unknown settings key \"units[0].port\""},
    };
    std::vector<std::wstring> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        EmuSettings read;
        ErrInfo r = read.FromString(c.text);
        EXPECT_FALSE(r.IsOk());
        EXPECT_EQ(r.Text().find(c.reason), 0u) << std::string(r.Text().begin(), r.Text().end());
        EXPECT_EQ(read.ToString(), EmuSettings().ToString()) << "a refused text changes nothing";

        Write(c.text);
        Emulator emulator(path);
        EXPECT_EQ(Read(), kDefaultFile);
        // Each refused case makes the next numbered copy, as in the test above.
        kept.push_back(path + L"." + std::to_wstring(kept.size() + 1) + L".bad");
        std::wstring copy;
        EXPECT_TRUE(fs::ReadWholeFile(kept.back().c_str(), copy).IsOk());
        EXPECT_EQ(copy, c.text);
        ErrInfo init = emulator.Init();
        EXPECT_FALSE(init.IsOk());
        EXPECT_EQ(init.Text().find(c.reason), 0u) << std::string(init.Text().begin(), init.Text().end());
        // Init's reason also gives the kept copy's full path after "; the file is kept as ".
        EXPECT_NE(init.Text().find(L"; the file is kept as " + kept.back()), std::wstring::npos);
    }
    for (const std::wstring& copy : kept)
        ::DeleteFileW(copy.c_str());
}

// The table of keys is what the file holds: a file written with two units lists exactly the keys
// of the table (the readers refuse to read a key that is not in it).
TEST(Settings, TheTableListsEveryKeyTheFileHolds)
{
    EmuSettings s;
    // Two units so that both levels of keys, root and unit, appear in the written text.
    ASSERT_TRUE(s.FromString(L"{\"units\":[{},{\"UnitType\":\"VX512\"}]}").IsOk());
    JSON::Value root;
    ParseSettingsText(s.ToString(), root);
    // Pairs of (object, key): root keys with an empty object, unit keys with "units[]", the form
    // the table uses.
    std::set<std::pair<std::wstring, std::wstring>> written, table;
    for (size_t i = 0; i < root.KeyCount(); ++i) {
        written.emplace(L"", std::wstring(root.KeyAt(i)));
        const JSON::Value& member = root.MemberOfKeyAt(i);
        // The type is checked on every pass, so a member that is not an array adds only its own
        // key.
        for (size_t j = 0; member.GetType() == JSON::ValueType::Array && j < member.Size(); ++j) {
            for (size_t k = 0; k < member[j].KeyCount(); ++k)
                written.emplace(std::wstring(root.KeyAt(i)) + L"[]", std::wstring(member[j].KeyAt(k)));
        }
    }
    for (const SettingsKey& k : kEmuSettingsFileKeys)
        table.emplace(k.object, k.name);
    EXPECT_EQ(written, table);
    // A set collapses duplicates, so comparing sizes catches a key listed twice in the table.
    EXPECT_EQ(table.size(), kEmuSettingsFileKeys.size()) << "each key once";
}

// The edges of every range are usable and written back as they were.
TEST(Settings, EdgesOfTheRangesAreKept)
{
    const std::wstring text =
        L"{\"AddrStr\":\"0.0.0.0\",\"BasePort\":65530,\"BroadcastPort\":1,\"units\":[{\"Mode\":-2147483648,"
        L"\"SampleFreq\":8000,\"Speed\":0.0100000,\"UnitId\":\"\",\"UnitType\":\"VX207\"}]}";
    EmuSettings s;
    ErrInfo r = s.FromString(text);
    ASSERT_TRUE(r.IsOk()) << std::string(r.Text().begin(), r.Text().end());
    EXPECT_EQ(s.ToString(), text);
    // The upper edges, checked field by field.
    ASSERT_TRUE(s.FromString(L"{\"BasePort\":1,\"BroadcastPort\":65535,\"units\":[{\"SampleFreq\":192000,\"Speed\":100}]}").IsOk());
    EXPECT_EQ(s.BasePort, 1);
    EXPECT_EQ(s.BroadcastPort, 65535);
    EXPECT_EQ(s.units[0].SampleFreq, 192000u);
    EXPECT_EQ(s.units[0].Speed, 100.0);
}

// Each port is BasePort plus the ports of the units before it: VX207 takes 6, VX512 10, and any
// other name, lowercase "vx207" included, 2. An empty or missing units list still gives one
// default unit at BasePort.
TEST(Settings, PortsFollowTheModelsOfTheUnitsBefore)
{
    struct Case
    {
        const wchar_t* text;
        std::vector<uint32_t> ports;
    } cases[] = {
        {L"{\"units\":[]}", {8000}},
        {L"{}", {8000}},
        {L"{\"BasePort\":9000,\"units\":[{},{}]}", {9000, 9006}},
        {L"{\"BasePort\":9000,\"units\":[{\"UnitType\":\"VX512\"},{}]}", {9000, 9010}},
        {L"{\"BasePort\":9000,\"units\":[{\"UnitType\":\"other\"},{\"UnitType\":\"vx207\"},{}]}", {9000, 9002, 9004}},
        {L"{\"BasePort\":65530,\"units\":[{}]}", {65530}},  // the block ends at 65535
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + wcslen(c.text)));
        EmuSettings s;
        ASSERT_TRUE(s.FromString(c.text).IsOk());
        EXPECT_EQ(Ports(s), c.ports);
    }
}

TEST(Settings, MissingKeysKeepTheirValuesAndIntegersServeAsFloats)
{
    EmuSettings s;
    // Speed given as the integer 2 is accepted and written back as 2.00000; keys left out keep
    // their defaults.
    ASSERT_TRUE(s.FromString(L"{\"AddrStr\":\"127.0.0.1\",\"units\":[{\"Speed\":2,\"Mode\":-3,\"UnitId\":\"a\"}]}").IsOk());
    ASSERT_EQ(s.units.size(), 1u);
    const UnitSettings& u = s.units[0];
    EXPECT_EQ(s.AddrStr, L"127.0.0.1");
    EXPECT_EQ(s.BasePort, 8000);
    EXPECT_EQ(s.BroadcastPort, 15001);
    EXPECT_EQ(u.SampleFreq, 48000u);
    EXPECT_EQ(u.Speed, 2.0);
    EXPECT_EQ(u.Mode, -3);
    EXPECT_EQ(u.UnitId, L"a");
    EXPECT_EQ(u.UnitType, L"VX207");
    EXPECT_EQ(s.ToString(),
              L"{\"AddrStr\":\"127.0.0.1\",\"BasePort\":8000,\"BroadcastPort\":15001,\"units\":[{\"Mode\":-3,"
              L"\"SampleFreq\":48000,\"Speed\":2.00000,\"UnitId\":\"a\",\"UnitType\":\"VX207\"}]}");
}

TEST(Settings, RefusedTextLeavesTheRecordAsItWas)
{
    EmuSettings s;
    ASSERT_TRUE(s.FromString(L"{\"BasePort\":9000,\"units\":[{\"UnitId\":\"kept\"},{}]}").IsOk());
    const std::wstring before = s.ToString();
    // The wrong type is found only in units[1], after BasePort and units[0] were read, so this
    // shows reading is all or nothing.
    ErrInfo wrongType = s.FromString(L"{\"BasePort\":7000,\"units\":[{\"UnitId\":\"x\"},{\"Mode\":\"y\"}]}");
    EXPECT_FALSE(wrongType.IsOk());
    ErrInfo parse = s.FromString(L"{");
    ASSERT_FALSE(parse.IsOk());
    // Text "{" ends where a key should start, at column 2.
    EXPECT_EQ(parse.Text(), L"Parse error at line 1, column 2 (the end of the text): key string expected");
    EXPECT_EQ(s.ToString(), before);
    EXPECT_EQ(Ports(s), (std::vector<uint32_t>{9000, 9006}));
}

TEST_F(SettingsFile, RewrittenFileKeepsEveryValueButNoPortAndSortsTheKeys)
{
    // Keys given out of order are written sorted, missing ones are filled with defaults, and no
    // port key is written.
    Write(L"{\"units\":[{\"UnitType\":\"VX512\",\"UnitId\":\"fm\",\"SampleFreq\":44100,\"Mode\":3,\"Speed\":0.5},"
          L"{\"UnitId\":\"b\"}],\"BroadcastPort\":15002,\"BasePort\":9100,\"AddrStr\":\"127.0.0.1\"}");
    { Emulator emulator(path); }
    EXPECT_EQ(Read(),
              L"{\"AddrStr\":\"127.0.0.1\",\"BasePort\":9100,\"BroadcastPort\":15002,\"units\":["
              L"{\"Mode\":3,\"SampleFreq\":44100,\"Speed\":0.500000,\"UnitId\":\"fm\",\"UnitType\":\"VX512\"},"
              L"{\"Mode\":0,\"SampleFreq\":48000,\"Speed\":1.00000,\"UnitId\":\"b\",\"UnitType\":\"VX207\"}]}");
}
