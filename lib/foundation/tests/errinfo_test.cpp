/*
 * Tests the error record returned by functions: a success carries no payload, while a failure
 * carries a shared payload with type, code, text and the first creator's method, file and line.
 * Copies and assignments share the payload and move the duty of reporting it, so a failure is
 * written to the process log once, by its last holder. Innermost, Middle and Outer pass a failure
 * up through return values and assignment, and the last test reads the log back after
 * EndProcessEnvironment to count each marker.
 */
#include "foundation/errinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/tests/process_log.h"
#include "foundation/win.h"

using testing_support::EndProcessEnvironment;
using testing_support::ProcessLogLinesContaining;
using testing_support::RunMarker;

namespace {

// Keeps the low byte of each character, which is enough to print ASCII expectations in test
// output.
std::string Narrow(const std::wstring& s)
{
    return std::string(s.begin(), s.end());
}

// The text Innermost fails with; the logging test swaps in a marker so the dropped failure can be
// found.
std::wstring g_innerText = L"bad parameter";

ErrInfo Innermost()
{
    // Code 87 with text yields type 1, and the method, file and line recorded here must survive
    // every transfer.
    return ErrInfo("test::Innermost", "src\\inner", 11).SetError(87, g_innerText);
}

ErrInfo Middle()
{
    // The failure is returned as-is, so the creator's data is kept rather than Middle's.
    ErrInfo r = Innermost();
    if (!r.IsOk())
        return r;
    return ErrInfo("test::Middle", "src\\middle", 22);
}

ErrInfo Outer()
{
    // Its own success is overwritten by Middle's failure; the assignment adopts the incoming
    // payload.
    ErrInfo r("test::Outer", "src\\outer", 33);
    r = Middle();
    return r;
}

}  // namespace

TEST(ErrInfo, SuccessHasNoPayloadAndNoText)
{
    ErrInfo ok("test::Ok", "src\\ok", 1);
    EXPECT_TRUE(ok.IsOk());
    EXPECT_EQ(ok.ToString(), L"");
    ErrInfo empty("test::Empty", "src\\empty", 2);
    // Merely touching Data() attaches a payload, which is what makes a record a failure.
    empty.Data();
    EXPECT_FALSE(empty.IsOk()) << "an attached payload is a failure even when empty";
}

TEST(ErrInfo, TransfersKeepTheFirstCreatorsMethodFileAndLine)
{
    ErrInfo r = Outer();
    ASSERT_FALSE(r.IsOk());
    EXPECT_STREQ(r.Method(), "test::Innermost");
    EXPECT_STREQ(r.File(), "src\\inner");
    EXPECT_EQ(r.Line(), 11u);
    EXPECT_EQ(r.Code(), 87u);
    EXPECT_EQ(r.Type(), 1u);
}

TEST(ErrInfo, TransferSharesThePayloadAndSilencesTheSource)
{
    ErrInfo a("test::A", "src\\a", 1);
    a.SetError(L"first");
    // The copy shares the same payload object, as the address comparison shows.
    ErrInfo b(a);
    EXPECT_FALSE(b.IsOk());
    EXPECT_EQ(&a.Data(), &b.Data()) << "one payload, two holders";

    ErrInfo c("test::C", "src\\c", 3);
    c.SetError(L"replaced without a report");
    // c's own failure is dropped without being logged, and c takes over b's payload, method
    // included.
    c = b;
    EXPECT_EQ(c.Text(), L"first");
    EXPECT_STREQ(c.Method(), "test::A");
}

