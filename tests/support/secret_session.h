// Fixtures for tests that need the private Secret Service of tests/with-session.sh: they fail
// outside it with a message saying how to run them, and tests of the account credential each
// have a credential target of their own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/os_credential_store.h"
#include "support/test_support.h"

namespace zorvik::test {

inline void fail_outside_private_session() {
  FAIL() << "this test needs the private session of tests/with-session.sh: run it as "
            "`tests/with-session.sh ctest --test-dir build -R <test>` (or its test program through "
            "tests/with-session.sh)";
}

// The private session's folder. Outside the session: a fatal failure that says how to run the
// test, and none; the caller's SetUp returns at once.
inline std::optional<std::filesystem::path> private_session_dir() {
  if (const char* session = std::getenv("ZORVIK_TEST_SESSION_DIR")) return std::filesystem::path(session);
  fail_outside_private_session();
  return std::nullopt;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto session = private_session_dir();
    if (!session) return;
    session_dir_ = *session;
  }
  // A target of this test alone, removed afterwards.
  std::string fresh_target(std::string_view prefix = "ai.zorvik.studio.test.") {
    targets_.push_back(std::string(prefix) + random_hex(8));
    return targets_.back();
  }
  void TearDown() override {
    for (const auto& t : targets_) (void)foundation::delete_os_credential(t);
  }
  std::filesystem::path session_dir_;
  std::vector<std::string> targets_;
};

// A suffix no other test, in this process or another, has at the same time: the process and its
// count of turns.
inline std::string account_target_suffix() {
  static std::atomic<unsigned> turns{0};
  return "test-" + std::to_string(::getpid()) + "-" + std::to_string(++turns);
}

// While this lives the account credential of this process is the test's own: its target is
// suffixed (through the environment, so that every program the test starts, and the programs
// those start, use the same one), absent at the start and removed at the end. Tests of the
// account credential run side by side; start the programs that should see it while this lives.
class AccountCredentialTurn {
 public:
  AccountCredentialTurn() : target_(foundation::test_seams::kTestAccountTargetVariable, account_target_suffix()) {
    EXPECT_TRUE(foundation::delete_account_credential().has_value());
  }
  ~AccountCredentialTurn() { (void)foundation::delete_account_credential(); }
  AccountCredentialTurn(const AccountCredentialTurn&) = delete;
  AccountCredentialTurn& operator=(const AccountCredentialTurn&) = delete;

 private:
  ScopedEnv target_;
};

class AccountCredentialTest : public SecretServiceTest {
 protected:
  void SetUp() override {
    SecretServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    turn_.emplace();
  }
  void TearDown() override { turn_.reset(); }
  std::optional<AccountCredentialTurn> turn_;
};

// A fixed target of the keyring that the program has one of and several tests write and remove
// (the bring-your-own provider-key slots, the Microsoft account's tokens): the tests that use it
// take turns through a lock file in the session folder, `<name>.lock`, while this lives. As a
// fixture's member it is taken before the fixture's set-up and let go after its tear-down.
// Outside the private session it does nothing (the fixture's set-up says how to run the test).
class KeyringTargetTurn {
 public:
  explicit KeyringTargetTurn(std::string_view name) {
    const char* session = std::getenv("ZORVIK_TEST_SESSION_DIR");
    if (!session) return;
    const auto lock = std::filesystem::path(session) / (std::string(name) + ".lock");
    lock_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(lock_, 0) << lock;
    if (lock_ >= 0) {
      EXPECT_EQ(flock(lock_, LOCK_EX), 0);
    }
  }
  ~KeyringTargetTurn() {
    if (lock_ >= 0) close(lock_);
  }
  KeyringTargetTurn(const KeyringTargetTurn&) = delete;
  KeyringTargetTurn& operator=(const KeyringTargetTurn&) = delete;

 private:
  int lock_ = -1;
};

}  // namespace zorvik::test
