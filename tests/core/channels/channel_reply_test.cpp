// Replies to the paired owner through the broker's lease: the real ledger and audit log, a device
// identity and a standing grant in a temporary home, the account credential in the private Secret
// Service, a paired Telegram configuration and a loopback Bot API over real TLS.
#include "core/channels/channel_reply.h"
#include "core/channels/telegram_api.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "core/authority/grant_home.h"
#include "core/channels/slack.h"
#include "core/channels/telegram.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/ledger/abandoned_executions.h"
#include "core/ledger/ledger_fixture.h"
#include "core/web/host_lookup.h"
#include "support/input_halt_reset.h"
#include "support/loopback_tls_server.h"
#include "support/secret_session.h"

namespace zorvik::channels {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using authority::kTenant;
using authority::RequestIngress;

constexpr std::int64_t kChat = 4242;
constexpr std::uint64_t kOwner = 9001;
const std::string kGeneration = "pairing-generation-1";
const std::string kToken = "123456:" + std::string(30, 'A');

enum class BotMode { accept, hold, fail500 };

class ChannelReply : public authority::GrantHomeOf<test::AccountCredentialTest> {
 protected:
  std::atomic<BotMode> mode{BotMode::accept};
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> sends{0};
  test::LoopbackTlsServer bot{
      [this](test::ServerExchange& ex) {
        if (ex.request().target == "/api/chat.postMessage") {
          ++sends;
          ex.send_whole(200, "application/json", R"({"ok":true,"ts":"1.2"})");
          return;
        }
        if (!ex.request().target.ends_with("/sendMessage")) {
          ex.send_whole(404, "application/json", R"({"ok":false,"error_code":404,"description":"Not Found"})");
          return;
        }
        ++sends;
        switch (mode.load()) {
          case BotMode::accept:
            ex.send_whole(200, "application/json", R"({"ok":true,"result":{"message_id":1}})");
            return;
          case BotMode::fail500:
            ex.send_whole(500, "application/json", R"({"ok":false,"error_code":500,"description":"Internal"})");
            return;
          case BotMode::hold: {
            std::unique_lock lock(mutex);
            released_cv.wait_for(lock, std::chrono::seconds(30), [this] { return released; });
            ex.send_whole(200, "application/json", R"({"ok":true,"result":{"message_id":2}})");
            return;
          }
        }
      },
      test::TlsServerPlace{.dns_names = {"api.telegram.org", "slack.com"}}};
  test::TrustedCa trust{bot.ca_pem()};

  void SetUp() override {
    GrantHomeOf::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    test::clear_input_halt();
    // The Bot API's own name leads to the loopback server: nothing leaves the machine.
    web::clear_test_resolve_table();
    web::set_test_resolve_entry("api.telegram.org", {{"127.0.0.1"}, true, 0ms, std::nullopt, bot.port()});
    web::set_test_resolve_entry("slack.com", {{"127.0.0.1"}, true, 0ms, std::nullopt, bot.port()});
    auto grant = active_grant();
    grant.issuedAtMs = current_time_ms() - 1000;
    authority::sign_standing_grant(grant, identity);
    publish(grant);
    ASSERT_TRUE(foundation::save_account_credential(kTenant, "bearer-token-0123456789abcdef"));
    pair(kGeneration);
  }
  void TearDown() override {
    release_bot();
    web::clear_test_resolve_table();
    test::clear_input_halt();
    GrantHomeOf::TearDown();
  }
  void release_bot() {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }

  void pair(const std::string& generation) {
    channels::TelegramConfig config;
    config.botUsername = "ownerbot";
    config.botId = 777;
    config.ownerChatId = kChat;
    config.ownerUserId = kOwner;
    config.bindingGeneration = generation;
    config.enabled = true;
    ASSERT_TRUE(channels::save_telegram_config(config));
  }

  Result<void> reply(std::string_view origin, std::string_view stage = "quick", const TelegramReplySend& send = {}) {
    return deliver_telegram_owner_reply(kToken, origin, "what time is it?", stage, "It is noon.", kChat, send);
  }

  ChannelReplyRequest request(std::string origin, std::string stage = "quick",
                              std::string generation = kGeneration) const {
    return {RequestIngress::paired_telegram,
            "telegram:" + std::to_string(kOwner),
            std::move(generation),
            std::move(origin),
            "what time is it?",
            std::move(stage),
            "It is noon."};
  }

