// The shipped programs (the entry and its desktop part) hold none of the tests' seams; the
// tests' build of the desktop part, read the same way, does. (The tests' entry may hold none:
// it links only what its commands use.)
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace zorvik::test {
namespace {

// The demangled names of the functions and objects an executable defines.
std::string defined_symbols(const std::string& program) {
  const ProcessResult listed =
      run_process({"/usr/bin/nm", "--demangle", "--defined-only", program}, {.timeout_seconds = 120});
  EXPECT_EQ(listed.exit_code, 0) << program << ": " << listed.err;
  return listed.out;
}

struct Program {
  const char* path;
  bool has_seams;
};

TEST(TestSeams, AreInTheTestsBuildAloneNeverInTheShippedPrograms) {
  for (const Program& p :
       {Program{ZORVIK_BIN, false}, Program{ZORVIK_DESKTOP_BIN, false}, Program{ZORVIK_TESTING_DESKTOP_BIN, true}}) {
    SCOPED_TRACE(p.path);
    const std::string symbols = defined_symbols(p.path);
    // The symbol table was read: the program's own code is named in it.
    ASSERT_NE(symbols.find("zorvik::"), std::string::npos) << "no symbol table was read";
    EXPECT_EQ(symbols.find("test_seams::") != std::string::npos, p.has_seams);
  }
}

}  // namespace
}  // namespace zorvik::test
