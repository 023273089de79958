#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emutest.h"
#include "foundation/tests/peer_process.h"
#include "foundation/textfiles.h"

using namespace Network;
using emutest::Loop;

namespace {

const std::wstring kDefaultFile =
    L"{\"AddrStr\":\"\",\"BasePort\":8000,\"BroadcastPort\":15001,\"units\":[{\"Mode\":0,\"SampleFreq\":48000,"
    L"\"Speed\":1.00000,\"UnitId\":\"emulator1\",\"UnitType\":\"VX207\"}]}";

// The emulator of one architecture, copied into a folder of this test run so that the settings
// file beside it is private.
struct PrivateCopy
{
    std::wstring dir, exe, settings;

    PrivateCopy(const char* arch, const wchar_t* name)
    {
        const std::wstring source = peer::BinDir(arch) + L"\\" + name;
        dir = emutest::TempPath(std::wstring(name) + L".dir");
        ::CreateDirectoryW(dir.c_str(), nullptr);
        exe = dir + L"\\" + name;
        settings = exe + L".json";
        ::DeleteFileW(settings.c_str());
        if (!::CopyFileW(source.c_str(), exe.c_str(), FALSE))
            exe.clear();
    }
    ~PrivateCopy()
    {
        ::DeleteFileW(settings.c_str());
        ::DeleteFileW(exe.c_str());
        ::RemoveDirectoryW(dir.c_str());
    }
    std::wstring Read() const
    {
        std::wstring text;
        ErrInfo read = fs::ReadWholeFile(settings.c_str(), text);
        return text;
    }
};

// Reads the program's console until a line holds the text; false when it ends or the guard fires.
bool ReadUntil(peer::Process& p, const std::string& text, std::vector<std::string>* seen = nullptr)
{
    for (int i = 0; i < 1000; ++i) {
        const std::string line = p.ReadLine();
        if (line == "<timeout>" || line == "<closed>")
            return false;
        if (seen)
            seen->push_back(line);
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

struct Program
{
    const char* arch;
    const wchar_t* name;
    uint16_t portOffset;
};

const Program kPrograms[] = {{"x64", L"vx418emu64.exe", 0}, {"x86", L"vx418emu32.exe", 16}};

}  // namespace

// Runs with its own settings: answers on its port, discovery included, until Enter; the file is
// rewritten with the values in effect.
TEST(Program, EmulatesTheConfiguredUnitUntilEnter)
{
    for (const Program& prog : kPrograms) {
        SCOPED_TRACE(peer::Narrow(prog.name));
        PrivateCopy copy(prog.arch, prog.name);
        ASSERT_FALSE(copy.exe.empty()) << "program not built";
        const uint16_t port = emutest::BasePort() + prog.portOffset, listener = port + 12;
        const std::wstring expected = L"{\"AddrStr\":\"127.0.0.1\",\"BasePort\":" + std::to_wstring(port) +
                                      L",\"BroadcastPort\":" + std::to_wstring(listener) +
                                      L",\"units\":[{\"Mode\":1,\"SampleFreq\":44100,\"Speed\":1.00000,"
                                      L"\"UnitId\":\"prog\",\"UnitType\":\"VX207\"}]}";
        ASSERT_TRUE(fs::WriteWholeFile(copy.settings.c_str(),
                                       L"{\"units\":[{\"UnitId\":\"prog\",\"Mode\":1,\"SampleFreq\":44100}],"
                                       L"\"AddrStr\":\"127.0.0.1\",\"BasePort\":" + std::to_wstring(port) +
                                           L",\"BroadcastPort\":" + std::to_wstring(listener) + L"}")
                        .IsOk());

        peer::Process p;
        ASSERT_TRUE(p.Start(copy.exe));
        std::vector<std::string> seen;
        ASSERT_TRUE(ReadUntil(p, " Start OK", &seen)) << [&] {
            std::string all;
            for (const auto& line : seen)
                all += line + "\n";
            return all;
        }();
        bool announced = false;
        for (const auto& line : seen)
            announced |= line.find("VX-418 Emulator: " + peer::Narrow(expected)) != std::string::npos;
        EXPECT_TRUE(announced);
        EXPECT_EQ(copy.Read(), expected);

        emutest::Controller ctl;
        ASSERT_TRUE(ctl.Started());
        auto info = std::dynamic_pointer_cast<JsonMsgDevInfo>(ctl.Ask(std::make_shared<JsonMsgGetDevInfo>(), Loop(port)));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->unit_id, L"prog");
        ctl.SendDirect(std::make_shared<JsonMsgDevFind>(), Loop(listener));
        info = std::dynamic_pointer_cast<JsonMsgDevInfo>(ctl.Next());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->rtp_port, port + 2u);

        EXPECT_LT(p.Wait(0), 0) << "ended before Enter";
        ASSERT_TRUE(p.Send(""));
        EXPECT_TRUE(ReadUntil(p, "Stop  OK"));
        EXPECT_EQ(p.Wait(), 0);
    }
}

TEST(Program, WithoutSettingsWritesTheDefaultFile)
{
    for (const Program& prog : kPrograms) {
        SCOPED_TRACE(peer::Narrow(prog.name));
        PrivateCopy copy(prog.arch, prog.name);
        ASSERT_FALSE(copy.exe.empty()) << "program not built";
        peer::Process p;
        ASSERT_TRUE(p.Start(copy.exe));
        ASSERT_TRUE(ReadUntil(p, " Start OK"));
        EXPECT_EQ(copy.Read(), kDefaultFile);
        ASSERT_TRUE(p.Send(""));
        EXPECT_TRUE(ReadUntil(p, "Stop  OK"));
        EXPECT_EQ(p.Wait(), 0);
    }
}

