// Opening the endpoint at start-up with a temporary HOME: the published file, the refusals
// that leave a foreign file alone, the read-back check, the log lines, and no leftovers.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/foundation/state_file.h"
#include "core/ipc/local_ipc_publish.h"
#include "ipc_test_support.h"
#include "platform/owner_only_access.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

// Reads the name of each thread of this process from its comm file. The kernel ends the name with
// a newline, which is removed so that names can be compared directly; threads of the same name
// count once.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = read_text_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

// Bare names, one level deep, with links and folders included. Comparing the whole set with the
// expected one also catches a temporary file that was left behind.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Start-up is given no path and finds the data folder through HOME, so the fixture points HOME at
// a temporary folder. The data folder itself is not created here, because one of the tests needs
// it missing.
class Publication : public ::testing::Test {
 protected:
  fs::path data() const { return home_.path() / ".zorvik-studio"; }
  fs::path file() const { return data() / "cli-endpoint.json"; }

  // Starts the endpoint and returns it with what it logged.
  std::pair<Result<ipc::LocalIpcEndpoint>, std::string> start(const ipc::PublishOptions& options = {}) {
    ::testing::internal::CaptureStderr();
    // Only what is logged before the start returns is captured. The capture is ended on the next
    // line in success and failure alike, so that start can be called twice in one test.
    auto started = ipc::start_local_ipc_endpoint(shell_, options);
    return {std::move(started), ::testing::internal::GetCapturedStderr()};
  }

  TempDir home_;
  // Must stay below home_, since its initialiser reads that path; members are also destroyed in
  // reverse order, so this one goes before the folder does.
  ScopedEnv env_{"HOME", home_.path().string()};
  // Shared with the endpoint, so the tests can read what the listener asked of the shell.
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
};

TEST_F(Publication, PublishesTheFileAndServesWithItsToken) {
  auto [started, log] = start();
  ASSERT_TRUE(started) << started.error().message;
  const std::uint16_t port = started->port;

  // The data folder was missing: it is created, private, one level.
  EXPECT_EQ(mode_of(data()), 0700);
  const std::string content = read_text_file(file());
  auto state = ipc::read_endpoint_state(content);
  ASSERT_TRUE(state);
  // Rebuilding the text from the parsed state fixes every byte of the file, the key order and the
  // final newline included.
  EXPECT_EQ(content, "{\"port\":" + std::to_string(port) + ",\"token\":\"" + state->token.view() + "\"}\n");
  EXPECT_TRUE(ipc::check_ipc_token_format(*state));
  EXPECT_EQ(mode_of(file()), 0600);
  EXPECT_EQ(entries(data()), std::set<std::string>{"cli-endpoint.json"});

  EXPECT_EQ(log, "[local-ipc] listening on 127.0.0.1:" + std::to_string(port) + "\n");
  // The token belongs in the file only; the log line must not show it.
  EXPECT_EQ(log.find(state->token.view()), std::string::npos);

  // Uses the token read from the file, as a client would, and so proves that the published token
  // is the one the listener checks.
  EXPECT_EQ(raw_exchange(port, "GET /summon HTTP/1.1\r\nX-Quillmere-IPC-Token: " + state->token.view() + "\r\n\r\n"),
            http_answer(200, "OK", "{\"ok\":true,\"action\":\"summon\"}\n"));
  // Exactly one call, so a request handled twice would fail.
  EXPECT_EQ(shell_->calls(), std::vector<std::string>{"summon"});
  // The listener's name, cut to the 15 bytes a Linux thread name can hold.
  EXPECT_TRUE(thread_names().contains("zorvik-local-ip"));
}

TEST_F(Publication, ReplacesTheFileOfAnEarlierRunWithANewToken) {
  auto first = start();
  ASSERT_TRUE(first.first);
  const std::string old_content = read_text_file(file());
  // The first endpoint object is still alive here. Its file is owner-only, so it may be replaced,
  // unlike the foreign file in the refusal cases.
  auto second = start();
  ASSERT_TRUE(second.first) << second.first.error().message;
  const std::string new_content = read_text_file(file());
  auto old_state = ipc::read_endpoint_state(old_content);
  auto new_state = ipc::read_endpoint_state(new_content);
  // Both must have been read, as each is dereferenced below.
  ASSERT_TRUE(old_state && new_state);
  EXPECT_NE(old_state->token.view(), new_state->token.view());
  EXPECT_EQ(new_state->port, second.first->port);
  EXPECT_EQ(entries(data()), std::set<std::string>{"cli-endpoint.json"});
}

struct RefusalCase {
  const char* name;
  // Prepares the data folder (which exists) and returns what start-up must refuse with.
  std::function<void(const fs::path& data)> prepare;
  std::string message;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class PublicationRefusal : public Publication, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PublicationRefusal, LeavesTheEntryAloneAndStartsNothing) {
  fs::create_directory(data());
  GetParam().prepare(data());
  const auto before = entries(data());
  // symlink_status looks at the entry itself, so a link does not count as a file. The link case
  // points at nothing, and its content could not be read.
  const bool had_file = fs::is_regular_file(fs::symlink_status(file()));
  const std::string before_content = had_file ? read_text_file(file()) : "";

  auto [started, log] = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, GetParam().message);
  // The log line is a fixed prefix and the error's own message, with nothing else logged before or
  // after it.
  EXPECT_EQ(log, "[local-ipc] failed to start: " + GetParam().message + "\n");
  // The same set of names as before shows both that the entry stayed and that no temporary file
  // was added.
  EXPECT_EQ(entries(data()), before);
  if (had_file) {
    EXPECT_EQ(read_text_file(file()), before_content);
  }
}

