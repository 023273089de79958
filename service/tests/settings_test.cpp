/*
 * Unit tests for the service's settings file and its per-unit state files, run with gtest against
 * real files in a temporary folder. BrainSettings and UnitState are read through FromString or
 * FromFile and written through ToString or ToFile, and the tests compare the results byte for byte
 * with expected JSON. The Settings fixture supplies the folder, an executable path and the
 * settings path derived from it. Several tests copy the service's start sequence: read the file,
 * then write the values in effect back. The tests also cover refused files being kept aside as
 * numbered ".N.bad" copies, port allocation per unit type, latency blocks and escaping of unit ids
 * in state file names.
 */
#include "VxSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/dir.h"
#include "foundation/tests/temp_folder.h"
#include "foundation/textfiles.h"
#include "network/rtppacket.h"

using testing_support::Narrow;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::WriteBytes;
using vx418srv::BrainSettings;
using vx418srv::UnitSettings;
using vx418srv::UnitState;

namespace {

// The file a default record writes when it has no units: keys appear in a fixed ordinal order,
// uppercase before "units", whatever order the input used.
const char kDefaultsNoUnits[] =
    "{\"BasePort\":10000,\"MaxInputLatencyMs\":88,\"SampleFreq\":48000,\"ServiceAddr\":\"127.0.0.1\",\"TestMode\":0,"
    "\"UnitBroadcastAddr\":\"127.255.255.255:15001\",\"units\":[]}";
// The defaults plus one unit of the default type, the form a minimal unit is normalised to.
const char kDefaultsOneUnit[] =
    "{\"BasePort\":10000,\"MaxInputLatencyMs\":88,\"SampleFreq\":48000,\"ServiceAddr\":\"127.0.0.1\",\"TestMode\":0,"
    "\"UnitBroadcastAddr\":\"127.255.255.255:15001\",\"units\":[{\"UnitId\":\"u1\",\"UnitType\":\"VX207\"}]}";
// Every key with values other than the defaults, in the writer's own form.
const char kEveryKey[] =
    "{\"BasePort\":20000,\"MaxInputLatencyMs\":88,\"SampleFreq\":44100,\"ServiceAddr\":\"10.0.0.2\",\"TestMode\":1,"
    "\"UnitBroadcastAddr\":\"10.0.0.255:15002\",\"units\":[{\"UnitId\":\"fm\\/1\",\"UnitType\":\"VX512\"},"
    "{\"UnitId\":\"Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8E\xB5\",\"UnitType\":\"VX207\"},"
    "{\"UnitId\":\"x\",\"UnitType\":\"other\"}]}";

// Converts a UTF-8 literal to the wide text the settings readers take, so expected bytes can be
// written as narrow strings.
std::wstring W(const std::string& utf8) { return FromUtf8(utf8); }

// What the service does at start: read the file, then write the values in effect back, both
// results only logged.
void ReadAndRewrite(vx418srv::VxSettings& settings, const std::wstring& path)
{
    // Neither result is checked: a failed read leaves the record as it was, and the write then
    // stores those values.
    settings.FromFile(path);
    settings.ToFile(path);
}

// A path counts as present when GetAttributes returns anything other than 0xFFFFFFFF.
bool Exists(const std::wstring& path)
{
    return fs::FSRef()->GetAttributes(path.c_str()) != 0xFFFFFFFFu;
}

// Gives each test its own temporary folder, so numbered ".bad" copies and state files from one
// test never reach another.
class Settings : public ::testing::Test
{
protected:
    // Declared first because members initialise in declaration order, and exe_ and path_ are built
    // from this folder.
    TempFolder folder_{L"settings"};
    std::wstring exe_ = folder_.File(L"vx418srv64.exe");
    // The settings path is derived from the executable path; the first test checks that it is that
    // path plus ".json".
    std::wstring path_ = vx418srv::SettingsFilePath(exe_);
};

// A record with every value changed, to see that a refused reading leaves it alone.
BrainSettings Customised()
{
    // A failed expectation here is reported in whichever test called this helper; the record is
    // returned even if the text was refused.
    BrainSettings s;
    EXPECT_TRUE(s.FromString(W(kEveryKey)).IsOk());
    return s;
}

}  // namespace

// A fresh installation has no unit, and a start after it still has none: no unit is made up
// (one without an id would never be searched and would name its state file "<exe>..json").
TEST_F(Settings, FreshStartWritesEveryKeyAndAnEmptyListStaysEmpty)
{
    // The settings file sits beside the executable, with ".json" added to its full name.
    EXPECT_EQ(Narrow(path_), Narrow(exe_) + ".json");
    BrainSettings first;
    ErrInfo read = first.FromFile(path_);
    // A missing file is reported through the operating system's not-found code rather than as a
    // parse error, and the record keeps its defaults.
    EXPECT_TRUE(os::IsNotFound(read.Code())) << Narrow(read.ToString());
    EXPECT_TRUE(first.ToFile(path_).IsOk());
    EXPECT_EQ(ReadBytes(path_), kDefaultsNoUnits);
    EXPECT_EQ(first.units.size(), 0u);

    // Starts two and three read the file written by the start before and must reproduce it
    // exactly, so repeated restarts never add a unit.
    for (int start = 2; start <= 3; ++start) {
        BrainSettings next;
        EXPECT_TRUE(next.FromFile(path_).IsOk()) << start;
        EXPECT_TRUE(next.ToFile(path_).IsOk()) << start;
        EXPECT_EQ(ReadBytes(path_), kDefaultsNoUnits) << start;
        EXPECT_EQ(next.units.size(), 0u) << start;
    }
    // Only files whose content is refused are copied aside, and a missing file has no content to
    // copy.
    EXPECT_FALSE(Exists(path_ + L".1.bad")) << "a missing file is nothing to keep";
}

TEST_F(Settings, WrittenFormSurvivesReadAndRewriteByteForByte)
{
    const char* const texts[] = {
        kEveryKey,
        kDefaultsOneUnit,
        // The edges of every range.
        "{\"BasePort\":1,\"MaxInputLatencyMs\":44,\"SampleFreq\":192000,\"ServiceAddr\":\"1.0.0.0\",\"TestMode\":0,"
        "\"UnitBroadcastAddr\":\"255.255.255.255:1\",\"units\":[{\"UnitId\":\"a\\\"b\\\\c\\u0001\",\"UnitType\":\"\"}]}",
        "{\"BasePort\":65530,\"MaxInputLatencyMs\":250,\"SampleFreq\":8000,\"ServiceAddr\":\"255.255.255.254\",\"TestMode\":1,"
        "\"UnitBroadcastAddr\":\"0.0.0.0:65535\",\"units\":[{\"UnitId\":\" \",\"UnitType\":\"VX207\"}]}",
        kDefaultsNoUnits,
    };
    // All texts share one path; each is written over the last, and none of them may produce a
    // ".bad" copy, because every one is accepted.
    for (const char* text : texts) {
        WriteBytes(path_, text);
        BrainSettings s;
        EXPECT_TRUE(s.FromFile(path_).IsOk()) << text;
        EXPECT_TRUE(s.ToFile(path_).IsOk()) << text;
        EXPECT_EQ(ReadBytes(path_), text);
        EXPECT_FALSE(Exists(path_ + L".1.bad"));
    }
}

