// The launcher's tools whole, through the broker's typed entry, with real desktop entries in
// temporary XDG folders and the real OS launch handler (gio): a pinned entry starts and its
// program gets its arguments, an entry changed after admission starts nothing, links on the way
// are refused, the name rules; a URL reaches the default browser registered in mimeapps.list,
// refused URLs and the stop start nothing, and a handler that hangs or fails is ended and reported.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/tool_table.h"
#include "base/crypto.h"
#include "core/broker/broker.h"
#include "core/broker/toolcall_fixture.h"
#include "core/foundation/audit.h"
#include "core/foundation/input_halt.h"
#include "core/launcher/app_launch.h"
#include "core/launcher/browser_open.h"
#include "core/launcher/launcher_fixture.h"
#include "core/launcher/os_handler.h"
#include "core/web/browser_url.h"
#include "core/web/host_lookup.h"
#include "support/program_tools.h"

namespace zorvik::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::write_entry;
using launcher::write_script;

std::string error_text(const Error& e) { return e.code + ": " + e.message; }

// Each test runs against its own XDG folders, with one entry, Recorder, that is both an
// application to launch and the default browser. Its program writes its arguments to `recorded`,
// so that file's presence and text tell whether and how something was started.
class LauncherCall : public ToolCallHome {
 protected:
  launcher::XdgFolders xdg;
  fs::path apps = xdg.data_home / "applications";
  fs::path bin = xdg.temp.path() / "bin";
  fs::path recorded = xdg.temp.path() / "recorded.txt";
  int turns = 0;

