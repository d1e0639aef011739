// The evidence log on a real file system: the exact line, defaults and tenant lookup, appends
// from many threads and processes, rotation at the bound, refusal of links, re-protection of
// a loose log, and posting through the real curl to a loopback server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/version.h"
#include "core/foundation/audit.h"
#include "core/foundation/cached_authority_credential.h"
#include "core/foundation/local_tool_credentials.h"
#include "platform/system.h"
#include "support/secret_session.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using namespace zorvik::foundation;
using namespace std::chrono_literals;

// getline drops the line feed, so a finished last line adds no empty entry, while a torn one
// without its line feed still counts as a line. A file that cannot be opened gives an empty list.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The mode is set by chmod after the stream has closed, because the mode a stream creates a file
// with depends on the umask of whoever runs the tests.
void write_file(const fs::path& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The tenant, time and version fields are left unset, so the append has to fill them; a test that
// wants fixed values sets them itself.
AuditEvent event_of(std::string kind, std::string severity = "info") {
  AuditEvent event;
  event.kind = std::move(kind);
  event.severity = std::move(severity);
  event.summary = "Something happened.";
  return event;
}

// Every test gets its own HOME, so the log starts out missing and the first append creates both
// folder and file. The endpoint is unset, so nothing is posted unless a test sets one. home is
// declared first because the environment members use its path, and it is destroyed after them.
class AuditTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  // USERPROFILE is the second place the home folder is looked for, so the machine's own value must
  // not reach a test.
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  ScopedEnv endpoint_env{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};
  NoSavedTenant no_saved_tenant;
  // The owner authority's slot is process-wide and the tests of a suite may share a process.
  void TearDown() override { foundation::clear_cached_authority_credential(); }
  fs::path folder() const { return home.path() / ".zorvik-studio"; }
  fs::path log() const { return folder() / "audit.log.jsonl"; }

  // For tests that need a log in place before the first append. The folder is given mode 0700, the
  // same as the one the append creates.
  void make_folder() const {
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms::owner_all);
  }
  // A line that does not parse marks the test as failed and is left out, so the indexes after it
  // shift; tests check the count before they use an index.
  std::vector<Json> parsed_lines() const {
    std::vector<Json> out;
    for (const auto& line : lines_of(log())) {
      auto parsed = parse_json_strict(line);
      EXPECT_TRUE(parsed.has_value()) << line;
      if (parsed) out.push_back(*parsed);
    }
    return out;
  }
};

TEST_F(AuditTest, LineIsCompactJsonInRecordOrder) {
  AuditEvent event;
  event.kind = "tool.ran";
  event.severity = "info";
  event.summary = "Zo\xC3\xAB said \"hi\"\n\x01/";
  event.surface = "desktop_host";
  event.tenantId = "tenant-1";
  // The keys are given as z then a, and come out as a then z: names inside details are sorted,
  // while the outer members keep the order of the record.
  event.details = Json{{"z", 1}, {"a", Json::array({true, nullptr})}};
  event.emittedAt = "2024-01-02T03:04:05.006Z";
  event.appVersion = "9.9.9";
  event.osVersion = "TestOS";
  ASSERT_TRUE(append_audit_event(event).has_value());
  // Each field that has a default was set above, so the whole line can be compared without regard
  // to clock or machine.
  EXPECT_EQ(read_text_file(log()),
            "{\"kind\":\"tool.ran\",\"severity\":\"info\",\"summary\":\"Zo\xC3\xAB said \\\"hi\\\"\\n\\u0001/\","
            "\"surface\":\"desktop_host\",\"tenantId\":\"tenant-1\",\"details\":{\"a\":[true,null],\"z\":1},"
            "\"emittedAt\":\"2024-01-02T03:04:05.006Z\",\"appVersion\":\"9.9.9\",\"osVersion\":\"TestOS\"}\n");
  // Owner-only from the start, in an owner-only folder.
  EXPECT_EQ(mode_of(log()), 0600);
  EXPECT_EQ(mode_of(folder()), 0700);
}

