// The channel tools through the broker's typed entry, in a temporary home with the session's
// Secret Service, against a declared channel played by the loopback TLS server as pager.test: the
// channel saved, connected, paired by code from the endpoint and sent through; what strangers and
// the owner get from the poll loop; the refusals of the tools.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "core/authority/request_grant.h"
#include "core/broker/toolcall_fixture.h"
#include "core/channels/adapter_runtime.h"
#include "core/channels/adapters.h"
#include "core/channels/operations.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/os_credential_store.h"
#include "core/web/host_lookup.h"
#include "support/input_halt_reset.h"
#include "support/loopback_tls_server.h"

namespace zorvik::broker {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToken = "pgr-tok-5f1e9a";

std::string tools_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ChannelToolsCall : public ToolCallHome {
 protected:
  // The keyring is the session's, shared by the tests that run at once: each has its own channel.
  const std::string pager = "pg-" + random_hex(6);
  std::mutex listing_mutex;
  Json listing = Json{{"messages", Json::array()}};
  std::function<void()> during_listing;
  std::optional<std::string> raw_listing;
  std::atomic<int> send_status{200};
  test::LoopbackTlsServer server{[this](test::ServerExchange& ex) { answer(ex); },
                                 test::TlsServerPlace{0, {"pager.test"}}};
  test::TrustedCa trust{server.ca_pem()};

  void SetUp() override {
    ToolCallHome::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    web::clear_test_resolve_table();
    web::set_test_resolve_entry("pager.test", {{"127.0.0.1"}, true});
  }
  void TearDown() override {
    channels::stop_adapter_pollers();
    web::clear_test_resolve_table();
    test::clear_input_halt();
    static_cast<void>(foundation::delete_os_credential(channels::adapter_credential_target(pager)));
    ToolCallHome::TearDown();
  }

  void answer(test::ServerExchange& ex) {
    if (ex.request().method == "GET" && ex.request().target.starts_with("/inbox")) {
      if (during_listing) during_listing();
      std::lock_guard lock(listing_mutex);
      return void(ex.send_whole(200, "application/json", raw_listing ? *raw_listing : listing.dump()));
    }
    ex.send_whole(send_status.load(), "application/json", "{}");
  }

  void list_messages(Json messages) {
    std::lock_guard lock(listing_mutex);
    listing = Json{{"messages", std::move(messages)}};
  }

  std::string origin() const { return "https://pager.test:" + std::to_string(server.port()); }
  Json spec() const { return spec(pager); }
  Json spec(std::string id) const {
    return Json{{"id", id},
                {"displayName", "Pager"},
                {"send",
                 {{"method", "POST"},
                  {"url", origin() + "/send/{conversation}"},
                  {"headers", Json::array({Json::array({"Authorization", "Bearer {credential}"})})},
                  {"body", R"({"to":"{conversation}","text":{text}})"}}},
                {"receive",
                 {{"url", origin() + "/inbox?after={cursor}"},
                  {"headers", Json::array({Json::array({"Authorization", "Bearer {credential}"})})},
                  {"messagesPath", "messages"},
                  {"textPath", "text"},
                  {"senderPath", "from"},
                  {"idPath", "id"}}},
                {"pollSeconds", 5}};
  }

  Json completed_in_owner_words(const std::string& tool, const Json& args, const std::string& words) {
    auto outcome = call_in_owner_words(tool, args, words);
    EXPECT_TRUE(outcome) << tool << ": " << (outcome ? "" : outcome.error().code + ": " + outcome.error().message);
    const auto* result = outcome ? std::get_if<CallResult>(&*outcome) : nullptr;
    return result ? result->output : Json();
  }
  // A header value may hold a literal token, so a spec's headers stand in the owner's words too.
  static constexpr std::string_view kSaveWords =
      "declare the channel at https://Pager.test, header Bearer {credential}";
  Json save_in_owner_words(const Json& adapter) {
    return completed_in_owner_words("channels.adapter.save", Json{{"spec", adapter}}, std::string(kSaveWords));
  }
  std::string refusal_in_owner_words(const std::string& tool, const Json& args, std::string_view words) {
    auto outcome = call_in_owner_words(tool, args, std::string(words));
    if (!outcome) return outcome.error().code + ": " + outcome.error().message;
    return "completed";
  }
  std::string refusal(const std::string& tool, const Json& args) {
    auto outcome = call(tool, args);
    if (!outcome) return outcome.error().code + ": " + outcome.error().message;
    return "completed";
  }

  std::vector<test::RecordedRequest> sends() const {
    std::vector<test::RecordedRequest> out;
    for (auto& request : server.requests())
      if (request.method == "POST") out.push_back(request);
    return out;
  }
  std::vector<Json> audit_events(std::string_view kind) const {
    std::vector<Json> out;
    std::ifstream in(data() / "audit.log.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json event = Json::parse(line);
      if (event["kind"] == kind) out.push_back(std::move(event));
    }
    return out;
  }
  Json state_file() const {
    return Json::parse(tools_file_text(data() / "channel-adapters" / (pager + ".state.json")));
  }
  void cycle() {
    auto ran = channels::run_adapter_poll_cycle(pager, memory);
    EXPECT_TRUE(ran) << ran.error().code << ": " << ran.error().message;
  }
  channels::PollMemory memory;
};

Json message(const std::string& id, const std::string& from, const std::string& text) {
  return Json{{"id", id}, {"from", from}, {"text", text}};
}

TEST_F(ChannelToolsCall, ADeclaredChannelIsSavedConnectedPairedFromItsEndpointAndSentThrough) {
  const Json saved = save_in_owner_words(spec());
  EXPECT_EQ(saved["saved"], true);
  EXPECT_EQ(saved["state"]["connected"], false);
  EXPECT_EQ(saved["state"]["nextStep"], "Ask the user for the Pager credential and call channels.connect.");

  // A secret the owner did not write is refused before anything runs.
  EXPECT_EQ(refusal("channels.connect", Json{{"channelId", pager}, {"secret", std::string(kToken)}}),
            "local_tool_credential_provenance_unverified: credential bytes must be present exactly in the "
            "authenticated owner source");
  const Json connected = completed_in_owner_words("channels.connect", Json{{"channelId", pager}, {"secret", kToken}},
                                                  "here is the pager token: " + std::string(kToken));
  EXPECT_EQ(connected["state"]["connected"], true);
  EXPECT_EQ(connected["state"]["enabled"], true);
  EXPECT_EQ(connected["note"], "Credential stored. Call channels.pair next to bind an owner.");
  auto stored = foundation::read_os_credential_text(channels::adapter_credential_target(pager));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->view(), kToken);
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(tools_file_text(entry.path()).find(kToken), std::string::npos) << entry.path();
    }
  }

  const Json list = completed("channels.list", Json::object());
  ASSERT_EQ(list["channels"].size(), 5u);
  std::vector<std::string> ids;
  for (const auto& row : list["channels"]) ids.push_back(row["channelId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"telegram", "slack", "teams", "email-in", pager}));

  // The start-up task starts the loop, whose first tick lists at once.
  channels::start_adapter_pollers();
  EXPECT_EQ(channels::running_adapter_pollers(), 1u);
  for (int i = 0; i < 400 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests()[0].target, "/inbox?after=");
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer " + std::string(kToken));
  channels::stop_adapter_pollers();

  const Json paired = completed("channels.pair", Json{{"channelId", pager}});
  const std::string code = paired["pairingCode"];
  // The code itself is in no file: the state holds its seal.
  EXPECT_TRUE(state_file()["pairingCode"].get<std::string>().starts_with("sealed:v1:"));
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(tools_file_text(entry.path()).find("\"" + code + "\""), std::string::npos) << entry.path();
    }
  }
  EXPECT_EQ(paired["expiresInSecs"], 600);
  EXPECT_EQ(paired["instruction"],
            "Ask the user to send this code to the agent on Pager. The first sender with the right code becomes the "
            "owner.");

  // Six wrong codes from a stranger: five answers, then silence; a sender chosen to rewrite the
  // path stays one path segment.
  const std::string wrong = code == "111111" ? "222222" : "111111";
  Json strangers = Json::array();
  for (int i = 1; i <= 6; ++i) strangers.push_back(message("m" + std::to_string(i), "stranger", wrong));
  strangers.push_back(message("m7", "../admin?x=", "hi"));
  list_messages(strangers);
  cycle();
  auto replies = sends();
  ASSERT_EQ(replies.size(), 6u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(replies[i].target, "/send/stranger");
    EXPECT_EQ(Json::parse(replies[i].body)["text"],
              "That code is not right. " + std::to_string(4 - i) + " attempts left.");
  }
  EXPECT_EQ(Json::parse(replies[4].body)["text"],
            "That is too many wrong codes. I am going to stop answering this conversation.");
  EXPECT_EQ(replies[5].target, "/send/..%2Fadmin%3Fx%3D");
  EXPECT_EQ(Json::parse(replies[5].body)["to"], "../admin?x=");
  EXPECT_EQ(state_file()["cursor"], "m7");
  EXPECT_EQ(state_file()["pairingFailedTotal"], 5);

  // An endpoint that ignores the cursor lists them again: nothing is answered or counted again,
  // and the locked stranger sending the right code now is not matched.
  cycle();
  EXPECT_EQ(sends().size(), 6u);
  strangers.push_back(message("m8", "stranger", code));
  list_messages(strangers);
  cycle();
  EXPECT_EQ(sends().size(), 6u);
  EXPECT_TRUE(state_file()["ownerSender"].is_null());

  // The owner's code binds the owner; the confirmation carries the token in its declared header.
  list_messages(Json::array({message("o1", "owner-1", "the code is " + code)}));
  cycle();
  replies = sends();
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[6].target, "/send/owner-1");
  EXPECT_EQ(replies[6].header("authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(Json::parse(replies[6].body),
            Json::parse(R"({"to":"owner-1","text":"Paired. You can talk to me here now."})"));
  EXPECT_EQ(state_file()["ownerSender"], "owner-1");
  EXPECT_TRUE(state_file()["pairingCode"].is_null());

  const Json sent =
      completed("channels.send", Json{{"channelId", pager}, {"text", "Build finished. \xF0\x9F\x9A\x80"}});
  EXPECT_EQ(sent, Json::parse(R"({"channelId":")" + pager + R"(","delivered":true,"chars":17})"));
  replies = sends();
  ASSERT_EQ(replies.size(), 8u);
  EXPECT_EQ(Json::parse(replies[7].body)["text"], "Build finished. \xF0\x9F\x9A\x80");

  // The owner's own messages go no further than one record holding the text's digest; others get nothing.
  list_messages(Json::array({message("o2", "owner-1", "please delete my files"), message("s9", "stranger", "hi")}));
  cycle();
  EXPECT_EQ(sends().size(), 8u);
  const auto denied = audit_events("channel_adapter.owner_dispatch_denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["details"]["messageSha256"], sha256_hex_text("please delete my files"));
  EXPECT_EQ(tools_file_text(data() / "audit.log.jsonl").find("please delete my files"), std::string::npos);

  // With the stop engaged a cycle fails "halted" and writes nothing.
  const std::string before = tools_file_text(data() / "channel-adapters" / (pager + ".state.json"));
  list_messages(Json::array({message("o3", "owner-1", "more")}));
  foundation::engage_input_halt("test stop", false);
  auto halted = channels::run_adapter_poll_cycle(pager, memory);
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error().code, "halted");
  EXPECT_EQ(tools_file_text(data() / "channel-adapters" / (pager + ".state.json")), before);
  EXPECT_TRUE(
      refusal("channels.send", Json{{"channelId", pager}, {"text", "x"}}).starts_with("local_tool_input_halted"));
}