// The link's target does not exist, so writing through the link would create elsewhere.json and
// change the list of entries. The foreign file gets its mode by chmod, so the umask has no
// influence on the case.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublicationRefusal,
    ::testing::Values(
        RefusalCase{"FolderAtTheName", [](const fs::path& d) { fs::create_directory(d / "cli-endpoint.json"); },
                    "local IPC endpoint state must be a regular non-symlink file"},
        RefusalCase{"LinkAtTheName",
                    [](const fs::path& d) { fs::create_symlink(d / "elsewhere.json", d / "cli-endpoint.json"); },
                    "local IPC endpoint state must be a regular non-symlink file"},
        RefusalCase{"ForeignFile",
                    [](const fs::path& d) {
                      std::ofstream(d / "cli-endpoint.json") << "{}";
                      chmod((d / "cli-endpoint.json").c_str(), 0644);
                    },
                    "existing local IPC endpoint state failed ACL validation"}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

TEST_F(Publication, FailedCreationOfTheTemporaryFileHasItsOwnMessage) {
  if (kSanitizedBuild) GTEST_SKIP() << "uses up every descriptor, which the sanitizer runtime needs";
  fs::create_directory(data());
  // With every descriptor in use, the temporary file cannot be created.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered, which keeps the number of fillers small and lets the old value
  // be set again without privileges.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // dup takes a free descriptor each time and returns -1 once the limit is reached, which ends the
  // loop with none left.
  for (int fd = dup(0); fd >= 0; fd = dup(0)) fillers.push_back(fd);
  auto published = ipc::publish_local_ipc_endpoint(4242, SecretString(random_hex(32)));
  // Descriptors and limit are given back before the first assertion: a failed one returns at once,
  // and the look into the folder at the end needs a descriptor itself.
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), (Error{"permission_denied", "could not create protected local IPC endpoint state"}));
  EXPECT_TRUE(fs::is_empty(data()));
}

TEST_F(Publication, DataFolderThatIsALinkIsRefused) {
  fs::create_directory(home_.path() / "other");
  fs::create_directory_symlink(home_.path() / "other", data());
  auto [started, log] = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(log, "[local-ipc] failed to start: local IPC endpoint directory must be a real directory\n");
  // The folder behind the link is real and writable, so its being empty shows that nothing was
  // written through the link.
  EXPECT_TRUE(fs::is_empty(home_.path() / "other"));
}

TEST_F(Publication, MissingHomeIsNotCreated) {
  // Overrides the fixture's HOME for this test. Start-up creates the data folder but not the home
  // above it.
  ScopedEnv home("HOME", (home_.path() / "absent").string());
  auto [started, log] = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "not_found");
  EXPECT_FALSE(fs::exists(home_.path() / "absent"));
}

TEST_F(Publication, ReadBackOfAnotherPortFailsAndNothingListens) {
  // Filled in by the hook with the port this start really bound, which a failed start does not
  // return.
  std::uint16_t bound = 0;
  ipc::PublishOptions options;
  // A concurrent writer replaces the file with its own record between the move and the read.
  options.after_move = [&bound](const fs::path& path) {
    auto mine = ipc::read_local_ipc_endpoint(path);
    ASSERT_TRUE(mine);
    bound = mine->port;
    // Another port that is still valid, for example 50001 for 50000. At 65535 adding one would
    // wrap to 0, which the reader refuses as malformed, so 1 is used and the mismatch stays the
    // only fault.
    const ipc::EndpointState other{static_cast<std::uint16_t>(bound == 65535 ? 1 : bound + 1),
                                   SecretString(mine->token.view())};
    fs::remove(path);
    ASSERT_TRUE(foundation::create_once(path, ipc::serialize_endpoint_state(other).view()));
  };
  auto [started, log] = start(options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), (Error{"invalid_data", "published local IPC endpoint state did not verify"}));
  EXPECT_EQ(log, "[local-ipc] failed to start: published local IPC endpoint state did not verify\n");
  // An assertion that fails inside the hook leaves only the hook; a port other than 0 proves that
  // it got past its own reading.
  ASSERT_NE(bound, 0);
  // The port was bound before the file was published, so the failed start must have closed it
  // again.
  EXPECT_FALSE(platform::connect_loopback(bound).has_value());
  // The other writer's record stays in place after the failure, and no temporary file is left
  // beside it.
  EXPECT_EQ(entries(data()), std::set<std::string>{"cli-endpoint.json"});
}

TEST_F(Publication, TokenReadBackFromAnotherWriterFailsToo) {
  ipc::PublishOptions options;
  options.after_move = [](const fs::path& path) {
    auto mine = ipc::read_local_ipc_endpoint(path);
    ASSERT_TRUE(mine);
    // The port is kept and only the token changes, so a read-back check that compared ports alone
    // would let this through.
    const ipc::EndpointState other{mine->port, SecretString(random_hex(32))};
    fs::remove(path);
    ASSERT_TRUE(foundation::create_once(path, ipc::serialize_endpoint_state(other).view()));
  };
  auto [started, log] = start(options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "published local IPC endpoint state did not verify");
}

}  // namespace
}  // namespace zorvik::test
