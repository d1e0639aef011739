/*
 * Builds undo records from fixed values, so that a rendered record can be compared with a stored
 * text. new_file_manifest fills what both kinds share, and existing_file_manifest starts from its
 * result and changes the operation, the phase and the first target. Scope and access digests are
 * computed from the members they cover, so those members must be set first. In a transaction,
 * inode 41 with digest 'a' is the displaced file and inode 42 with digest 'b' the installed one.
 */
#include "core/files/manifest_fixture.h"

#include "core/files/file_ops.h"

namespace zorvik::files::test {

namespace {

// Lowest byte first on any host: 1000 is 0x3E8 and becomes E8 03 00 00.
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

WindowsFileIdentity identity(std::uint64_t inode) { return file_identity_from(2049, inode); }

WindowsBasicInfo basic_info() {
  return {133'000'000'000'000'000, 133'000'000'100'000'000, 133'000'000'200'000'000, 133'000'000'300'000'000, 0644};
}

WindowsPersistedObjectState state_of(std::uint64_t inode, char content_digit) {
  WindowsPersistedObjectState state;
  state.identity = identity(inode);
  state.content_sha256 = digest_of(content_digit);
  state.dacl_descriptor = test_descriptor(0644);
  state.dacl_protected = false;
  state.dacl_sha256 = *dacl_digest(state.dacl_descriptor, false);
  state.basic_info = basic_info();
  return state;
}

}  // namespace

RollbackScopeEnvelope test_scope() { return {"tenant-1", "device-1", "turn-1"}; }

std::vector<std::uint8_t> test_descriptor(std::uint32_t bits) {
  std::vector<std::uint8_t> out{'l', 'x', 'd', 1};
  put_le32(out, 1000);
  put_le32(out, 1000);
  put_le32(out, bits);
  put_le32(out, 0);
  return out;
}

std::string digest_of(char digit) { return std::string(64, digit); }

RollbackManifest new_file_manifest(const std::string& target) {
  RollbackManifest m;
  m.reference = kReference;
  m.scope = test_scope();
  m.scope_sha256 = rollback_scope_digest(m.scope);
  m.operation = RollbackOperation::write;
  m.created_at_ms = 1'700'000'000'000;
  m.expires_at_ms = m.created_at_ms + 86'400'000;
  RollbackSnapshot s;
  s.target = target;
  // Eight different bytes make a wrong byte order visible: the file id has to begin 1, 2, 3.
  s.parent_identity = file_identity_from(2049, 0x0807060504030201ULL);
  // Present but empty, which is written as [] and not as null.
  s.streams = std::vector<WindowsStreamDigest>{};
  m.targets.push_back(s);
  return m;
}

RollbackManifest existing_file_manifest(const std::string& target, bool transaction) {
  RollbackManifest m = new_file_manifest(target);
  m.operation = RollbackOperation::edit;
  m.phase = RollbackPhase::prepared;
  // Refers into the vector, so no target may be added while it is in use.
  RollbackSnapshot& s = m.targets[0];
  s.existed = true;
  s.bytes = 12;
  s.content_sha256 = digest_of('a');
  s.post_effect_sha256 = digest_of('b');
  s.snapshot_file = "target-0.bin";
  s.dacl_descriptor = test_descriptor(0644);
  s.dacl_protected = false;
  s.dacl_sha256 = dacl_digest(*s.dacl_descriptor, false);
  s.original_identity = identity(41);
  s.basic_info = basic_info();
  if (transaction) {
    WindowsTransactionState t;
    t.direction = WindowsTransactionDirection::forward;
    t.subphase = WindowsTransactionSubphase::installed;
    t.staging_leaf = ".report.txt.zorvik-stage-1";
    t.staging_identity = identity(42);
    t.backup_leaf = ".report.txt.zorvik-backup-1";
    t.backup_identity = identity(41);
    t.installed_identity = identity(42);
    t.displaced_state = state_of(41, 'a');
    t.installed_state = state_of(42, 'b');
    s.windows_transaction = t;
  }
  return m;
}

}  // namespace zorvik::files::test
