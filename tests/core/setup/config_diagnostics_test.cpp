// Configuration diagnostics against a test home: the snapshot's keys and facts on a fresh home and
// on one with a profile, the account credential in the session's Secret Service, a runtime
// folder and a chat store; what a profile that does not parse and a missing home give; the
// receipts read from the real curl against the loopback web API; and the command's two ways of
// sending. Nothing of the test home's path reaches the service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/version.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/model/account_commands_fixture.h"
#include "core/model/curl_stub.h"
#include "core/setup/config_diagnostics.h"
#include "core/setup/setup_commands_fixture.h"
#include "support/secret_session.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

// The names stand in the order the event must write them. They are compared as whole lists with
// what keys_of reads, so a key that is moved, renamed or added fails just as a lost one does. A
// new field of the snapshot must be entered here at its own place.
const std::vector<std::string> kKeys = {"kind",
                                        "trigger",
                                        "appVersion",
                                        "osFamily",
                                        "osVersion",
                                        "sessionId",
                                        "timestamp",
                                        "profileExists",
                                        "profileVersion",
                                        "profileSizeBytes",
                                        "hasUserName",
                                        "userNameLength",
                                        "hasAgentName",
                                        "agentNameLength",
                                        "hasPronouns",
                                        "hasStyle",
                                        "profileSavedAt",
                                        "profileReadbackOk",
                                        "credentialsExist",
                                        "accessibilityGranted",
                                        "screenRecordingGranted",
                                        "microphoneGranted",
                                        "homeDirSource",
                                        "zorvikDataDirExists",
                                        "agentRuntimeStateDirExists",
                                        "agentRuntimeConfigExists",
                                        "agentRuntimeConfigSizeBytes",
                                        "managedNodePath",
                                        "managedNodePathLength",
                                        "nodeBinaryExists",
                                        "agentRuntimeCmdExists",
                                        "agentRuntimePackageJsonExists",
                                        "agentRuntimeEntryScriptExists",
                                        "chatProjectsCount",
                                        "chatsCount",
                                        "chatMessagesCount",
                                        "personalizationStanzaInjected",
                                        "chatHistoryPrependedCount",
                                        "agentRuntimeInvocationStrategy",
                                        "extraNotes"};

// Serializes the snapshot and parses the text back, so the tests judge what was written and not
// the struct's own fields. OrderedJson keeps the keys as they stood in that text, which the order
// checks need. If writing fails, the expectation records it and "{}" takes the text's place, so
// the parse still has something to read.
OrderedJson written(const setup::ConfigDiagnosticsSnapshot& snapshot) {
  auto text = setup::write_diagnostics_event(snapshot);
  EXPECT_TRUE(text.has_value());
  return OrderedJson::parse(text.value_or("{}"));
}

// Collects the keys in the order they are met and does not sort them, so that comparing the result
// with kKeys tests order as well as presence.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The facts compared whole: every key that names a fact of the home (not the clock, the host or
// the session).
OrderedJson home_facts(OrderedJson event) {
  // The event came in by value, so the caller's own object keeps these four keys and can still
  // check them one by one. Their values change with the machine, the build or the moment, and so
  // cannot stand in a literal.
  for (const char* key : {"osVersion", "sessionId", "timestamp", "appVersion"}) event.erase(key);
  return event;
}

// The members are built from top to bottom: the folder must exist before HOME can name it, and
// being first it is also destroyed last, after both variables have been let go. USERPROFILE is
// unset so that it cannot serve as another source of the home.
class ConfigSnapshot : public AccountCredentialTest {
 protected:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv no_profile_env{"USERPROFILE", std::nullopt};
  // Links in the temporary folder's path are resolved, because managedNodePathLength is compared
  // with the length of this resolved form. fs::canonical throws for a path that does not exist, so
  // the home folder must still be there. The last part is appended unresolved and may be absent,
  // as it is on a fresh home.
  fs::path data() const { return fs::canonical(home.path()) / ".zorvik-studio"; }
};

