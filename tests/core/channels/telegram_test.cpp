// The Telegram channel against the loopback Bot API under its own name (api.telegram.org over
// real TLS), in a temporary home with the session's Secret Service: connecting through the page
// commands, the client's error kinds and pieces, the two tools through the broker, the token kept
// out of every error, log line, audit entry and ledger row, and writers that do not lose each
// other's changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "core/authority/request_grant.h"
#include "core/broker/toolcall_fixture.h"
#include "core/channels/operations.h"
#include "core/channels/telegram.h"
#include "core/channels/telegram_api.h"
#include "core/channels/telegram_connect.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/os_credential_store.h"
#include "core/web/host_lookup.h"
#include "support/command_calls.h"
#include "support/input_halt_reset.h"
#include "support/telegram_bot_api.h"
#include "support/test_support.h"

namespace zorvik::channels {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string telegram_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string outcome_text(const Error& error) { return error.code + ": " + error.message; }

const std::string kGuidance =
    "). Copy it again from @BotFather (/mybots \xE2\x86\x92 your bot \xE2\x86\x92 API Token) and paste the whole "
    "`<id>:<hash>` string; if you revoked it there, use the new one.";

class TelegramChannel : public broker::ToolCallHome {
 protected:
  // The keyring is the session's, shared by tests that run at once: each test has its own bots.
  const std::string username = "zt_" + random_hex(5) + "_bot";
  const std::string other_username = "zt_" + random_hex(5) + "_bot";
  // A recognisable token: a leak of it anywhere is found by its hash part.
  const std::string token = "4242:LEAKCANARY" + random_hex(12) + "abcdefghij";
  const std::string other_token = "5151:OTHERBOT" + random_hex(12) + "abcdefghijkl";
  test::FakeTelegramBotApi fake{token, 4242, username};
  test::TrustedCa trust{fake.ca_pem()};

  void SetUp() override {
    ToolCallHome::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fake.add_bot(other_token, 5151, other_username);
    point_at(fake.port());
  }
  void TearDown() override {
    web::clear_test_resolve_table();
    test::clear_input_halt();
    delete_telegram_bot_token(username);
    delete_telegram_bot_token(other_username);
    ToolCallHome::TearDown();
  }
  static void point_at(std::uint16_t port) {
    web::clear_test_resolve_table();
    web::set_test_resolve_entry("api.telegram.org", {{"127.0.0.1"}, true, 0ms, std::nullopt, port});
  }

  fs::path config_file() const { return data() / "telegram" / "config.json"; }
  TelegramConfig config() const {
    auto loaded = load_telegram_config();
    EXPECT_TRUE(loaded) << outcome_text(loaded.error());
    return loaded.value_or(TelegramConfig{});
  }
  // Connected and paired with the owner's chat 777 and user 9.
  void pair_owner() {
    ASSERT_TRUE(test::call_command("telegram_connect", Json{{"args", {{"bot_token", token}}}}).resolved);
    ASSERT_TRUE(update_telegram_config([](TelegramConfig& c) -> Result<void> {
      c.ownerChatId = 777;
      c.ownerUserId = 9;
      c.bindingGeneration = random_hex(16);
      c.lastUpdateId = 31;
      return {};
    }));
  }
  std::string refusal(const std::string& tool, const Json& args) {
    auto outcome = call(tool, args);
    if (!outcome) return outcome.error().code + ": " + outcome.error().message;
    return "completed";
  }
};

TEST_F(TelegramChannel, ConnectNormalisesThePastedTokenKeepsItInTheSecretServiceAndMintsACode) {
  for (const std::string& pasted : {"  bot" + token + "\n", "https://api.telegram.org/bot" + token + "/getMe"}) {
    const test::Answer answer = test::call_command("telegram_connect", Json{{"args", {{"bot_token", pasted}}}});
    ASSERT_TRUE(answer.resolved) << answer.text;
    EXPECT_EQ(answer.text, R"({"botUsername":")" + username +
                               R"(","botId":4242,"ownerChatId":null,"enabled":true,"paired":false,)"
                               R"("awaitingPairingCode":false,"disabledReason":null,"disabledAtSecs":null,)"
                               R"("competingReaderDetected":false,"legacyTokenRejected":false})");
  }
  auto stored = load_telegram_bot_token(username);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, token);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/bot" + token + "/getMe");
  EXPECT_EQ(requests[0].header("host"), "api.telegram.org");

  const test::Answer code = test::call_command("telegram_generate_pairing_code", Json::object());
  ASSERT_TRUE(code.resolved) << code.text;
  const std::string digits = code.value.get<std::string>();
  EXPECT_EQ(digits.size(), 6u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  const std::string file = telegram_file_text(config_file());
  EXPECT_EQ(file.find(token.substr(5)), std::string::npos);
  EXPECT_EQ(file.find(digits), std::string::npos) << "the code is kept sealed";
  EXPECT_EQ(test::call_command("telegram_status", Json::object()).value["awaitingPairingCode"], true);

  EXPECT_EQ(test::call_command("telegram_set_enabled", Json{{"args", {{"enabled", false}}}}).text, "false");
  EXPECT_FALSE(config().enabled);
  EXPECT_EQ(test::call_command("telegram_disconnect", Json::object()).text, "true");
  EXPECT_FALSE(config().botUsername);
  EXPECT_EQ(load_telegram_bot_token(username).error().code, "not_found");
}