  fs::path ledger_file() const { return home.path() / ".zorvik-studio/local-tool-broker/v1/ledger.sqlite3"; }
  // "outcome:errorKind" of every record, oldest first.
  std::string records() const {
    if (!fs::exists(ledger_file())) return "";
    return test::sqlite3_cli(
        ledger_file(),
        "SELECT outcome || ':' || ifnull(json_extract(record_json, '$.errorKind'), '') FROM audit_events "
        "ORDER BY occurred_at_ms, rowid;");
  }
  int consumed_events() const {
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      if (entry.path().filename() != "audit.log.jsonl") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);)
        if (line.find("\"agent.intent_grant.consumed\"") != std::string::npos) ++count;
    }
    return count;
  }
};

TEST_F(ChannelReply, OneReplyIsSentOnceWithItsIntentAndCompletedReceipt) {
  auto sent = reply("101");
  ASSERT_TRUE(sent) << sent.error().code << ": " << sent.error().message;
  EXPECT_EQ(sends.load(), 1);
  const auto body = Json::parse(bot.requests().at(0).body);
  EXPECT_EQ(body["chat_id"], kChat);
  EXPECT_EQ(body["text"], "It is noon.");
  EXPECT_EQ(records(), "intent_persisted:\ncompleted:\n");
  EXPECT_EQ(consumed_events(), 1);
  // Neither the reply nor its source is in the ledger in the clear, nor the bot token.
  const std::string dump = test::dump_tables(ledger_file());
  EXPECT_EQ(dump.find("noon"), std::string::npos);
  EXPECT_EQ(dump.find("what time"), std::string::npos);
  EXPECT_EQ(dump.find(kToken), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    if (entry.path().filename() != "audit.log.jsonl") continue;
    std::ifstream in(entry.path());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("noon"), std::string::npos);
    EXPECT_EQ(log.find(kToken), std::string::npos);
    EXPECT_EQ(log.find("telegram:9001"), std::string::npos);  // the principal only as a digest
  }

  // The same origin and stage again: refused before anything is sent.
  auto again = reply("101");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "request_replay");
  EXPECT_EQ(again.error().message, "this channel reply stage was already reserved");
  EXPECT_EQ(sends.load(), 1);
  // Another stage of the same message is its own reply.
  EXPECT_TRUE(reply("101", "status"));
  EXPECT_EQ(sends.load(), 2);
}

TEST_F(ChannelReply, TheStopDecidesTheReceiptByWhatReachedTheOwner) {
  // Engaged while the Bot API holds its answer: the send is abandoned, nothing was accepted.
  mode = BotMode::hold;
  std::thread stopper([this] {
    while (sends.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    foundation::engage_input_halt("test stop", false);
  });
  auto held = reply("201");
  stopper.join();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().code, "halted");
  EXPECT_EQ(held.error().message, "channel reply cancelled by global halt");
  EXPECT_EQ(records(), "intent_persisted:\nfailed:halted\n");
  release_bot();
  test::clear_input_halt();

  // Engaged just after the Bot API accepted: the owner holds the reply, so the receipt is
  // completed; the caller still hears of the stop and starts nothing further.
  mode = BotMode::accept;
  auto accepted_then_stopped =
      reply("202", "quick", [](std::string_view token, std::int64_t chat, std::string_view text) {
        auto sent = channels::telegram_send_text(token, chat, text);
        foundation::engage_input_halt("test stop", false);
        return sent;
      });
  ASSERT_FALSE(accepted_then_stopped);
  EXPECT_EQ(accepted_then_stopped.error().code, "halted");
  EXPECT_EQ(records(), "intent_persisted:\nfailed:halted\nintent_persisted:\ncompleted:\n");

  // With the stop still engaged nothing is reserved at all.
  auto refused = reply("203");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "halted");
  EXPECT_EQ(sends.load(), 2);
}

TEST_F(ChannelReply, PiecesPartlyAcceptedBeforeAStopLeaveAnIndeterminateReceipt) {
  auto reservation = deliver_channel_reply(kTenant, request("301"));
  ASSERT_TRUE(reservation) << reservation.error().message;
  auto sent = send_reserved_channel_reply(std::move(*reservation), [](std::stop_token) {
    foundation::engage_input_halt("test stop", false);
    ChannelSendReport report;
    report.pieces = 3;
    report.accepted = 1;
    report.error = tool_error_new("halted", "stopped between pieces");
    return report;
  });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, "halted");
  EXPECT_EQ(records(), "intent_persisted:\nindeterminate:halted\n");
}