TEST(ErrInfo, ToStringForms)
{
    struct Case { ErrInfo* e; std::wstring expected; };
    ErrInfo textOnly("ns::TextOnly", "src\\text", 12);
    textOnly.SetError(L"just text");
    ErrInfo codeNoText("ns::Code", "src\\code", 1234);
    // With a code but empty text, ErrStr is omitted and the code prints in hex: 87 is 0x57.
    codeNoText.SetError(87u, L"");
    ErrInfo both("ns::Both", "src\\both", 7);
    // Hex codes print in lowercase: 0xC0DE appears as c0de.
    both.SetError(0xC0DEu, std::wstring(L"with code"));
    ErrInfo utf8("ns::Utf8", "src\\utf8", 8);
    // The trailing lone lead byte decodes to U+FFFD while the valid two-byte sequence becomes
    // U+00E4.
    utf8.SetErrorUtf8("\xC3\xA4 and bad \xC3");
    ErrInfo fresh("ns::Fresh", "src\\fresh", 9);
    // A bare payload prints type and code as 0 and has no ErrStr.
    fresh.Data();

    const Case cases[] = {
        {&textOnly, L" ErrStr=just text Method=ns::TextOnly File=src\\text Line=12"},
        {&codeNoText, L" ErrType=1 ErrCode=57 Method=ns::Code File=src\\code Line=1234"},
        {&both, L" ErrType=1 ErrCode=c0de ErrStr=with code Method=ns::Both File=src\\both Line=7"},
        {&utf8, L" ErrStr=\u00E4 and bad \uFFFD Method=ns::Utf8 File=src\\utf8 Line=8"},
        {&fresh, L" ErrType=0 ErrCode=0 Method=ns::Fresh File=src\\fresh Line=9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Narrow(c.e->ToString()), Narrow(c.expected));
}

TEST(ErrInfo, SetLastErrorTakesTheCodeAtTheCall)
{
    ErrInfo e("test::Last", "src\\last", 5);
    ::SetLastError(ERROR_ACCESS_DENIED);
    // The code is read at this call, so clearing it afterwards changes nothing;
    // ERROR_ACCESS_DENIED is 5.
    e.SetLastError(L"denied");
    ::SetLastError(0);
    EXPECT_EQ(e.Code(), 5u);
    EXPECT_EQ(e.Type(), 1u);
    EXPECT_EQ(e.Text(), L"denied");
}

// Read back from the process log: a failure is written when its last holder drops it, once,
// however many holders it passed through; a failure replaced by assignment is not written; a
// self-assigned one still is.
TEST(ErrInfo, DroppedFailuresAreLoggedExactlyOnce)
{
    const std::wstring handedOn = RunMarker(L"handed on");
    const std::wstring replaced = RunMarker(L"replaced");
    const std::wstring selfAssigned = RunMarker(L"self-assigned");
    const std::wstring passed = RunMarker(L"passed through a queue");

    // The failure created by Innermost now carries the handedOn marker.
    g_innerText = handedOn;
    {
        ErrInfo r = Outer();
        // r, again and third all share one payload; only the last one destroyed writes it.
        ErrInfo again(r);
        ErrInfo third("test::Third", "src\\third", 3);
        third = again;
    }
    g_innerText = L"bad parameter";
    {
        ErrInfo old("test::Old", "src\\old", 1);
        old.SetError(replaced);
        ErrInfo fresh("test::Fresh", "src\\fresh", 2);
        fresh.SetError(L"the one that counts");
        // old's own failure is replaced here and must never appear in the log.
        old = fresh;
        fresh = ErrInfo("test::Ok", "src\\ok", 4);  // a success onto a handed-on one: nothing
    }
    {
        ErrInfo e("test::Self", "src\\self", 6);
        e.SetError(selfAssigned);
        ErrInfo& alias = e;
        // Assigning a record to itself must keep its duty to report.
        e = alias;
    }
    {
        // Holders in two threads share the payload; only the unpassed last one reports.
        ErrInfo inThread("test::Thread", "src\\thread", 7);
        // The worker's local hands its payload to inThread and is destroyed in the worker without
        // logging; inThread logs when its scope ends.
        std::thread([&] {
            ErrInfo local("test::Worker", "src\\worker", 8);
            local.SetError(passed);
            inThread = local;
        }).join();
    }
    { ErrInfo success("test::Success", "src\\success", 9); }

    // Flushes the log so the counts below see every line.
    EndProcessEnvironment();
    EXPECT_EQ(ProcessLogLinesContaining(handedOn), 1u);
    // The logged line uses the first creator's method, file and line, not those of Middle, Outer
    // or the later holders.
    EXPECT_EQ(ProcessLogLinesContaining(L" ErrType=1 ErrCode=57 ErrStr=" + handedOn +
                                        L" Method=test::Innermost File=src\\inner Line=11"),
              1u)
        << "with the first creator's method, file and line";
    EXPECT_EQ(ProcessLogLinesContaining(replaced), 0u);
    EXPECT_EQ(ProcessLogLinesContaining(selfAssigned), 1u) << "self-assignment must not silence it";
    EXPECT_EQ(ProcessLogLinesContaining(passed), 1u);
}
