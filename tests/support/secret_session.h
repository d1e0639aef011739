// Fixtures for tests that need the private Secret Service of tests/with-session.sh: they skip
// outside it, and tests of the one fixed account credential take turns through a lock file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/os_credential_store.h"

namespace zorvik::test {

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* session = std::getenv("ZORVIK_TEST_SESSION_DIR");
    if (session == nullptr) GTEST_SKIP() << "needs the private session: run through tests/with-session.sh";
    session_dir_ = session;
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

// The account credential has one fixed target: tests that use it take turns.
class AccountCredentialTest : public SecretServiceTest {
 protected:
  void SetUp() override {
    SecretServiceTest::SetUp();
    if (IsSkipped()) return;
    lock_ = open((session_dir_ / "account-credential.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_, 0);
    ASSERT_EQ(flock(lock_, LOCK_EX), 0);
    ASSERT_TRUE(foundation::delete_account_credential().has_value());
  }
  void TearDown() override {
    if (lock_ >= 0) {
      (void)foundation::delete_account_credential();
      close(lock_);
    }
  }
  int lock_ = -1;
};

}  // namespace zorvik::test