TEST_F(TelegramChannel, RefusedTokensStoreNothing) {
  test::FakeTelegramBotApi nameless{"6161:" + std::string(35, 'n'), 6161, std::nullopt};
  const std::string shape =
      "bot_token must look like `<bot_id>:<35-char-hash>` \xE2\x80\x94 paste the whole token from @BotFather "
      "(/mybots \xE2\x86\x92 your bot \xE2\x86\x92 API Token)";
  struct Case {
    std::string pasted;
    std::string kind;
    std::string message;
    bool nameless = false;
  };
  const std::vector<Case> cases = {
      {" \t ", "invalid", "bot_token is empty"},
      {"42:" + std::string(29, 'a'), "invalid", shape},
      {"botx42:" + std::string(35, 'a'), "invalid", shape},
      {"42:" + std::string(35, 'z'), "auth", "Telegram rejected this bot token (Unauthorized" + kGuidance},
      {"6161:" + std::string(35, 'n'), "upstream", "bot has no username", true},
  };
  for (const auto& c : cases) {
    if (c.nameless) point_at(nameless.port());
    test::TrustedCa both{fake.ca_pem() + nameless.ca_pem()};
    const test::Answer answer = test::call_command("telegram_connect", Json{{"args", {{"bot_token", c.pasted}}}});
    EXPECT_FALSE(answer.resolved) << c.pasted;
    EXPECT_EQ(answer.value, (OrderedJson{{"kind", c.kind}, {"message", c.message}})) << answer.text;
    EXPECT_FALSE(fs::exists(config_file())) << c.pasted;
  }

  // Arguments that are not the record: the rejection names the command and `args`.
  for (const Json& args : {Json{{"args", {{"bot_token", 5}}}}, Json{{"args", "x"}}, Json::object()}) {
    const test::Answer answer = test::call_command("telegram_connect", args);
    EXPECT_FALSE(answer.resolved);
    EXPECT_NE(answer.text.find("args"), std::string::npos) << answer.text;
    EXPECT_NE(answer.text.find("telegram_connect"), std::string::npos) << answer.text;
  }
  EXPECT_FALSE(test::call_command("telegram_set_enabled", Json{{"args", {{"enabled", "yes"}}}}).resolved);

  // A corrupt file reads as the empty configuration; connecting replaces it.
  fs::create_directories(config_file().parent_path());
  std::ofstream(config_file()) << "{not json";
  EXPECT_EQ(test::call_command("telegram_status", Json::object()).value["botUsername"], nullptr);
  point_at(fake.port());
  EXPECT_TRUE(test::call_command("telegram_connect", Json{{"args", {{"bot_token", token}}}}).resolved);
  EXPECT_EQ(config().botUsername, username);
}