TEST_F(AuditTest, DefaultsAndTenantLookupFillTheGaps) {
  const std::string before = now_rfc3339_millis();
  AuditEvent blank_tenant = event_of("tool.ran");
  // A tenant of nothing but spaces counts as absent; it is not written out as a blank.
  blank_tenant.tenantId = "   ";
  ASSERT_TRUE(append_audit_event(blank_tenant).has_value());

  // The slot is filled only after the first append, which is why the first line has no tenant and
  // the second has one.
  foundation::store_cached_authority_credential("tenant-from-slot", SecretString("bearer-token-value-123"));
  ASSERT_TRUE(append_audit_event(event_of("tool.ran")).has_value());
  AuditEvent own = event_of("tool.ran");
  own.tenantId = "own-tenant";
  own.appVersion = "1.2.3";
  own.emittedAt = "2000-01-01T00:00:00.000Z";
  ASSERT_TRUE(append_audit_event(own).has_value());

  const auto lines = parsed_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].contains("tenantId"));  // no slot, no credential: key left out
  EXPECT_EQ(lines[0]["appVersion"], kAppVersion);
  EXPECT_EQ(lines[0]["osVersion"], platform::os_version_text());
  EXPECT_NE(lines[0]["osVersion"], "windows");
  const std::string emitted = lines[0]["emittedAt"];
  EXPECT_TRUE(std::regex_match(emitted, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << emitted;
  // The times have a fixed width and are all in UTC, so comparing them as text is comparing them
  // in time.
  EXPECT_GE(emitted, before);
  EXPECT_LE(emitted, now_rfc3339_millis());
  EXPECT_EQ(lines[1]["tenantId"], "tenant-from-slot");
  // The slot is still filled at this point: a value the event brings is kept, and the lookup
  // serves only events without one.
  EXPECT_EQ(lines[2]["tenantId"], "own-tenant");
  EXPECT_EQ(lines[2]["appVersion"], "1.2.3");
  EXPECT_EQ(lines[2]["emittedAt"], "2000-01-01T00:00:00.000Z");
  // The token sits in the same slot as the tenant the append reads, and must never reach the log.
  EXPECT_EQ(read_text_file(log()).find("bearer-token-value"), std::string::npos);
}

TEST(AuditTenantCache, KeepsATenantAndLooksAnAbsenceUpAgainAfterAMinute) {
  // Counting the reads tells an answer from the cache apart from a fresh lookup that returns the
  // same thing.
  int reads = 0;
  std::optional<std::string> saved;
  // saved is captured by reference, so changing it later changes what the next lookup finds.
  const CredentialTenantReader reader = [&] {
    ++reads;
    return saved;
  };
  TenantCache cache;
  // The time is passed in, so a minute or an hour goes by without waiting.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_EQ(cached_credential_tenant(cache, t0, reader), std::nullopt);
  EXPECT_EQ(reads, 1);
  saved = "tenant-a";
  // The age is counted in whole seconds: 59.999 s is 59, still under the minute, so the remembered
  // absence is returned even though a tenant exists by now.
  EXPECT_EQ(cached_credential_tenant(cache, t0 + 59s + 999ms, reader), std::nullopt);  // 59 whole seconds
  EXPECT_EQ(reads, 1);
  // At exactly 60 s the absence has expired and the reader is asked again. A found tenant does not
  // expire, as the lookup an hour later shows.
  EXPECT_EQ(cached_credential_tenant(cache, t0 + 60s, reader), "tenant-a");
  EXPECT_EQ(reads, 2);
  saved = std::nullopt;  // deleted later: the found tenant stays
  EXPECT_EQ(cached_credential_tenant(cache, t0 + 3600s, reader), "tenant-a");
  EXPECT_EQ(reads, 2);

  TenantCache blank;
  saved = " \t ";
  EXPECT_EQ(cached_credential_tenant(blank, t0, reader), std::nullopt);
  // Blank text is remembered as an absence, not as a found tenant, so it too is looked up again
  // later.
  EXPECT_EQ(blank.state, TenantCache::State::none);
  TenantCache unregistered;
  // With no reader to call, the answer is an absence and not a crash.
  EXPECT_EQ(cached_credential_tenant(unregistered, t0, nullptr), std::nullopt);
}

TEST_F(AuditTest, RegisteredCredentialReaderSuppliesTheTenant) {
  // Nothing in this test fills the authority's slot, so the tenant on the line can come only from
  // this reader.
  set_credential_tenant_reader([] { return std::optional<std::string>("tenant-from-store"); });
  ASSERT_TRUE(append_audit_event(event_of("tool.ran")).has_value());
  EXPECT_EQ(parsed_lines().at(0)["tenantId"], "tenant-from-store");
}

// By default the lookup reads the account credential saved in the Secret Service.
class AuditWithSavedAccount : public AccountCredentialTest {
 protected:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv endpoint_env{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};
};

TEST_F(AuditWithSavedAccount, TheSavedAccountsTenantFillsTheLine) {
  ASSERT_TRUE(foundation::save_account_credential("tenant-saved", "bearer-token-0123456789").has_value());
  // No tenant is named here, so the saved account has to supply it.
  ASSERT_TRUE(append_audit_event(AuditEvent{.kind = "tool.ran", .severity = "info", .summary = "s"}).has_value());
  std::ifstream in(home.path() / ".zorvik-studio" / "audit.log.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(Json::parse(line)["tenantId"], "tenant-saved");
}

TEST_F(AuditTest, ConcurrentAppendsLeaveOneWholeLineEach) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  // The threads only count their failures; the verdict is given once, after they have been joined.
  std::atomic<int> failures{0};
  {
    // The inner block matters: leaving it destroys the jthreads, which joins them, so the log is
    // read only after the last append.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          AuditEvent event = event_of("test.concurrent");
          // The padding grows from 0 to 1950 bytes, so lines of very different lengths meet. A
          // line written over or into another would no longer parse or would lose its numbers.
          event.details = Json{{"thread", t}, {"n", i}, {"pad", std::string(static_cast<std::size_t>(i * 50), 'p')}};
          if (!append_audit_event(std::move(event))) failures.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  const std::string text = read_text_file(log());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::set<std::pair<int, int>> seen;
  for (const Json& line : parsed_lines())
    seen.insert({line["details"]["thread"].get<int>(), line["details"]["n"].get<int>()});
  // 320 distinct pairs in 320 lines mean that each append left exactly one line: a lost one would
  // lower the first number, a doubled one would raise the second.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(lines_of(log()).size(), static_cast<std::size_t>(kThreads * kEach));
}

#ifdef ZORVIK_TEST_SEAMS
// A program started by another thread during an append holds the log's descriptor and its
// folder's until its exec: the appends after it must find neither still locked.
TEST_F(AuditTest, AppendsAfterAProgramStartedDuringOneAreWritten) {
  // Declared outside the observer so that the holder is still alive during the second append,
  // which is the one under test.
  std::optional<ForkedDescriptorHolder> holder;
  // The observer fires inside the append, while its descriptors are open. A forked process shares
  // the open file behind each descriptor, and with it a flock-style lock, so closing the parent's
  // copy alone would not free such a lock.
  foundation::test_seams::set_audit_line_synced_observer([&holder] {
    if (!holder) holder.emplace();
  });
  const auto first = append_audit_event(event_of("test.first"));
  // Cleared before the second append and before any check can leave the test, since the observer
  // refers to a local.
  foundation::test_seams::set_audit_line_synced_observer(nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // Without this the test would also pass when the observer never ran and nothing was held.
  ASSERT_TRUE(holder.has_value());
  const auto second = append_audit_event(event_of("test.second"));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  const auto lines = parsed_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["kind"], "test.second");
}
#endif

TEST_F(AuditTest, AppendsFromSeveralProcessesDoNotInterleave) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 30;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child makes no test assertions, because they would be recorded in its own copy of the
    // test state and lost. It reports through its exit status instead; at most 30 failures fit
    // there easily.
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        AuditEvent event = event_of("test.processes");
        event.details = Json{{"process", p}, {"n", i}, {"pad", std::string(4000, 'q')}};
        if (!append_audit_event(std::move(event))) ++failed;
      }
      // _exit skips the destructors and exit handlers. A normal return would run the fixture's
      // clean-up in the child and delete the home folder the other processes are still writing to.
      _exit(failed);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    // Every child is waited for before the log is read, so the counts below are final.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "appends failed in a child";
  }
  std::set<std::pair<int, int>> seen;
  for (const Json& line : parsed_lines())
    seen.insert({line["details"]["process"].get<int>(), line["details"]["n"].get<int>()});
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kEach));
  EXPECT_EQ(lines_of(log()).size(), static_cast<std::size_t>(kProcesses * kEach));
}

