// The ledger across processes: two processes reserving the same calls against one limit,
// processes killed with SIGKILL in the middle of reservations and receipts (the file stays
// sound, every acknowledged receipt is there), and the start-up closing of what an ended
// process left open, with the owner's resolution of an indeterminate material call.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "base/clock.h"
#include "base/crypto.h"
#include "core/broker/internal/dispatch_audit.h"
#include "core/ledger/abandoned_executions.h"
#include "core/ledger/ledger_fixture.h"
#include "core/ledger/terminal_receipts.h"

namespace zorvik::test {
namespace {

using namespace zorvik::ledger;
using Outcome = LocalToolAuditOutcome;

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's report lines
};

// The children are this test program run again, not bare forks: SQLite's state must not be
// carried across a fork. The variable tells the new process which part to play; it plays it
// when the test program has started, before any test runs, and ends.
constexpr const char* kChildRole = "ZORVIK_LEDGER_TEST_CHILD";
constexpr int kReportFd = 3;  // the child's report lines; the test program's own output stays apart

Child start_child(const std::string& role) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], kReportFd);
    setenv(kChildRole, role.c_str(), 1);
    char arg0[] = "zorvik_tests";
    char filter[] = "--gtest_filter=LedgerProcessTest.*";
    char* argv[] = {arg0, filter, nullptr};
    execv("/proc/self/exe", argv);
    _exit(127);
  }
  close(fds[1]);
  return Child{pid, fds[0]};
}

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!write(kReportFd, text.data(), text.size());  // one write: a line is never torn by a kill
}

// The parts the children play (see start_child).
[[noreturn]] void play_child(const std::string& role) {
  auto ledger = open_local_tool_ledger();
  if (!ledger) _exit(2);
  if (role == "reserve-shared") {
    for (int i = 0; i < 40; ++i) {
      const TestCall call = make_call(*ledger, "c" + std::to_string(i), "time.now", "shared");
      auto r = reserve_dispatch_authorization(call.context, call.invocation, call.tool, call.digests, now_unix_ms());
      say(std::to_string(i) + " " + (r ? "reserved" : r.error().code));
    }
  } else if (role.starts_with("crash")) {
    for (int i = 0;; ++i) {
      const std::string seed = role + "-" + std::to_string(i);
      say("A " + seed);
      const TestCall call = make_unlimited_call(*ledger, seed, role);
      // The attempt as the dispatch records it first, synced only by the reservation's commit.
      if (!broker::append_dispatch_audit(call.context, call.invocation, &call.tool, call.digests, Outcome::attempted,
                                         now_unix_ms(), std::nullopt, "dispatch_attempted"))
        _exit(5);
      if (!reserve_dispatch_authorization(call.context, call.invocation, call.tool, call.digests, now_unix_ms()))
        _exit(3);
      if (!close_call(call, Outcome::completed, now_unix_ms())) _exit(4);
      say("T " + seed);
    }
  } else if (role == "material") {
    const TestCall call = make_call(*ledger, "material", "mcp.call");
    if (reserve_dispatch_authorization(call.context, call.invocation, call.tool, call.digests, now_unix_ms()))
      say("reserved");
    pause();
  }
  _exit(0);
}

class ChildRole : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* role = std::getenv(kChildRole)) play_child(role);
  }
};
[[maybe_unused]] ::testing::Environment* const kChildRoleEnvironment =
    ::testing::AddGlobalTestEnvironment(new ChildRole);