TEST_F(TelegramChannel, ReconnectingTheSameBotRebindsAndAnotherBotUnpairs) {
  pair_owner();
  const fs::path history = data() / "channel-history" / (sha256_hex_text("telegram:777") + ".json");
  fs::create_directories(history.parent_path());
  std::ofstream(history) << "{}";
  const std::string generation = *config().bindingGeneration;

  ASSERT_TRUE(test::call_command("telegram_connect", Json{{"args", {{"bot_token", token}}}}).resolved);
  TelegramConfig same = config();
  EXPECT_EQ(same.ownerChatId, 777);
  EXPECT_EQ(same.ownerUserId, 9u);
  EXPECT_EQ(same.lastUpdateId, 31);
  ASSERT_TRUE(same.bindingGeneration);
  EXPECT_NE(*same.bindingGeneration, generation);
  EXPECT_EQ(same.bindingGeneration->size(), 32u);
  EXPECT_TRUE(fs::exists(history));

  ASSERT_TRUE(test::call_command("telegram_connect", Json{{"args", {{"bot_token", other_token}}}}).resolved);
  const TelegramConfig other = config();
  EXPECT_EQ(other.botUsername, other_username);
  EXPECT_EQ(other.botId, 5151u);
  EXPECT_FALSE(other.ownerChatId || other.ownerUserId || other.bindingGeneration || other.lastUpdateId);
  EXPECT_FALSE(fs::exists(history));
  EXPECT_EQ(load_telegram_bot_token(username).error().code, "not_found");
  EXPECT_EQ(load_telegram_bot_token(other_username).value(), other_token);
}

TEST_F(TelegramChannel, BotApiAnswersBecomeErrorKinds) {
  struct Case {
    test::FakeTelegramBotApi::Answer answer;
    std::string kind;
    std::string message;
    std::optional<std::uint64_t> retry_after;
  };
  using Fake = test::FakeTelegramBotApi;
  const std::vector<Case> cases = {
      {Fake::error_answer(401, "Unauthorized"), "auth", "Telegram rejected this bot token (Unauthorized" + kGuidance},
      {Fake::error_answer(403, "Forbidden: bot was blocked by the user"), "auth",
       "Telegram rejected this bot token (Forbidden: bot was blocked by the user" + kGuidance},
      {Fake::error_answer(400, "Unauthorized: token revoked"), "auth",
       "Telegram rejected this bot token (Unauthorized: token revoked" + kGuidance},
      {Fake::error_answer(400, "Bad Request: chat not found"), "upstream", "Bad Request: chat not found"},
      {Fake::error_answer(404, "Not Found"), "upstream", "Not Found"},
      {Fake::error_answer(409, "Conflict: terminated by other getUpdates request"), "conflict",
       "Conflict: terminated by other getUpdates request"},
      {Fake::error_answer(429, "Too Many Requests: retry after 17", 17), "rate_limited",
       "Too Many Requests: retry after 17", 17},
      {{502, "<html><body>Bad Gateway</body></html>", "text/html"}, "upstream", "Telegram API returned HTTP 502"},
  };
  for (const auto& c : cases) {
    fake.script("sendMessage", c.answer);
    auto lease = foundation::take_outbound_lease();
    ASSERT_TRUE(lease);
    auto sent = telegram_send_message(token, 777, "hello", *lease);
    ASSERT_FALSE(sent) << c.answer.body;
    EXPECT_EQ(sent.error().code, c.kind) << c.answer.body;
    EXPECT_EQ(sent.error().message, c.message);
    EXPECT_EQ(telegram_retry_after(sent.error()), c.retry_after) << c.answer.body;
  }
  EXPECT_EQ(telegram_error_to_json(make_telegram_error("rate_limited", "wait")).dump(),
            R"({"kind":"rate_limited","message":"wait"})");

  // A long poll from an offset: held until an update is queued, answered in the Bot API's form.
  fake.set_hold(5000ms);
  std::optional<Result<void>> sent_during_poll;
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    // The held poll does not hold up a send.
    sent_during_poll = telegram_send_text(token, 777, "during the poll");
    fake.queue_update(
        Json{{"update_id", 12},
             {"message", {{"message_id", 3}, {"chat", {{"id", 777}, {"type", "private"}}}, {"text", "hi"}}}});
  });
  auto lease = foundation::take_outbound_lease();
  ASSERT_TRUE(lease);
  auto body = telegram_get_updates(token, 12, 30, *lease);
  later.join();
  ASSERT_TRUE(sent_during_poll && *sent_during_poll);
  EXPECT_EQ(fake.sent().back().text, "during the poll");
  ASSERT_TRUE(body) << outcome_text(body.error());
  auto updates = read_tg_get_updates_result(*body);
  ASSERT_TRUE(updates) << outcome_text(updates.error());
  ASSERT_EQ(updates->result.size(), 1u);
  EXPECT_EQ(updates->result[0].message->chat.id, 777);
  EXPECT_EQ(updates->result[0].message->text, "hi");
  const auto requests = fake.requests();
  const auto poll =
      std::ranges::find_if(requests, [](const auto& r) { return r.target.find("/getUpdates") != std::string::npos; });
  ASSERT_NE(poll, requests.end());
  EXPECT_EQ(poll->target,
            "/bot" + token + "/getUpdates?offset=12&limit=100&timeout=30&allowed_updates=%5B%22message%22%5D");
  EXPECT_EQ(poll->method, "GET");
}

