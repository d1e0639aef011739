// Shared pieces of the ledger tests: a temporary home with its ledger, calls with distinct
// digests built through the real record builder, and views of the database from outside
// (a dump of every table, the sqlite3 program).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/broker/catalog.h"
#include "core/broker/internal/dispatch_audit.h"
#include "core/broker/records.h"
#include "core/ledger/ledger_store.h"
#include "support/test_support.h"

namespace zorvik::test {

// A home folder of its own for each test; the ledger lives under it.
class LedgerTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};

  std::filesystem::path ledger_path() const {
    return home.path() / ".zorvik-studio" / "local-tool-broker" / "v1" / "ledger.sqlite3";
  }
  ledger::LocalToolLedger open_ledger() {
    auto opened = ledger::open_local_tool_ledger();
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().code + ": " + opened.error().message);
    return opened.value_or(ledger::LocalToolLedger{});
  }
};

foundation::SessionDigestKey test_key(std::uint8_t fill);

// A broad policy, so that only the limit a test is about can refuse.
inline constexpr ledger::AdmissionPolicy kOpenPolicy{0, 0, 60000, 1000000};

// One call of the catalogue tool `tool_name` (with its entry's admission numbers) whose ids and
// digests all derive from `seed`; `principal` names the admission authority the limits count
// against.
struct TestCall {
  broker::DispatchContext context;
  broker::LocalToolInvocation invocation;
  broker::LocalToolDefinition tool;
  broker::InvocationDigests digests;
};
TestCall make_call(const ledger::LocalToolLedger& ledger, const std::string& seed,
                   const std::string& tool_name = "time.now", const std::string& principal = "owner");
// The same with a rate limit so high that it never refuses.
TestCall make_unlimited_call(const ledger::LocalToolLedger& ledger, const std::string& seed,
                             const std::string& principal = "owner");

// Closes the call's execution with a terminal step of `outcome` at `now`.
Result<std::string> close_call(const TestCall& call, ledger::LocalToolAuditOutcome outcome, std::uint64_t now);

// Every row of every table, in a fixed order: equal dumps mean equal contents.
std::string dump_tables(const std::filesystem::path& db);

// Runs the sqlite3 program on the file with the SQL and gives its output.
std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql);

}  // namespace zorvik::test
