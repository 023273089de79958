/*
 * Tests for CDebugLog in a temporary folder. They cover the line format (stamp, thread id, text,
 * CR LF), UTF-8 output without a byte-order mark, and BEGIN and END banners around each file. With
 * rotation, each file is named name~yyyymmdd-hhmmss.log and files rotate by size; without it, one
 * name.log file is appended to. Old files are cleaned up by age and total size on the thread pool,
 * and destruction waits for that work. The sniffer sees every line, and a console sniffer writes
 * each line once. LineTexts checks a file's bytes against kLineForm and returns the text part of
 * each line for comparison.
 */
#include "foundation/debuglog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/datetime.h"
#include "foundation/tests/temp_folder.h"

using testing_support::Narrow;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::WriteBytes;

namespace {

// A date and time to the millisecond, then " @ ", the thread id as eight upper-case hex digits,
// then " @ ".
const char kLineForm[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} @ [0-9A-F]{8} @ )";
const char kBegin[] = "------------------------<<< BEGIN LOG >>>------------------------";
const char kEnd[] = "-------------------------<<< END LOG >>>-------------------------";

// The texts of a log file's lines, each checked against the line form: stamp, thread id, text,
// CR LF.
std::vector<std::string> LineTexts(const std::string& bytes)
{
    // Built once, as regex construction is costly; group 1 is everything after the prefix.
    static const std::regex line(std::string("^") + kLineForm + "(.*)$");
    std::vector<std::string> texts;
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t end = bytes.find("\r\n", start);
        // A final piece without CR LF fails the test and ends the scan, since no later line can be
        // found.
        if (end == std::string::npos) {
            ADD_FAILURE() << "a line without CR LF: " << bytes.substr(start);
            break;
        }
        const std::string one = bytes.substr(start, end - start);
        std::smatch m;
        if (std::regex_match(one, m, line))
            texts.push_back(m[1]);
        else
            ADD_FAILURE() << "not a log line: " << one;
        start = end + 2;
    }
    return texts;
}

class LogFiles : public ::testing::Test
{
protected:
    TempFolder folder_{L"log"};

    // The defaults are 1 MiB per file, 30 MiB in all (0x1E00000), and 30 days; a maxFileSize of 0
    // turns rotation off, as the later test shows.
    LogSettings Settings(const std::wstring& name, uint64_t maxFileSize = 0x100000, uint64_t maxTotal = 0x1E00000,
                         uint32_t maxAgeDays = 30)
    {
        LogSettings s;
        s.dir = folder_.Path() + L"\\";
        s.name = name;
        s.maxFileSize = maxFileSize;
        s.maxTotalSize = maxTotal;
        s.maxAgeDays = maxAgeDays;
        return s;
    }

    // Full paths of the rotated files of a name, oldest first.
    std::vector<std::wstring> Files(const std::wstring& name)
    {
        std::vector<std::wstring> out;
        Dir dir(folder_.Path(), CDebugLog::FilePattern(name), Dir::Files);
        if (dir.Result()) {
            for (const auto& f : *dir.Result())
                out.push_back(f.first);
        }
        return out;
    }

    bool Exists(const std::wstring& file) { return ::GetFileAttributesW(folder_.File(file).c_str()) != INVALID_FILE_ATTRIBUTES; }

    // Waits (bounded) until the clean-up on the pool has done its work.
    bool WaitUntil(const std::function<bool()>& done)
    {
        // Polls at most 1000 times, 20 ms apart (about 20 s), then gives the final state.
        for (int i = 0; i < 1000 && !done(); ++i)
            ::Sleep(20);
        return done();
    }
};

// A stamp day that many days before today, as in a rotated file's name.
std::wstring StampDaysAgo(int days, const wchar_t* time = L"120000")
{
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    st.wHour = 12;
    FILETIME ft;
    ::SystemTimeToFileTime(&st, &ft);
    ULARGE_INTEGER v;
    v.LowPart = ft.dwLowDateTime;
    v.HighPart = ft.dwHighDateTime;
    v.QuadPart -= static_cast<uint64_t>(days) * 24 * 3600 * 10000000ull;
    ft.dwLowDateTime = v.LowPart;
    ft.dwHighDateTime = v.HighPart;
    ::FileTimeToSystemTime(&ft, &st);
    return StringFormat(L"%04u%02u%02u-%s", st.wYear, st.wMonth, st.wDay, time);
}

class RecordingSniffer : public IDebugLogSniffer
{
public:
    void OnLogLine(const std::wstring& line) override { lines.push_back(line); }
    std::vector<std::wstring> lines;
};

}  // namespace

