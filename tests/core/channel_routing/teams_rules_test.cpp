// The Teams poller's rules on their own: Graph's time texts compared, the message page read,
// which messages are taken in and whose they are, and the wait after a failed list.
#include "core/channels/teams_channel.h"

#include <gtest/gtest.h>

#include "core/microsoft/graph.h"
#include "support/test_support.h"

namespace zorvik::channel_routing::teams_rules_test {
namespace {

using namespace channels;

using namespace std::chrono_literals;

// Each pair is a raw Graph text and its normal form. The fraction is padded with zeros or cut, not
// rounded: .12 becomes .1200000 and .123456789 becomes .1234567. Surrounding blanks and a trailing
// Z, even a doubled one, are dropped. An empty text still gives ".0000000", so a caller can't tell
// a missing time by testing the normal form for emptiness.
TEST(TeamsGraphTime, NormalizesTheFractionToSevenDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-03-01T10:00:05.12Z", "2025-03-01T10:00:05.1200000"},
      {"2025-03-01T10:00:05.1200000Z", "2025-03-01T10:00:05.1200000"},
      {"2025-03-01T10:00:05Z", "2025-03-01T10:00:05.0000000"},
      {"  2025-03-01T10:00:05.123456789ZZ ", "2025-03-01T10:00:05.1234567"},
      {"2025-03-01T10:00:05.", "2025-03-01T10:00:05.0000000"},
      {"", ".0000000"},
  };
  for (const auto& [text, normal] : cases) EXPECT_EQ(normalize_graph_time(text), normal) << text;
}

TEST(TeamsGraphTime, NewerIsStrictlyLaterAfterNormalizing) {
  struct Case {
    std::string created;
    std::optional<std::string> last_seen;
    bool newer;
  };
  // Equal moments are not newer, whatever their number of digits: 05Z and 05.0000000Z give false.
  // A blank last_seen counts as no position, so a message with a time is then newer. A message
  // without a time is not newer even when there is no position yet.
  const std::vector<Case> cases = {
      {"2025-03-01T10:00:05.5Z", "2025-03-01T10:00:05.4999999Z", true},
      {"2025-03-01T10:00:05Z", "2025-03-01T10:00:05.0000000Z", false},
      {"2025-03-01T10:00:05.0000001Z", "2025-03-01T10:00:05Z", true},  // the setup's second, a message of it
      {"2025-03-01T10:00:04.999Z", "2025-03-01T10:00:05Z", false},
      {"2025-03-01T10:00:05.1Z", std::nullopt, true},
      {"2025-03-01T10:00:05.1Z", "  ", true},
      {"", std::nullopt, false},
      {"   ", "2025-03-01T10:00:05Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created + " vs " + c.last_seen.value_or("(none)"));
    EXPECT_EQ(graph_time_is_newer(c.created, c.last_seen), c.newer);
  }
}

TEST(TeamsMessagePage, ReadsMessagesAndRefusesTheWholePageForOneWithoutId) {
  // The second message has null for both "from" and "body". That is read as absent fields and not
  // as an error, so a system event doesn't cost the page its other messages.
  auto page = parse_graph_chat_messages(
      R"({"value":[{"id":"m2","messageType":"message","createdDateTime":"2025-03-01T10:00:02Z",)"
      R"("from":{"user":{"id":"me","displayName":"Ada"}},"body":{"contentType":"html","content":"<p>hi</p>"}},)"
      R"({"id":"m1","messageType":"systemEventMessage","from":null,"body":null}]})");
  ASSERT_TRUE(page) << test::outcome(page.error());
  ASSERT_EQ(page->size(), 2U);
  EXPECT_EQ((*page)[0].senderId, "me");
  EXPECT_EQ((*page)[0].contentType, "html");
  EXPECT_FALSE((*page)[1].senderId);
  EXPECT_FALSE((*page)[1].content);
  // An object without "value" is an empty page, while a "value" of the wrong type, as in the last
  // case below, is an error.
  auto empty = parse_graph_chat_messages("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Each text goes with the record name its error message must contain. In the first one a good
  // message stands before the one without an id, and the read still fails as a whole instead of
  // returning m2 alone.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"value":[{"id":"m2","messageType":"message"},{"messageType":"message"}]})", "GraphChatMessage"},
      {R"({"value":[{"id":"m","body":{"content":5}}]})", "GraphMessageBody"},
      {R"({"value":[{"id":"m","from":{"user":"me"}}]})", "GraphMessageUser"},
      {R"({"value":[{"id":"m","from":[]}]})", "GraphMessageFrom"},
      {R"({"value":7})", "GraphChatMessageList"},
  };
  for (const auto& [text, record] : bad) {
    SCOPED_TRACE(text);
    auto read = parse_graph_chat_messages(text);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find(record), std::string::npos) << read.error().message;
  }
}

// The sender is the last parameter here, so that it can default to the owner, but the third field
// of the message. The initializer below is positional and must keep the struct's order.
GraphChatMessage note(std::string id, std::optional<std::string> type, std::optional<std::string> created,
                      std::optional<std::string> content_type, std::optional<std::string> content,
                      std::optional<std::string> sender = "owner") {
  return GraphChatMessage{std::move(id),      std::move(type),         std::move(sender),
                          std::move(created), std::move(content_type), std::move(content)};
}

TEST(TeamsMessageSelection, TakesInOnlyNewNotesWithText) {
  const std::optional<std::string> seen = "2025-03-01T10:00:05Z";
  struct Case {
    std::string name;
    GraphChatMessage message;
    std::string text;
    bool selected;
  };
  // The text is checked for refused messages too: reading it doesn't depend on type or time, and
  // selection is a separate step over the same message. "HTML" in capitals is still treated as
  // markup, and &nbsp; comes out as a plain blank.
  const std::vector<Case> cases = {
      {"an html note", note("a", "message", "2025-03-01T10:00:06Z", "HTML", "<p>Hello&nbsp;world</p>"), "Hello world",
       true},
      {"a text note, trimmed", note("a", "message", "2025-03-01T10:00:06Z", "text", "  hi  "), "hi", true},
      {"tags alone", note("a", "message", "2025-03-01T10:00:06Z", "html", "<p></p><br>"), "", false},
      {"blank", note("a", "message", "2025-03-01T10:00:06Z", "text", " \n "), "", false},
      {"no body", note("a", "message", "2025-03-01T10:00:06Z", std::nullopt, std::nullopt), "", false},
      {"a system event", note("a", "systemEventMessage", "2025-03-01T10:00:06Z", "text", "joined"), "joined", false},
      {"no type", note("a", std::nullopt, "2025-03-01T10:00:06Z", "text", "hi"), "hi", false},
      {"no time", note("a", "message", std::nullopt, "text", "hi"), "hi", false},
      {"as old as the position", note("a", "message", "2025-03-01T10:00:05.0Z", "text", "hi"), "hi", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = teams_message_text(c.message);
    EXPECT_EQ(text, c.text);
    // The text already read is passed in beside the message, so selection judges the stripped
    // text: "<p></p><br>" has content but leaves nothing to take in.
    EXPECT_EQ(teams_message_selected(c.message, text, seen), c.selected);
  }
}

TEST(TeamsMessageSelection, OwnPostsAreKnownByLedgerOrMarkerBeforeTheOwner) {
  channels::TeamsConfig snapshot;
  snapshot.ownerUserId = "owner";
  snapshot.sentLedger = {"posted"};
  struct Case {
    std::string name;
    GraphChatMessage message;
    TeamsSender sender;
  };
  // The ledger and marker cases all carry the owner's id as their sender, the default of note().
  // They come out as own because the ledger and the marker are asked before the sender; the other
  // order would take the channel's own posts for requests of the owner. A marker counts at the
  // start of the text and not further in.
  const std::vector<Case> cases = {
      {"in the ledger", note("posted", "message", "t", "text", "the answer"), TeamsSender::own},
      {"a marker", note("m", "message", "t", "text", "\xE2\x9C\x93 done"), TeamsSender::own},
      {"the shield", note("m", "message", "t", "text", "\xF0\x9F\x9B\xA1 dropped"), TeamsSender::own},
      {"a marker later in the text", note("m", "message", "t", "text", "ok \xE2\x9C\x93 done"), TeamsSender::owner},
      {"the owner", note("m", "message", "t", "text", "hello"), TeamsSender::owner},
      {"someone else", note("m", "message", "t", "text", "hello", "intruder"), TeamsSender::stranger},
      {"no sender", note("m", "message", "t", "text", "hello", std::nullopt), TeamsSender::stranger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_teams_message(c.message, teams_message_text(c.message), snapshot), c.sender);
  }
  // With no owner configured, a message from the id that was the owner's a moment ago is a
  // stranger's.
  snapshot.ownerUserId.reset();
  EXPECT_EQ(classify_teams_message(note("m", "message", "t", "text", "hello"), "hello", snapshot),
            TeamsSender::stranger);
}

TEST(TeamsCycleWait, IsTheIntervalOrAThrottledGraphsLongerRetryAfter) {
  // Builds the error of a throttled request. Without seconds the details stay an empty object,
  // which is the case of an answer that named no wait.
  const auto throttled = [](std::optional<std::uint64_t> seconds) {
    Json details = Json::object();
    if (seconds) details["retryAfterSeconds"] = *seconds;
    return tool_error_with_details("upstream", "GET status=429: busy", std::move(details));
  };
  // The wait is the larger of the interval, 10 s by default, and the named seconds, which are
  // capped first. So 3 gives 10 s, 45 gives 45 s and 100000 gives the cap. With an interval of 1 s
  // the same 3 wins.
  EXPECT_EQ(teams_backoff_wait(tool_error_new("io", "read Microsoft tokens: locked")), 10s);
  EXPECT_EQ(teams_backoff_wait(throttled(std::nullopt)), 10s);
  EXPECT_EQ(teams_backoff_wait(throttled(3)), 10s);
  EXPECT_EQ(teams_backoff_wait(throttled(45)), 45s);
  EXPECT_EQ(teams_backoff_wait(throttled(100000)), std::chrono::seconds(microsoft::kMaxRetryAfterSeconds));
  EXPECT_EQ(teams_backoff_wait(throttled(3), 1s), 3s);
}

}  // namespace
}  // namespace zorvik::channel_routing::teams_rules_test
