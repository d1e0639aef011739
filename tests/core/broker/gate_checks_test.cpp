// The gates' pure checks: toolchain folders, local event times and their window, and which
// credential texts a call carries and whether the owner's words hold them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/broker/catalog.h"
#include "core/broker/internal/gate_checks.h"

namespace zorvik::broker {
namespace {

TEST(GateChecks, ToolchainFoldersAreWholeCaseSensitiveComponents) {
  EXPECT_TRUE(is_toolchain_path("/home/me/.cargo/bin/x"));
  EXPECT_TRUE(is_toolchain_path("/home/me/.local/share/uv/bin"));
  // The folder itself counts, with nothing below it.
  EXPECT_TRUE(is_toolchain_path("/home/me/.pyenv"));
  EXPECT_FALSE(is_toolchain_path("/home/me/.CARGO/x"));
  // The names of .local/share/uv in another order do not match; a folder of several components
  // must appear in sequence.
  EXPECT_FALSE(is_toolchain_path("/home/me/.local/uv/share"));
  EXPECT_FALSE(is_toolchain_path("/home/me/my.cargo/x"));
}

TEST(GateChecks, LocalTimestampsAreExactlyShapedAndRollOverShortMonths) {
  // The text is counted in seconds from the epoch with no time zone applied, so the results do not
  // depend on the machine's settings.
  EXPECT_EQ(parse_local_timestamp("1970-01-01T00:00:00"), 0);
  // 951868800 is midnight on 1 March 2000, with 29 February counted; the text adds one second.
  EXPECT_EQ(parse_local_timestamp("2000-03-01T00:00:01"), 951868801);
  // February 2025 has 28 days, so day 31 runs three days over and lands on 3 March.
  EXPECT_EQ(parse_local_timestamp("2025-02-31T10:00:00"), parse_local_timestamp("2025-03-03T10:00:00"));
  // Each text breaks one rule: a month of one digit, a sign in place of a digit, month 13, day 0,
  // hour 24, a space for the T, second 60, and a trailing Z.
  for (const char* bad :
       {"2025-1-01T10:00:00", "+025-01-01T10:00:00", "2025-13-01T10:00:00", "2025-01-00T10:00:00",
        "2025-01-01T24:00:00", "2025-01-01 10:00:00", "2025-01-01T10:00:60", "2025-01-01T10:00:00Z"}) {
    EXPECT_FALSE(parse_local_timestamp(bad).has_value()) << bad;
  }
}

TEST(GateChecks, CalendarEventsLastAtMostFourteenDaysWithinTheComingYear) {
  const std::uint64_t now_ms = static_cast<std::uint64_t>(*parse_local_timestamp("2025-01-01T09:00:00")) * 1000;
  const LocalToolDefinition& calendar = *find_local_tool("calendar.create");
  // The check as admission makes it: the call's arguments, no spec needed for an event window.
  const auto precheck = [&](const LocalToolDefinition& tool, const Json& args) {
    toolkit::PreflightCall call;
    call.tool_name = tool.name;
    // Only a pointer is stored, so the arguments must outlive the check; here they live until the
    // caller's statement ends.
    call.args = &args;
    return precheck_routine_effect(tool, nullptr, call, now_ms);
  };
  auto check = [&](const char* start, const char* end) {
    auto r = precheck(calendar, Json{{"title", "t"}, {"start", start}, {"end", end}});
    return r ? std::string("ok") : r.error().code;
  };
  // The event lasts exactly 14 days and is accepted; one second more is refused on the next line,
  // so the limit is inclusive.
  EXPECT_EQ(check("2025-01-01T10:00:00", "2025-01-15T10:00:00"), "ok");
  EXPECT_EQ(check("2025-01-01T10:00:00", "2025-01-15T10:00:01"), "invalid_event_window");
  EXPECT_EQ(check("2025-01-01T10:00:00", "2025-01-01T10:00:00"), "invalid_event_window");
  // This start lies one day and one second before now, and the next one 366 days and one second
  // after it. Both events are short, so only the start can be at fault.
  EXPECT_EQ(check("2024-12-31T08:59:59", "2024-12-31T10:00:00"), "invalid_event_window");
  EXPECT_EQ(check("2026-01-02T09:00:01", "2026-01-02T10:00:00"), "invalid_event_window");
  auto shapeless = precheck(calendar, Json{{"start", "tomorrow"}});
  ASSERT_FALSE(shapeless);
  EXPECT_EQ(shapeless.error().message, "start and end must be local times shaped yyyy-MM-ddTHH:mm:ss");
  EXPECT_TRUE(precheck(*find_local_tool("files.read"), Json::object()));
}

TEST(GateChecks, CredentialTextsMustOccurVerbatimInTheOwnersWords) {
  // The one-item row keeps the headers from becoming a JSON object, so they are lists of rows. A
  // row gives its second item if that is text: the row without a value and the number 3 are
  // skipped, and "extra" is ignored.
  const Json adapter{{"spec",
                      {{"send", {{"headers", {{"Authorization", "Bearer abc"}, {"X-Key"}, {"X-Num", 3}}}}},
                       {"receive", {{"headers", {{"X-Token", "tok-9", "extra"}}}}}}}};
  auto credentials = [](const char* tool, const Json& args) {
    return collect_credential_texts(*find_local_tool(tool), args);
  };
  EXPECT_EQ(credentials("channels.adapter.save", adapter), (std::vector<std::string>{"Bearer abc", "tok-9"}));
  EXPECT_EQ(credentials("mcp.add", Json{{"bearerToken", "t"}, {"name", "n"}}), (std::vector<std::string>{"t"}));
  // An argument called "secret" is not enough; the tool's definition decides what counts as a
  // credential.
  EXPECT_TRUE(credentials("files.read", Json{{"secret", "s"}}).empty());

  const std::string owner = "please connect slack with secret xoxb-123-abc thanks";
  EXPECT_FALSE(any_credential_outside_source(std::vector<std::string>{"xoxb-123-abc"}, owner));
  // Only the last letter differs from the owner's text, so a near match does not count.
  EXPECT_TRUE(any_credential_outside_source(std::vector<std::string>{"xoxb-123-abd"}, owner));
  EXPECT_TRUE(any_credential_outside_source(std::vector<std::string>{"xoxb-123-abc", ""}, owner));
}

TEST(GateChecks, TheSecretsACallTakesFromTheOwnersWordsAreItsCredentialsAndLongSecretArguments) {
  const std::string owner = "vault: github, password hunter2 and pin 42; then connect mcp with tok-77 and type hello";
  const auto taken = [&](const std::string& tool, const Json& args) {
    return secrets_from_owner_words(*find_local_tool(tool), args, owner);
  };
  // "github" and "42" also stand in the owner's words, but the first is no secret argument and the
  // second is too short. As the credential of channels.connect below, the same "42" is taken.
  EXPECT_EQ(taken("vault.save", Json{{"name", "github"}, {"password", "hunter2"}, {"totpSecretBase32", "42"}}),
            (std::vector<std::string>{"hunter2"}))
      << "a two-byte text is left in the owner's words";
  EXPECT_EQ(taken("mcp.add", Json{{"name", "n"}, {"bearerToken", "tok-77"}}), (std::vector<std::string>{"tok-77"}));
  // A credential of any length, but only where the owner wrote it; arguments that are no secret are
  // never taken.
  EXPECT_EQ(taken("channels.connect", Json{{"channelId", "telegram"}, {"secret", "42"}}),
            (std::vector<std::string>{"42"}));
  EXPECT_EQ(taken("channels.connect", Json{{"channelId", "telegram"}, {"secret", "not-said"}}),
            std::vector<std::string>{});
  // Typed text is treated as a secret argument here, though "hello" is an ordinary word, because
  // the owner's request contains it.
  EXPECT_EQ(taken("keyboard.type", Json{{"text", "hello"}}), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(taken("files.read", Json{{"path", "github"}}), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorvik::broker
