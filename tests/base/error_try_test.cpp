// ZORVIK_TRY: an error leaves the function unchanged, a value is handed on without a copy, and
// the expression runs once.
#include "base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

namespace zorvik {
namespace {

// Counts how often it was copied and moved, to show a value is taken over rather than copied.
struct Counted {
  int value = 0;
  int* copies = nullptr;
  Counted(int v, int* c) : value(v), copies(c) {}
  Counted(const Counted& other) : value(other.value), copies(other.copies) { ++*copies; }
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted&) = delete;
  Counted& operator=(Counted&&) = delete;
};

Error sample_error() {
  Error e = tool_error_with_details("disk_full", "the disk is full", Json{{"free", 0}});
  e.retryable = true;
  return e;
}

Result<int> number(bool ok, int* calls) {
  ++*calls;
  if (!ok) return fail(sample_error());
  return 41;
}

Result<void> step(bool ok) {
  if (!ok) return fail(sample_error());
  return {};
}

// Passes errors up into a Result of another value type.
Result<std::string> describe(bool number_ok, bool step_ok, int* calls, bool* reached_end) {
  const int n = ZORVIK_TRY(number(number_ok, calls)) + 1;
  ZORVIK_TRY(step(step_ok));
  *reached_end = true;
  return std::to_string(n);
}

TEST(ErrorTry, YieldsTheValueAndPassesTheErrorUpUnchanged) {
  struct Case {
    bool number_ok, step_ok;
    bool fails, reaches_end;
  };
  for (const Case c : {Case{true, true, false, true}, Case{false, true, true, false}, Case{true, false, true, false}}) {
    SCOPED_TRACE(testing::Message() << "number_ok=" << c.number_ok << " step_ok=" << c.step_ok);
    int calls = 0;
    bool reached_end = false;
    const Result<std::string> r = describe(c.number_ok, c.step_ok, &calls, &reached_end);
    EXPECT_EQ(calls, 1);  // the expression is evaluated once, failing or not
    EXPECT_EQ(reached_end, c.reaches_end);
    ASSERT_EQ(r.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(r.error(), sample_error());  // code, message, retryable and details alike
    } else {
      EXPECT_EQ(*r, "42");
    }
  }
}

Result<std::unique_ptr<int>> make_owned(bool ok) {
  if (!ok) return fail(sample_error());
  return std::make_unique<int>(7);
}

Result<int> read_owned(bool ok) {
  std::unique_ptr<int> owned = ZORVIK_TRY(make_owned(ok));
  return *owned;
}

TEST(ErrorTry, TakesAMoveOnlyValueOutOfATemporary) {
  EXPECT_EQ(read_owned(true), 7);
  EXPECT_EQ(read_owned(false).error().code, "disk_full");
}

Result<Counted> make_counted(int* copies) { return Counted{5, copies}; }

Result<int> take_temporary(int* copies) {
  Counted taken = ZORVIK_TRY(make_counted(copies));
  return taken.value;
}

// A named result stays whole: its value is copied out and its error copied up, never moved from.
Result<int> take_named(const Result<Counted>& named) {
  Counted taken = ZORVIK_TRY(named);
  return taken.value;
}

Result<int> pass_named_error(Result<std::string>& named) {
  ZORVIK_TRY(named);
  return 0;
}

TEST(ErrorTry, MovesFromATemporaryAndCopiesFromANamedResult) {
  int copies = 0;
  EXPECT_EQ(take_temporary(&copies), 5);
  EXPECT_EQ(copies, 0);

  const Result<Counted> named = Counted{9, &copies};
  copies = 0;
  EXPECT_EQ(take_named(named), 9);
  EXPECT_EQ(copies, 1);

  Result<std::string> failed = fail(sample_error());
  EXPECT_EQ(pass_named_error(failed).error(), sample_error());
  EXPECT_EQ(failed.error(), sample_error());  // still there, not moved out
}

// The operating-system layer's results carry a std::error_code; the error type is passed as is.
std::expected<int, std::error_code> os_call(bool ok) {
  if (!ok) return std::unexpected(std::make_error_code(std::errc::permission_denied));
  return 3;
}

std::expected<long, std::error_code> os_caller(bool ok) {
  const int n = ZORVIK_TRY(os_call(ok));
  return n * 2L;
}

TEST(ErrorTry, PassesAnyExpectedsErrorType) {
  EXPECT_EQ(os_caller(true), 6L);
  EXPECT_EQ(os_caller(false).error(), std::make_error_code(std::errc::permission_denied));
}

}  // namespace
}  // namespace zorvik
