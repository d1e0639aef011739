// The update check and install against a loopback release feed whose manifests Debian's minisign
// signed: what the pages are answered, the events the pages and the audit log get, and the report
// the update-check endpoint receives from the real curl. A release that does not verify is
// neither offered nor installed.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include "base/version.h"
#include "core/foundation/audit.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/paths.h"
#include "core/foundation/service_config.h"
#include "core/setup/updates.h"
#include "core/updates/installation.h"
#include "core/updates/release_key.h"
#include "platform/path_entries.h"
#include "support/release_feed.h"

namespace zorvik::setup {
namespace {

namespace fs = std::filesystem;

// These texts serve twice, as the files the feed hands out and as the content the manifest
// describes. Tests that need a mismatch change the served copy alone.
const std::string kStudio = "#!/bin/sh\necho new\n";
const std::string kDesktop = "#!/bin/sh\necho new desktop\n";

// Raises the patch number of the running version by one, so 0.2.76 would give 0.2.77. Deriving it
// keeps the offered release newer whatever version the program is built as.
std::string next_version() {
  auto v = updates::parse_semantic_version(kAppVersion).value();
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch + 1);
}

// Builds a small installation in a temporary home, with a version folder and a "current" link, and
// points the updater at it, at a local feed and at a key made for the test. Checks and installs
// then run against these, while the sink collects the events they emit.
class Updates : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  // Must be declared before report_env, whose initializer reads the feed's origin.
  test::ReleaseFeed feed;
  test::MinisignKey maker;
  test::ScopedEnv report_env{
      "ZORVIK_UPDATE_CHECK_ENDPOINT",
      "https://127.0.0.1:" + feed.origin().substr(feed.origin().rfind(':') + 1) + "/api/zorvik/update-checks"};
  // Guards events, since an install may run on another thread and call the sink from there.
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  foundation::EventSink sink = [this](std::string_view kind, const Json& payload) -> Result<void> {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(kind), payload);
    return {};
  };
  // Depends on home, so it has to stay below it.
  fs::path root = home.path() / ".local/lib/zorvik-studio";

  void SetUp() override {
    // Replaces the release key by the one that signs this test's manifests; without it none of
    // them would verify.
    updates::test_seams::set_release_key(maker.built_in_form());
    const fs::path running = root / std::string(kAppVersion);
    fs::create_directories(running);
    for (const char* program : {"zorvik-studio", "zorvik-studio-desktop"}) test::write_file(running / program, "old");
    // The link target is the bare version name, relative to root. That is why current() can be
    // compared directly with a version string.
    fs::create_symlink(std::string(kAppVersion), root / "current");
    // Makes the updater take the version folder as the place it runs from. Otherwise it would see
    // the folder of the test program, which has no such layout.
    updates::test_seams::set_executable_folder(running);
    // The list is kept outside the fixture, so relaunches recorded by an earlier test would be
    // counted in this one.
    updates::test_seams::clear_recorded_relaunches();
    feed.serve("zorvik-studio", kStudio);
    feed.serve("zorvik-studio-desktop", kDesktop);
  }
  void TearDown() override {
    // Lets go of any download still held, in case a test ended before doing so itself.
    feed.hold_files(false);
    // The halt is state of the whole process. If left engaged, it would reach into the tests that
    // run afterwards. The release wants an event sink, and one that accepts and drops everything
    // will do here.
    if (foundation::is_input_halted())
      foundation::input_halt_release([](std::string_view, const Json&) -> Result<void> { return {}; });
    updates::test_seams::reset_release_key();
    updates::test_seams::set_executable_folder({});
  }

  // Describes the two programs as SetUp serves them. An empty target is passed on and leaves the
  // choice to the feed.
  std::string manifest(const std::string& version, std::string target = {}) {
    return feed.manifest(version, {{"zorvik-studio", kStudio}, {"zorvik-studio-desktop", kDesktop}}, std::move(target));
  }
  void offer_signed(const std::string& version) {
    // The text is made once and used for both the signature and the offer, because a signature
    // holds for exact bytes.
    const std::string text = manifest(version);
    feed.offer(text, maker.sign(text));
  }
  // Copies the kinds under the lock, so the caller compares a list that no other thread can
  // change.
  std::vector<std::string> event_kinds() {
    std::lock_guard lock(mutex);
    std::vector<std::string> kinds;
    for (const auto& [kind, payload] : events) kinds.push_back(kind);
    return kinds;
  }
  // The reports the endpoint received, parsed, once `count` have come.
  std::vector<Json> reports(std::size_t count) {
    // Polls the feed because a report may arrive after the check has returned. If too few come in
    // time, the result is simply shorter; callers therefore assert the size before they index into
    // it.
    std::vector<Json> out;
    test::wait_until(
        [&] {
          // The request list is read from the start at each poll, so what was collected before
          // must go or it would appear twice.
          out.clear();
          for (const auto& r : feed.requests())
            if (r.target == "/api/zorvik/update-checks") out.push_back(Json::parse(r.body));
          return out.size() >= count;
        },
        30);
    return out;
  }
  // Reads where the link points without following it, which shows the installed version even if
  // its folder were missing.
  std::string current() const { return platform::read_symbolic_link(root / "current").value().string(); }
};