TEST_F(TelegramChannel, LongTextsGoOutInPiecesCleanedOfMarkup) {
  const auto pieces_of = [&](const std::string& text) {
    const std::size_t before = fake.sent().size();
    auto lease = foundation::take_outbound_lease();
    EXPECT_TRUE(lease);
    auto sent = telegram_send_message(token, 777, text, *lease);
    EXPECT_TRUE(sent) << outcome_text(sent.error());
    std::vector<std::string> out;
    const auto all = fake.sent();
    for (std::size_t i = before; i < all.size(); ++i) out.push_back(all[i].text);
    return out;
  };
  const auto sizes = [](const std::vector<std::string>& pieces) {
    std::vector<std::size_t> out;
    for (const auto& p : pieces) out.push_back(unicode::count_scalars(p));
    return out;
  };
  EXPECT_EQ(sizes(pieces_of(std::string(4000, 'a'))), (std::vector<std::size_t>{4000}));
  EXPECT_EQ(sizes(pieces_of(std::string(4001, 'a'))), (std::vector<std::size_t>{4000, 1}));
  EXPECT_EQ(sizes(pieces_of(std::string(9000, 'a'))), (std::vector<std::size_t>{4000, 4000, 1000}));
  // A blank line past byte 1000 is the cut; its line feeds go with it.
  const auto blank_line = pieces_of(std::string(1500, 'a') + "\n\n" + std::string(3498, 'b'));
  EXPECT_EQ(blank_line, (std::vector<std::string>{std::string(1500, 'a'), std::string(3498, 'b')}));
  // A blank line before byte 1000 does not count; the last blank past it does.
  const auto blank = pieces_of(std::string(500, 'a') + "\n\n" + std::string(3488, 'b') + " " + std::string(1009, 'c'));
  EXPECT_EQ(blank, (std::vector<std::string>{std::string(500, 'a') + "\n\n" + std::string(3488, 'b'),
                                             std::string(1009, 'c')}));
  // Multi-byte characters: cut after the 4000th character, never inside one.
  const auto wide = pieces_of([] {
    std::string s;
    for (int i = 0; i < 4001; ++i) s += "\xC3\xA9";
    return s;
  }());
  ASSERT_EQ(sizes(wide), (std::vector<std::size_t>{4000, 1}));
  EXPECT_TRUE(unicode::is_valid_utf8(wide[0]));
  EXPECT_EQ(pieces_of("<|channel|> to=functions.run_2x <|message|>"),
            (std::vector<std::string>{std::string(kMarkupOnlyText)}));
  const auto body = fake.sent().back().body;
  EXPECT_EQ(body.dump(),
            R"({"chat_id":777,"disable_web_page_preview":true,"text":")" + std::string(kMarkupOnlyText) + R"("})");

  struct Markup {
    std::string in;
    std::string out;
  };
  for (const Markup& m : std::vector<Markup>{
           {"one <|start|> two", "one two"},
           {"keep <| this", "keep <| this"},
           {"call to=functions.shell_run2 now", "call now"},
           {"a\n  \n\t\n \nb", "a\n\n\n\nb"},
           {"  spaced\u3000 out  ", "spaced out"},
       })
    EXPECT_EQ(strip_control_markup(m.in), m.out) << m.in;

  // The stop engaged after the first piece: "halted", and the later pieces are not sent.
  const std::size_t before = fake.sent().size();
  fake.on_send([&] {
    if (fake.sent().size() == before) foundation::engage_input_halt("test stop", false);
  });
  auto lease = foundation::take_outbound_lease();
  ASSERT_TRUE(lease);
  auto halted = telegram_send_message(token, 777, std::string(9000, 'h'), *lease);
  fake.on_send(nullptr);
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error().code, "halted");
  // The stop cuts the first exchange short; the fake may still be recording it.
  for (int i = 0; i < 100 && fake.sent().size() == before; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake.sent().size(), before + 1);
}