TEST_F(ChannelToolsCall, APairingMintedWhileACycleListsKeepsBothTheCodeAndTheCursor) {
  save_in_owner_words(spec());
  completed_in_owner_words("channels.connect", Json{{"channelId", pager}, {"secret", kToken}}, std::string(kToken));
  list_messages(Json::array({message("a1", "someone", "hello")}));
  std::string minted;
  during_listing = [&] {
    if (!minted.empty()) return;
    auto reply = channels::pair_channel(pager);
    ASSERT_TRUE(reply);
    minted = reply->pairingCode;
  };
  cycle();
  EXPECT_EQ(state_file()["pairingCode"], channels::seal_pairing_code(minted, channels::pairing_seal_key().value()));
  EXPECT_EQ(state_file()["cursor"], "a1");
  // The message came before any code, but it is decided on the state read after the listing.
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(Json::parse(sends()[0].body)["text"], "Send me the pairing code to link this conversation.");
}

TEST_F(ChannelToolsCall, WhatTheLoopTakesFromAListingAndTheEndpointsFailures) {
  save_in_owner_words(spec());
  completed_in_owner_words("channels.connect", Json{{"channelId", pager}, {"secret", kToken}}, std::string(kToken));
  const Json paired = completed("channels.pair", Json{{"channelId", pager}});

  // Malformed elements are skipped, a numeric id is its decimal text, only the first 20 count.
  Json messages =
      Json::array({Json{{"id", 12}, {"from", "x"}, {"text", "hi"}}, Json{{"id", "n"}, {"from", "x"}, {"text", 5}},
                   message("b", "x", "   "), message("", "x", "hi"), Json{{"id", "q"}, {"text", "hi"}}});
  for (int i = 0; i < 25; ++i) messages.push_back(message("k" + std::to_string(i), "x" + std::to_string(i), "hi"));
  list_messages(messages);
  cycle();
  EXPECT_EQ(state_file()["cursor"], "k14");
  EXPECT_EQ(sends().size(), 16u);
  EXPECT_EQ(sends()[0].target, "/send/x");

  // A code older than ten minutes gets the expiry answer once and is cleared.
  Json state = state_file();
  state["pairingCodeIssuedAt"] = now_unix_ms() - 600'001;
  { std::ofstream(data() / "channel-adapters" / (pager + ".state.json")) << state.dump(); }
  list_messages(Json::array({message("e1", "late", paired["pairingCode"]), message("e2", "late", "again")}));
  cycle();
  ASSERT_EQ(sends().size(), 17u);
  EXPECT_EQ(Json::parse(sends()[16].body)["text"], "That code has expired. Ask me for a new one.");
  EXPECT_TRUE(state_file()["pairingCode"].is_null());

  raw_listing = "<html>";
  auto not_json = channels::run_adapter_poll_cycle(pager, memory);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().code, "upstream");
  EXPECT_TRUE(not_json.error().message.starts_with("response is not JSON: ")) << not_json.error().message;

  // A refused send names the endpoint's status.
  state = state_file();
  state["ownerConversation"] = "owner-1";
  state["ownerSender"] = "owner-1";
  { std::ofstream(data() / "channel-adapters" / (pager + ".state.json")) << state.dump(); }
  send_status = 404;
  EXPECT_EQ(refusal("channels.send", Json{{"channelId", pager}, {"text", "x"}}),
            "local_tool_upstream: adapter endpoint returned HTTP 404");
}