TEST_F(Updates, NoReleaseAnswersTheCurrentVersionAlone) {
  // 204 means there is no content: a successful answer without a release, unlike the 500 used
  // further down, which is an error.
  feed.answer_status(204);
  auto checked = check_for_update(sink);
  ASSERT_TRUE(checked) << checked.error().message;
  // The exact text shows that the fields for version, notes and date are left out when there is no
  // update, not sent as null.
  EXPECT_EQ(checked->to_json().dump(),
            R"({"updateAvailable":false,"currentVersion":")" + std::string(kAppVersion) + R"("})");
  EXPECT_TRUE(event_kinds().empty());
  const auto sent = reports(1);
  ASSERT_EQ(sent.size(), 1u);
  // Keys are in alphabetical order at both levels, and the missing version is written as "-" in
  // the message.
  EXPECT_EQ(sent[0].dump(), R"({"appVersion":")" + std::string(kAppVersion) + R"(","context":{"currentVersion":")" +
                                std::string(kAppVersion) + R"(","outcome":"no_update"},"kind":"update_check",)" +
                                R"("message":"[update_check no_update] current=)" + std::string(kAppVersion) +
                                R"( available=-","osFamily":"linux"})");
}

TEST_F(Updates, ASignedNewerReleaseIsOfferedAndRecorded) {
  offer_signed(next_version());
  auto checked = check_for_update(sink);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->to_json().dump(), R"({"updateAvailable":true,"currentVersion":")" + std::string(kAppVersion) +
                                           R"(","availableVersion":")" + next_version() + R"(","notes":"notes of )" +
                                           next_version() + R"(","pubDate":"2025-01-15 12:00:00.0 +00:00:00"})");
  // ASSERT, because the next line reads events[0] and would go past the end of an empty list.
  ASSERT_EQ(event_kinds(), std::vector<std::string>{"update.check.found"});
  EXPECT_EQ(events[0].second, (Json{{"current", std::string(kAppVersion)}, {"available", next_version()}}));
  const auto sent = reports(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["context"]["outcome"], "update_available");
  EXPECT_EQ(sent[0]["context"]["availableVersion"], next_version());

  // The sink of the fixture is not the only receiver: the same event must also be found in the
  // audit log on disk, marked with the updater as its surface.
  std::ifstream in(foundation::data_dir().value() / std::string(foundation::kAuditLogName));
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find(R"("kind":"update.check.found")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("surface":"updater")"), std::string::npos) << log;
}

