/*
 * Gives each vault test sole use of the one stored master key and lets it look at the vault from
 * outside. A turn waits for an exclusive file lock, then clears the stored and the cached key; its
 * end clears both again before the lock goes, so the next holder starts with none. Both homes drop
 * the turn before their base TearDown.
 */
#include "core/vault/vault_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "core/foundation/os_credential_store.h"
#include "core/ledger/ledger_fixture.h"
#include "core/vault/vault_key.h"
#include "support/input_halt_reset.h"
#include "support/secret_session.h"

namespace zorvik::vault {

MasterKeyTurn::MasterKeyTurn(const std::filesystem::path& session_dir) {
  // O_CLOEXEC keeps the descriptor out of the programs that tests run; an inherited copy would
  // hold the flock after this one is closed.
  lock_ = open((session_dir / "vault-master-key.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(lock_, 0);
  if (lock_ >= 0) {
    EXPECT_EQ(flock(lock_, LOCK_EX), 0);
  }
  EXPECT_TRUE(foundation::delete_os_credential(kMasterKeyTarget).has_value());
  (void)vault_lock_state();
}

MasterKeyTurn::~MasterKeyTurn() {
  (void)vault_lock_state();
  (void)foundation::delete_os_credential(kMasterKeyTarget);
  if (lock_ >= 0) close(lock_);
}

std::string VaultViews::sql(const std::string& statement) const { return test::sqlite3_cli(file(), statement); }

std::vector<Json> VaultViews::audit_lines(std::string_view kind) const {
  std::vector<Json> lines;
  std::ifstream in(data / "audit.log.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Json parsed = Json::parse(line);
    if (parsed["kind"] == kind) lines.push_back(std::move(parsed));
  }
  return lines;
}

// A failed read and an absent key both give an empty string.
std::string VaultViews::stored_key_text() {
  auto stored = foundation::read_os_credential_text(kMasterKeyTarget);
  if (!stored || !stored->has_value()) return {};
  return (*stored)->view();
}

void VaultHome::SetUp() {
  SecretServiceTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  turn = std::make_unique<MasterKeyTurn>(session_dir_);
}

void VaultHome::TearDown() {
  turn.reset();
  test::clear_input_halt();
  SecretServiceTest::TearDown();
}

void VaultCallHome::SetUp() {
  const auto session = test::private_session_dir();
  if (!session) return;
  turn = std::make_unique<MasterKeyTurn>(*session);
  broker::ToolCallHome::SetUp();
  vault.data = data();
}

void VaultCallHome::TearDown() {
  turn.reset();
  broker::ToolCallHome::TearDown();
}

}  // namespace zorvik::vault