TEST_F(ChannelReply, ProviderAndReceiptFailures) {
  mode = BotMode::fail500;
  auto failed = reply("401");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "upstream");  // the send's own error
  EXPECT_EQ(failed.error().message, "Internal");
  EXPECT_EQ(records(), "intent_persisted:\nfailed:provider_failed\n");

  // Sent, but the ledger refuses the receipt: the caller is told it was delivered unrecorded.
  mode = BotMode::accept;
  auto reservation = deliver_channel_reply(kTenant, request("402"));
  ASSERT_TRUE(reservation) << reservation.error().message;
  reservation->ledger.max_bytes = 1;
  reservation->ledger.terminal_reserve_bytes = 0;
  auto unrecorded = send_reserved_channel_reply(std::move(*reservation), [](std::stop_token) {
    ChannelSendReport report;
    report.accepted = 1;
    return report;
  });
  ASSERT_FALSE(unrecorded);
  EXPECT_EQ(unrecorded.error().code, "delivered_unrecorded");
  EXPECT_TRUE(unrecorded.error().message.starts_with(
      "the reply was delivered, but its ledger receipt was not recorded (audit_unavailable: record channel reply "
      "outcome: ledger_"))
      << unrecorded.error().message;
}

TEST_F(ChannelReply, RefusalsLeaveTheLedgerAndTheAuditLogUntouched) {
  // A reply to a message of an earlier pairing.
  auto stale = deliver_channel_reply(kTenant, request("501", "quick", "pairing-generation-0"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "request_binding_stale");
  // Any ingress but the four paired ones.
  auto req = request("502");
  req.ingress = RequestIngress::desktop_composer;
  auto untrusted = deliver_channel_reply(kTenant, req);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().code, "request_ingress_untrusted");
  EXPECT_EQ(untrusted.error().message, "channel replies require a paired-owner ingress");
  // Re-paired: the driver answers under the new generation, so the old message's stage is new.
  pair("pairing-generation-2");
  EXPECT_FALSE(deliver_channel_reply(kTenant, request("503")));
  EXPECT_EQ(sends.load(), 0);
  EXPECT_EQ(records(), "");
  EXPECT_EQ(consumed_events(), 0);

  // A chat other than the owner's gets nothing under the owner's authority.
  pair(kGeneration);
  auto stranger = deliver_telegram_owner_reply(kToken, "506", "hi", "quick", "It is noon.", kChat + 1);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().code, "invalid_args");
  EXPECT_EQ(stranger.error().message, "the reply's chat is not the paired owner's chat");

  // Unpaired: nothing reaches the ledger.
  channels::TelegramConfig unpaired;
  unpaired.botUsername = "ownerbot";
  unpaired.enabled = true;
  ASSERT_TRUE(channels::save_telegram_config(unpaired));
  auto not_paired = reply("504");
  ASSERT_FALSE(not_paired);
  EXPECT_EQ(not_paired.error().code, "not_paired");
  EXPECT_EQ(not_paired.error().message, "Telegram owner binding is not active");

  // No account credential: nothing is read past it.
  pair(kGeneration);
  ASSERT_TRUE(foundation::delete_account_credential());
  auto no_owner = reply("505");
  ASSERT_FALSE(no_owner);
  EXPECT_EQ(no_owner.error().code, "authority_unavailable");
  EXPECT_EQ(no_owner.error().message, "owner credential is not configured");
  EXPECT_FALSE(fs::exists(ledger_file()));
  EXPECT_EQ(consumed_events(), 0);
  EXPECT_EQ(sends.load(), 0);

  // Teams has no owner bound here: nothing is reserved.
  auto teams = deliver_teams_owner_reply({"chat", "601", "hello", "quick", "hi"});
  ASSERT_FALSE(teams);
  EXPECT_EQ(teams.error().code, "io");
  EXPECT_EQ(teams.error().message, "Teams owner binding is not active");
  EXPECT_FALSE(fs::exists(ledger_file()));
}

TEST_F(ChannelReply, SlackRepliesGoOnlyToTheOwnersChannel) {
  channels::SlackConfig config;
  config.teamId = "T1";
  config.ownerUserId = "U1";
  config.ownerChannelId = "D1";
  config.bindingGeneration = kGeneration;
  config.enabled = true;
  ASSERT_TRUE(channels::save_slack_config(config));
  auto sent = deliver_slack_owner_reply("xoxb-slack-token", "D1", "1.1", "hi", "quick", "Hello.");
  ASSERT_TRUE(sent) << sent.error().code << ": " << sent.error().message;
  ASSERT_EQ(sends.load(), 1);
  EXPECT_EQ(Json::parse(bot.requests().at(0).body)["channel"], "D1");
  EXPECT_EQ(bot.requests().at(0).header("authorization"), "Bearer xoxb-slack-token");
  EXPECT_EQ(records(), "intent_persisted:\ncompleted:\n");
  auto other = deliver_slack_owner_reply("xoxb-slack-token", "C9", "1.2", "hi", "quick", "Hello.");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "invalid_args");
  EXPECT_EQ(deliver_slack_owner_reply("xoxb-slack-token", "D1", "1.1", "hi", "quick", "Hello.").error().code,
            "request_replay");
  EXPECT_EQ(sends.load(), 1);
}