TEST_F(TelegramChannel, TheToolsReadTheStateAndNotifyThePairedOwner) {
  // Nothing configured, then a corrupt file: the empty configuration, keys sorted.
  const Json empty = completed("telegram.status", Json::object());
  EXPECT_EQ(empty.dump(),
            R"({"awaitingPairingCode":false,"botId":null,"botUsername":null,"competingReaderDetected":false,)"
            R"("disabledAtSecs":null,"disabledReason":null,"enabled":false,"legacyTokenRejected":false,)"
            R"("ownerChatId":null,"paired":false})");
  EXPECT_EQ(refusal("telegram.notify", Json{{"text", "hi"}}).substr(0, 27), "local_tool_not_paired: Tele");

  pair_owner();
  const std::string text = [] {
    std::string s = "Job done. ";
    while (unicode::count_scalars(s) < 4000) s += "\xC3\xA9";
    return s;
  }();
  const Json out = completed("telegram.notify", Json{{"text", text}});
  EXPECT_EQ(out, (Json{{"chars", 4000}, {"chatId", 777}, {"delivered", true}}));
  ASSERT_EQ(fake.sent().size(), 1u);
  EXPECT_EQ(fake.sent()[0].chat_id, 777);
  EXPECT_EQ(fake.sent()[0].text, text);
  EXPECT_EQ(completed("telegram.status", Json::object())["paired"], true);

  EXPECT_TRUE(
      refusal("telegram.notify", Json{{"text", std::string(4001, 'x')}}).starts_with("local_tool_invalid_args"));
  EXPECT_EQ(fake.sent().size(), 1u);

  ASSERT_TRUE(test::call_command("telegram_set_enabled", Json{{"args", {{"enabled", false}}}}).resolved);
  EXPECT_EQ(refusal("telegram.notify", Json{{"text", "hi"}}),
            "local_tool_disabled: Telegram is disabled. Ask the user for the BotFather token, call channels.connect "
            "for telegram, then call channels.list to confirm it is enabled.");

  // channels.send reaches the owner through the same sender.
  ASSERT_TRUE(test::call_command("telegram_set_enabled", Json{{"args", {{"enabled", true}}}}).resolved);
  EXPECT_EQ(completed("channels.send", Json{{"channelId", "telegram"}, {"text", "via channels"}})["chars"], 12);
  EXPECT_EQ(fake.sent().back().text, "via channels");
}

TEST_F(TelegramChannel, TheTokenLeaksNowhereWhenCallsFail) {
  const std::string canary = token.substr(5);
  std::vector<std::string> errors;
  const auto get_me_error = [&] {
    auto me = telegram_get_me(token);
    EXPECT_FALSE(me);
    if (!me) errors.push_back(outcome_text(me.error()));
  };
  std::string err = test::stderr_of([&] {
    // The test CA withheld.
    {
      test::TrustedCa other{test::FakeTelegramBotApi("1:" + std::string(30, 'q'), 1, "x").ca_pem()};
      get_me_error();
    }
    // Nothing listening.
    {
      test::FakeTelegramBotApi gone("1:" + std::string(30, 'q'), 1, "x");
      point_at(gone.port());
    }
    get_me_error();
    // A body that is not the record: "getMe parse: ...; raw=...".
    point_at(fake.port());
    fake.script("getMe", {200, R"({"ok":"yes","token":")" + token + R"("})"});
    get_me_error();
  });
  // A timeout: a server that never answers, under a short deadline.
  test::LoopbackTlsServer silent([](test::ServerExchange& ex) { ex.stall(3000ms); },
                                 test::TlsServerPlace{.port = 0, .dns_names = {"api.telegram.org"}});
  {
    test::TrustedCa silent_trust{silent.ca_pem()};
    point_at(silent.port());
    auto lease = foundation::take_outbound_lease();
    ASSERT_TRUE(lease);
    auto timed_out = telegram_api_call(token, "getMe", std::nullopt, 1, *lease);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().code, "timeout");
    errors.push_back(outcome_text(timed_out.error()));
  }
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_NE(errors[2].find("getMe parse: "), std::string::npos) << errors[2];
  EXPECT_NE(errors[2].find("<redacted>"), std::string::npos) << errors[2];
  for (const auto& e : errors) EXPECT_EQ(e.find(canary), std::string::npos) << e;
  EXPECT_EQ(err.find(canary), std::string::npos) << err;

  // The tool road: a refused connect is recorded in the audit log and ledger without the token.
  point_at(1);
  auto connected = call("channels.connect", Json{{"channelId", "telegram"}, {"secret", token}});
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().code, "local_tool_credential_provenance_unverified") << connected.error().message;
  EXPECT_EQ(connected.error().message.find(canary), std::string::npos);
  // In the owner's words it is admitted; a refused connection fails it, and then it connects.
  const std::string words = "here is my bot token " + token;
  auto refused = call_in_owner_words("channels.connect", Json{{"channelId", "telegram"}, {"secret", token}}, words);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.find(canary), std::string::npos) << refused.error().message;
  point_at(fake.port());
  auto admitted = call_in_owner_words("channels.connect", Json{{"channelId", "telegram"}, {"secret", token}}, words);
  ASSERT_TRUE(admitted) << outcome_text(admitted.error());
  EXPECT_EQ(config().botUsername, username);
  EXPECT_EQ(telegram_file_text(data() / "audit.log.jsonl").find(canary), std::string::npos);
  EXPECT_EQ(ledger_sql("SELECT group_concat(record_json, ' ') FROM audit_events;").find(canary), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(telegram_file_text(entry.path()).find(canary), std::string::npos) << entry.path();
    }
  }
}