// Each absent file gives false for its flag and null for its size or length, while the three chat
// counts are 0 and not null: the home is known, there is just nothing in it. The case without a
// home further down expects null for the same counts.
TEST_F(ConfigSnapshot, AFreshHomeGivesEveryKeyInOrderWithItsAbsentFactsNull) {
  const OrderedJson event = written(setup::collect_config_snapshot("wizard_reentry"));
  EXPECT_EQ(keys_of(event), kKeys);
  // The event shows the node folder shortened to "~/...", yet gives the length of the full path.
  // That length depends on this run's temporary folder, so it is worked out here and spliced into
  // the expected text.
  const std::string node_path = (data() / "runtime" / "n").string();
  EXPECT_EQ(home_facts(event), OrderedJson::parse(R"({
    "kind":"config_state","trigger":"wizard_reentry","osFamily":"linux",
    "profileExists":false,"profileVersion":null,"profileSizeBytes":null,"hasUserName":false,
    "userNameLength":null,"hasAgentName":false,"agentNameLength":null,"hasPronouns":false,"hasStyle":false,
    "profileSavedAt":null,"profileReadbackOk":null,"credentialsExist":false,
    "accessibilityGranted":null,"screenRecordingGranted":null,"microphoneGranted":null,
    "homeDirSource":"HOME","zorvikDataDirExists":false,"agentRuntimeStateDirExists":false,
    "agentRuntimeConfigExists":false,"agentRuntimeConfigSizeBytes":null,
    "managedNodePath":"~/.zorvik-studio/runtime/n","managedNodePathLength":)" +
                                                  std::to_string(node_path.size()) + R"(,
    "nodeBinaryExists":false,"agentRuntimeCmdExists":false,"agentRuntimePackageJsonExists":false,
    "agentRuntimeEntryScriptExists":false,"chatProjectsCount":0,"chatsCount":0,"chatMessagesCount":0,
    "personalizationStanzaInjected":null,"chatHistoryPrependedCount":null,
    "agentRuntimeInvocationStrategy":null,"extraNotes":null})"));
  // From here on the keys that home_facts dropped are checked singly, by value where it is known
  // and by shape where it is not.
  EXPECT_EQ(event["appVersion"], std::string(kAppVersion));
  EXPECT_TRUE(event["osVersion"].is_string());
  EXPECT_TRUE(event["timestamp"].get<std::string>().ends_with("Z"));
  const std::string session = event["sessionId"];
  // The session id must keep its prefix, stay within 40 characters and hold no space or
  // parenthesis.
  EXPECT_TRUE(session.starts_with("cd-")) << session;
  EXPECT_LE(session.size(), 40u);
  EXPECT_EQ(session.find_first_of(" ()"), std::string::npos) << session;
  // A second snapshot with another trigger carries the same id, so the id belongs to the running
  // process and not to one snapshot.
  EXPECT_EQ(setup::collect_config_snapshot("boot").sessionId, session);
}