  void SetUp() override {
    ToolCallHome::SetUp();
    // Records its arguments, one a line, and appears whole.
    write_script(bin / "recorder", "printf '%s\\n' \"$@\" > '" + recorded.string() + ".part'; mv '" +
                                       recorded.string() + ".part' '" + recorded.string() + "'");
    // `%u` stands for one URL. A browser launch fills it in as a third argument; a plain launch
    // has none, so the recorder gets just "alpha" and "two words", the quotes keeping the latter
    // whole.
    write_entry(apps, "recorder.desktop", "Recorder",
                "Exec=" + (bin / "recorder").string() +
                    " alpha \"two words\" %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    // The temporary stream closes at the end of the statement, so the defaults are on disk before
    // a handler looks them up.
    std::ofstream(xdg.config_home / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\nx-scheme-handler/http=recorder.desktop\n";
    web::clear_test_resolve_table();
    // Fixed public addresses for the hosts, so the URL check does not depend on a real name
    // lookup.
    for (const char* name : {"example.com", "www.example.com"}) web::set_test_resolve_entry(name, {{"93.184.215.14"}});
  }
  void TearDown() override {
    // The stop outlives the test object, so one left engaged would make later tests refuse to
    // launch. The callback given here just reports success.
    if (foundation::is_input_halted())
      foundation::input_halt_release([](std::string_view, const Json&) -> Result<void> { return {}; });
    launcher::reset_os_handler_for_testing();
    web::clear_test_resolve_table();
    ToolCallHome::TearDown();
  }

  // Each call gets a turn id of its own, "turn-launcher-1", then "turn-launcher-2", so two calls
  // in one test do not share a turn.
  Result<CallOutcome> call(const std::string& tool, const Json& args) {
    CallContext turn = call_context();
    turn.turn_id = "turn-launcher-" + std::to_string(++turns);
    return run_planned_call(test::program_broker(), turn, context.expected_sequence, tool, args);
  }
  // Yields a null Json when the call fails or is held, so the caller's comparison fails without
  // reading a missing result.
  Json result_of(const std::string& tool, const Json& args) {
    auto outcome = call(tool, args);
    EXPECT_TRUE(outcome) << args.dump() << ": " << error_text(outcome.error());
    if (!outcome) return Json();
    const auto* done = std::get_if<CallResult>(&*outcome);
    EXPECT_NE(done, nullptr) << tool << " was held";
    return done ? done->output : Json();
  }
  // Looks at the error alone: an outcome that was held rather than run also reads as "ok".
  std::string error_of(const std::string& tool, const Json& args) {
    auto outcome = call(tool, args);
    return outcome ? "ok" : error_text(outcome.error());
  }
  // A log that does not exist reads as empty text, so searches for an absent record also hold when
  // nothing was ever audited.
  std::string audit_log() const {
    std::ifstream in(data() / std::string(foundation::kAuditLogName));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Whether the recorder ran within a short while.
  bool recorder_ran(double seconds = 1.5) const {
    return test::wait_until([&] { return fs::exists(recorded); }, seconds);
  }
};

TEST_F(LauncherCall, AppsLaunchStartsThePinnedEntry) {
  // The blanks are trimmed and the entry may be named by its file, but the answer carries the
  // display name "Recorder".
  const Json result = result_of("apps.launch", Json{{"name", "  recorder.desktop "}});
  // The tool reports the resolved path, which differs from `apps` when the temporary folder itself
  // is reached through a link.
  const fs::path entry = fs::canonical(apps / "recorder.desktop");
  std::ifstream in(entry, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The digest covers the bytes of the desktop entry, not those of the program that its Exec line
  // names.
  EXPECT_EQ(result, (Json{{"launched", true},
                          {"app", "Recorder"},
                          {"canonicalPath", entry.string()},
                          {"sha256", hex_lower(sha256(bytes))}}));
  EXPECT_EQ(test::wait_for_file_text(recorded, "alpha\ntwo words\n").value_or("(not run)"), "alpha\ntwo words\n");
  EXPECT_EQ(last_records(1), "completed:dispatch_completed\n");
}

TEST_F(LauncherCall, AnEntryChangedAfterAdmissionStartsNothing) {
  // A copy, because the scoped table below replaces this entry while the lambda still has to call
  // the original `run`.
  const toolkit::ToolSpec real = *app::program_tool_table().find("apps.launch");
  const test::ScopedToolTable edited{{"apps.launch", [&](const toolkit::ToolCall& launch) {
                                        // By the time `run` is called the broker has admitted the
                                        // call and pinned the entry. The added line leaves name
                                        // and Exec alone, so the changed bytes are the sole reason
                                        // for refusal; the stream closes before the real `run`
                                        // reads the file.
                                        std::ofstream(apps / "recorder.desktop", std::ios::app) << "Comment=changed\n";
                                        return real.run(launch);
                                      }}};
  EXPECT_EQ(error_of("apps.launch", Json{{"name", "Recorder"}}),
            "local_tool_refused: application identity changed after executable preflight");
  EXPECT_FALSE(recorder_ran());
}

TEST_F(LauncherCall, LinkedApplicationsFolderIsRefused) {
  const fs::path real = xdg.temp.path() / "real-apps";
  write_entry(real, "linked.desktop", "Linked", "Exec=" + (bin / "recorder").string() + "\n");
  // The fixture creates `data_dir_a` but no `applications` inside it, which leaves the name free
  // for the link. The entry itself is a regular file, so the refusal is about the folder above it.
  fs::create_directory_symlink(real, xdg.data_dir_a / "applications");
  EXPECT_EQ(error_of("apps.launch", Json{{"name", "Linked"}}),
            "local_tool_refused: application path must not contain symlink ancestors");
  EXPECT_FALSE(recorder_ran());
}

TEST_F(LauncherCall, NameRulesAnswerBeforeAnythingStarts) {
  write_entry(apps, "konsolish.desktop", "Konsolish", "Categories=TerminalEmulator;\n");
  std::string chars128, chars129;
  // Each "é" takes two bytes, so 128 of them are 256 bytes. That this name gets as far as
  // "not_found" shows the limit counts characters, not bytes.
  for (int i = 0; i < 128; ++i) chars128 += "\xC3\xA9";
  chars129 = chars128 + "\xC3\xA9";
  struct Case {
    std::string name;
    std::string expected;
  };
  // These go straight to the resolver, so the codes lack the broker's "local_tool_" prefix. Quotes
  // and the invisible U+200B come back escaped in the message. Its literal is split in two because
  // "ba" would otherwise be read as further hex digits of the escape before it.
  const std::vector<Case> cases = {
      {" \t ", "invalid_args: app name is empty"},
      {chars128, "not_found: no installed application named \"" + chars128 + "\""},
      {chars129, "invalid_args: app name exceeds 128 characters"},
      {"Tools..Beta", "invalid_args: app name must be a plain name, not a path"},
      {"bin/sh", "invalid_args: app name must be a plain name, not a path"},
      {"a\\b", "invalid_args: app name must be a plain name, not a path"},
      {"Rec\torder", "invalid_args: app name must not contain control characters"},
      {"CMD", "refused: CMD is a terminal or scripting host; the agent may not launch a shell"},
      {"konsolish", "refused: konsolish is a terminal or scripting host; the agent may not launch a shell"},
      {"Foo \"bar\"", "not_found: no installed application named \"Foo \\\"bar\\\"\""},
      {"Foo\xE2\x80\x8B"
       "bar",
       "not_found: no installed application named \"Foo\\u{200b}bar\""},
      {"Recorder.DESKTOP", "not_found: no installed application named \"Recorder.DESKTOP\""},
  };
  for (const auto& c : cases) {
    auto resolved = launcher::resolve_launch_identity(c.name);
    EXPECT_EQ(resolved ? "ok" : error_text(resolved.error()), c.expected) << c.name;
  }
  // Tabs at the ends are trimmed before the control character rule applies, unlike the one inside
  // "Rec\torder". Case is ignored, and the result takes the entry's own spelling.
  auto found = launcher::resolve_launch_identity("\tRECORDER\t");
  ASSERT_TRUE(found) << error_text(found.error());
  EXPECT_EQ(found->app_name, "Recorder");
  // Through the typed entry the same refusal, and nothing runs.
  EXPECT_EQ(error_of("apps.launch", Json{{"name", "cmd"}}),
            "local_tool_refused: cmd is a terminal or scripting host; the agent may not launch a shell");
  EXPECT_FALSE(recorder_ran(0.5));
}

TEST_F(LauncherCall, IdentityDigestCoversEveryMemberInItsOrder) {
  auto pinned = launcher::resolve_launch_identity("Recorder");
  ASSERT_TRUE(pinned) << error_text(pinned.error());
  const launcher::LaunchIdentity& pin = *pinned;
  EXPECT_EQ(pin.trust, "unverified");
  EXPECT_EQ(pin.publisher, std::nullopt);
  const foundation::SessionDigestKey key = context.privacy_key;
  // Rebuilt by hand so that a renamed, reordered or dropped member changes the expected digest. An
  // absent publisher is written as null, not left out. The digest is an HMAC-SHA256 of this text
  // under the session's key.
  const std::string text = R"({"appName":"Recorder","canonicalLaunchPath":)" + json_quote(pin.canonical_launch_path) +
                           R"(,"identityPath":)" + json_quote(pin.identity_path) + R"(,"sha256":")" + pin.sha256 +
                           R"(","trust":"unverified","publisher":null})";
  const std::string key_bytes(reinterpret_cast<const char*>(key.data()), key.size());
  EXPECT_EQ(launcher::launch_identity_digest(key, pin).value_or(""), hex_lower(hmac_sha256(key_bytes, text)));
  launcher::LaunchIdentity published = pin;
  // Only the pinned copy is altered; the entry on disk stays as it was, so the publisher must take
  // part both in the digest and in the comparison at launch.
  published.publisher = "authenticode";
  EXPECT_NE(launcher::launch_identity_digest(key, published).value_or(""),
            launcher::launch_identity_digest(key, pin).value_or(""));
  // A publisher present at execution but absent at admission is a change.
  auto relaunch = launcher::launch_approved_app(published);
  EXPECT_EQ(relaunch ? "ok" : error_text(relaunch.error()),
            "refused: application identity changed after executable preflight");
}

TEST_F(LauncherCall, BrowserOpenHandsTheTrimmedUrlToTheDefaultBrowser) {
  // The capital E is deliberate input: the URL must reach the browser, the result and the audit
  // log as written, without its host being lowercased.
  const std::string url = "https://Example.com/page?q=1#top";
  // The broker's argument check refuses blanks around a URL; the body trims them itself.
  auto opened = launcher::execute_browser_open("  " + url + " \n");
  ASSERT_TRUE(opened) << error_text(opened.error());
  EXPECT_EQ(*opened, (Json{{"opened", true}, {"url", url}}));
  EXPECT_EQ(test::wait_for_file_text(recorded, url).value_or("(not run)"), "alpha\ntwo words\n" + url + "\n");
  // Without this the wait after the second open would be met by the file the first one left.
  fs::remove(recorded);

  EXPECT_EQ(result_of("browser.open", Json{{"url", url}}), (Json{{"opened", true}, {"url", url}}));
  EXPECT_EQ(test::wait_for_file_text(recorded, url).value_or("(not run)"), "alpha\ntwo words\n" + url + "\n");
  EXPECT_EQ(last_records(1), "completed:dispatch_completed\n");
  const std::string log = audit_log();
  EXPECT_NE(log.find(R"("kind":"launcher.browser_opened")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("url":"https://Example.com/page?q=1#top")"), std::string::npos) << log;
}

TEST_F(LauncherCall, RefusedUrlsStartNothingAndAuditNothing) {
  for (const char* url :
       {"http://127.1/", "http://2130706433/", "http://0x7f.0.0.1/", "http://[::1]/", "file:///etc/passwd"}) {
    const std::string error = error_of("browser.open", Json{{"url", url}});
    // The first 25 characters are the code with its colon and blank; the messages differ from URL
    // to URL.
    EXPECT_EQ(error.substr(0, 25), "local_tool_invalid_args: ") << url;
  }
  // The name looks public, so the refusal has to come from the private address it resolves to.
  web::set_test_resolve_entry("router.example.com", {{"192.168.1.20"}});
  EXPECT_EQ(error_of("browser.open", Json{{"url", "https://router.example.com/"}}),
            "local_tool_invalid_args: " + std::string(web::kLocalNetworkRefusal));
  EXPECT_FALSE(recorder_ran());
  EXPECT_EQ(audit_log().find("launcher.browser_opened"), std::string::npos);
}

TEST_F(LauncherCall, EngagedStopStartsNothing) {
  foundation::engage_input_halt("test stop", false);
  auto body = launcher::open_default_browser("https://example.com/");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().code, "invalid_args");
  // Compared with the gate's own current message, so the body must pass the stop's reason on
  // unchanged.
  EXPECT_EQ(body.error().message, foundation::ensure_input_permitted().error().message);
  // Through the typed entry the broker's own stop gate answers first.
  EXPECT_EQ(error_of("browser.open", Json{{"url", "https://example.com/"}}).substr(0, 24), "local_tool_input_halted:");
  EXPECT_FALSE(recorder_ran());
  EXPECT_EQ(audit_log().find("launcher.browser_opened"), std::string::npos);
}

TEST_F(LauncherCall, StopDuringTheHandlerEndsItsGroup) {
  const fs::path pid_file = xdg.temp.path() / "sleeper.pid";
  // The shell puts `sleep` in the background, writes that child's pid and waits. The pid is thus
  // one level below the handler, and ending the shell alone would leave it running.
  write_script(bin / "sleeper", "sleep 60 & echo $! > '" + pid_file.string() + "'; wait");
  launcher::set_os_handler_for_testing(bin / "sleeper");
  // Opening blocks until the handler exits, so it runs on another thread while this one engages
  // the stop.
  auto running = std::async(std::launch::async, [] { return launcher::execute_browser_open("https://example.com/"); });
  // The script's `echo` ends with a newline, so waiting for one ensures that the whole pid has
  // been written.
  const auto pid_text = test::wait_for_file_text(pid_file, "\n");
  ASSERT_TRUE(pid_text);
  // Still running after 200 ms, so the return that follows the stop can be put down to the stop.
  EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout);
  foundation::engage_input_halt("test stop", false);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto result = running.get();
  EXPECT_EQ(result ? "ok" : error_text(result.error()),
            "input_cancelled: launcher operation terminated by global halt");
  // The child would sleep for 60 seconds, so its end within 3 shows that it was ended along with
  // the handler.
  EXPECT_TRUE(test::ends_within(std::stoi(*pid_text), 3s));
  EXPECT_EQ(audit_log().find("launcher.browser_opened"), std::string::npos);
}

TEST_F(LauncherCall, FailingOrHangingHandlerIsReported) {
  write_script(bin / "fails", "exit 1");
  launcher::set_os_handler_for_testing(bin / "fails");
  auto failed = launcher::execute_browser_open("https://example.com/");
  EXPECT_EQ(failed ? "ok" : error_text(failed.error()), "spawn_failed: OS launch handler exited with exit code: 1");

  const fs::path pid_file = xdg.temp.path() / "hang.pid";
  write_script(bin / "hangs", "sleep 60 & echo $! > '" + pid_file.string() + "'; wait");
  // The limit is cut to one second, which the message repeats; the handler would otherwise sleep
  // for 60.
  launcher::set_os_handler_for_testing(bin / "hangs", 1s);
  auto hung = launcher::execute_browser_open("https://example.com/");
  EXPECT_EQ(hung ? "ok" : error_text(hung.error()), "spawn_failed: OS launch handler did not exit within 1 seconds");
  const auto pid_text = test::wait_for_file_text(pid_file, "\n", 1);
  ASSERT_TRUE(pid_text);
  EXPECT_TRUE(test::ends_within(std::stoi(*pid_text), 3s));

  // Here the handler cannot be started at all, so there is no exit code to report. Only the fixed
  // start of the message is checked.
  launcher::set_os_handler_for_testing("/nonexistent/handler");
  auto missing = launcher::execute_browser_open("https://example.com/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "spawn_failed");
  EXPECT_EQ(missing.error().message.substr(0, 19), "OS launch handler: ");
  // None of the three failures may leave a record that a browser was opened.
  EXPECT_EQ(audit_log().find("launcher.browser_opened"), std::string::npos);
}

}  // namespace
}  // namespace zorvik::broker