TEST(Program, FailedInitIsReportedAndEndsTheProgram)
{
    for (const Program& prog : kPrograms) {
        SCOPED_TRACE(peer::Narrow(prog.name));
        PrivateCopy copy(prog.arch, prog.name);
        ASSERT_FALSE(copy.exe.empty()) << "program not built";
        ASSERT_TRUE(fs::WriteWholeFile(copy.settings.c_str(), L"{\"units\":[{\"SampleFreq\":32000}]}").IsOk());
        peer::Process p;
        ASSERT_TRUE(p.Start(copy.exe));
        std::vector<std::string> seen;
        EXPECT_TRUE(ReadUntil(p, " Init FAILED. ERR=", &seen));
        EXPECT_NE(seen.back().find("Sample freq 32000 is not supported"), std::string::npos) << seen.back();
        EXPECT_EQ(p.Wait(), 2);  // without waiting for Enter
    }
}

// A settings file the emulator refuses (a mistyped key, text that is not JSON) ends it with exit
// code 2, the reason in the log, instead of emulating the defaults where no service finds them; the
// user's text is kept beside the rewritten file.
TEST(Program, ARefusedSettingsFileEndsTheProgram)
{
    struct Case { std::wstring text; const char* reason; };
    const Case cases[] = {
        {L"{\"AdrStr\":\"0.0.0.0\",\"units\":[{\"UnitId\":\"u\"}]}", "Unknown settings key \"AdrStr\""},
        {L"{\"units\":[{\"UnitId\":\"u\",\"UnitTyp\":\"VX512\"}]}", "Unknown settings key \"units[0].UnitTyp\""},
        {L"{\n\"AddrStr\":\"0.0.0.0\"\n\"BasePort\":8000}", "Parse error at line 3, column 1: comma or right curly brace expected"},
    };
    for (const Program& prog : kPrograms) {
        for (const Case& c : cases) {
            SCOPED_TRACE(peer::Narrow(prog.name) + ", " + c.reason);
            PrivateCopy copy(prog.arch, prog.name);
            ASSERT_FALSE(copy.exe.empty()) << "program not built";
            const std::wstring kept = copy.settings + L".1.bad";
            ASSERT_TRUE(fs::WriteWholeFile(copy.settings.c_str(), c.text).IsOk());
            peer::Process p;
            ASSERT_TRUE(p.Start(copy.exe));
            std::vector<std::string> seen;
            ASSERT_TRUE(ReadUntil(p, " Init ", &seen));
            EXPECT_NE(seen.back().find(" Init FAILED. ERR="), std::string::npos) << seen.back();
            EXPECT_NE(seen.back().find(c.reason), std::string::npos) << seen.back();
            if (seen.back().find("FAILED") == std::string::npos)
                p.Send("");  // it runs: Enter ends it
            EXPECT_EQ(p.Wait(), 2);  // without waiting for Enter
            EXPECT_EQ(copy.Read(), kDefaultFile);
            std::wstring text;
            EXPECT_TRUE(fs::ReadWholeFile(kept.c_str(), text).IsOk());
            EXPECT_EQ(text, c.text);
            ::DeleteFileW(kept.c_str());
        }
    }
}

// A port that another program holds ends the start with exit code 2, and the log names the address
// and port and the settings key to change: a unit that cannot hear would otherwise pass for a
// working one. (An address that is not this PC's fails only on Windows: Wine binds it.)
TEST(Program, APortHeldByAnotherProgramEndsTheStart)
{
    struct Case { const char* what; uint16_t offset; std::string remedy; };
    for (const Program& prog : kPrograms) {
        const uint16_t port = emutest::BasePort() + prog.portOffset;
        const std::string units = "its units take " + std::to_string(port) + ".." + std::to_string(port + 5) + " now)";
        const Case cases[] = {
            {"control port", 0, "another program holds this port: give BasePort in "},
            {"RTP receive port", 2, " a value from which 6 ports are free (" + units},
            // The listener shares its port with other emulators' listeners: a port held by another
            // program alone is refused as such.
            {"discovery listener", 12, "set BroadcastPort in "},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(peer::Narrow(prog.name) + ", " + c.what);
            PrivateCopy copy(prog.arch, prog.name);
            ASSERT_FALSE(copy.exe.empty()) << "program not built";
            ASSERT_TRUE(fs::WriteWholeFile(copy.settings.c_str(),
                                           L"{\"units\":[{\"UnitId\":\"held\"}],\"AddrStr\":\"127.0.0.1\",\"BasePort\":" +
                                               std::to_wstring(port) + L",\"BroadcastPort\":" + std::to_wstring(port + 12) + L"}")
                            .IsOk());
            looptest::HeldPort held(static_cast<uint16_t>(port + c.offset));
            ASSERT_TRUE(held.Held());
            peer::Process p;
            ASSERT_TRUE(p.Start(copy.exe));
            std::vector<std::string> seen;
            EXPECT_TRUE(ReadUntil(p, " FAILED. ERR=", &seen));
            const std::string named = "127.0.0.1:" + std::to_string(port + c.offset);
            EXPECT_NE(seen.back().find(named), std::string::npos) << seen.back();
            EXPECT_NE(seen.back().find(c.remedy), std::string::npos) << seen.back();
            EXPECT_EQ(p.Wait(), 2);  // without waiting for Enter
        }
    }
}