TEST_F(Updates, WhatIsNotASignedNewerReleaseForThisTargetIsNeverOffered) {
  // A second valid key the program does not know. Its signature is well formed, so what gets
  // refused is the signer and not the format.
  test::MinisignKey stranger;
  const std::string text = manifest(next_version());
  struct Case {
    const char* what;
    // Run inside the loop, not when the table is built, so that each case sets up the feed just
    // before its own check.
    std::function<void()> feed_it;
    // The cases fall into two groups. A bad signature or an HTTP error is a failure with a
    // message. A properly signed manifest that is older, equal or meant for another target is no
    // error, but it offers nothing.
    std::string failure;  // empty: answered as no update
  };
  const Case cases[] = {
      {"signed by another key", [&] { feed.offer(text, stranger.sign(text)); },
       "release manifest signature verification failed: signature was made with another key (key id mismatch)"},
      {"a changed manifest", [&] { feed.offer(text + " ", maker.sign(text)); },
       "release manifest signature verification failed: signature does not verify over the manifest"},
      {"the running version, signed", [&] { offer_signed(std::string(kAppVersion)); }, ""},
      {"an older version, signed", [&] { offer_signed("0.0.1"); }, ""},
      {"another target, signed",
       [&] {
         const std::string other = manifest(next_version(), "linux-sparc");
         feed.offer(other, maker.sign(other));
       },
       ""},
      {"an error status", [&] { feed.answer_status(500, "{}"); }, "update feed answered HTTP 500"},
  };
  for (const Case& c : cases) {
    c.feed_it();
    auto checked = check_for_update(sink);
    if (c.failure.empty()) {
      ASSERT_TRUE(checked) << c.what << ": " << checked.error().message;
      EXPECT_FALSE(checked->updateAvailable) << c.what;
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().kind, "check_failed") << c.what;
      EXPECT_EQ(checked.error().message, c.failure) << c.what;
    }
    // Installing it changes nothing either.
    const UpdateFailure refused = install_update(sink);
    EXPECT_EQ(refused.kind, "install_failed") << c.what;
    // The link still names the running version, so a refused install has not switched anything.
    EXPECT_EQ(current(), std::string(kAppVersion)) << c.what;
  }
  EXPECT_TRUE(event_kinds().empty()) << "nothing unverified was recorded as found or installed";
  EXPECT_TRUE(updates::test_seams::recorded_relaunches().empty());
}

TEST_F(Updates, ABuildWithoutAKeyChecksNothingAndInstallsNothing) {
  // Takes away the key that SetUp put in. The release offered next is otherwise good, so the
  // missing key is the one reason for the refusal.
  updates::test_seams::set_release_key(std::nullopt);
  offer_signed(next_version());
  auto checked = check_for_update(sink);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, "check_failed");
  EXPECT_EQ(checked.error().message, "plugin init: no release signing key is built into this program");
  // A check that could not start is still reported to the endpoint, with an outcome of its own.
  const auto sent = reports(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["context"]["outcome"], "plugin_init_failed");
  EXPECT_EQ(sent[0]["context"]["error"], "plugin init: no release signing key is built into this program");
  const UpdateFailure refused = install_update(sink);
  EXPECT_EQ(refused.kind, "install_failed");
  EXPECT_EQ(refused.message, "plugin init: no release signing key is built into this program");
  // The prefix is 20 characters long, including the final slash. The report goes to
  // "/api/zorvik/update-checks", which differs at the last of these, so it may appear among the
  // requests while a question to the feed may not.
  for (const auto& r : feed.requests())
    EXPECT_NE(r.target.substr(0, 20), "/api/zorvik/updates/") << "the feed was asked";
}

TEST_F(Updates, AVerifiedReleaseIsInstalledAndTheProgramRelaunches) {
  offer_signed(next_version());
  // The return type is a failure even here: a real install that succeeds replaces the process and
  // has nobody left to answer.
  const UpdateFailure outcome = install_update(sink);
  // The testing variant records the relaunch in place of replacing the process.
  EXPECT_EQ(outcome.message, "the relaunch was recorded");
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"update.install.starting", "update.install.ok"}));
  EXPECT_EQ(events[0].second, (Json{{"target_version", next_version()}}));
  EXPECT_EQ(events[1].second, (Json{{"installed_version", next_version()}}));
  EXPECT_EQ(current(), next_version());
  // Read through the link, so this covers both the switch and the content of the new folder.
  EXPECT_EQ(test::read_text_file(root / "current/zorvik-studio"), kStudio);
  const auto relaunched = updates::test_seams::recorded_relaunches();
  ASSERT_EQ(relaunched.size(), 1u);
  // The path goes through "current", not the version folder, so the program started is whichever
  // one the link names.
  EXPECT_EQ(relaunched[0].program, root / "current/zorvik-studio");
}