TEST(SettingsText, ReadingCompletesAndNormalises)
{
    struct Case { const char* why; const char* in; const char* out; };
    // Reading fills keys that are absent with defaults, sorts keys into the writer's order, gives
    // a unit without UnitType the type VX207, and turns any non-zero TestMode, including
    // -2147483648, into 1. Ids "a" and "a " stay separate units, because a trailing blank makes
    // the ids differ.
    const Case cases[] = {
        {"empty object", "{}", kDefaultsNoUnits},
        {"empty unit list", "{\"units\":[]}", kDefaultsNoUnits},
        {"TestMode 5 is on", "{\"TestMode\":5,\"units\":[{\"UnitId\":\"u1\"}]}",
         "{\"BasePort\":10000,\"MaxInputLatencyMs\":88,\"SampleFreq\":48000,\"ServiceAddr\":\"127.0.0.1\",\"TestMode\":1,"
         "\"UnitBroadcastAddr\":\"127.255.255.255:15001\",\"units\":[{\"UnitId\":\"u1\",\"UnitType\":\"VX207\"}]}"},
        {"TestMode -1 is on", "{\"TestMode\":-1}",
         "{\"BasePort\":10000,\"MaxInputLatencyMs\":88,\"SampleFreq\":48000,\"ServiceAddr\":\"127.0.0.1\",\"TestMode\":1,"
         "\"UnitBroadcastAddr\":\"127.255.255.255:15001\",\"units\":[]}"},
        {"any order, blanks",
         " { \"units\" : [ { \"UnitType\" : \"VX512\" , \"UnitId\":\"u1\" } ] , \"SampleFreq\" : 96000 } ",
         "{\"BasePort\":10000,\"MaxInputLatencyMs\":88,\"SampleFreq\":96000,\"ServiceAddr\":\"127.0.0.1\",\"TestMode\":0,"
         "\"UnitBroadcastAddr\":\"127.255.255.255:15001\",\"units\":[{\"UnitId\":\"u1\",\"UnitType\":\"VX512\"}]}"},
        {"integers within the ranges", "{\"BasePort\":8000,\"MaxInputLatencyMs\":88,\"SampleFreq\":44100,\"TestMode\":-2147483648}",
         "{\"BasePort\":8000,\"MaxInputLatencyMs\":88,\"SampleFreq\":44100,\"ServiceAddr\":\"127.0.0.1\",\"TestMode\":1,"
         "\"UnitBroadcastAddr\":\"127.255.255.255:15001\",\"units\":[]}"},
        {"ids that differ are apart", "{\"units\":[{\"UnitId\":\"a\"},{\"UnitId\":\"a \"},{\"UnitId\":\"b\",\"UnitType\":\"?\"}]}",
         "{\"BasePort\":10000,\"MaxInputLatencyMs\":88,\"SampleFreq\":48000,\"ServiceAddr\":\"127.0.0.1\",\"TestMode\":0,"
         "\"UnitBroadcastAddr\":\"127.255.255.255:15001\",\"units\":[{\"UnitId\":\"a\",\"UnitType\":\"VX207\"},"
         "{\"UnitId\":\"a \",\"UnitType\":\"VX207\"},{\"UnitId\":\"b\",\"UnitType\":\"?\"}]}"},
        {"blanks after the object", "{}\r\n\t \n", kDefaultsNoUnits},
    };
    // Each case starts from a fresh default record, so the expected output depends only on the
    // input text.
    for (const Case& c : cases) {
        BrainSettings s;
        ErrInfo r = s.FromString(W(c.in));
        EXPECT_TRUE(r.IsOk()) << c.why << Narrow(r.ToString());
        EXPECT_EQ(Narrow(s.ToString()), c.out) << c.why;
    }
}

TEST(SettingsText, MissingKeysKeepTheValuesTheRecordHolds)
{
    BrainSettings s = Customised();
    // The record starts with every value customised; only SampleFreq and units appear in this
    // text.
    EXPECT_TRUE(s.FromString(L"{\"SampleFreq\":96000,\"units\":[{\"UnitId\":\"u\"}]}").IsOk());
    EXPECT_EQ(s.SampleFreq, 96000u);
    EXPECT_EQ(s.BasePort, 20000u);
    EXPECT_EQ(Narrow(s.ServiceAddr), "10.0.0.2");
    EXPECT_TRUE(s.TestMode);
    EXPECT_EQ(Narrow(s.UnitBroadcastAddr.ToString()), "10.0.0.255:15002");
    // Unlike the scalar keys, the unit list is replaced as a whole: the three customised units are
    // gone and only "u" remains.
    ASSERT_EQ(s.units.size(), 1u) << "the unit list is read anew";
    EXPECT_EQ(Narrow(s.units[0].UnitType), "VX207");
    // The unit's port is computed again from the BasePort the record kept (20000), because the
    // text gave no BasePort.
    EXPECT_EQ(s.units[0].port, 20000u);
}

// The most input latency becomes the blocks a unit's audio may be placed later: above the card's
// own 2112 samples (44 ms at 48 kHz), whole blocks of 192 within it.
TEST(SettingsText, TheMostInputLatencyIsWholeBlocksAboveTheCardsOwn)
{
    // The block count is the latency in samples minus a fixed 2112, divided by 192 with the
    // remainder dropped, and 0 when the difference is not positive. Examples: 88 ms at 48000 Hz is
    // 4224 samples, and (4224 - 2112) / 192 = 11. 152 ms gives (7296 - 2112) / 192 = 27. 250 ms at
    // 192000 Hz gives (48000 - 2112) / 192 = 239. The 2112 is a sample count at every rate, so 44
    // ms at 44100 Hz (1940 samples) lies below it.
    struct Case
    {
        uint32_t ms, rate, blocks;
    } cases[] = {
        {88, 48000, 11},   // the default: 4224 samples, 2112 above
        {152, 48000, 27},  // 7296 samples
        {44, 48000, 0},    // the card's own latency: never placed later
        {50, 48000, 1},    // 2400 samples: one block and a part of one
        {88, 44100, 9},    // 3880 samples: 1768 above
        {44, 44100, 0},    // below the card's own at this rate
        {250, 192000, 239},
    };
    // Each case sets the two fields directly, so ExtraPlacementBlocks is tested without the range
    // checks that reading applies.
    for (const Case& c : cases) {
        BrainSettings s;
        s.MaxInputLatencyMs = c.ms;
        s.SampleFreq = c.rate;
        EXPECT_EQ(s.ExtraPlacementBlocks(192), c.blocks) << c.ms << " ms at " << c.rate;
    }
}

TEST(UnitModels, ChannelsAndPortsByType)
{
    struct Case { const wchar_t* type; uint32_t in, out, ports; };
    // Type names match only exactly: a different case, a trailing blank, an empty name or a longer
    // name gets no inputs or outputs and the 2-port block of an unknown type. VX207 gets 6 ports
    // and VX512 gets 10.
    const Case cases[] = {
        {L"VX207", 1, 1, 6}, {L"VX512", 4, 0, 10}, {L"vx207", 0, 0, 2}, {L"VX512 ", 0, 0, 2},
        {L"", 0, 0, 2},      {L"VX2070", 0, 0, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Network::InputsByUnitType(c.type), c.in) << Narrow(c.type);
        EXPECT_EQ(Network::OutputsByUnitType(c.type), c.out) << Narrow(c.type);
        EXPECT_EQ(Network::PortsByUnitType(c.type), c.ports) << Narrow(c.type);
        UnitSettings u;
        u.UnitType = c.type;
        // The UnitSettings accessors must agree with the Network lookups for every name, known or
        // not.
        EXPECT_EQ(u.GetInputs(), c.in);
        EXPECT_EQ(u.GetOutputs(), c.out);
    }
    // A default-constructed unit already has type VX207, the same type reading gives a unit
    // without UnitType.
    EXPECT_EQ(Narrow(UnitSettings().UnitType), "VX207");
}

