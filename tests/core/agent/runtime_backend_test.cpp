// The runtime backend selection (names, the variable, precedence) and the per-turn pin file: its
// exact bytes, write-once with the same session, the conflict, unreadable pins and the refused
// identifiers and pin folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/agent/runtime_backend.h"
#include "support/test_support.h"

namespace zorvik::agent {
namespace {

namespace fs = std::filesystem;
using zorvik::test::ScopedEnv;
using zorvik::test::TempDir;

// Binary mode keeps the bytes as they are on disk, which the exact comparisons below rely on. A
// file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(RuntimeBackendSelection, NamesVariableAndPrecedence) {
  struct Case {
    // An absent option and an empty one differ: std::nullopt falls through to the variable, while
    // "" is taken as a name and refused.
    std::optional<std::string> option;
    std::optional<std::string> variable;
    std::optional<std::string> refusal;  // none: agent_session
  };
  // Names match whatever their letter case, and the variable is also trimmed: "  Agent_Session \t"
  // selects agent_session. A refusal repeats the option as it was given, so " Shadow " leaves two
  // spaces after the colon.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "  Agent_Session \t", std::nullopt},
      {"Quillmere", std::nullopt, std::nullopt},
      {"quillmere_agent_session", std::nullopt, std::nullopt},
      {"", std::nullopt, "unknown agent runtime backend: "},
      {" Shadow ", std::nullopt, "unknown agent runtime backend:  Shadow "},
      {"OPENCLAW", std::nullopt, std::string(kLegacyBackendRemoved)},
      {std::nullopt, "legacy", std::string(kLegacyBackendRemoved)},
      {"agent_session", "openclaw_legacy", std::nullopt},  // the option wins over the variable
      {std::nullopt, "\xff", std::nullopt},                // not valid Unicode: as if unset
  };
  for (const auto& c : cases) {
    // Has to be in place before the selection, which is passed only the option and finds the
    // variable in the environment.
    ScopedEnv variable(std::string(kRuntimeBackendVariable), c.variable);
    auto selected = select_agent_runtime_backend(c.option);
    const std::string label = c.option.value_or("<none>") + " / " + c.variable.value_or("<unset>");
    if (c.refusal) {
      ASSERT_FALSE(selected.has_value()) << label;
      EXPECT_EQ(selected.error(), tool_error_new("runtime_backend_unavailable", *c.refusal)) << label;
    } else {
      ASSERT_TRUE(selected.has_value()) << label << ": " << selected.error().message;
      EXPECT_EQ(selected->active, AgentRuntimeBackend::agent_session);
      EXPECT_FALSE(selected->shadow.has_value());
    }
  }
}

class RuntimeBackendPin : public ::testing::Test {
 protected:
  TempDir home;
  // Must stay below home: members are initialised in declaration order and this one reads
  // home.path(). On the way out the order is reversed, so the folder outlives the variable that
  // names it.
  ScopedEnv home_env{"HOME", home.path().string()};
  fs::path root() const { return home.path() / ".zorvik-studio" / "runtime-backend-pins"; }
};