TEST_F(TelegramChannel, APairingCodeMintedWhileAnotherWriterSavesSurvives) {
  ASSERT_TRUE(test::call_command("telegram_connect", Json{{"args", {{"bot_token", token}}}}).resolved);
  std::atomic<bool> go{false};
  std::thread writer([&] {
    while (!go) std::this_thread::yield();
    for (int i = 1; i <= 40; ++i)
      ASSERT_TRUE(update_telegram_config([i](TelegramConfig& c) -> Result<void> {
        c.lastUpdateId = i;
        return {};
      }));
  });
  go = true;
  std::vector<std::string> codes;
  for (int i = 0; i < 5; ++i) {
    auto code = telegram_pairing_mint();
    ASSERT_TRUE(code) << outcome_text(code.error());
    codes.push_back(*code);
  }
  writer.join();
  const TelegramConfig final_config = config();
  EXPECT_EQ(final_config.lastUpdateId, 40);
  ASSERT_TRUE(final_config.pairingCode);
  auto key = pairing_seal_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(*final_config.pairingCode, seal_pairing_code(codes.back(), *key));
}

}  // namespace
}  // namespace zorvik::channels

namespace zorvik::channels {
namespace {

TEST_F(TelegramChannel, AnOwnerWithoutABindingGenerationGetsOneOnTheFirstLoad) {
  fs::create_directories(config_file().parent_path());
  const auto write = [&](const std::string& owner) {
    std::ofstream(config_file()) << R"({"ownerChatId":-5,)" << owner
                                 << R"("enabled":true,"createdAt":7,"updatedAt":7})";
  };
  write(R"("ownerUserId":9,)");
  const TelegramConfig first = config();
  ASSERT_TRUE(first.bindingGeneration);
  EXPECT_EQ(first.bindingGeneration->size(), 32u);
  EXPECT_NE(telegram_file_text(config_file()).find(*first.bindingGeneration), std::string::npos);
  EXPECT_EQ(config().bindingGeneration, first.bindingGeneration);
  EXPECT_EQ(first.createdAt, 7u);

  // Without the owner's user id there is nothing to bind, and nothing is written.
  write("");
  const std::string before = telegram_file_text(config_file());
  EXPECT_FALSE(config().bindingGeneration);
  EXPECT_EQ(telegram_file_text(config_file()), before);

  TelegramError waiting = make_telegram_error("rate_limited", "slow down");
  waiting.details = Json{{kRetryAfterDetail, 17}};
  EXPECT_EQ(telegram_error_to_json(waiting).dump(),
            R"({"kind":"rate_limited","message":"slow down","retry_after":17})");
}

}  // namespace
}  // namespace zorvik::channels