// The service refuses a rate its units cannot run, the emulator a rate it cannot stream: both take
// the models' rates, which must be those that an RTP payload type names.
TEST(UnitModels, RatesAreThoseOfTheRtpPayloadTypes)
{
    // The list covers the rates that have an RTP payload type and some that do not, so the two
    // functions must agree either way.
    for (uint32_t rate : {8000u, 11025u, 16000u, 22050u, 32000u, 44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        EXPECT_EQ(Network::IsUnitSampleRate(rate), Network::RtpPayloadTypeFromSampleFreq(rate) != 0) << rate;
    }
    // Every rate a unit model accepts has a payload type, so a configured rate can always be
    // streamed.
    for (uint32_t rate : Network::kUnitSampleRates)
        EXPECT_NE(Network::RtpPayloadTypeFromSampleFreq(rate), 0u) << rate;
    // The text lists the accepted rates for messages, as "44100 and 48000".
    EXPECT_EQ(Network::UnitSampleRatesText(), L"44100 and 48000");
}

TEST(UnitModels, PortBlocksFollowTheUnitOrderAndTotalsAddUp)
{
    struct Case { uint32_t base; std::vector<const char*> types; std::vector<uint32_t> ports; uint32_t in, out; };
    // Ports are handed out in list order as consecutive blocks sized by type. Example: at base
    // 10000, a VX207 takes 10000..10005, a VX512 takes 10006..10015 and the next VX207 starts at
    // 10016. Inputs add up to 1+4+1 = 6 and outputs to 1+0+1 = 2. A block ending at exactly 65535,
    // such as 65530 for a VX207 or 65534 for an unknown type, is accepted.
    const Case cases[] = {
        {10000, {"VX207", "VX512", "VX207"}, {10000, 10006, 10016}, 6, 2},
        {9000, {"VX512", "x"}, {9000, 9010}, 4, 0},
        {1, {"VX207", "VX207"}, {1, 7}, 2, 2},
        {65530, {"VX207"}, {65530}, 1, 1},
        {65524, {"VX207", "VX207"}, {65524, 65530}, 2, 2},
        {65534, {"Vx207"}, {65534}, 0, 0},
    };
    for (const Case& c : cases) {
        // Builds the JSON text with a separating comma before every unit after the first, and ids
        // u0, u1 and so on, so the ids are unique.
        std::wstring text = StringFormat(L"{\"BasePort\":%u,\"units\":[", c.base);
        for (size_t i = 0; i < c.types.size(); ++i)
            text += StringFormat(L"%s{\"UnitId\":\"u%d\",\"UnitType\":\"", i ? L"," : L"", static_cast<int>(i)) +
                    W(c.types[i]) + L"\"}";
        text += L"]}";
        BrainSettings s;
        ErrInfo r = s.FromString(text);
        ASSERT_TRUE(r.IsOk()) << Narrow(text) << Narrow(r.ToString());
        ASSERT_EQ(s.units.size(), c.ports.size());
        for (size_t i = 0; i < c.ports.size(); ++i)
            EXPECT_EQ(s.units[i].port, c.ports[i]) << Narrow(text) << " unit " << i;
        EXPECT_EQ(s.GetTotalInputs(), c.in) << Narrow(text);
        EXPECT_EQ(s.GetTotalOutputs(), c.out) << Narrow(text);
        // The port of each unit is derived on every read and never written, so changing BasePort
        // moves every unit.
        EXPECT_EQ(Narrow(s.ToString()).find("port\""), std::string::npos) << "ports are never stored";
    }
}

// Every value the service could not work with (another JSON type, out of range, not an address)
// fails the reading instead of throwing out of it, with a reason that names the key, and the
// record keeps every value it had, not just those before the bad key.
TEST(SettingsText, RefusedValuesNameTheirKeyAndChangeNothing)
{
    struct Case { const char* in; const char* text; };
    // Integral floats such as 10.0, strings holding digits and booleans are all refused as "not an
    // integer". Values too large for 32 bits are reported as written, such as 4294967296. Ports
    // are checked block by block: with 65000 as base, a VX512 and 88 VX207s, units[88] starts at
    // 65010 + 6 × 87 = 65532 and would need ports up to 65537. ServiceAddr refuses leading zeros,
    // a port and the all-zero or all-ones address. Duplicate ids are compared without regard to
    // case ("Unit" and "uNIT").
    const Case cases[] = {
        {"{\"BasePort\":\"x\"}", "\"BasePort\": not an integer"},
        {"{\"BasePort\":10.0}", "\"BasePort\": not an integer"},
        {"{\"BasePort\":-1}", "\"BasePort\": -1 is not in 1..65535"},
        {"{\"BasePort\":0}", "\"BasePort\": 0 is not in 1..65535"},
        {"{\"BasePort\":65536}", "\"BasePort\": 65536 is not in 1..65535"},
        {"{\"BasePort\":4294967296}", "\"BasePort\": 4294967296 is not in 1..65535"},
        {"{\"BasePort\":65531,\"units\":[{}]}", "\"units[0]\": its ports 65531..65536 go past 65535"},
        {"{\"BasePort\":65521,\"units\":[{\"UnitType\":\"VX512\"},{}]}", "\"units[1]\": its ports 65531..65536 go past 65535"},
        {"{\"BasePort\":65000,\"units\":[{\"UnitType\":\"VX512\"},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},"
         "{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},"
         "{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},"
         "{},{},{},{},{},{},{},{},{},{},{},{},{},{}]}", "\"units[88]\": its ports 65532..65537 go past 65535"},
        {"{\"SampleFreq\":1.5}", "\"SampleFreq\": not an integer"},
        {"{\"MaxInputLatencyMs\":43}", "\"MaxInputLatencyMs\": 43 is not in 44..250"},
        {"{\"MaxInputLatencyMs\":251}", "\"MaxInputLatencyMs\": 251 is not in 44..250"},
        {"{\"MaxInputLatencyMs\":\"88\"}", "\"MaxInputLatencyMs\": not an integer"},
        {"{\"SampleFreq\":-48000}", "\"SampleFreq\": -48000 is not in 8000..192000"},
        {"{\"SampleFreq\":0}", "\"SampleFreq\": 0 is not in 8000..192000"},
        {"{\"SampleFreq\":7999}", "\"SampleFreq\": 7999 is not in 8000..192000"},
        {"{\"SampleFreq\":192001}", "\"SampleFreq\": 192001 is not in 8000..192000"},
        {"{\"SampleFreq\":4294967295}", "\"SampleFreq\": 4294967295 is not in 8000..192000"},
        {"{\"TestMode\":true}", "\"TestMode\": not an integer"},
        {"{\"TestMode\":2147483648}", "\"TestMode\": 2147483648 is not in -2147483648..2147483647"},
        {"{\"ServiceAddr\":5}", "\"ServiceAddr\": not a string"},
        {"{\"ServiceAddr\":\"not-an-ip\"}", "\"ServiceAddr\": 'not-an-ip' is not an IPv4 address"},
        {"{\"ServiceAddr\":\"\"}", "\"ServiceAddr\": '' is not an IPv4 address"},
        {"{\"ServiceAddr\":\"127.0.0.1:10000\"}", "\"ServiceAddr\": '127.0.0.1:10000' is not an IPv4 address"},
        {"{\"ServiceAddr\":\"127.0.0.01\"}", "\"ServiceAddr\": '127.0.0.01' is not an IPv4 address"},
        {"{\"ServiceAddr\":\"255.255.255.255\"}", "\"ServiceAddr\": '255.255.255.255' is not an IPv4 address"},
        {"{\"ServiceAddr\":\"0.0.0.0\"}",
         "\"ServiceAddr\": '0.0.0.0' stands for every address of this PC, and the units would be told to send their "
         "audio there: give the PC's address on the units' network"},
        {"{\"UnitBroadcastAddr\":null}", "\"UnitBroadcastAddr\": not a string"},
        {"{\"UnitBroadcastAddr\":\"127.255.255.255:80537\"}",
         "\"UnitBroadcastAddr\": '127.255.255.255:80537' is not an IPv4 address with a port"},
        {"{\"UnitBroadcastAddr\":\"host:1\"}", "\"UnitBroadcastAddr\": 'host:1' is not an IPv4 address with a port"},
        {"{\"UnitBroadcastAddr\":\"10.1.2.255\"}", "\"UnitBroadcastAddr\": '10.1.2.255' is not an IPv4 address with a port"},
        {"{\"UnitBroadcastAddr\":\"10.1.2.255:0\"}", "\"UnitBroadcastAddr\": '10.1.2.255:0' is not an IPv4 address with a port"},
        {"{\"UnitBroadcastAddr\":\"255.255.255.255\"}",
         "\"UnitBroadcastAddr\": '255.255.255.255' is not an IPv4 address with a port"},
        {"{\"units\":{}}", "\"units\": not an array"},
        {"{\"units\":\"VX207\"}", "\"units\": not an array"},
        {"{\"units\":[5]}", "\"units[0]\": not an object"},
        {"{\"units\":[{\"UnitId\":\"a\"},{\"UnitId\":7}]}", "\"units[1].UnitId\": not a string"},
        {"{\"units\":[{\"UnitType\":null}]}", "\"units[0].UnitType\": not a string"},
        {"{\"units\":[{\"UnitType\":\"VX207\"}]}", "\"units[0].UnitId\": empty (the unit would never be searched)"},
        {"{\"units\":[{\"UnitId\":\"a\"},{\"UnitId\":\"\"}]}", "\"units[1].UnitId\": empty (the unit would never be searched)"},
        {"{\"units\":[{\"UnitId\":\"a\"},{\"UnitId\":\"a\"}]}",
         "\"units[1].UnitId\": 'a' is the id of units[0] too (the two would share one state file)"},
        {"{\"units\":[{\"UnitId\":\"a\",\"UnitType\":\"VX512\"},{\"UnitId\":\"b\"},{\"UnitId\":\"a\"}]}",
         "\"units[2].UnitId\": 'a' is the id of units[0] too (the two would share one state file)"},
        {"{\"units\":[{\"UnitId\":\"Unit\"},{\"UnitId\":\"uNIT\"}]}",
         "\"units[1].UnitId\": 'uNIT' is the id of units[0] too (the two would share one state file)"},
        {"[1]", "\"(root)\": not an object"},
        {"\"text\"", "\"(root)\": not an object"},
        {"null", "\"(root)\": not an object"},
        {"7 ", "\"(root)\": not an object"},
    };
    // One customised record is the starting point of every case, and its written text is taken
    // once as the reference.
    const BrainSettings before = Customised();
    const std::wstring beforeText = BrainSettings(before).ToString();
    for (const Case& c : cases) {
        // Each case works on a copy, so a refused case that changed anything shows up here and
        // cannot spill into the next case.
        BrainSettings s = before;
        // A placeholder result that the call inside EXPECT_NO_THROW overwrites; if the call threw,
        // IsOk would fail on this placeholder.
        ErrInfo r("test", "test", 0);
        EXPECT_NO_THROW(r = s.FromString(W(c.in))) << c.in;
        EXPECT_FALSE(r.IsOk()) << c.in;
        EXPECT_EQ(Narrow(r.Text()), std::string("Invalid settings value ") + c.text) << c.in;
        // Even when the bad key comes after good ones, as in units[1], nothing read before the
        // refusal may remain in the record.
        EXPECT_EQ(Narrow(s.ToString()), Narrow(beforeText)) << c.in;
        // Ports are compared separately because they never appear in the written text that the
        // line above compares.
        ASSERT_EQ(s.units.size(), before.units.size()) << c.in;
        for (size_t i = 0; i < s.units.size(); ++i)
            EXPECT_EQ(s.units[i].port, before.units[i].port) << c.in;
    }
}

// Text that is not JSON is refused with the place where the parser stopped (line and column from
// 1, a column counting characters) and the parser's own reason, so that the user can find it.
TEST(SettingsText, TextThatIsNotJsonIsAParseErrorThatSaysWhere)
{
    struct Case { const char* text; const char* reason; };
    const Case cases[] = {
        {"", "Parse error at line 1, column 1 (the end of the text): value expected"},
        {"   ", "Parse error at line 1, column 4 (the end of the text): value expected"},
        {"{", "Parse error at line 1, column 2 (the end of the text): key string expected"},
        {"{\"a\":}", "Parse error at line 1, column 6: value expected"},
        {"{\"a\":1,}", "Parse error at line 1, column 8: key string expected"},
        {"\xEF\xBB\xBF{}", "Parse error at line 1, column 1: value expected"},
        {"{'a':1}", "Parse error at line 1, column 2: key string expected"},
        {"[[[[[[[", "Parse error at line 1, column 8 (the end of the text): value expected"},
        {"{\n  \"BasePort\": 10000\n  \"SampleFreq\": 48000\n}",
         "Parse error at line 3, column 3: comma or right curly brace expected"},
        {"{\r\n\"units\":[\r\n{\"UnitId\":\"a\"}},\r\n]}", "Parse error at line 3, column 15: comma or right square bracket expected"},
        {"{\"UnitId\":\"\xC3\xBC\xC3\xBC\", x}", "Parse error at line 1, column 17: key string expected"},
    };
    for (const Case& c : cases) {
        BrainSettings s = Customised();
        // Lenient decoding turns malformed bytes into characters instead of failing, so each text
        // reaches the parser.
        ErrInfo r = s.FromString(FromUtf8Lenient(c.text, strlen(c.text)));
        EXPECT_EQ(Narrow(r.Text()), c.reason) << c.text;
        EXPECT_STREQ(r.Method(), "vx418srv::VxSettings::FromString");
        // The failure names this method and source file, so a logged parse error points at the
        // settings reader.
        EXPECT_STREQ(r.File(), "src\\VxSettings");
        // A parse error stops the read before any value is taken, so the customised record is
        // unchanged.
        EXPECT_EQ(s.ToString(), Customised().ToString()) << c.text;
    }
}

// A key the service does not know is most likely a mistyped one, whose value would be lost when the
// file is rewritten: the file is refused as a whole, like a bad value, and the reason names the key
// where it stands and the keys that may stand there. So is text that could be read two ways: a key
// given twice (the unit list, then an empty one an edit left) would lose the earlier value, and
// text after the root object (a merge's leftover) would be dropped.
TEST_F(Settings, AnUnknownKeyOrTextOfTwoMeaningsRefusesTheFileAndTheUsersTextIsKept)
{
    // Only the start of each message is compared, so unknown-key messages may list the allowed
    // keys after the name. A repeated key is reported at the closing quote of its second
    // appearance. For example, the second "units" in the first repeated-key case spans columns 70
    // to 76. Text after the root value is reported at its first non-blank character, such as "B"
    // at column 45.
    struct Case { const char* file; const char* reason; };
    const Case cases[] = {
        {"{\"BasePrt\":36120,\"units\":[{\"UnitId\":\"u\"}]}",
         "Unknown settings key \"BasePrt\" (the keys here: BasePort, MaxInputLatencyMs, SampleFreq, ServiceAddr, TestMode, "
         "UnitBroadcastAddr, units)"},
        {"{\"units\":[{\"UnitId\":\"u\",\"UnitTyp\":\"VX512\"}]}",
         "Unknown settings key \"units[0].UnitTyp\" (the keys here: UnitId, UnitType)"},
        {"{\"units\":[{\"UnitId\":\"a\"},{\"UnitID\":\"b\"}]}",
         "Unknown settings key \"units[1].UnitID\" (the keys here: UnitId, UnitType)"},
        {"{\"SampleFreq\":44100,\"unit\":[{\"UnitId\":\"u\"}]}", "Unknown settings key \"unit\""},
        {"{\"ServiceAddr \":\"10.0.0.1\",\"units\":[{\"UnitId\":\"u\"}]}", "Unknown settings key \"ServiceAddr \""},
        {"{\"Foo\":{\"a\":1},\"units\":[{\"UnitId\":\"u\"}]}", "Unknown settings key \"Foo\""},
        {"{\"units\":[{\"UnitId\":\"u\",\"port\":10000}]}", "Unknown settings key \"units[0].port\""},
        {"{\"BasePort\":10000,\"units\":[{\"UnitId\":\"A1B2C3D4\",\"UnitType\":\"VX207\"}],\"units\":[]}",
         "Parse error at line 1, column 76: repeated key \"units\""},
        {"{\n  \"SampleFreq\": 44100,\n  \"units\": [{\"UnitId\": \"u\"}],\n  \"SampleFreq\": 48000\n}",
         "Parse error at line 4, column 14: repeated key \"SampleFreq\""},
        {"{\"units\":[{\"UnitId\":\"a\",\"UnitType\":\"VX512\",\"UnitId\":\"b\"}]}",
         "Parse error at line 1, column 51: repeated key \"UnitId\""},
        {"{\"BasePort\":10000,\"units\":[{\"UnitId\":\"u\"}]} BasePrt: 1",
         "Parse error at line 1, column 45: invalid end stream chars (text after the JSON value)"},
        {"{\"units\":[{\"UnitId\":\"u\"}]}\r\n{\"units\":[]}\r\n",
         "Parse error at line 2, column 1: invalid end stream chars (text after the JSON value)"},
    };
    // One counter across all cases, because every refused file in this folder takes the next free
    // ".N.bad" name.
    int copies = 0;
    for (const Case& c : cases) {
        BrainSettings before = Customised();
        // FromString must refuse the text with the same reason, without touching the copy ".bad"
        // files.
        ErrInfo text = before.FromString(W(c.file));
        EXPECT_EQ(Narrow(text.Text()).find(c.reason), 0u) << c.file << "\n" << Narrow(text.Text());
        EXPECT_EQ(before.ToString(), Customised().ToString()) << c.file;

        // What the service does at start: read, then write the values in effect back.
        WriteBytes(path_, c.file);
        BrainSettings s;
        // FromFile gives the same reason and adds where the refused file was kept.
        ErrInfo r = s.FromFile(path_);
        EXPECT_FALSE(r.IsOk()) << c.file;
        EXPECT_EQ(Narrow(r.Text()).find(c.reason), 0u) << c.file << "\n" << Narrow(r.Text());
        EXPECT_TRUE(s.ToFile(path_).IsOk());
        // The record started with defaults and the refused read changed nothing, so the rewritten
        // file holds exactly the defaults. The user's text survives only in the copy.
        EXPECT_EQ(ReadBytes(path_), kDefaultsNoUnits) << c.file;
        // The first refused file becomes ".1.bad", the second ".2.bad", and so on.
        const std::wstring copy = path_ + StringFormat(L".%d.bad", ++copies);
        EXPECT_EQ(ReadBytes(copy), c.file);
        EXPECT_NE(Narrow(r.Text()).find("; the file is kept as " + Narrow(copy)), std::string::npos) << c.file;
    }
}

namespace {

// Every key of a written file, by its kind of object ("" the root, "units[]" a unit object).
std::vector<std::pair<std::wstring, std::wstring>> WrittenKeys(const JSON::Value& object, const std::wstring& kind)
{
    // Collects (kind, key) pairs by recursion: the members of an object are listed under its kind,
    // and each element of an array member is walked as kind "key[]" ("units[]" for a unit object).
    // Nested arrays would get kinds such as "units[].x[]". Keys of array elements repeat once per
    // element, so the caller sorts the pairs and drops duplicates.
    std::vector<std::pair<std::wstring, std::wstring>> keys;
    for (size_t i = 0; i < object.KeyCount(); ++i) {
        const std::wstring key(object.KeyAt(i));
        keys.emplace_back(kind, key);
        const JSON::Value& member = object.MemberOfKeyAt(i);
        // Only array members are descended into, and every element is visited so keys held by a
        // single unit are still found.
        for (size_t j = 0; member.GetType() == JSON::ValueType::Array && j < member.Size(); ++j) {
            for (auto& k : WrittenKeys(member[j], (kind.empty() ? key : kind + L"." + key) + L"[]"))
                keys.push_back(k);
        }
    }
    return keys;
}

// Flattens a key table into the same (object, name) pairs as WrittenKeys, so the two can be
// compared after sorting.
std::vector<std::pair<std::wstring, std::wstring>> TableKeys(const Network::SettingsKeys& table)
{
    std::vector<std::pair<std::wstring, std::wstring>> keys;
    for (const auto& k : table)
        keys.emplace_back(k.object, k.name);
    return keys;
}

}  // namespace

// The tables of keys are what the files hold: a file written with every key present lists exactly
// the keys of its table (the readers refuse to read a key that is not in it).
TEST(SettingsKeys, TheTablesListEveryKeyTheFilesHold)
{
    // The customised record has every key set and three units, so its text writes every root and
    // unit key there is.
    BrainSettings s = Customised();
    JSON::Value root;
    Network::ParseSettingsText(s.ToString(), root);
    auto written = WrittenKeys(root, L"");
    std::sort(written.begin(), written.end());
    // Each unit repeats UnitId and UnitType, so duplicates are dropped before comparing with the
    // table, which lists each key once.
    written.erase(std::unique(written.begin(), written.end()), written.end());
    auto table = TableKeys(vx418srv::kSettingsFileKeys);
    std::sort(table.begin(), table.end());
    EXPECT_EQ(written, table);

    // The first customised unit is a VX512, and four frequencies are set on it because only a
    // VX512 with a non-empty list writes fm_freq. Any other unit would leave that key out.
    const UnitSettings fm = s.units[0];
    UnitState state(fm);
    state.fm_freq = {1, 2, 3, 4};
    JSON::Value stateRoot;
    Network::ParseSettingsText(state.ToString(), stateRoot);
    written = WrittenKeys(stateRoot, L"");
    std::sort(written.begin(), written.end());
    table = TableKeys(vx418srv::kUnitStateFileKeys);
    std::sort(table.begin(), table.end());
    EXPECT_EQ(written, table);
}

// The service writes the values in effect over its settings file at every start. A file whose
// content is refused is kept beside it byte for byte, every refused version under a name of its own
// that the failure names, and a byte-order mark costs nothing.
TEST_F(Settings, EveryRefusedFileIsKeptBesideTheRewrittenOne)
{
    struct Case { const char* why; std::string bytes; bool readOk; const char* key = nullptr; };
    // Every case gets content that cannot be read, except the last. The "NUL bytes" string is
    // built with an explicit length of 8, so the embedded zero byte reaches the file instead of
    // ending the literal. Cases with a key also check that the message starts by naming that key.
    const Case cases[] = {
        {"not JSON", "{\"BasePort\":20000,", false},
        {"not UTF-8", "{\"ServiceAddr\":\"\xFF\xFE\"}", false},
        {"truncated UTF-8", "{\"units\":[{\"UnitId\":\"\xE6\x9D", false},
        {"wrong type", "{\"BasePort\":\"20000\",\"units\":[{\"UnitId\":\"keep me\"}]}", false, "BasePort"},
        {"broadcast port out of range", "{\"UnitBroadcastAddr\":\"127.255.255.255:80537\",\"units\":[{\"UnitId\":\"u\"}]}",
         false, "UnitBroadcastAddr"},
        {"service address not an address", "{\"ServiceAddr\":\"not-an-ip\",\"units\":[{\"UnitId\":\"u\"}]}", false,
         "ServiceAddr"},
        {"negative rate", "{\"SampleFreq\":-48000,\"units\":[{\"UnitId\":\"u\"}]}", false, "SampleFreq"},
        {"base port 0", "{\"BasePort\":0,\"units\":[{\"UnitId\":\"u\"}]}", false, "BasePort"},
        {"unit without id", "{\"units\":[{\"UnitType\":\"VX512\"}]}", false, "units[0].UnitId"},
        {"one id twice", "{\"units\":[{\"UnitId\":\"u\"},{\"UnitId\":\"u\",\"UnitType\":\"VX512\"}]}", false,
         "units[1].UnitId"},
        {"empty file", "", false},
        {"NUL bytes", std::string("{\"a\"\0:1}", 8), false},
        {"byte-order mark", "\xEF\xBB\xBF{\"SampleFreq\":44100}", true},
    };
    // A copy from an earlier start already holds ".1.bad", so the first refused file here must
    // take ".2.bad" and the old copy must survive.
    WriteBytes(path_ + L".1.bad", "a copy of an earlier start");
    // Counts the copy files present so far, starting at 1 for the pre-existing one.
    int copies = 1;
    for (const Case& c : cases) {
        WriteBytes(path_, c.bytes);
        BrainSettings s;
        ErrInfo r("test", "test", 0);
        EXPECT_NO_THROW(r = s.FromFile(path_)) << c.why;
        EXPECT_EQ(r.IsOk(), c.readOk) << c.why << Narrow(r.ToString());
        if (c.key) {
            EXPECT_EQ(Narrow(r.Text()).find(std::string("Invalid settings value \"") + c.key + "\": "), 0u)
                << c.why << Narrow(r.ToString());
        }
        EXPECT_TRUE(s.ToFile(path_).IsOk()) << c.why;
        if (c.readOk) {
            // An accepted file, here one with a byte-order mark, makes no new copy.
            EXPECT_FALSE(Exists(path_ + StringFormat(L".%d.bad", copies + 1))) << c.why;
            EXPECT_EQ(s.SampleFreq, 44100u) << c.why;
            // The rewrite starts with the opening brace, so a byte-order mark that was read is not
            // written back.
            EXPECT_EQ(ReadBytes(path_).substr(0, 1), "{") << "written without a byte-order mark";
        } else {
            // The refused bytes must reappear in the next numbered copy exactly, including invalid
            // UTF-8, NUL bytes and an empty file.
            const std::wstring copy = path_ + StringFormat(L".%d.bad", ++copies);
            EXPECT_EQ(ReadBytes(copy), c.bytes) << c.why;
            const std::string said = "; the file is kept as " + Narrow(copy);
            const std::string text = Narrow(r.Text());
            // The message must end with the copy's name. The min guards the substr when the
            // message is shorter than that suffix.
            EXPECT_EQ(text.substr(text.size() - std::min(text.size(), said.size())), said) << c.why;
            EXPECT_EQ(ReadBytes(path_), kDefaultsNoUnits) << c.why;
        }
    }
    // A refused file never overwrites an existing copy.
    EXPECT_EQ(ReadBytes(path_ + L".1.bad"), "a copy of an earlier start");
}

// A file saved in another encoding (Notepad's "Unicode" is UTF-16) is refused and kept like any
// other, and the reason says what the file is and how to mend it, not only that it did not convert.
TEST_F(Settings, AFileInAnotherEncodingIsToldToBeSavedAsUtf8)
{
    // The ASCII text is encoded as UTF-16 by the lambda below, so every case carries the same
    // JSON.
    const std::string text = "{\"units\":[{\"UnitId\":\"a\"}]}";
    // Builds UTF-16 from ASCII by pairing each byte with a zero byte, the zero first for
    // big-endian and second for little-endian, with the matching byte-order mark in front when
    // asked.
    auto utf16 = [&](bool bigEndian, bool mark) {
        std::string bytes = mark ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
        for (char c : text) {
            bytes += bigEndian ? '\0' : c;
            bytes += bigEndian ? c : '\0';
        }
        return bytes;
    };
    const std::string utf16Said = "is UTF-16 text (which Notepad calls \"Unicode\"): a settings file must be UTF-8; "
                                  "save it again with the encoding UTF-8";
    const std::string otherSaid = "is not UTF-8 text: a settings file must be UTF-8; save it again with the encoding UTF-8";
    const struct
    {
        const char* why;
        std::string bytes;
        // A reference into the two message strings above, which outlive the cases array.
        const std::string& said;
    } cases[] = {
        {"UTF-16 with its byte-order mark", utf16(false, true), utf16Said},
        {"UTF-16 big-endian with its byte-order mark", utf16(true, true), utf16Said},
        {"UTF-16 without a byte-order mark", utf16(false, false), utf16Said},
        {"another 8-bit encoding", "{\"units\":[{\"UnitId\":\"B\xFCro\"}]}", otherSaid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        WriteBytes(path_, c.bytes);
        BrainSettings s;
        const ErrInfo r = s.FromFile(path_);
        EXPECT_FALSE(r.IsOk());
        const std::string reason = Narrow(r.Text());
        // The message starts with the quoted file path, then tells UTF-16, with or without a mark,
        // apart from other non-UTF-8 bytes.
        EXPECT_EQ(reason.find("file \"" + Narrow(path_) + "\" " + c.said), 0u) << reason;
        EXPECT_NE(reason.find("; the file is kept as "), std::string::npos) << reason;
    }
}

TEST_F(Settings, FailedWriteLeavesTheOldFile)
{
    // The file starts as the full customised text, so any write that reached it would change these
    // bytes.
    WriteBytes(path_, kEveryKey);
    BrainSettings s;
    ASSERT_TRUE(s.FromFile(path_).IsOk());
    // A lone high surrogate cannot be converted, so the text cannot be encoded and the write must
    // fail before the file is replaced.
    s.units[0].UnitId = std::wstring(1, wchar_t(0xD800));  // has no UTF-8 form
    ErrInfo w = s.ToFile(path_);
    EXPECT_FALSE(w.IsOk());
    EXPECT_EQ(ReadBytes(path_), kEveryKey);

    BrainSettings fresh;
    // A path inside a folder that does not exist cannot be written.
    EXPECT_FALSE(fresh.ToFile(folder_.File(L"no such folder\\x.json")).IsOk());

    // A subclass whose Serialize always fails, to check how the base class handles a failure
    // before any text exists.
    struct Unwritable : vx418srv::VxSettings {
        ErrInfo Serialize(JSON::Value&) override { return ErrInfo("t", "t", 1).SetError(L"no"); }
        ErrInfo Deserialize(const JSON::Value&) override { return ErrInfo("t", "t", 1); }
    } unwritable;
    // ToString reports a failed Serialize as empty text rather than partial JSON.
    EXPECT_EQ(unwritable.ToString(), L"");
    // ToFile names its own method in the error and leaves the old file as it was.
    ErrInfo u = unwritable.ToFile(path_);
    EXPECT_EQ(Narrow(u.Text()), "Can not serialize settings");
    EXPECT_STREQ(u.Method(), "vx418srv::VxSettings::ToFile");
    EXPECT_EQ(ReadBytes(path_), kEveryKey);
}

// ---- unit state files ----

namespace {

// Builds a unit with only the id and type set; other fields keep their defaults.
UnitSettings Unit(const wchar_t* id, const wchar_t* type)
{
    UnitSettings u;
    u.UnitId = id;
    u.UnitType = type;
    return u;
}

}  // namespace

// A state file is the service's own: what it cannot use is refused with the key named (and kept
// aside by FromFile), a frequency too, where it is one no receiver tunes (0 keeps the receiver's own
// tuning).
TEST(UnitStateText, FrequenciesOfAnFmUnit)
{
    // filled is what a VX512 state gets when it reads fewer than four frequencies or none. before
    // is the state's list before reading, which every refused case must leave unchanged.
    const std::vector<int32_t> filled{100500, 100500, 100500, 100500};
    const std::vector<int32_t> before{87600, 87700, 87800, 87900};
    struct Case { const char* in; const char* error; std::vector<int32_t> freq; };
    // Longer lists are cut to four entries, but every entry is range-checked first, so 108001 at
    // index 4 is still refused. Shorter lists are padded with 100500. The id check is
    // case-sensitive ("FM1" is refused), unlike the duplicate check in the settings file. "{}" is
    // accepted, because a missing UnitId or UnitType is not compared. A value of 0 means the
    // receiver's own tuning and is allowed beside the 64000..108000 range.
    const Case cases[] = {
        {"{\"UnitId\":\"fm1\",\"UnitType\":\"VX512\",\"fm_freq\":[87500,90000,100000,107900]}", nullptr,
         {87500, 90000, 100000, 107900}},
        {"{\"UnitId\":\"fm1\",\"UnitType\":\"VX512\",\"fm_freq\":[64000,108000,0,76000,88000,99000]}", nullptr,
         {64000, 108000, 0, 76000}},
        {"{\"UnitId\":\"fm1\",\"UnitType\":\"VX512\",\"fm_freq\":[88000,0]}", nullptr, {88000, 0, 100500, 100500}},
        {"{\"UnitId\":\"fm1\",\"UnitType\":\"VX512\",\"fm_freq\":[]}", nullptr, filled},
        {"{\"UnitId\":\"fm1\",\"UnitType\":\"VX512\"}", nullptr, filled},
        {"{}", nullptr, filled},
        {"{\"UnitId\":\"fm2\",\"UnitType\":\"VX512\",\"fm_freq\":[90000,90000,90000,90000]}",
         "Invalid settings value \"UnitId\": 'fm2' is not this unit's id 'fm1' (the file is another unit's)", before},
        {"{\"UnitId\":\"FM1\",\"UnitType\":\"VX512\"}",
         "Invalid settings value \"UnitId\": 'FM1' is not this unit's id 'fm1' (the file is another unit's)", before},
        {"{\"UnitId\":\"fm1\",\"UnitType\":\"VX207\",\"fm_freq\":[90000,90000,90000,90000]}",
         "Invalid settings value \"UnitType\": 'VX207' is not this unit's type 'VX512'", before},
        {"{\"UnitId\":\"fm1\",\"UnitType\":\"VX512\",\"fm_freq\":[88000,-5]}",
         "Invalid settings value \"fm_freq[1]\": -5 is neither 0 (the receiver's own tuning) nor in 64000..108000 (kHz)",
         before},
        {"{\"UnitId\":\"fm1\",\"UnitType\":\"VX512\",\"fm_freq\":[1,2,3,4]}",
         "Invalid settings value \"fm_freq[0]\": 1 is neither 0 (the receiver's own tuning) nor in 64000..108000 (kHz)",
         before},
        {"{\"UnitId\":\"fm1\",\"UnitType\":\"VX512\",\"fm_freq\":[88000,88000,88000,63999]}",
         "Invalid settings value \"fm_freq[3]\": 63999 is neither 0 (the receiver's own tuning) nor in 64000..108000 (kHz)",
         before},
        {"{\"UnitId\":\"fm1\",\"UnitType\":\"VX512\",\"fm_freq\":[88000,88000,88000,88000,108001]}",
         "Invalid settings value \"fm_freq[4]\": 108001 is neither 0 (the receiver's own tuning) nor in 64000..108000 (kHz)",
         before},
        {"{\"UnitId\":\"fm1\",\"fm_freq\":\"87500\"}", "Invalid settings value \"fm_freq\": not an array", before},
        {"{\"UnitId\":\"fm1\",\"fm_freq\":[87500.0]}", "Invalid settings value \"fm_freq[0]\": not an integer", before},
        {"{\"UnitId\":\"fm1\",\"fm_freq\":[2147483648]}",
         "Invalid settings value \"fm_freq[0]\": 2147483648 is neither 0 (the receiver's own tuning) nor in 64000..108000 (kHz)",
         before},
        {"{\"UnitId\":1}", "Invalid settings value \"UnitId\": not a string", before},
        {"[]", "Invalid settings value \"(root)\": not an object", before},
        {"{\"UnitId\":\"fm1\"", "Parse error", before},
        // Written by the service, so a key it does not know is kept aside rather than dropped.
        {"{\"UnitId\":\"fm1\",\"UnitType\":\"VX512\",\"fm_frq\":[1,2,3,4]}",
         "Unknown settings key \"fm_frq\" (the keys here: UnitId, UnitType, fm_freq)", before},
        {"{\"UnitId\":\"fm1\",\"UnitType\":\"VX512\",\"fm_freq\":[90000],\"fm_freq\":[91000]}",
         "Parse error at line 1, column 62: repeated key \"fm_freq\"", before},
        {"{\"UnitId\":\"fm1\",\"UnitType\":\"VX512\",\"fm_freq\":[90000]}]",
         "Parse error at line 1, column 54: invalid end stream chars (text after the JSON value)", before},
    };
    // Every case reads as unit "fm1" of type VX512, which makes the list sized to four inputs.
    const UnitSettings unit = Unit(L"fm1", L"VX512");
    for (const Case& c : cases) {
        UnitState state(unit);
        // Set before each read so that a refusal can be seen to keep the old frequencies.
        state.fm_freq = before;
        ErrInfo r("test", "test", 0);
        EXPECT_NO_THROW(r = state.FromString(W(c.in))) << c.in;
        if (c.error) {
            EXPECT_EQ(Narrow(r.Text()).find(c.error), 0u) << c.in << Narrow(r.ToString());
            // Only identity mismatches are checked for the method name, which is the Deserialize
            // of UnitState; all errors must name the settings source file.
            if (std::string(c.error).find("Invalid settings value \"Unit") == 0) {
                EXPECT_STREQ(r.Method(), "vx418srv::UnitState::Deserialize") << c.in;
            }
            EXPECT_STREQ(r.File(), "src\\VxSettings") << c.in;
        } else {
            EXPECT_TRUE(r.IsOk()) << c.in << Narrow(r.ToString());
        }
        EXPECT_EQ(state.fm_freq, c.freq) << c.in;
    }
}

TEST(UnitStateText, WrittenFormByUnitType)
{
    // fm_freq is written only for a VX512 with a non-empty list. A VX207, or a "vx512" that does
    // not match in case, writes no frequencies at all.
    struct Case { const wchar_t* type; std::vector<int32_t> freq; const char* out; };
    const Case cases[] = {
        {L"VX512", {88000, 0, 107900, 64000}, "{\"UnitId\":\"u\",\"UnitType\":\"VX512\",\"fm_freq\":[88000,0,107900,64000]}"},
        {L"VX512", {}, "{\"UnitId\":\"u\",\"UnitType\":\"VX512\"}"},
        {L"VX207", {1, 2}, "{\"UnitId\":\"u\",\"UnitType\":\"VX207\"}"},
        {L"vx512", {1, 2}, "{\"UnitId\":\"u\",\"UnitType\":\"vx512\"}"},
    };
    for (const Case& c : cases) {
        const UnitSettings unit = Unit(L"u", c.type);
        UnitState state(unit);
        state.fm_freq = c.freq;
        EXPECT_EQ(Narrow(state.ToString()), c.out);
        UnitState back(unit);
        // A one-entry list set before reading shows what reading does to it: a VX512 is filled to
        // four entries, and other types keep the list untouched.
        back.fm_freq = {7};
        EXPECT_TRUE(back.FromString(state.ToString()).IsOk());
        // The comparison is case-sensitive, so "vx512" takes the else branch.
        if (unit.UnitType == Network::kUnitTypeVX512) {
            EXPECT_EQ(back.fm_freq.size(), 4u) << "filled up to one per input";
        } else {
            EXPECT_EQ(back.fm_freq, std::vector<int32_t>{7}) << "other types keep their list";
        }
    }
}

// Start with no state file, set frequencies, restart: the file name and the read-then-write
// sequence the attached unit runs.
TEST_F(Settings, StateFileLifecycleOfAnFmUnit)
{
    // The state file name is the executable path plus "." + id + ".json".
    const UnitSettings unit = Unit(L"fm1", L"VX512");
    const std::wstring path = vx418srv::UnitStateFilePath(exe_, unit.UnitId);
    EXPECT_EQ(Narrow(path), Narrow(exe_) + ".fm1.json");

    UnitState first(unit);
    // No file exists yet, so the read fails, the list stays empty, and the write stores only the
    // identity.
    ReadAndRewrite(first, path);
    // The list gets its four entries only from reading a file, so after a failed first read it
    // stays empty.
    EXPECT_TRUE(first.fm_freq.empty()) << "the record alone reads nothing; the attached unit sizes it";
    EXPECT_EQ(ReadBytes(path), "{\"UnitId\":\"fm1\",\"UnitType\":\"VX512\"}");

    UnitState second(unit);
    // This time the file exists without fm_freq, and reading a VX512 state fills four entries of
    // 100500.
    ReadAndRewrite(second, path);
    EXPECT_EQ(second.fm_freq, (std::vector<int32_t>{100500, 100500, 100500, 100500}));
    second.fm_freq[2] = 98000;
    EXPECT_TRUE(second.ToFile(path).IsOk());

    UnitState third(unit);
    EXPECT_TRUE(third.FromFile(path).IsOk());
    EXPECT_EQ(third.fm_freq, (std::vector<int32_t>{100500, 100500, 98000, 100500}));
    EXPECT_FALSE(Exists(path + L".1.bad"));

    // Another unit's file under this name is refused, kept aside, and rewritten with this identity.
    WriteBytes(path, "{\"UnitId\":\"other\",\"UnitType\":\"VX512\",\"fm_freq\":[90100,90200,90300,90400]}");
    // The file belongs to the id "other", so it is refused with the read changing nothing. It is
    // then copied to ".1.bad" and rewritten with this unit's identity and no frequencies.
    UnitState fourth(unit);
    ReadAndRewrite(fourth, path);
    EXPECT_TRUE(fourth.fm_freq.empty());
    EXPECT_EQ(ReadBytes(path + L".1.bad"), "{\"UnitId\":\"other\",\"UnitType\":\"VX512\",\"fm_freq\":[90100,90200,90300,90400]}");
    EXPECT_EQ(ReadBytes(path), "{\"UnitId\":\"fm1\",\"UnitType\":\"VX512\"}");
}

TEST(UnitStatePath, UnsafeCharactersAreEscaped)
{
    struct Case { std::wstring id; const char* name; };
    // Characters a file name cannot hold or that would change folders (slash, backslash, colon, *,
    // ?, ", <, >, |), control characters, 0x7F and "%" itself become "%" plus two uppercase hex
    // digits. Lone surrogates become "%u" plus four hex digits. Dots, blanks and valid non-ASCII
    // characters stay, written as UTF-8. Escaping "%" keeps "a/b" and "a%2Fb" apart, and escaping
    // the backslash keeps "..\..\evil" inside the folder.
    const Case cases[] = {
        {L"fm1", ".fm1.json"},
        {L"", "..json"},
        {L"Unit 7.a-b_c", ".Unit 7.a-b_c.json"},
        {L"a/b", ".a%2Fb.json"},
        {L"..\\..\\evil", "...%5C..%5Cevil.json"},
        {L"C:\\x", ".C%3A%5Cx.json"},
        {L"50%", ".50%25.json"},
        {L"a%2Fb", ".a%252Fb.json"},
        {L"*?\"<>|", ".%2A%3F%22%3C%3E%7C.json"},
        {std::wstring(L"t\tn\x01\x7F", 5), ".t%09n%01%7F.json"},
        {L"Z\x00FCrich", ".Z\xC3\xBCrich.json"},
        {std::wstring(L"\xD83C\xDFB5"), ".\xF0\x9F\x8E\xB5.json"},
        {std::wstring(L"a\xD800z"), ".a%uD800z.json"},
        {std::wstring(L"\xDC00\xD800"), ".%uDC00%uD800.json"},
    };
    const std::wstring exe = L"C:\\svc\\vx418srv64.exe";
    for (const Case& c : cases) {
        const std::wstring path = vx418srv::UnitStateFilePath(exe, c.id);
        // Lenient conversion lets the lone-surrogate cases be compared as bytes too.
        EXPECT_EQ(ToUtf8Lenient(path.data(), path.size()), "C:\\svc\\vx418srv64.exe" + std::string(c.name));
    }
}

// Every identifier gets a file of its own directly in the program's folder, and reads it back.
TEST_F(Settings, StateFilesOfUnsafeIdentifiersStayInTheFolderAndApart)
{
    // Ids that would clash or escape the folder without escaping, including "a/b" next to "a%2Fb"
    // and "%" next to "50%".
    const std::vector<std::wstring> ids = {
        L"plain", L"a/b", L"a%2Fb", L"a\\b", L"..\\..\\up", L"C:x", L"*", L"?", L"a<b>|\"", L"tab\there", L"50%", L"%",
        L"Z\x00FCrich", L"\xD83C\xDFB5",
    };
    for (const std::wstring& id : ids) {
        const UnitSettings unit = Unit(id.c_str(), L"VX512");
        UnitState state(unit);
        // The last frequency depends on the id's length, so a file read back under the wrong name
        // would show a different value for most ids.
        state.fm_freq = {90000, 0, 100000, 100000 + static_cast<int32_t>(id.size())};
        ErrInfo w = state.ToFile(vx418srv::UnitStateFilePath(exe_, id));
        EXPECT_TRUE(w.IsOk()) << Narrow(id) << Narrow(w.ToString());
    }
    // Lists everything in the test folder, files and folders both, to catch any state file written
    // outside its own name.
    Dir listing(folder_.Path(), L".*", Dir::Files | Dir::Directories);
    ASSERT_TRUE(listing.Result());
    // exe_ is only a path, so the folder holds just the state files: one per id, none merged and
    // no sub-folder made by a slash in an id.
    EXPECT_EQ(listing.Result()->size(), ids.size()) << "one file each, no folder made";
    for (const std::wstring& id : ids) {
        const UnitSettings unit = Unit(id.c_str(), L"VX512");
        UnitState state(unit);
        ErrInfo r = state.FromFile(vx418srv::UnitStateFilePath(exe_, id));
        EXPECT_TRUE(r.IsOk()) << Narrow(id) << Narrow(r.ToString());
        EXPECT_EQ(state.fm_freq, (std::vector<int32_t>{90000, 0, 100000, 100000 + static_cast<int32_t>(id.size())}))
            << Narrow(id);
    }
}