TEST_F(AuditTest, FullLogIsMovedAsideBeforeTheNextLine) {
  // One byte below the bound and exactly on it: the first must not rotate, the second must.
  for (const std::uint64_t size : {kAuditRotationBytes - 1, kAuditRotationBytes}) {
    fs::remove_all(folder());
    make_folder();
    write_file(log(), "", 0600);
    // Growing an empty file to the size gives a log of zero bytes without having to write that
    // much.
    fs::resize_file(log(), size);
    // The rotated name carries the current second, which may change during the append, so it is
    // bracketed by two readings and not compared with one.
    const std::uint64_t before = unix_now_secs();
    ASSERT_TRUE(append_audit_event(event_of("tool.ran")).has_value());
    const std::uint64_t after = unix_now_secs();

    std::vector<fs::path> rotated;
    for (const auto& entry : fs::directory_iterator(folder()))
      if (entry.path() != log()) rotated.push_back(entry.path());
    if (size < kAuditRotationBytes) {
      EXPECT_TRUE(rotated.empty());
      // The new line takes this log past the bound and it is still not rotated: the size is judged
      // before the line is added and the line's own length is not counted in.
      EXPECT_GT(fs::file_size(log()), size);
      continue;
    }
    ASSERT_EQ(rotated.size(), 1u);
    const std::string name = rotated[0].filename().string();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(audit\.log\.jsonl\.(\d+)\.bak)"))) << name;
    const std::uint64_t secs = std::stoull(m[1]);
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    // The old log is moved whole, and the new line goes only to the fresh file, which gets its
    // owner-only mode again.
    EXPECT_EQ(fs::file_size(rotated[0]), size);
    EXPECT_EQ(lines_of(log()).size(), 1u);
    EXPECT_EQ(mode_of(log()), 0600);
  }
}