TEST_F(ConfigSnapshot, AFullHomeGivesItsFactsAsFlagsLengthsAndCountsAndNoPath) {
  // Stored before the snapshot is taken, so that credentialsExist turns true. The beginning of the
  // token is searched for in the event's text at the end of the test.
  ASSERT_TRUE(foundation::save_account_credential("tenant-1", "bearer-secret-0123456789"));
  // The user name has blanks around it and one two-byte letter. Trimmed, it is three characters in
  // four bytes, and userNameLength must be 3: blanks are dropped and characters are counted, not
  // bytes. The empty style must give hasStyle false although its key is present.
  const std::string profile =
      R"({"user":{"name":"  Zoë ","pronouns":"she/her"},"agent":{"name":"Quillmere","style":""},)"
      R"("savedAt":"2026-01-02T03:04:05.006Z","fullControlGranted":true,"fullControlGrantedAt":null,"version":1})";
  write_private_file(data() / "profile.json", profile);
  const std::string runtime_config = R"({"gateway":{}})";
  write_private_file(data() / "agent-runtime" / "openclaw.json", runtime_config);
  const fs::path node = data() / "runtime" / "n";
  write_file(node / "bin" / "node", "");
  write_file(node / "bin" / "openclaw", "");
  // The manifest's bin entry names cli/run.mjs, a path taken from the package folder, and the next
  // line puts an empty script just there. agentRuntimeEntryScriptExists is expected true for that
  // place.
  write_file(node / "lib" / "node_modules" / "openclaw" / "package.json", R"({"bin":{"openclaw":"cli/run.mjs"}})");
  write_file(node / "lib" / "node_modules" / "openclaw" / "cli" / "run.mjs", "");
  // Five files follow and two of them count as chats: a.json with 3 messages and p/b.json with 2,
  // which gives chatsCount 2 and chatMessagesCount 5. notes.txt has another extension, c.JSON
  // differs in letter case and d.json lies one folder too deep. The folder p, directly under
  // chats, is the one project.
  const fs::path chats = data() / "chats";
  write_file(chats / "a.json", R"({"messages":[1,2,3]})");
  write_file(chats / "notes.txt", R"({"messages":[1]})");
  write_file(chats / "p" / "b.json", R"({"messages":[{"text":"private words"},{}]})");
  write_file(chats / "p" / "c.JSON", R"({"messages":[1]})");
  write_file(chats / "p" / "deeper" / "d.json", R"({"messages":[1]})");
  const OrderedJson event = written(setup::collect_config_snapshot("boot"));
  // Only facts that the files above bring about are listed. The sizes come from the very strings
  // that were written, so changing a literal above does not call for a new number here.
  const OrderedJson expected = {{"profileExists", true},
                                {"profileVersion", 1},
                                {"profileSizeBytes", profile.size()},
                                {"hasUserName", true},
                                {"userNameLength", 3},
                                {"hasAgentName", true},
                                {"agentNameLength", 9},
                                {"hasPronouns", true},
                                {"hasStyle", false},
                                {"profileSavedAt", "2026-01-02T03:04:05.006Z"},
                                {"profileReadbackOk", true},
                                {"credentialsExist", true},
                                {"zorvikDataDirExists", true},
                                {"agentRuntimeStateDirExists", true},
                                {"agentRuntimeConfigExists", true},
                                {"agentRuntimeConfigSizeBytes", runtime_config.size()},
                                {"nodeBinaryExists", true},
                                {"agentRuntimeCmdExists", true},
                                {"agentRuntimePackageJsonExists", true},
                                {"agentRuntimeEntryScriptExists", true},
                                {"chatProjectsCount", 1},
                                {"chatsCount", 2},
                                {"chatMessagesCount", 5}};
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(event[key], value) << key;
  // Taken before the odd entries are added. The search for private texts at the end of the test
  // runs over this first event.
  const std::string text = event.dump();
  // Odd entries: a pipe is counted as a chat without being waited on, a link as one whose
  // messages are not read through it, and a bare ".json" has no extension at all.
  ASSERT_EQ(::mkfifo((chats / "pipe.json").c_str(), 0600), 0);
  fs::create_symlink(chats / "a.json", chats / "link.json");
  write_file(chats / ".json", R"({"messages":[1]})");
  const OrderedJson odd = written(setup::collect_config_snapshot("boot"));
  EXPECT_EQ(odd["chatProjectsCount"], 1);
  // The pipe and the link raise the count from 2 to 4, and ".json" adds nothing. The messages stay
  // at 3 + 2 = 5; reading through the link would count the three of a.json again and give 8.
  EXPECT_EQ(odd["chatsCount"], 4);
  EXPECT_EQ(odd["chatMessagesCount"], 5);
  // The home is looked for in both spellings, as given and with its links resolved, because the
  // two can differ and either one would give the path away.
  for (const std::string& secret :
       {home.path().string(), fs::canonical(home.path()).string(), std::string("bearer-secret"), std::string("Zoë"),
        std::string("she/her"), std::string("private words")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(ConfigSnapshot, AProfileThatIsNotJsonAndAMissingHomeChangeOnlyTheirFields) {
  // The broken text is nine bytes long, and that size is still reported. Only the fields that need
  // the parsed contents fall back to false or null, and profileReadbackOk false tells this profile
  // from an absent one, for which it is null.
  write_private_file(data() / "profile.json", "{not json");
  const OrderedJson broken = written(setup::collect_config_snapshot("manual"));
  EXPECT_EQ(broken["profileExists"], true);
  EXPECT_EQ(broken["profileSizeBytes"], 9);
  EXPECT_EQ(broken["profileReadbackOk"], false);
  EXPECT_EQ(broken["hasUserName"], false);
  EXPECT_EQ(broken["userNameLength"], nullptr);
  EXPECT_EQ(broken["profileVersion"], nullptr);

  // The fixture has already unset USERPROFILE, so with HOME gone no source of a home is left. The
  // profile written above is still on disk, but nothing leads to it any more, hence profileExists
  // false further down.
  ScopedEnv no_home("HOME", std::nullopt);
  const OrderedJson homeless = written(setup::collect_config_snapshot("manual"));
  EXPECT_EQ(keys_of(homeless), kKeys);
  // Without a home these facts are null where a fresh home gives false, 0 or a path, so "could not
  // look" stays distinct from "looked and found nothing". The keys themselves all remain.
  for (const char* key : {"zorvikDataDirExists", "chatProjectsCount", "chatsCount", "chatMessagesCount",
                          "profileReadbackOk", "managedNodePath", "managedNodePathLength", "nodeBinaryExists"})
    EXPECT_EQ(homeless[key], nullptr) << key;
  EXPECT_EQ(homeless["homeDirSource"], "none");
  EXPECT_EQ(homeless["profileExists"], false);
}

TEST(ConfigDiagnosticsReceipt, TheServiceAnswerDecidesStoredAndReason) {
  // A 2xx status means stored unless the body holds a real false: {"stored":"no"} is a string and
  // is passed over. The reason is the body's "reason" first, then its "error", then "http_" with
  // the status. So 409 with both gives "dup" and not "e", and 500 with plain text gives
  // "http_500".
  const struct {
    int status;
    std::string body;
    std::string receipt;
  } cases[] = {
      {200, R"({"stored":false,"error":"quota"})", R"({"stored":false,"httpStatus":200,"reason":"quota"})"},
      {500, "upstream exploded", R"({"stored":false,"httpStatus":500,"reason":"http_500"})"},
      {204, "", R"({"stored":true,"httpStatus":204})"},
      {201, R"({"snapshotId":"snap-9"})", R"({"stored":true,"httpStatus":201,"snapshotId":"snap-9"})"},
      {200, R"({"stored":"no"})", R"({"stored":true,"httpStatus":200})"},
      {409, R"({"snapshotId":"s","reason":"dup","error":"e"})",
       R"({"stored":false,"httpStatus":409,"snapshotId":"s","reason":"dup"})"},
  };
  WebApiStandIn api;
  // One snapshot serves each case, so that nothing but the service's answer changes from one
  // receipt to the next.
  const auto snapshot = setup::collect_config_snapshot("manual");
  for (const auto& c : cases) {
    api.answer(c.status, c.body);
    auto receipt = setup::post_config_snapshot_blocking(snapshot);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().message;
    EXPECT_EQ(json_text(setup::to_json(*receipt)), c.receipt) << c.status;
  }
  // Exactly one request for each case: no answer, not even the 500, is followed by another try.
  ASSERT_EQ(api.requests().size(), std::size(cases));
  EXPECT_EQ(api.requests()[0].target, "/api/zorvik/config-diagnostics");
  EXPECT_EQ(api.requests()[0].header("content-type"), "application/json");
}

// With no trigger argument the command takes "manual" and waits, so the receipt is part of its
// answer. With another trigger it returns without a receipt, and the request may reach the service
// only later.
TEST(ConfigDiagnosticsCommand, ManualWaitsForTheReceiptAndOtherTriggersSendInTheBackground) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  WebApiStandIn api;
  api.answer(201, R"({"snapshotId":"snap-1"})");
  // Characters, not bytes: 600 two-byte characters arrive as the first 500.
  std::string notes, first_500;
  // The first 500 rounds fill first_500 and the other 100 fill notes; joined on the next line they
  // make 600 characters in 1200 bytes. A limit of 500 bytes would leave only 250 characters and
  // fail the comparison below.
  for (int i = 0; i < 600; ++i) (i < 500 ? first_500 : notes) += "\u00e9";
  notes = first_500 + notes;
  auto manual =
      run_setup_command("submit_config_diagnostics", {{"extraNotes", notes}, {"chatHistoryPrependedCount", 4}});
  ASSERT_TRUE(manual.has_value()) << setup_outcome_text(manual);
  // credentialsExist is copied from the answer into the expected text, because this test prepares
  // no credential store and the value depends on the session it runs in.
  EXPECT_EQ(json_text(*manual),
            R"({"ok":true,"trigger":"manual","profileExists":false,"hasUserName":false,"credentialsExist":)" +
                json_text((*manual)["credentialsExist"]) +
                R"(,"chatMessagesCount":0,"receipt":{"stored":true,"httpStatus":201,"snapshotId":"snap-1"}})");
  ASSERT_EQ(api.requests().size(), 1u);
  const Json sent = Json::parse(api.requests()[0].body);
  EXPECT_EQ(sent["trigger"], "manual");
  EXPECT_EQ(sent["extraNotes"], first_500);
  EXPECT_EQ(sent["chatHistoryPrependedCount"], 4);
  // An argument that was not given is sent as null.
  EXPECT_EQ(sent["personalizationStanzaInjected"], nullptr);

  // The trigger is matched with its letter case: "Manual" is not "manual", so it goes out in the
  // background like "boot", and it is echoed and sent just as it was written.
  for (const std::string trigger : {"Manual", "boot"}) {
    // The count is taken before the command runs, because its request can arrive at any moment
    // after that. The new request is read at index `before` only once the wait has seen it arrive.
    const std::size_t before = api.requests().size();
    auto background = run_setup_command("submit_config_diagnostics", {{"trigger", trigger}});
    ASSERT_TRUE(background.has_value()) << setup_outcome_text(background);
    EXPECT_FALSE(background->contains("receipt")) << trigger;
    EXPECT_EQ((*background)["trigger"], trigger);
    ASSERT_TRUE(wait_until([&] { return api.requests().size() == before + 1; }, 30)) << trigger;
    EXPECT_EQ(Json::parse(api.requests()[before].body)["trigger"], trigger);
  }

  // A wrong type is the dispatcher's argument error; nothing is sent.
  auto refused = run_setup_command("submit_config_diagnostics", {{"personalizationStanzaInjected", "yes"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(setup_outcome_text(refused).find("invalid args `personalizationStanzaInjected`") != std::string::npos)
      << setup_outcome_text(refused);
  // One manual and two background requests make three, so the refused call added none.
  EXPECT_EQ(api.requests().size(), 3u);
}

TEST(ConfigDiagnosticsCommand, TheEndpointVariableWinsAndWithoutAnyAddressNothingIsSent) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  WebApiStandIn api;
  {
    // This variable gives the whole address, path included. The request therefore goes to
    // /elsewhere/diag, and /api/zorvik/config-diagnostics is not appended, although the web API
    // address is set as well.
    ScopedEnv endpoint("ZORVIK_CONFIG_DIAGNOSTICS_ENDPOINT", api.url() + "/elsewhere/diag");
    auto manual = run_setup_command("submit_config_diagnostics");
    ASSERT_TRUE(manual.has_value());
    EXPECT_EQ((*manual)["receipt"]["stored"], true);
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(api.requests()[0].target, "/elsewhere/diag");
  }
  ScopedEnv no_api("ZORVIK_WEB_API_URL", std::nullopt);
  auto manual = run_setup_command("submit_config_diagnostics");
  ASSERT_TRUE(manual.has_value());
  // A missing address is no failure of the command: it answers with a receipt whose httpStatus is
  // 0, as there was no HTTP answer, and whose reason names both variables.
  EXPECT_EQ(json_text((*manual)["receipt"]),
            R"({"stored":false,"httpStatus":0,"reason":"the configuration-diagnostics service )"
            R"((ZORVIK_CONFIG_DIAGNOSTICS_ENDPOINT or ZORVIK_WEB_API_URL) is not configured in this installation"})");
  // A background call has no receipt to carry the reason, so it is looked for on standard error. A
  // failing ASSERT inside the lambda leaves only the lambda, and the checks after it still run.
  const std::string line = stderr_of([] {
    ASSERT_TRUE(run_setup_command("submit_config_diagnostics", {{"trigger", "boot"}}));
  });
  EXPECT_NE(line.find("[config-diag] not sending snapshot trigger=boot"), std::string::npos) << line;
  EXPECT_EQ(api.requests().size(), 1u);
}

TEST(ConfigDiagnosticsCommand, ACurlThatCannotStartIsAReceiptWithItsReason) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  WebApiStandIn api;
  CurlStub curl;
  // The path lies in this test's own empty folder, so starting the program fails whatever curl the
  // machine has.
  curl.use_program((home.path() / "no-such-curl").string());
  auto manual = run_setup_command("submit_config_diagnostics");
  ASSERT_TRUE(manual.has_value());
  const OrderedJson& receipt = (*manual)["receipt"];
  EXPECT_EQ(receipt["stored"], false);
  EXPECT_EQ(receipt["httpStatus"], 0);
  // Only the beginning of the reason is compared, since the rest is a detail of the failed start
  // that this test leaves open.
  EXPECT_TRUE(receipt["reason"].get<std::string>().starts_with("curl unavailable: ")) << receipt.dump();
  EXPECT_TRUE(api.requests().empty());
}

}  // namespace
}  // namespace zorvik::test