TEST_F(Updates, AnInstallThatFailsSaysWhyOnTheSignaturePathAndOnlyInTheAuditOtherwise) {
  offer_signed(next_version());
  // The manifest was signed for kDesktop, and now the feed serves that text with more at the end.
  // The signature of the manifest holds, but the downloaded file does not match it.
  feed.serve("zorvik-studio-desktop", kDesktop + "tampered");
  UpdateFailure failed = install_update(sink);
  EXPECT_EQ(failed.kind, "signature_verification_failed");
  EXPECT_EQ(failed.message, "downloaded zorvik-studio-desktop failed to verify against the signed manifest");
  ASSERT_EQ(event_kinds(), (std::vector<std::string>{"update.install.starting", "update.install.signature_mismatch"}));
  // On the signature path the audit detail and the message to the page are the same text. The
  // second half of the test shows the other path, where the page gets a general sentence and the
  // audit gets the reason.
  EXPECT_EQ(events[1].second, (Json{{"target_version", next_version()}, {"detail", failed.message}}));

  // A copy outside the versioned layout: refused before any download.
  events.clear();
  const fs::path build = home.path() / "build";
  fs::create_directories(build);
  updates::test_seams::set_executable_folder(build);
  // Taken before the second attempt, so that the requests it causes can be counted alone.
  const std::size_t asked = feed.requests().size();
  failed = install_update(sink);
  EXPECT_EQ(failed.kind, "install_failed");
  EXPECT_EQ(failed.message, "install returned Err");
  ASSERT_EQ(event_kinds(), (std::vector<std::string>{"update.install.starting", "update.install.failed"}));
  EXPECT_NE(events[1].second["detail"].get<std::string>().find("which is not an updatable installation"),
            std::string::npos);
  // One more request means the manifest was fetched again and no program file was asked for.
  EXPECT_EQ(feed.requests().size(), asked + 1) << "only the re-check reached the server";
  EXPECT_EQ(current(), std::string(kAppVersion));
  EXPECT_TRUE(updates::test_seams::recorded_relaunches().empty());
}

TEST_F(Updates, OneInstallAtATimeAndTheStopEndsADownloadLeavingNothing) {
  offer_signed(next_version());
  // Keeps the files from being delivered, so the first install stays in the middle of its download
  // for as long as the test needs.
  feed.hold_files(true);
  auto first = std::async(std::launch::async, [&] { return install_update(sink); });
  // A request for a file proves that the first install is under way. Without this wait, the second
  // call could get in first and the test would depend on timing.
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (const auto& r : feed.requests())
          if (r.target.starts_with("/files/")) return true;
        return false;
      },
      30));
  const UpdateFailure second = install_update(sink);
  EXPECT_EQ(second.kind, "install_failed");
  EXPECT_EQ(second.message, "an update is already being installed");
  // The shell's own entry meets the same guard, so the two ways to start an update exclude each
  // other.
  EXPECT_EQ(test::outcome(shell_updater_download()), "install_failed: an update is already being installed");

  foundation::engage_input_halt("test stop", false);
  // The files are still held at this point, so if the install ends, it is the halt that ended it.
  // Letting go of them first would allow the download to finish by itself.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the stop did not end the download";
  feed.hold_files(false);
  const UpdateFailure stopped = first.get();
  EXPECT_EQ(stopped.kind, "install_failed");
  EXPECT_EQ(stopped.message, "install returned Err");
  ASSERT_EQ(event_kinds(), (std::vector<std::string>{"update.install.starting", "update.install.failed"}));
  EXPECT_NE(events[1].second["detail"].get<std::string>().find("halt"), std::string::npos) << events[1].second.dump();
  EXPECT_EQ(current(), std::string(kAppVersion));
  // Just the old version folder and the link remain, so the broken-off download left no partial
  // folder behind.
  EXPECT_EQ(test::names_in(root), (std::vector<std::string>{std::string(kAppVersion), "current"}));
}