TEST_F(ChannelToolsCall, RefusalsOfTheChannelTools) {
  struct Case {
    std::string tool;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"channels.connect", Json{{"channelId", "teams"}},
       "local_tool_step_up_required: Enabling Teams expands delegated Chat.ReadWrite access; use channels.enableTeams "
       "so exact-action owner approval is enforced."},
      {"channels.connect", Json{{"channelId", "telegram"}},
       "local_tool_secret_required: Telegram needs a bot token. The bot token BotFather gave you \xE2\x80\x94 it looks "
       "like 123456789:AA... Send it here and I'll put it straight into your system keychain."},
      {"channels.connect", Json{{"channelId", "discord"}},
       "local_tool_unknown_channel: no channel named \"discord\"; known channels are telegram, slack, teams, email-in"},
      {"channels.connect", Json{{"channelId", "email-in"}},
       "local_tool_invalid: Ask the user to complete Microsoft OAuth in Settings \xE2\x86\x92 Microsoft account. "
       "Email-in polls their own mailbox through that connection; once it is connected, call channels.connect for "
       "email-in again."},
      {"channels.pair", Json{{"channelId", "teams"}},
       "local_tool_pairing_not_applicable: Microsoft Teams binds its owner through the connected Microsoft account, so "
       "there is no code to send."},
      {"channels.pair", Json{{"channelId", "telegram"}},
       "local_tool_invalid: Telegram needs a connected bot before pairing. Ask the user for the BotFather token, call "
       "channels.connect for telegram, then call channels.list before retrying channels.pair."},
      {"channels.send", Json{{"channelId", "email-in"}, {"text", "x"}},
       "local_tool_not_paired: Email has no owner bound yet. Email-in needs a Microsoft account. Ask the user to "
       "connect one in Settings \xE2\x80\x94 the OAuth window cannot be driven from here. Once OAuth completes, call "
       "channels.connect for email-in."},
      {"channels.send", Json{{"channelId", pager}, {"text", "x"}},
       "local_tool_unknown_channel: no channel named \"" + pager +
           "\"; known channels are telegram, slack, teams, email-in"},
      {"channels.enableTeams", Json::object(),
       "local_tool_microsoft_not_connected: Teams rides on the Microsoft account connection. Ask the user to connect "
       "Microsoft in Settings \xE2\x86\x92 Microsoft account first; nothing to approve yet."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.tool, c.args), c.error) << c.tool << " " << c.args.dump();

  // Refused by the broker before any executor: a 40-character id, an id that differs from a
  // built-in one only in letter case, an unknown key.
  for (const Json& args : {Json{{"channelId", std::string(40, 'a')}}, Json{{"channelId", "Telegram"}},
                           Json{{"channelId", pager}, {"extra", 1}}})
    EXPECT_TRUE(refusal("channels.pair", args).starts_with("local_tool_invalid_args")) << args.dump();
  EXPECT_TRUE(refusal("channels.send", Json{{"channelId", pager}, {"text", std::string(4001, 'x')}})
                  .starts_with("local_tool_invalid_args"));

  // Secrets on the Microsoft-backed channels are refused even in the owner's words, and mint nothing.
  auto email =
      call_in_owner_words("channels.connect", Json{{"channelId", "email-in"}, {"secret", "abc-123"}}, "abc-123");
  ASSERT_FALSE(email);
  EXPECT_TRUE(email.error().message.starts_with("Email rides the Microsoft account already connected in Settings"));
  EXPECT_EQ(email.error().code, "local_tool_secret_not_accepted");

  // The endpoint must be the owner's: an address the owner never wrote is not declared.
  Json plain = spec();
  plain["send"]["headers"] = Json::array();
  plain.erase("receive");
  EXPECT_EQ(refusal("channels.adapter.save", Json{{"spec", plain}}),
            "local_tool_endpoint_not_declared: the adapter's endpoint pager.test is not in the owner's own words; ask "
            "the owner for the service's address first");
  EXPECT_EQ(refusal_in_owner_words("channels.adapter.save", Json{{"spec", plain}}, "add my pager at pager.example"),
            "local_tool_endpoint_not_declared: the adapter's endpoint pager.test is not in the owner's own words; ask "
            "the owner for the service's address first");

  // A broken rule writes nothing.
  Json broken = spec();
  broken["send"]["url"] = "https://127.0.0.1/send";
  EXPECT_EQ(refusal_in_owner_words("channels.adapter.save", Json{{"spec", broken}}, kSaveWords),
            "local_tool_invalid_spec: 127.0.0.1 is a loopback, private, or metadata address; an adapter may only talk "
            "to a public API");
  EXPECT_FALSE(fs::exists(data() / "channel-adapters" / (pager + ".json")));
}