TEST_F(AuditTest, RotationNeverReplacesAnEarlierRotatedLog) {
  make_folder();
  write_file(log(), "", 0600);
  fs::resize_file(log(), kAuditRotationBytes);
  const std::uint64_t now = unix_now_secs();
  // The append may run a few seconds after now was read, so the names for five seconds are taken,
  // making it likely that it meets one whichever second it picks.
  for (std::uint64_t s = now; s < now + 5; ++s) write_file(audit_rotation_path(log(), s), "earlier\n", 0600);
  ASSERT_TRUE(append_audit_event(event_of("tool.ran")).has_value());
  for (std::uint64_t s = now; s < now + 5; ++s) EXPECT_EQ(read_text_file(audit_rotation_path(log(), s)), "earlier\n");
  EXPECT_GT(fs::file_size(log()), kAuditRotationBytes);  // the line went to the old file
}

TEST_F(AuditTest, LinksOnThePathAreRefusedAndNothingIsWritten) {
  TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "outside.log";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"log is a symbolic link",
       [&] {
         make_folder();
         write_file(outside, "", 0600);
         fs::create_symlink(outside, log());
       },
       "audit log rotation refuses links and non-regular files"},
      {"log is a folder", [&] { fs::create_directories(log()); },
       "audit log rotation refuses links and non-regular files"},
      {"data folder is a symbolic link",
       [&] {
         fs::create_directories(elsewhere.path() / "real");
         fs::create_directory_symlink(elsewhere.path() / "real", folder());
       },
       "audit directory must be a real directory"},
  };
  for (const Case& c : cases) {
    // On a symbolic link remove_all removes the link itself and does not go through it, so the
    // case that links the data folder can be cleared the same way.
    fs::remove_all(folder());
    fs::remove_all(elsewhere.path());
    fs::create_directories(elsewhere.path());
    c.arrange();
    auto appended = append_audit_event(event_of("tool.ran"));
    // Every row has to fail outright; an append that skipped the bad path and still reported
    // success would hide lost evidence.
    ASSERT_FALSE(appended.has_value()) << c.name;
    EXPECT_EQ(appended.error(), (Error{"io_failed", c.message})) << c.name;
    // This matters for the linked data folder, where an append that followed the link would have
    // created the log in the folder behind it.
    EXPECT_FALSE(fs::exists(elsewhere.path() / "real" / "audit.log.jsonl")) << c.name;
    // Only the first row creates this file. There it exists and could be written, so an append
    // through the link would have made it grow.
    if (fs::exists(outside)) {
      EXPECT_EQ(fs::file_size(outside), 0u) << c.name;
    }
  }
}