TEST_F(Updates, TheReCheckFindingNothingStartsNothing) {
  feed.answer_status(204);
  const UpdateFailure failed = install_update(sink);
  EXPECT_EQ(failed.kind, "install_failed");
  EXPECT_EQ(failed.message, "no update available; maybe the check raced a new release?");
  // The install asks the feed again before it announces anything, so with no release there is not
  // even a starting event.
  EXPECT_TRUE(event_kinds().empty());
}

// The comparison minds capitals: a text with "verify" or "signature" counts, while one with
// "Verify" or "Signature" does not.
TEST(UpdateFailures, OnlyLowerCaseVerifyOrSignatureIsTheSignaturePath) {
  const std::pair<const char*, bool> cases[] = {
      {"downloaded x failed to verify against the signed manifest", true},
      {"release manifest signature verification failed: x", true},
      {"Verify step failed", false},
      {"Signature missing", false},
      {"connection refused", false},
  };
  for (const auto& [text, signature] : cases) EXPECT_EQ(names_signature_failure(text), signature) << text;
}

TEST(UpdateCheckReport, TheErrorIsCutToAThousandCharactersAndTheKeysAreSorted) {
  // One accented letter takes two bytes, so this is 1500 characters in 1501 bytes, well over the
  // limit of 1000.
  const std::string long_error = std::string(1499, 'e') + "\u00e9";  // 1500 characters, the last two bytes
  const Json report = Json::parse(update_check_report_body("check_failed", "0.2.76", std::nullopt, long_error));
  EXPECT_EQ(report["context"]["error"].get<std::string>(), std::string(1000, 'e'));
  EXPECT_EQ(report["message"], "[update_check check_failed] current=0.2.76 available=-");
  // An absent version appears as "-" in the message but has no key in the context, and the same
  // goes for an absent error below.
  EXPECT_FALSE(report["context"].contains("availableVersion"));
  const Json offered = Json::parse(update_check_report_body("update_available", "0.2.76", "0.2.77", std::nullopt));
  EXPECT_EQ(offered["message"], "[update_check update_available] current=0.2.76 available=0.2.77");
  EXPECT_FALSE(offered["context"].contains("error"));
}

TEST(UpdateCheckReport, TheEndpointIsTheFirstVariableSetThenTheWebApi) {
  struct Case {
    // The three variables in order of precedence, then the result. An empty string counts as set:
    // in the third case it wins over the generic address and gives an empty endpoint. The web
    // address gets the path added, and its final slash is not doubled.
    std::optional<std::string> check, generic, web_api, expected;
  };
  const Case cases[] = {
      {"https://a.example/c", "https://b.example/g", "https://api.example", "https://a.example/c"},
      {std::nullopt, "https://b.example/g", "https://api.example", "https://b.example/g"},
      {"", "https://b.example/g", std::nullopt, ""},
      {std::nullopt, std::nullopt, "https://api.example/", "https://api.example/api/zorvik/update-checks"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // All three are set or cleared for each case, so nothing from the surroundings or from the
    // case before can decide the result.
    test::ScopedEnv check("ZORVIK_UPDATE_CHECK_ENDPOINT", c.check);
    test::ScopedEnv generic("ZORVIK_AUDIT_ENDPOINT_GENERIC", c.generic);
    test::ScopedEnv api("ZORVIK_WEB_API_URL", c.web_api);
    EXPECT_EQ(foundation::update_check_endpoint(), c.expected) << c.expected.value_or("none");
  }
}

// The shell's application query names the versioned layout a user install, and nothing else.
TEST_F(Updates, OnlyTheVersionedLayoutIsAUserInstall) {
  EXPECT_EQ(shell_bundle_type(), std::optional<std::string>("user-install"));
  const fs::path loose = home.path() / "build";
  fs::create_directories(loose);
  // The same two programs are placed here as in the real installation, so the layout of the
  // folders is the one thing that differs.
  for (const char* program : {"zorvik-studio", "zorvik-studio-desktop"}) test::write_file(loose / program, "old");
  updates::test_seams::set_executable_folder(loose);
  EXPECT_EQ(shell_bundle_type(), std::nullopt);
}

}  // namespace
}  // namespace zorvik::setup