TEST(DebugLogLine, FormatOfOneLine)
{
    // The 6 is the length of "text ä" in wide characters; the ä must come out as the UTF-8 bytes
    // C3 A4.
    const std::wstring line = CDebugLog::FormatLine(L"text \u00E4", 6);
    const std::regex form(std::string("^") + kLineForm + "text \xC3\xA4\r\n$");
    EXPECT_TRUE(std::regex_match(ToUtf8(line), form)) << Narrow(line);
    wchar_t id[9];
    HexU32(id, ::GetCurrentThreadId());
    EXPECT_NE(line.find(std::wstring(L" @ ") + id + L" @ "), std::wstring::npos) << "the caller's thread";
}

TEST_F(LogFiles, NameBannersLinesAndEncoding)
{
    RecordingSniffer sniffer;
    auto log = CDebugLog::Create(Settings(L"app.exe"));
    log->SetSniffer(&sniffer);
    // U+1F3B5 is a surrogate pair in UTF-16 and must become four UTF-8 bytes, F0 9F 8E B5.
    log->Write(std::wstring(L"wide \u00E4\u20AC\U0001F3B5"));
    // Trailing NULs are dropped, and a text of NULs only, or an empty one, gives no line at all;
    // an inner NUL stays.
    log->Write(L"with NULs\0\0", 11);
    log->Write(std::wstring(L"\0\0", 2));
    log->Write(L"", 0);
    log->Write(std::wstring(L"inner\0nul", 9));
    log->Write("narrow \xC3\xA4");
    // Each broken sequence, the lone C3 and the encoded surrogate ED A0 80, becomes one U+FFFD (EF
    // BF BD).
    log->Write(std::string("bad \xC3 utf8 \xED\xA0\x80"));
    log->Write("abcdef", 3);
    const std::wstring lone = std::wstring(L"lone ") + wchar_t(0xD800) + L" surrogate";
    log->Write(lone);
    log->Trace(L"trace lines go nowhere");
    // Destroying the log writes the END banner and closes the file before it is read.
    log.reset();

    const std::vector<std::wstring> files = Files(L"app.exe");
    ASSERT_EQ(files.size(), 1u);
    const std::regex name(R"(.*\\app\.exe~\d{8}-\d{6}\.log$)");
    EXPECT_TRUE(std::regex_match(Narrow(files[0]), name)) << Narrow(files[0]);

    const std::string bytes = ReadBytes(files[0]);
    ASSERT_FALSE(bytes.empty());
    EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
    const std::vector<std::string> expected = {
        kBegin,
        "wide \xC3\xA4\xE2\x82\xAC\xF0\x9F\x8E\xB5",
        "with NULs",
        std::string("inner\0nul", 9),
        "narrow \xC3\xA4",
        "bad \xEF\xBF\xBD utf8 \xEF\xBF\xBD",
        "abc",
        "lone \xEF\xBF\xBD surrogate",
        kEnd,
    };
    EXPECT_EQ(LineTexts(bytes), expected);

    // The sniffer saw the same lines, formatted, CR LF included, without the banners.
    ASSERT_EQ(sniffer.lines.size(), expected.size() - 2);
    EXPECT_EQ(sniffer.lines[0].substr(sniffer.lines[0].size() - 2), L"\r\n");
    EXPECT_NE(sniffer.lines[0].find(L"wide \u00E4"), std::wstring::npos);
}

TEST_F(LogFiles, RotationKeepsEveryLineAndNamesEachFileUniquely)
{
    const uint64_t maxSize = 1000;
    auto log = CDebugLog::Create(Settings(L"rot.exe", maxSize));
    std::vector<std::string> written;
    for (int i = 0; i < 60; ++i) {
        // Each text is about 70 bytes, plus a prefix of about 35, so each 1000-byte file holds
        // roughly nine lines and 60 lines need at least four files.
        written.push_back("line " + std::to_string(i) + " " + std::string(60, 'x'));
        log->Write(written.back());
    }
    log.reset();

    const std::vector<std::wstring> files = Files(L"rot.exe");
    ASSERT_GE(files.size(), 4u) << "60 lines of about 100 bytes in files of 1000";
    std::vector<std::string> all;
    for (const std::wstring& f : files) {
        const std::string bytes = ReadBytes(f);
        const std::vector<std::string> lines = LineTexts(bytes);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), kBegin) << Narrow(f);
        EXPECT_EQ(lines.back(), kEnd) << Narrow(f);
        // A line that crosses the limit is still written whole, and the END banner follows it; 120
        // bytes bounds each of the two.
        EXPECT_LE(bytes.size(), maxSize + 2 * 120) << "at most one line and the END banner beyond the limit";
        all.insert(all.end(), lines.begin() + 1, lines.end() - 1);
    }
    // Reading the files in name order gives back every line in writing order, so the names must
    // sort by time of creation.
    EXPECT_EQ(all, written) << "in order, none lost, none twice: names sort in writing order";
}

