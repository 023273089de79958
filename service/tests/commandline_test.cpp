// The program's command line: every parameter that is not one of the three keys ends with the
// usage text and exit code 1 (the keys themselves run in the service-manager test, which holds
// the machine's one service name).
#include <gtest/gtest.h>

#include "program_copy.h"

using servicetest::ProgramCopy;
using servicetest::ProgramResult;

namespace {

bool Has(const std::string& output, const char* text)
{
    return output.find(text) != std::string::npos;
}

const char* const kUsageLines[] = {
    "Usage:\n",
    "Only one parameter allowed.\n",
    "Valid parameter values are:\n",
    " -install /install  : to install the service;\n",
    " -remove  /remove   : to remove the service;\n",
    " -runapp  /runapp   : to run in application mode.\n",
    "Without parameters shall run as service only (not from command prompt).\n",
};

struct BadCase
{
    const char* arguments;
    bool keyText;  // "Invalid commandline key values" printed (a word after "-" or "/")
};

TEST(CommandLine, AnythingButOneKeyPrintsTheUsageAndFails)
{
    const BadCase cases[] = {
        {"install", false},          // no dash
        {"runapp", false},
        {"\\install", false},        // not a key prefix
        {"-install -remove", false}, // two parameters
        {"-runapp -runapp", false},
        {"-", true},                 // a prefix with no word
        {"/", true},
        {"-foo", true},
        {"-installx", true},         // a key followed by more
        {"-instal", true},
        {"/run", true},
        {"--install", true},
        {"-ínstall", true},
    };
    ProgramCopy program(L"cmdline");
    ASSERT_TRUE(program.Copied()) << servicetest::Narrow(servicetest::BuiltProgram());
    const std::string usageName = "   " + servicetest::Narrow(program.Name()) + " [ parameter ]\n";
    for (const BadCase& c : cases) {
        const std::wstring arguments = FromUtf8Lenient(c.arguments, strlen(c.arguments));
        const ProgramResult r = program.Run(arguments);
        ASSERT_TRUE(r.finished) << c.arguments;
        EXPECT_EQ(r.exitCode, 1u) << c.arguments;
        size_t at = 0;
        for (const char* line : kUsageLines) {
            const size_t found = r.output.find(line, at);
            EXPECT_NE(found, std::string::npos) << c.arguments << ": " << line << "\n" << r.output;
            if (found != std::string::npos)
                at = found;
        }
        EXPECT_TRUE(Has(r.output, usageName.c_str())) << c.arguments << "\n" << r.output;
        EXPECT_EQ(Has(r.output, "Invalid commandline key values\n"), c.keyText) << c.arguments << "\n" << r.output;
        EXPECT_FALSE(Has(r.output, "Invalid commandline parameters")) << "that text goes to the log only";
        EXPECT_FALSE(Has(r.output, "Commandline request")) << c.arguments;
    }
    // The log holds the parameter failures (printed nowhere) and the key failures.
    const std::string log = program.LogText();
    size_t parameters = 0, keys = 0;
    for (size_t at = 0; (at = log.find("Invalid commandline parameters", at)) != std::string::npos; ++at)
        ++parameters;
    for (size_t at = 0; (at = log.find("Invalid commandline key values", at)) != std::string::npos; ++at)
        ++keys;
    size_t keyCases = 0;
    for (const BadCase& c : cases)
        keyCases += c.keyText ? 1 : 0;
    EXPECT_EQ(keys, keyCases) << log;
    EXPECT_EQ(parameters, sizeof(cases) / sizeof(cases[0]) - keyCases) << log;
}

TEST(CommandLine, NoParameterOutsideTheServiceManagerFailsWithAHint)
{
    ProgramCopy program(L"noparam");
    ASSERT_TRUE(program.Copied());
    const ProgramResult r = program.Run(L"");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1u);
    // The dispatcher's own code: the program is not running as a service.
    EXPECT_TRUE(Has(r.output, "Service failed to run w/err 0x00000427\n(perhaps you run this .exe from command window prompt)"))
        << r.output;
    EXPECT_FALSE(Has(r.output, "Usage:"));
}

}  // namespace