// Reads until end of file, or until `ms` passed when given.
std::string read_child(const Child& child, int ms = -1) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int wait = -1;
    if (ms >= 0) {
      wait = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (wait <= 0) return text;
    }
    pollfd p{child.out, POLLIN, 0};
    if (poll(&p, 1, wait) <= 0) return text;
    char buffer[4096];
    const ssize_t n = read(child.out, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads until the text holds `part`, for at most ten seconds.
std::string read_child_until(const Child& child, std::string_view part) {
  std::string text;
  for (int waited = 0; text.find(part) == std::string::npos && waited < 200; ++waited) text += read_child(child, 50);
  return text;
}

int reap(const Child& child) {
  int status = 0;
  waitpid(child.pid, &status, 0);
  close(child.out);
  return status;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

KeySource keys_of(std::vector<std::uint8_t> fills) {
  return [fills]() -> Result<std::vector<foundation::SessionDigestKey>> {
    std::vector<foundation::SessionDigestKey> keys;
    for (auto fill : fills) keys.push_back(test_key(fill));
    return keys;
  };
}

class LedgerProcessTest : public LedgerTest {
 protected:
  LocalToolLedger ledger = open_ledger();
  std::string query(const std::string& sql) { return sqlite3_cli(ledger_path(), sql); }
};

TEST_F(LedgerProcessTest, TwoProcessesReservingTheSameCallsNeverPassALimitTogether) {
  const Child a = start_child("reserve-shared");
  const Child b = start_child("reserve-shared");
  const auto answers_a = lines_of(read_child(a));
  const auto answers_b = lines_of(read_child(b));
  reap(a);
  reap(b);
  ASSERT_EQ(answers_a.size(), 40u);
  ASSERT_EQ(answers_b.size(), 40u);
  std::map<std::string, int> reserved_per_call;
  std::map<std::string, int> codes;
  for (const auto* answers : {&answers_a, &answers_b}) {
    for (const std::string& line : *answers) {
      const std::string call = line.substr(0, line.find(' '));
      const std::string code = line.substr(line.find(' ') + 1);
      ++codes[code];
      if (code == "reserved") ++reserved_per_call[call];
    }
  }
  EXPECT_EQ(codes["reserved"], 32) << "the authority's limit";
  EXPECT_EQ(codes["reserved"] + codes["execution_in_doubt"] + codes["execution_backlog_full"], 80);
  for (const auto& [call, times] : reserved_per_call) EXPECT_EQ(times, 1) << call;
  EXPECT_EQ(query("SELECT count(*), count(DISTINCT execution_id) FROM executions;"), "32|32\n");
}

TEST_F(LedgerProcessTest, KilledWritersLeaveASoundFileWithEveryAcknowledgedReceipt) {
  std::set<std::string> acknowledged;  // terminal receipts the writer was told are stored
  std::set<std::string> attempted;
  for (int round = 0; round < 25; ++round) {
    const std::string principal = "crash" + std::to_string(round);
    const Child child = start_child(principal);
    // After its first acknowledged receipt, at varying moments, so that kills land in every
    // phase of a transaction.
    std::string text = read_child_until(child, "T ");
    text += read_child(child, (round * 7) % 40);
    kill(child.pid, SIGKILL);
    text += read_child(child);
    const int status = reap(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " ended by itself: " << status;
    for (const std::string& line : lines_of(text)) {
      (line[0] == 'T' ? acknowledged : attempted).insert(line.substr(2));
    }
  }
  ASSERT_GE(acknowledged.size(), 25u);
  EXPECT_EQ(query("PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(query("PRAGMA foreign_key_check;"), "");
  for (const std::string& seed : acknowledged) {
    ASSERT_EQ(query("SELECT terminal_outcome FROM executions WHERE execution_id = '" +
                    sha256_hex_text("binding " + seed) + "';"),
              "completed\n")
        << seed;
  }
  // Every reserved execution kept the attempt recorded before it.
  EXPECT_EQ(query("SELECT count(*) FROM executions AS e WHERE NOT EXISTS (SELECT 1 FROM audit_events AS a"
                  " WHERE a.execution_id = e.execution_id AND a.outcome = 'attempted');"),
            "0\n");
  // What the kills left open: at most one execution per round, each of a process now gone.
  const int open = std::stoi(query("SELECT count(*) FROM executions WHERE terminal_event_id IS NULL;"));
  EXPECT_LE(open, 25);
  EXPECT_EQ(query("SELECT count(*) FROM execution_processes;"), std::to_string(open) + "\n");
  std::set<std::string> unacknowledged;
  for (const std::string& seed : attempted) {
    if (!acknowledged.contains(seed)) unacknowledged.insert(sha256_hex_text("binding " + seed));
  }
  for (const std::string& id :
       lines_of(query("SELECT execution_id FROM executions WHERE terminal_event_id IS NULL;"))) {
    EXPECT_TRUE(unacknowledged.contains(id)) << id;
  }

  auto report = close_abandoned_executions(ledger, keys_of({7}), now_unix_ms());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->closed, static_cast<std::size_t>(open));
  EXPECT_EQ(report->running + report->unowned + report->other_key, 0u);
  EXPECT_EQ(query("SELECT count(*) FROM executions WHERE terminal_event_id IS NULL;"), "0\n");
  EXPECT_EQ(query("SELECT count(*), count(DISTINCT e.execution_id) FROM executions AS e JOIN audit_events AS t"
                  " ON t.event_id = e.terminal_event_id WHERE e.terminal_outcome = 'indeterminate'"
                  " AND json_extract(t.record_json, '$.errorKind') = 'process_ended';"),
            std::to_string(open) + "|" + std::to_string(open) + "\n");
  EXPECT_EQ(query("SELECT count(*) FROM execution_processes;"), "0\n");
  EXPECT_EQ(query("PRAGMA integrity_check;"), "ok\n");
  // With nothing left to close, the keys (the saved account, at start) are not even read.
  const KeySource unreadable = []() -> Result<std::vector<foundation::SessionDigestKey>> {
    return fail(Error{"unreadable", "no"});
  };
  auto again = close_abandoned_executions(ledger, unreadable, now_unix_ms());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->closed, 0u);
}

TEST_F(LedgerProcessTest, StartUpClosesOnlyWhatEndedProcessesLeftAndTheOwnerResolvesTheRest) {
  const std::uint64_t now = now_unix_ms();
  // A material call whose process was killed during the effect.
  const Child child = start_child("material");
  ASSERT_EQ(lines_of(read_child_until(child, "reserved\n")), std::vector<std::string>{"reserved"});
  kill(child.pid, SIGKILL);
  reap(child);
  // One of this (running) process, one whose process ran before the machine restarted, one
  // that no key given here can seal.
  const TestCall mine = make_call(ledger, "mine");
  const TestCall before_restart = make_call(ledger, "before-restart");
  TestCall other_tenant = make_call(ledger, "other-tenant");
  other_tenant.context.session_digest_key = test_key(9);
  for (const TestCall* c : std::initializer_list<const TestCall*>{&mine, &before_restart, &other_tenant}) {
    ASSERT_TRUE(reserve_dispatch_authorization(c->context, c->invocation, c->tool, c->digests, now));
  }
  query("UPDATE execution_processes SET process_tag = 'another-boot/1/1' WHERE execution_id IN ('" +
        before_restart.digests.binding + "', '" + other_tenant.digests.binding + "');");

  auto report = close_abandoned_executions(ledger, keys_of({7}), now + 1);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->closed, 2u);
  EXPECT_EQ(report->running, 1u);
  EXPECT_EQ(report->other_key, 1u);
  const TestCall material = make_call(ledger, "material", "mcp.call");
  auto terminal_of = [&](const TestCall& c) {
    return query("SELECT terminal_outcome FROM executions WHERE execution_id = '" + c.digests.binding + "';");
  };
  EXPECT_EQ(terminal_of(material), "indeterminate\n");
  EXPECT_EQ(terminal_of(before_restart), "indeterminate\n");
  EXPECT_EQ(terminal_of(mine), "\n");
  EXPECT_EQ(terminal_of(other_tenant), "\n");

  // Closed as indeterminate it no longer counts as unresolved, but the material tool stays
  // blocked for its authority until the owner says what happened; its replay is refused.
  const TestCall next = make_call(ledger, "material-2", "mcp.call");
  auto blocked = reserve_dispatch_authorization(next.context, next.invocation, next.tool, next.digests, now + 2);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, "material_reconciliation_required");
  auto replay =
      reserve_dispatch_authorization(material.context, material.invocation, material.tool, material.digests, now + 2);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().code, "material_outcome_unknown");

  EXPECT_EQ(resolve_indeterminate_execution(ledger, test_key(9), material.digests.binding, Outcome::failed, now + 3)
                .error()
                .code,
            "audit_integrity_failed");
  ASSERT_TRUE(resolve_indeterminate_execution(ledger, test_key(7), material.digests.binding, Outcome::failed, now + 3));
  EXPECT_EQ(terminal_of(material), "failed\n");
  EXPECT_EQ(resolve_indeterminate_execution(ledger, test_key(7), material.digests.binding, Outcome::completed, now + 4)
                .error(),
            (Error{"already_exists", "execution is not indeterminate"}));
  EXPECT_TRUE(reserve_dispatch_authorization(next.context, next.invocation, next.tool, next.digests, now + 5));
  auto settled =
      reserve_dispatch_authorization(material.context, material.invocation, material.tool, material.digests, now + 6);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().code, "replay_detected");
}

}  // namespace
}  // namespace zorvik::test
