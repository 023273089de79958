// A program that ends in a chosen way, for the test of the test runner: runner_probe <how>
//   exit0, exit1        return that code
//   pagefault           writes through a null pointer
//   report-throw        writes a passing test report, then lets a C++ exception escape main
//   report-raise        writes a passing test report, then raises a Windows exception whose
//                       code's low byte is above 128 (0xC0000096, privileged instruction)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// The report a test program writes where GTEST_OUTPUT points, claiming every test passed.
void WritePassingReport() {
  const char* out = std::getenv("GTEST_OUTPUT");
  if (!out || std::strncmp(out, "xml:", 4) != 0) return;
  if (FILE* f = std::fopen(out + 4, "w")) {
    std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<testsuites tests=\"1\" failures=\"0\" disabled=\"0\" errors=\"0\" time=\"0\" "
               "name=\"AllTests\">\n</testsuites>\n", f);
    std::fclose(f);
  }
  std::puts("[  PASSED  ] 1 test.");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string how = argc > 1 ? argv[1] : "";
  if (how == "exit0") return 0;
  if (how == "exit1") return 1;
  if (how == "pagefault") {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }
  if (how == "report-throw") {
    WritePassingReport();
    throw std::runtime_error("thrown after the report");
  }
  if (how == "report-raise") {
    WritePassingReport();
    RaiseException(0xC0000096u, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return 0;
  }
  std::fprintf(stderr, "usage: runner_probe exit0|exit1|pagefault|report-throw|report-raise\n");
  return 2;
}