TEST_F(LogFiles, TwoLogsOfOneModuleInTheSameSecondKeepTheirOwnFiles)
{
    // As two host processes loading the driver at once.
    auto first = CDebugLog::Create(Settings(L"twin.dll"));
    auto second = CDebugLog::Create(Settings(L"twin.dll"));
    first->Write(L"from the first");
    second->Write(L"from the second");
    first.reset();
    second.reset();

    const std::vector<std::wstring> files = Files(L"twin.dll");
    // Two logs started in the same second still get distinct names, both matching FilePattern and
    // so both reachable by the clean-up.
    ASSERT_EQ(files.size(), 2u) << "each its own name, and both in the clean-up's pattern";
    std::vector<std::string> texts;
    for (const std::wstring& f : files) {
        const std::vector<std::string> lines = LineTexts(ReadBytes(f));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], kBegin);
        EXPECT_EQ(lines[2], kEnd);
        texts.push_back(lines[1]);
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"from the first", "from the second"}));
}

TEST_F(LogFiles, WithoutRotationOneFileIsAppendedAcrossRunsAndShared)
{
    {
        auto log = CDebugLog::Create(Settings(L"plain.exe", 0));
        log->Write(L"run one");
    }
    {
        auto a = CDebugLog::Create(Settings(L"plain.exe", 0));
        auto b = CDebugLog::Create(Settings(L"plain.exe", 0));
        a->Write(L"run two a");
        b->Write(L"run two b");
    }
    EXPECT_TRUE(Files(L"plain.exe").empty());
    const std::vector<std::string> lines = LineTexts(ReadBytes(folder_.File(L"plain.exe.log")));
    auto count = [&](const std::string& text) { return std::count(lines.begin(), lines.end(), text); };
    EXPECT_EQ(count("run one"), 1);
    // Each Create writes one BEGIN and each destruction one END, so three opens give three of each
    // in the single file.
    EXPECT_EQ(count("run two a"), 1) << "neither of two logs on one file locks the other out";
    EXPECT_EQ(count("run two b"), 1);
    EXPECT_EQ(count(kBegin), 3);
    EXPECT_EQ(count(kEnd), 3);
    EXPECT_EQ(lines.front(), kBegin);
}

TEST_F(LogFiles, CleanupByAgeKeepsTheFileAtTheLimitAndEscapesTheName)
{
    // A name full of expression characters: taken literally, it must neither throw on the pool
    // nor match other names.
    const std::wstring name = L"my(app)[1]+x.exe";
    const std::wstring old1 = name + L"~" + StampDaysAgo(40) + L".log";
    const std::wstring old2 = name + L"~" + StampDaysAgo(31, L"235959") + L".log";
    const std::wstring atLimit = name + L"~" + StampDaysAgo(30, L"000000") + L".log";
    const std::wstring recent = name + L"~" + StampDaysAgo(29) + L".log";
    // Digits 0000 for the year and 13 for the month: not a date, so the clean-up must leave the
    // file.
    const std::wstring notADate = name + L"~00001399-000000.log";
    // The name's special characters replaced by letters; this file must survive, so the name is
    // matched literally.
    const std::wstring otherModule = L"myXappX1X+x.exe~" + StampDaysAgo(40) + L".log";
    const std::wstring backup = name + L"~" + StampDaysAgo(40) + L".log.bak";
    for (const std::wstring& f : {old1, old2, atLimit, recent, notADate, otherModule, backup})
        WriteBytes(folder_.File(f), "old lines\r\n");

    // 200-byte files make the five writes rotate, and each rotation can start a clean-up.
    auto log = CDebugLog::Create(Settings(name, 200, 0x1E00000, 30));
    for (int i = 0; i < 5; ++i)
        log->Write(L"enough to rotate " + std::to_wstring(i) + std::wstring(60, L'y'));
    ASSERT_TRUE(WaitUntil([&] { return !Exists(old1) && !Exists(old2); })) << "old files deleted by the clean-up";
    log.reset();

    // A file dated exactly 30 days ago at 00:00:00 counts as within the 30-day limit; 31 days at
    // 23:59:59 does not.
    EXPECT_TRUE(Exists(atLimit)) << "dated exactly at the limit: kept";
    EXPECT_TRUE(Exists(recent));
    EXPECT_TRUE(Exists(notADate)) << "month 13 is not a date: left alone";
    EXPECT_TRUE(Exists(otherModule));
    EXPECT_TRUE(Exists(backup));
}

