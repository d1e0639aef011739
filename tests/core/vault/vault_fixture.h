// Homes for the vault's tests: the master key's one fixed target in the private Secret Service is
// taken in turns (none stored, none cached at the start and at the end), a home of the test's own,
// and views of the vault from outside (the sqlite3 program, the audit log, the stored key).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/broker/toolcall_fixture.h"
#include "support/secret_session.h"
#include "support/test_support.h"

namespace zorvik::vault {

// Holds the turn on the master key from construction to destruction.
class MasterKeyTurn {
 public:
  explicit MasterKeyTurn(const std::filesystem::path& session_dir);
  ~MasterKeyTurn();
  MasterKeyTurn(const MasterKeyTurn&) = delete;
  MasterKeyTurn& operator=(const MasterKeyTurn&) = delete;

 private:
  int lock_ = -1;
};

// Views of one home's vault.
struct VaultViews {
  std::filesystem::path data;
  std::filesystem::path file() const { return data / "vault.sqlite3"; }
  std::string sql(const std::string& statement) const;
  std::vector<Json> audit_lines(std::string_view kind) const;
  // The stored master key, base64 as kept; empty when none.
  static std::string stored_key_text();
};

// A home and the key's turn, for the vault's own operations.
class VaultHome : public test::SecretServiceTest {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  test::ScopedEnv no_audit_post{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};
  std::unique_ptr<MasterKeyTurn> turn;
  VaultViews vault{home.path() / ".zorvik-studio"};

  void SetUp() override;
  void TearDown() override;
};

// The same over the broker's home, for calls through the broker's entry.
class VaultCallHome : public broker::ToolCallHome {
 protected:
  test::ScopedEnv no_audit_post{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};
  std::unique_ptr<MasterKeyTurn> turn;
  VaultViews vault;

  void SetUp() override;
  void TearDown() override;
};

}  // namespace zorvik::vault