// The audit event cannot be appended: the intent and its claim stay without a receipt, nothing is
// sent, and the stage is never reserved again.
TEST_F(ChannelReply, AReservationWhoseAuditEventFailsSendsNothing) {
  fs::create_directories(data() / "audit.log.jsonl");
  auto refused = reply("801");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "audit_unavailable");
  EXPECT_TRUE(refused.error().message.starts_with("persist channel grant use: ")) << refused.error().message;
  EXPECT_EQ(sends.load(), 0);
  EXPECT_EQ(records(), "intent_persisted:\n");
  fs::remove(data() / "audit.log.jsonl");
  EXPECT_EQ(reply("801").error().code, "request_replay");
  EXPECT_EQ(sends.load(), 0);
}

TEST_F(ChannelReply, OriginsAndStages) {
  struct Case {
    std::string name;
    std::string origin;
    std::string stage;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"256 bytes", std::string(256, 'o'), "ack", true},
      {"257 bytes", std::string(257, 'o'), "ack", false},
      {"empty", "", "ack", false},
      {"a tab", "a\tb", "ack", false},
      {"U+0085", "a\u0085b", "ack", false},
      {"U+007F",
       "a\x7f"
       "b",
       "ack", false},
      {"U+00A0", "a\u00a0b", "ack", true},
      {"Ack", "o-1", "Ack", false},
      {"ack with a space", "o-2", "ack ", false},
      {"help", "o-3", "help", true},
      {"quick", "o-3", "quick", true},
      {"status", "o-3", "status", true},
      {"safety", "o-3", "safety", true},
      {"failure", "o-3", "failure", true},
      {"settlement", "o-3", "settlement", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reserved = deliver_channel_reply(kTenant, request(c.origin, c.stage));
    if (c.accepted) {
      ASSERT_TRUE(reserved) << reserved.error().code << ": " << reserved.error().message;
      ASSERT_TRUE(
          record_channel_reply_outcome(std::move(*reserved), ledger::LocalToolAuditOutcome::completed, std::nullopt));
    } else {
      ASSERT_FALSE(reserved);
      EXPECT_EQ(reserved.error().code, "invalid_args");
      EXPECT_EQ(reserved.error().message, "channel reply origin or stage is invalid");
    }
  }
}

TEST_F(ChannelReply, PastThirtyTwoRepliesAMinuteTheLedgerRefuses) {
  for (int i = 0; i < 32; ++i) {
    auto reserved = deliver_channel_reply(kTenant, request("r" + std::to_string(i)));
    ASSERT_TRUE(reserved) << i << ": " << reserved.error().message;
    ASSERT_TRUE(
        record_channel_reply_outcome(std::move(*reserved), ledger::LocalToolAuditOutcome::completed, std::nullopt));
  }
  auto refused = deliver_channel_reply(kTenant, request("r32"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "audit_unavailable");
}

// A delivery killed while the Bot API holds its answer: after the restart's clean-up the reply is
// indeterminate, never failed or gone, and the same stage is never sent again.
TEST_F(ChannelReply, AKilledDeliveryIsNeverSentTwice) {
  mode = BotMode::hold;
  // The child finds the Bot API's name through the resolver table's variable.
  test::ScopedEnv resolve{web::kTestResolveVariable, "+api.telegram.org=127.0.0.1/" + std::to_string(bot.port())};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string chat = std::to_string(kChat);
    execl(ZORVIK_CHANNEL_REPLY_CHILD, ZORVIK_CHANNEL_REPLY_CHILD, kToken.c_str(), chat.c_str(), "701", "quick",
          "It is noon.", static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sends.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int killed = kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(sends.load(), 1) << "the child never reached its send";
  ASSERT_EQ(killed, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  release_bot();
  EXPECT_EQ(records(), "intent_persisted:\n");

  auto opened = ledger::open_local_tool_ledger();
  ASSERT_TRUE(opened);
  auto closed = ledger::close_abandoned_executions(
      *opened,
      [this]() -> Result<std::vector<foundation::SessionDigestKey>> {
        return std::vector<foundation::SessionDigestKey>{
            foundation::ledger_privacy_hmac(identity.key_pair.seed, kTenant)};
      },
      current_time_ms());
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(records().substr(0, 31), "intent_persisted:\nindeterminate");

  mode = BotMode::accept;
  auto again = reply("701");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "request_replay");
  EXPECT_EQ(sends.load(), 1);
}

}  // namespace
}  // namespace zorvik::channels