TEST_F(RuntimeBackendPin, FirstPinHasItsExactFormAndStandsForTheSameSession) {
  // The pin folder does not exist yet, so this call also shows that the writer creates it.
  auto path = write_runtime_backend_pin("tx_1", "session:a", std::nullopt, std::nullopt);
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, root() / "tx_1.json");
  const std::string first = read_file(*path);
  auto pin = read_runtime_backend_pin(first);
  ASSERT_TRUE(pin.has_value()) << pin.error().message;
  // The time differs on each run, so it is read back from the file and put into the expected text.
  // The remaining bytes are fixed: key order, two-space indent, an explicit null shadow and the
  // final newline.
  EXPECT_EQ(first,
            "{\n  \"turnId\": \"tx_1\",\n  \"sessionId\": \"session:a\",\n  \"active\": \"agent_session\",\n"
            "  \"shadow\": null,\n  \"pinnedAtMs\": " +
                std::to_string(pin->pinned_at_ms) + "\n}\n");
  // The bound has 13 digits, so a Unix time written in seconds, which has 10, would fail here.
  EXPECT_GT(pin->pinned_at_ms, 1700000000000u);

  // Turn and session decide whether a pin stands. The new reason neither causes a conflict nor
  // reaches the file.
  auto again = write_runtime_backend_pin("tx_1", "session:a", std::nullopt, std::string("ignored"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(read_file(*path), first);  // nothing rewritten, pinnedAtMs included

  auto other = write_runtime_backend_pin("tx_1", "session:b", std::nullopt, std::nullopt);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(),
            tool_error_new("runtime_backend_pin_failed", "runtime backend pin conflicts with the existing turn"));
  // By now the folder has seen a first write, a repeat and a conflict, and none of them may leave
  // a temporary file behind.
  for (const auto& entry : fs::directory_iterator(root()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(RuntimeBackendPin, AReasonIsTrimmedAndWrittenLast) {
  auto path = write_runtime_backend_pin("tx_2", "s", AgentRuntimeBackend::agent_session, std::string("  moved \n"));
  ASSERT_TRUE(path.has_value()) << path.error().message;
  const std::string text = read_file(*path);
  EXPECT_NE(text.find("\"shadow\": \"agent_session\""), std::string::npos);
  EXPECT_TRUE(text.ends_with(",\n  \"prePinRoutedToLegacyReason\": \"moved\"\n}\n")) << text;
  // A reason that is empty after trimming counts as none: the key is left out, not written as ""
  // or null.
  auto blank = write_runtime_backend_pin("tx_3", "s", std::nullopt, std::string("   "));
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(read_file(*blank).find("prePinRoutedToLegacyReason"), std::string::npos);
}

TEST_F(RuntimeBackendPin, AnUnreadablePinFailsEveryLaterTurnWithThatId) {
  fs::create_directories(root());
  // One body is not JSON, one lacks pinnedAtMs and one names a backend that is not accepted. In
  // the last two the turn and session match the call, so a conflict cannot explain the refusal.
  for (const auto& [id, body] : std::vector<std::pair<std::string, std::string>>{
           {"bad_json", "{not json"},
           {"no_time", R"({"turnId":"no_time","sessionId":"s","active":"agent_session"})"},
           {"wrong_backend", R"({"turnId":"wrong_backend","sessionId":"s","active":"legacy","pinnedAtMs":1})"}}) {
    zorvik::test::write_private_file(root() / (id + ".json"), body);
    auto written = write_runtime_backend_pin(id, "s", std::nullopt, std::nullopt);
    ASSERT_FALSE(written.has_value()) << id;
    EXPECT_EQ(written.error().code, "runtime_backend_pin_failed");
    EXPECT_FALSE(written.error().message.empty());
    // A failed write neither repairs nor removes the planted file, which is why a later turn with
    // this id meets the same failure.
    EXPECT_EQ(read_file(root() / (id + ".json")), body);
  }
  auto missing = read_runtime_backend_pin(R"({"turnId":"t","sessionId":"s","active":"agent_session"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("pinnedAtMs"), std::string::npos);
  // Unknown keys are tolerated and a missing shadow reads as none, whereas a missing pinnedAtMs is
  // an error.
  auto extra = read_runtime_backend_pin(
      R"({"turnId":"t","sessionId":"s","active":"agent_session","pinnedAtMs":5,"future":[1]})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_FALSE(extra->shadow.has_value());
}

// A pin is read as the private file its writer makes: a planted link is not followed (an endless
// device included), and another user's say in a pin, or a pin too long to be one, is refused.
TEST_F(RuntimeBackendPin, APinThatIsNotAPrivateFileIsRefusedUnread) {
  fs::create_directories(root());
  const fs::path pin = root() / "t.json";
  const fs::path elsewhere = home.path() / "pin.json";
  // A valid pin for the same turn and session as the call, so only the kind of file, its
  // permissions or its length can cause a refusal. The spaces added in the last case keep it valid
  // JSON.
  const std::string body = R"({"turnId":"t","sessionId":"s","active":"agent_session","pinnedAtMs":1})";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"link to an endless device", [&] { fs::create_symlink("/dev/zero", pin); }},
      {"link to a pin elsewhere",
       [&] {
         zorvik::test::write_private_file(elsewhere, body);
         fs::create_symlink(elsewhere, pin);
       }},
      {"writable by others",
       [&] {
         zorvik::test::write_private_file(pin, body);
         fs::permissions(pin, fs::perms::others_write, fs::perm_options::add);
       }},
      {"longer than any pin", [&] { zorvik::test::write_private_file(pin, body + std::string(20000, ' ')); }},
  };
  for (const auto& [name, plant] : cases) {
    // Removes a symlink itself and not its target, and does nothing on the first pass, when no pin
    // exists.
    fs::remove(pin);
    plant();
    auto written = write_runtime_backend_pin("t", "s", std::nullopt, std::nullopt);
    ASSERT_FALSE(written.has_value()) << name;
    // Only the prefix is compared, because the rest of the message may differ from case to case.
    EXPECT_TRUE(written.error().message.starts_with("runtime backend pin: "))
        << name << ": " << written.error().message;
  }
  fs::remove(pin);
  zorvik::test::write_private_file(pin, body);
  // The counterpart to the refusals: the same body as a plain private file is accepted and its
  // path returned.
  EXPECT_EQ(write_runtime_backend_pin("t", "s", std::nullopt, std::nullopt), pin);
}

TEST_F(RuntimeBackendPin, IdentifiersAndPinFoldersThatAreRefused) {
  const std::string longest(200, 'a');
  EXPECT_TRUE(write_runtime_backend_pin(longest, "s", std::nullopt, std::nullopt).has_value());
  // 200 characters pass and 201 do not. The other rows are an empty session, a slash, a space and
  // a two-byte UTF-8 letter; the rule covers both turn and session.
  for (const auto& [turn, session] : std::vector<std::pair<std::string, std::string>>{
           {std::string(201, 'a'), "s"}, {"t", ""}, {"a/b", "s"}, {"a b", "s"}, {"t", "s\xc3\xa9"}}) {
    auto written = write_runtime_backend_pin(turn, session, std::nullopt, std::nullopt);
    ASSERT_FALSE(written.has_value()) << turn << " / " << session;
    EXPECT_EQ(written.error(),
              tool_error_new("runtime_backend_pin_failed", "runtime backend pin identifier is invalid"));
  }

  // The accepted 200-character pin created this folder, and the symlink cannot be made while it
  // exists.
  fs::remove_all(root());
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, root());
  auto linked = write_runtime_backend_pin("t", "s", std::nullopt, std::nullopt);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(),
            tool_error_new("runtime_backend_pin_failed", "refusing non-directory runtime backend pin root"));
  // The refusal comes before any write, so nothing went through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));

  fs::remove(root());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // writer looks at it.
  std::ofstream(root()) << "a file";
  auto file = write_runtime_backend_pin("t", "s", std::nullopt, std::nullopt);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(),
            tool_error_new("runtime_backend_pin_failed", "refusing non-directory runtime backend pin root"));

  fs::remove(root());
  // Hides the fixture's HOME for the rest of the test, so the writer has no base folder to derive
  // the pin path from.
  ScopedEnv no_home("HOME", std::nullopt);
  auto homeless = write_runtime_backend_pin("t", "s", std::nullopt, std::nullopt);
  ASSERT_FALSE(homeless.has_value());
  EXPECT_EQ(homeless.error(), tool_error_new("runtime_backend_pin_failed", "HOME and USERPROFILE are unset"));
}

}  // namespace
}  // namespace zorvik::agent
