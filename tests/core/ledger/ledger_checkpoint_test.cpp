// The ledger's log and its checkpoint off the calls' path: commits of a process killed before any
// checkpoint are all there at the next opening, and the log stays bounded both while the file's
// checkpointer folds it in and once it has been stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "base/clock.h"
#include "core/ledger/ledger_fixture.h"
#include "core/ledger/ledger_store.h"

namespace zorvik::test {
namespace {

using namespace zorvik::ledger;
namespace fs = std::filesystem;

// The log's frames are a page and a 24-byte header each, after a 32-byte file header.
constexpr std::uint64_t kFrameBytes = 4096 + 24;

class LedgerLog : public LedgerTest {
 protected:
  fs::path log_path() const { return ledger_path().string() + "-wal"; }
  std::uint64_t log_bytes() const {
    std::error_code ec;
    const auto size = fs::file_size(log_path(), ec);
    return ec ? 0 : size;
  }
  // One finished call: its reservation and its completed receipt, two commits.
  bool call(const LocalToolLedger& ledger, int n) {
    const TestCall c = make_unlimited_call(ledger, "call " + std::to_string(n));
    const std::uint64_t now = now_unix_ms();
    return broker::reserve_dispatch_authorization(c.context, c.invocation, c.tool, c.digests, now) &&
           close_call(c, LocalToolAuditOutcome::completed, now);
  }
  std::string finished_calls() const {
    return sqlite3_cli(ledger_path(), "SELECT count(*) FROM executions WHERE terminal_outcome = 'completed';");
  }
};

TEST_F(LedgerLog, CallsCommittedBeforeTheProcessIsKilledAreAllThereAtTheNextOpening) {
  constexpr int kCalls = 20;  // far fewer frames than wake the checkpointer
  int progress[2];
  ASSERT_EQ(pipe(progress), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(progress[0]);
    auto ledger = open_local_tool_ledger();
    if (!ledger) _exit(2);
    for (int i = 0; i < kCalls; ++i) {
      if (!call(*ledger, i)) _exit(3);
      const char done = 'c';
      if (write(progress[1], &done, 1) != 1) _exit(4);
    }
    for (;;) pause();  // killed here, its connections open and the log not folded in
  }
  close(progress[1]);
  int reported = 0;
  char done = 0;
  while (reported < kCalls && read(progress[0], &done, 1) == 1) ++reported;
  const std::uint64_t log_at_kill = log_bytes();
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(progress[0]);
  ASSERT_EQ(reported, kCalls);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Nothing was folded into the file: the calls lived only in the log when the process died (the
  // file alone, read without its log, does not even hold the tables yet).
  EXPECT_GT(log_at_kill, 2 * kCalls * kFrameBytes);
  const fs::path file_alone = home.path() / "file-alone.sqlite3";
  fs::copy_file(ledger_path(), file_alone);
  EXPECT_EQ(sqlite3_cli(file_alone, "SELECT count(*) FROM sqlite_master;"), "0\n");

  const LocalToolLedger reopened = open_ledger();
  EXPECT_EQ(finished_calls(), std::to_string(kCalls) + "\n");
  // And the ledger goes on from there.
  EXPECT_TRUE(call(reopened, kCalls));
  EXPECT_EQ(finished_calls(), std::to_string(kCalls + 1) + "\n");
}

TEST_F(LedgerLog, TheLogStaysBoundedWhileTheCheckpointerFoldsItAndAfterItStopped) {
  const LocalToolLedger ledger = open_ledger();
  // The checkpointer is woken at 1,000 frames; commits fold the log in themselves at 4,000, or at
  // 1,000 once it is stopped. A call writes some 30 frames.
  constexpr std::uint64_t kWakeBytes = 1000 * kFrameBytes;
  constexpr std::uint64_t kBoundBytes = 4000 * kFrameBytes;
  constexpr std::uint64_t kOneCallBytes = 200 * kFrameBytes;
  // Below the commits' own bound, the calls reach the file alone: the checkpointer folded them in.
  // It is woken from 1,000 frames on, some 33 calls; a pass that finds nothing it may fold yet
  // (a loaded machine) is followed by another at a later commit, so calls go on until the file alone holds
  // some, as long as the log never reached the commits' own bound (read while the checkpointer
  // may be writing, so a copy that cannot be read is tried again).
  const fs::path file_alone = home.path() / "file-alone.sqlite3";
  const auto file_alone_holds_calls = [&] {
    for (int attempt = 0; attempt < 20; ++attempt) {
      fs::remove(file_alone.string() + "-wal");
      fs::remove(file_alone.string() + "-shm");
      fs::copy_file(ledger_path(), file_alone, fs::copy_options::overwrite_existing);
      const auto counted = run_process({"/usr/bin/sqlite3", file_alone.string(), "SELECT count(*) FROM executions;"});
      if (counted.exit_code == 0) return counted.out != "0\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  int n = 0;
  std::uint64_t largest = 0;
  bool folded = false;
  for (; n < 70; ++n) ASSERT_TRUE(call(ledger, n));
  for (; !folded && n < 120; ++n) {
    folded = file_alone_holds_calls();
    ASSERT_TRUE(call(ledger, n));
    largest = std::max(largest, log_bytes());
  }
  EXPECT_TRUE(folded);
  EXPECT_LT(largest, kBoundBytes);

  // With calls back to back the log starts again soon after the checkpointer's passes (the commit
  // that finds them near the log's end folds in the rest), not at the commits' bound: the log's
  // file, which keeps the size it reached, stays below twice the waking mark over some twenty
  // rounds of the log, as small as what a new ledger's first calls append to.
  for (; n < 800; ++n) {
    ASSERT_TRUE(call(ledger, n));
    largest = std::max(largest, log_bytes());
  }
  EXPECT_GT(largest, kWakeBytes);
  EXPECT_LT(largest, 2 * kWakeBytes);

  // Once stopped, the commits alone keep it bounded (600 more calls write some 18,000 frames).
  stop_ledger_checkpointers();
  for (; n < 1400; ++n) {
    ASSERT_TRUE(call(ledger, n));
    largest = std::max(largest, log_bytes());
  }
  EXPECT_LT(largest, kBoundBytes + kOneCallBytes);
  EXPECT_EQ(finished_calls(), std::to_string(n) + "\n");
}

}  // namespace
}  // namespace zorvik::test