TEST_F(ChannelToolsCall, SixteenAdaptersAtMostAndRemovalTakesSpecStateAndCredential) {
  // The tool's rate limit allows six saves a minute: the first sixteen are saved by its body.
  const std::string words(kSaveWords);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(channels::channels_adapter_save(spec("a" + std::to_string(i)), &words));
  EXPECT_EQ(refusal_in_owner_words("channels.adapter.save", Json{{"spec", spec(pager)}}, kSaveWords),
            "local_tool_too_many_adapters: at most 16 authored adapters; remove one first");
  EXPECT_EQ(refusal_in_owner_words("channels.adapter.save", Json{{"spec", spec("a3")}}, kSaveWords),
            "local_tool_credential_replacement_requires_step_up: Replacing an authored adapter endpoint, credential, "
            "or owner binding requires exact-action approval.");
  EXPECT_EQ(completed("channels.adapter.remove", Json{{"channelId", "a3"}})["removed"], true);
  save_in_owner_words(spec(pager));
  completed_in_owner_words("channels.connect", Json{{"channelId", pager}, {"secret", kToken}}, std::string(kToken));
  ASSERT_TRUE(fs::exists(data() / "channel-adapters" / (pager + ".state.json")));

  EXPECT_EQ(completed("channels.adapter.remove", Json{{"channelId", pager}}),
            Json::parse(R"({"removed":true,"channelId":")" + pager + R"("})"));
  EXPECT_FALSE(fs::exists(data() / "channel-adapters" / (pager + ".json")));
  EXPECT_FALSE(fs::exists(data() / "channel-adapters" / (pager + ".state.json")));
  EXPECT_EQ(channels::read_adapter_credential(pager).error().message,
            "no stored credential for adapter \"" + pager + "\"");
  EXPECT_EQ(completed("channels.adapter.remove", Json{{"channelId", pager}})["removed"], false);
}

TEST_F(ChannelToolsCall, TheCatalogueAndTheBuiltInRowsWithNothingConfigured) {
  const Json catalog = completed("channels.catalog", Json::object());
  ASSERT_EQ(catalog["channels"].size(), 4u);
  EXPECT_EQ(catalog["channels"][2]["authModel"], "delegated-oauth");
  EXPECT_TRUE(catalog["channels"][3]["fields"].empty());
  EXPECT_EQ(catalog["channels"][0]["steps"].size(), 5u);

  const Json list = completed("channels.list", Json::object());
  ASSERT_EQ(list["channels"].size(), 4u);
  for (const auto& row : list["channels"]) {
    EXPECT_EQ(row["connected"], false) << row.dump();
    EXPECT_EQ(row["awaitingPairing"], false) << row.dump();
    EXPECT_TRUE(row["nextStep"].is_string()) << row.dump();
    EXPECT_EQ(row.size(), 8u);
  }
  EXPECT_TRUE(list["channels"][0]["nextStep"].get<std::string>().starts_with("Ask the user to create a bot"));
}

}  // namespace
}  // namespace zorvik::broker