TEST_F(LogFiles, CleanupBySizeDeletesOldestFirst)
{
    const std::wstring name = L"size.exe";
    std::vector<std::wstring> made;
    for (int i = 0; i < 5; ++i) {
        // Times 100000 to 100004 of the same day make the names, and so the ages, sort in the
        // order made.
        made.push_back(name + L"~" + StampDaysAgo(1, StringFormat(L"1000%02d", i).c_str()) + L".log");
        WriteBytes(folder_.File(made.back()), std::string(40000, 'z'));
    }
    auto log = CDebugLog::Create(Settings(name, 200, 100000, 30));
    for (int i = 0; i < 3; ++i)
        log->Write(L"rotate " + std::wstring(100, L'r'));
    ASSERT_TRUE(WaitUntil([&] { return !Exists(made[2]); }));
    ::Sleep(300);  // a clean-up that went too far would delete the next one within 100 ms
    log.reset();
    EXPECT_FALSE(Exists(made[0]));
    EXPECT_FALSE(Exists(made[1]));
    // Five files of 40000 bytes (200000) over a 100000 limit: removing the three oldest leaves
    // 80000 plus the current log.
    EXPECT_TRUE(Exists(made[3])) << "200 kB of made-up files with a 100 kB limit: three oldest go";
    EXPECT_TRUE(Exists(made[4]));
}

TEST_F(LogFiles, DestructionWaitsForQueuedCleanups)
{
    // Every rotation may queue a clean-up on the pool (deleting 100 ms apart with these limits);
    // the log is destroyed while they are queued or running. None may outlive the log: a
    // clean-up started later would run on a destroyed object.
    struct Counter : IDebugLogSniffer {
        std::atomic<int> lines{0};
        void OnLogLine(const std::wstring&) override { ++lines; }
    };
    for (int round = 0; round < 5; ++round) {
        Counter counter;
        // Limits of 100 bytes per file, 1 byte in all and 1 day make every rotation queue a
        // clean-up.
        auto log = CDebugLog::Create(Settings(L"burst" + std::to_wstring(round) + L".exe", 100, 1, 1));
        log->SetSniffer(&counter);
        for (int i = 0; i < 20; ++i)
            log->Write(L"short-lived log line " + std::to_wstring(i) + std::wstring(80, L'b'));
        // Waits until all 20 lines have reached the sniffer before the log is destroyed with
        // clean-ups pending.
        ASSERT_TRUE(WaitUntil([&] { return counter.lines == 20; }));
        log.reset();
        // Zero right after reset shows that destruction waited for every queued or running
        // clean-up.
        ASSERT_EQ(CDebugLog::CleanupsInFlight(), 0) << "round " << round;
    }
}

TEST_F(LogFiles, AFileThatCannotBeCreatedCostsOnlyTheLines)
{
    LogSettings s = Settings(L"nowhere.exe");
    s.dir = folder_.File(L"missing\\folder");
    RecordingSniffer sniffer;
    // A missing folder does not stop Create; lines still reach the sniffer even though no file is
    // written.
    auto log = CDebugLog::Create(s);
    log->SetSniffer(&sniffer);
    log->Write(L"seen by the sniffer only");
    log.reset();
    EXPECT_EQ(sniffer.lines.size(), 1u);
}

TEST(LogToConsoleSniffer, EachLineOnceWithOneLineEnd)
{
    TempFolder folder(L"console");
    const std::wstring path = folder.File(L"console.txt");
    // In text mode each \n written becomes CR LF, so a line whose own CR LF were passed through
    // would come out as CR CR LF.
    FILE* out = _wfopen(path.c_str(), L"w");  // text mode, as standard output
    ASSERT_NE(out, nullptr);
    LogToConsoleSniffer sniffer(out);
    sniffer.OnLogLine(CDebugLog::FormatLine(L"first \u00E4", 7));
    sniffer.OnLogLine(CDebugLog::FormatLine(L"second", 6));
    fclose(out);

    const std::string bytes = ReadBytes(path);
    const std::vector<std::string> texts = LineTexts(bytes);
    EXPECT_EQ(texts, (std::vector<std::string>{"first \xC3\xA4", "second"}));
    // Exactly one CR LF per line: no doubled CR and no blank line in between.
    EXPECT_EQ(bytes.find("\r\r"), std::string::npos);
    EXPECT_EQ(bytes.find("\r\n\r\n"), std::string::npos) << "no empty line after each line";
}