// Only the data folder and what is in it must not be links: a home folder reached through one
// (some systems link /home) is written like any other.
TEST_F(AuditTest, HomeReachedThroughALinkIsWritten) {
  fs::create_directories(home.path() / "real-home");
  fs::create_directory_symlink(home.path() / "real-home", home.path() / "linked-home");
  // Overrides the fixture's HOME until the end of the test. The log is then read by its real path,
  // which shows where the line landed.
  ScopedEnv linked("HOME", (home.path() / "linked-home").string());
  ASSERT_TRUE(append_audit_event(event_of("tool.ran")).has_value());
  const auto lines = lines_of(home.path() / "real-home" / ".zorvik-studio" / "audit.log.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parse_json_strict(lines[0]).value()["kind"], "tool.ran");
}

// A disk that fills up in the middle of a line: the part written is cut away, so the next line
// after space returns is a whole line of its own. The file size limit plays the full disk.
TEST_F(AuditTest, AFailedAppendLeavesNoPartOfItsLine) {
  ASSERT_TRUE(append_audit_event(event_of("first.event")).has_value());
  const auto size_before = fs::file_size(log());
  // Going over the file size limit normally ends the process with SIGXFSZ. With the signal
  // ignored, the write fails with an error, as it would on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered. The hard one stays, so the old value can be set again without
  // special rights.
  low.rlim_cur = size_before + 10;  // ten bytes of the next line fit
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  auto failed = append_audit_event(event_of("second.event"));
  // The limit covers every file the process writes, so it is lifted before the checks and before
  // anything else needs to write.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (Error{"io_failed", "append audit line: File too large (os error 27)"}));
  // Ten bytes of the second line did fit, so an equal size means that they were cut off again.
  EXPECT_EQ(fs::file_size(log()), size_before);
  ASSERT_TRUE(append_audit_event(event_of("third.event")).has_value());
  std::vector<std::string> kinds;
  for (const Json& line : parsed_lines()) kinds.push_back(line["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"first.event", "third.event"}));
}

// A log whose last line was left torn (a crash in mid-write, or a cut back that itself failed):
// the next line starts on a line of its own instead of being glued to the torn one.
TEST_F(AuditTest, ALineTornBeforeDoesNotSwallowTheNextOne) {
  ASSERT_TRUE(append_audit_event(event_of("first.event")).has_value());
  const std::string torn = "{\"kind\":\"torn.ev";
  // The torn text has no line feed, so the next append finds a log that ends in the middle of a
  // line.
  std::ofstream(log(), std::ios::binary | std::ios::app) << torn;
  // Two events in one call show that only the first of them has to be set apart from the torn
  // text; an extra line feed between them would add an empty line to the count.
  ASSERT_TRUE(append_audit_events({event_of("second.event"), event_of("third.event")}).has_value());

  const std::vector<std::string> lines = lines_of(log());
  // Four lines are the first event, the torn part, and the two new ones. Glued to the torn part,
  // the second event would leave three, and its own line could not be parsed.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], torn) << "the torn part is kept as it was";
  std::vector<std::string> kinds;
  // Index 1 is the torn line, which is no JSON; parsed_lines() would fail the test on it, so the
  // whole lines are parsed by hand.
  for (const std::size_t i : {0u, 2u, 3u}) {
    auto parsed = parse_json_strict(lines[i]);
    ASSERT_TRUE(parsed.has_value()) << lines[i];
    kinds.push_back((*parsed)["kind"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"first.event", "second.event", "third.event"}));
}

TEST_F(AuditTest, EventsAppendedTogetherLandWholeAndInOrderOrNotAtAll) {
  ASSERT_TRUE(append_audit_event(event_of("first.event")).has_value());
  std::vector<AuditEvent> pair{event_of("pair.one"), event_of("pair.two", "warning")};
  // Only the second event of the pair brings a tenant, which shows below that events of a batch
  // are filled in one by one.
  pair[1].tenantId = "tenant-own";
  ASSERT_TRUE(append_audit_events(std::move(pair)).has_value());
  const auto size_before = fs::file_size(log());

  // Room for the first line of the next pair but not the second: neither may stay.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit low = old;
  // The padding alone is 600 bytes, so the second line cannot fit into the 300 allowed.
  low.rlim_cur = size_before + 300;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  AuditEvent padded = event_of("torn.two");
  padded.details = Json{{"pad", std::string(600, 'p')}};
  auto failed = append_audit_events({event_of("torn.one"), std::move(padded)});
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "io_failed");
  // The size is back to what it was before the call, so the first line, complete or not, was taken
  // away together with the second.
  EXPECT_EQ(fs::file_size(log()), size_before);

  const std::vector<Json> lines = parsed_lines();
  std::vector<std::string> kinds;
  for (const Json& line : lines) kinds.push_back(line["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"first.event", "pair.one", "pair.two"}));
  // Each line of a batch gets its own defaults, and keeps what it brought.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[1]["emittedAt"].get<std::string>().empty());
  EXPECT_EQ(lines[2]["tenantId"], "tenant-own");
  EXPECT_EQ(lines[2]["appVersion"], std::string(kAppVersion));
}

TEST_F(AuditTest, MissingHomeFails) {
  ScopedEnv no_home("HOME", std::nullopt);
  // A value of only spaces counts as not set, so it does not become a folder name. Both guards
  // override the fixture's settings for this test.
  ScopedEnv blank_profile("USERPROFILE", "  ");
  EXPECT_EQ(append_audit_event(event_of("tool.ran")).error(), (Error{"io_failed", "neither HOME nor USERPROFILE set"}));
}

TEST_F(AuditTest, HardLinkedLogIsRefusedAndLeftAsItWas) {
  make_folder();
  const fs::path other = home.path() / "someone-elses-file";
  // The mode 0644 is one the append would tighten on an ordinary log. Here both names share one
  // file, so tightening the log would change the other name as well; the refusal has to come
  // before the mode is touched.
  write_file(other, "keep\n", 0644);
  fs::create_hard_link(other, log());
  auto appended = append_audit_event(event_of("tool.ran"));
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error(), (Error{"io_failed", "audit handle must be a single-link non-reparse regular file"}));
  EXPECT_EQ(read_text_file(other), "keep\n");
  EXPECT_EQ(mode_of(other), 0644);
}

TEST_F(AuditTest, LooseLogIsReprotectedAndTheRepairReported) {
  make_folder();
  // Mode 0644 lets others read the log, which is what the append has to notice and repair.
  write_file(log(), "{\"kind\":\"older\"}\n", 0644);
  ASSERT_TRUE(append_audit_event(event_of("tool.ran")).has_value());
  EXPECT_EQ(mode_of(log()), 0600);
  const auto lines = parsed_lines();
  // The event that triggered the repair is written first and the report follows as a line of its
  // own, so a single append adds two lines here.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["kind"], "older");
  EXPECT_EQ(lines[1]["kind"], "tool.ran");
  EXPECT_EQ(lines[2]["kind"], "audit.evidence_log.acl_repaired");
  EXPECT_EQ(lines[2]["severity"], "warning");
  EXPECT_EQ(lines[2]["surface"], "desktop_host");
  EXPECT_EQ(lines[2]["summary"], "Re-protected a legacy evidence log (inherited DACL replaced by owner-only)");
  EXPECT_EQ(lines[2]["appVersion"], kAppVersion);
  EXPECT_EQ(lines[2]["details"], Json({{"platform", "linux"}}));

  // Reported once: the next append adds only its own line.
  ASSERT_TRUE(append_audit_event(event_of("tool.ran")).has_value());
  EXPECT_EQ(parsed_lines().size(), 4u);
}

TEST(AuditText, TimesAndRotatedNames) {
  // As the cases show, this reading is the start of 1970 and ten million units make a second, so
  // 10,000 make a millisecond.
  constexpr std::int64_t kEpoch = 116'444'736'000'000'000;
  // A reading before 1970 gives the start of 1970 and not an earlier date or a wrapped number.
  EXPECT_EQ(rfc3339_millis_from_reading(0), "1970-01-01T00:00:00.000Z");
  // 9,999 units are just short of a millisecond and are cut off, not rounded up.
  EXPECT_EQ(rfc3339_millis_from_reading(kEpoch + 9'999), "1970-01-01T00:00:00.000Z");
  // The last instant of a leap day: rounding the 999.9999 ms would have tipped it into March.
  EXPECT_EQ(rfc3339_millis_from_reading(kEpoch + 1'709'251'199LL * 10'000'000 + 9'999'999), "2024-02-29T23:59:59.999Z");
  // The year simply takes a fifth digit after 9999. Such times no longer sort correctly as text
  // beside earlier ones.
  EXPECT_EQ(rfc3339_millis_from_reading(kEpoch + 253'402'300'800LL * 10'000'000 + 10'000), "10000-01-01T00:00:00.001Z");
  EXPECT_EQ(audit_rotation_path("/d/audit.log.jsonl", 1'700'000'000), fs::path("/d/audit.log.jsonl.1700000000.bak"));
}

// A one-request-per-connection HTTP/1.1 server on 127.0.0.1 that keeps what it was sent.
class LoopbackAuditServer {
 public:
  struct Request {
    std::string head;
    std::string body;
  };

  LoopbackAuditServer() {
    // Close-on-exec keeps the listener out of the curl processes that the appends start.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one and tests running side by side do not
    // collide; getsockname then tells which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is already listening and the port is known.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // The thread is stopped and joined before the listener is closed. In the other order it could
  // poll a closed descriptor, or one that had since been given to something else.
  ~LoopbackAuditServer() {
    thread_.request_stop();
    thread_.join();
    close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/zorvik/audit"; }

  // Returns a copy of everything received so far, whether or not the count was reached; running
  // out of time is no error here, so the caller has to check the size.
  std::vector<Request> wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    return requests_;
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      // The short wait is what lets the loop notice a stop request: a blocking accept would keep
      // the destructor waiting for a connection that never comes.
      if (poll(&p, 1, 50) <= 0) continue;
      const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Connections are served one after another; others wait in the listen queue, which has room
      // for the few posts a test makes.
      Request request = read_request(conn);
      const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)!send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(conn);
      {
        std::lock_guard lock(mutex_);
        // The request is stored under the lock and the waiter is woken after it is released, so
        // wait_for() does not wake only to wait for the mutex.
        requests_.push_back(std::move(request));
      }
      cv_.notify_all();
    }
  }

  // Reads until the head is complete and the announced number of body bytes has arrived. A client
  // that closes early or stays silent ends the loop as well, and whatever has come by then is
  // returned.
  static Request read_request(int conn) {
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t body_length = 0;
    for (;;) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = recv(conn, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      // The search covers all data received so far, so a blank line split between two reads is
      // still found. Once found, the head is not parsed again.
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        std::smatch m;
        const std::string head = data.substr(0, head_end);
        if (std::regex_search(head, m, std::regex(R"(\r\n[Cc]ontent-[Ll]ength: *(\d+))")))
          body_length = std::stoul(m[1]);
      }
      // The 4 is the length of the blank line's bytes between head and body. Without a length
      // header the body counts as empty, and the head alone completes the request.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length) break;
    }
    // The head never ended, so everything received is returned as head; the checks on it then fail
    // and print it.
    if (head_end == std::string::npos) return {data, ""};
    return {data.substr(0, head_end), data.substr(head_end + 4)};
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  // The thread uses the mutex, the condition and the list, so it is declared after them and starts
  // only when they exist.
  std::jthread thread_;
};

TEST_F(AuditTest, WarningsCriticalsAndFailuresArePostedThroughCurl) {
  LoopbackAuditServer server;
  ScopedEnv endpoint("ZORVIK_AUDIT_ENDPOINT", server.url());
  // A proxy setting of the machine must not take loopback traffic elsewhere.
  ScopedEnv p1("http_proxy", std::nullopt), p2("HTTP_PROXY", std::nullopt), p3("all_proxy", std::nullopt),
      p4("ALL_PROXY", std::nullopt);

  // The severity is judged without regard to case or surrounding spaces, but as a whole word: "
  // Warning " is posted, "warnings" is not. An info event is posted when its kind ends in .failed
  // or _failed, and there case does matter. Five of the eight qualify.
  const std::vector<std::pair<AuditEvent, bool>> events = {
      {event_of("tool.ran", "info"), false},        {event_of("tool.ran", " Warning "), true},
      {event_of("tool.run.failed", "info"), true},  {event_of("tool.run_failed", "info"), true},
      {event_of("tool.run.FAILED", "info"), false}, {event_of("tool.ran", "warnings"), false},
      {event_of("tool.ran", "CRITICAL"), true},     {event_of("tool.ran", "warn"), true},
  };
  std::set<std::string> expected_bodies;
  for (std::size_t i = 0; i < events.size(); ++i) {
    AuditEvent event = events[i].first;
    // The index makes every line different, so two posts cannot merge into one entry of the sets
    // below.
    event.details = Json{{"index", i}};
    ASSERT_TRUE(append_audit_event(event).has_value());
  }
  const auto lines = lines_of(log());
  // All eight events are logged; the severity decides only about posting.
  ASSERT_EQ(lines.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].second) expected_bodies.insert(lines[i]);  // the posted body is the line itself
  }

  // The posts run apart from the appends and may arrive in any order, so they are waited for and
  // compared as sets.
  auto requests = server.wait_for(expected_bodies.size(), 20s);
  std::this_thread::sleep_for(500ms);  // time for anything that should not have come
  // With no time to wait this returns what has arrived by now, including posts beyond the expected
  // number.
  requests = server.wait_for(expected_bodies.size(), 0s);
  std::set<std::string> bodies;
  for (const auto& r : requests) {
    EXPECT_TRUE(r.head.starts_with("POST /api/zorvik/audit HTTP/1.1\r\n")) << r.head;
    EXPECT_NE(r.head.find("\r\nContent-Type: application/json"), std::string::npos) << r.head;
    bodies.insert(r.body);
  }
  // The set below would hide a line posted twice; the plain count does not.
  EXPECT_EQ(requests.size(), expected_bodies.size());
  EXPECT_EQ(bodies, expected_bodies);
}

TEST_F(AuditTest, NothingIsStartedWithoutAnEndpoint) {
  const AuditEvent warning = event_of("agent.halt.engaged", "warning");
  EXPECT_EQ(audit_post_command(warning), std::nullopt);
  {
    ScopedEnv endpoint("ZORVIK_AUDIT_ENDPOINT", "http://127.0.0.1:9/audit");
    // The command is a list of separate arguments, so the endpoint needs no shell quoting. The @-
    // makes curl read the body from standard input, which keeps the event out of the arguments,
    // and the time limit ends a post to a server that hangs.
    EXPECT_EQ(audit_post_command(warning),
              (std::vector<std::string>{"/usr/bin/curl", "-sS", "--max-time", "10", "-X", "POST", "-H",
                                        "Content-Type: application/json", "--data-binary", "@-",
                                        "http://127.0.0.1:9/audit"}));
    // With an endpoint set, an event that does not qualify still yields no command.
    EXPECT_EQ(audit_post_command(event_of("tool.ran", "info")), std::nullopt);
  }
  // An unreachable endpoint changes nothing for the caller either.
  ScopedEnv unreachable("ZORVIK_AUDIT_ENDPOINT", "http://127.0.0.1:9/audit");
  // The append answers for the log line alone, so a failed post does not turn it into a failure.
  EXPECT_TRUE(append_audit_event(warning).has_value());
}

}  // namespace
}  // namespace zorvik::test
