// The consistency check of a parsed manifest, run before anything restores, recovers or
// compacts a record: a record that fails is left as found and the caller decides.
#include <algorithm>
#include <set>

#include "core/files/file_ops.h"
#include "core/files/rollback_store.h"
#include "core/foundation/path_rules.h"

namespace zorvik::files {

namespace {

using Subphase = WindowsTransactionSubphase;
using Direction = WindowsTransactionDirection;

// These refusals all go through rollback_corrupt, so the text is what tells which group of checks
// failed.
constexpr std::string_view kBounds = "rollback manifest has invalid target or lifetime bounds";
constexpr std::string_view kTarget = "rollback manifest contains an invalid target or content hash";
constexpr std::string_view kDacl = "rollback target contains an invalid durable Windows DACL";
constexpr std::string_view kIdentity = "Windows rollback transaction identity metadata is incomplete or ambiguous";
constexpr std::string_view kPreState = "rollback target pre-state metadata is inconsistent";
constexpr std::string_view kJournal = "rollback journal contains invalid or duplicate applied targets";

// An absent digest passes; whether one has to be present is decided by the checks that use it.
bool optional_hex64(const std::optional<std::string>& text) { return !text || is_hex64(*text); }

// An absent state fails, so callers need no separate presence test. The state is held against the
// digest from before the change; the next helper uses the digest from after it.
bool consistent_with_pre_state(const std::optional<WindowsPersistedObjectState>& state, const RollbackSnapshot& s) {
  return state && object_state_matches_snapshot(*state, s, s.content_sha256, true);
}

bool consistent_with_post_effect(const std::optional<WindowsPersistedObjectState>& state, const RollbackSnapshot& s) {
  return state && object_state_matches_snapshot(*state, s, s.post_effect_sha256, false);
}

bool same_identity(const std::optional<WindowsFileIdentity>& identity,
                   const std::optional<WindowsPersistedObjectState>& state) {
  return identity && state && *identity == state->identity;
}

// Compares the enumerators' numeric values, so they have to be declared in the order of the steps.
bool at_least(Subphase subphase, Subphase floor) { return static_cast<int>(subphase) >= static_cast<int>(floor); }

bool one_of(Subphase subphase, std::initializer_list<Subphase> set) {
  return std::find(set.begin(), set.end(), subphase) != set.end();
}

// The transaction of a target of any manifest other than a move.
bool transaction_consistent(const RollbackSnapshot& s, const WindowsTransactionState& t) {
  // The direction is dereferenced unchecked: check_target has refused a transaction without one
  // before it calls this.
  const bool forward = *t.direction == Direction::forward;
  // D: the transaction displaces an object from the target name.
  const bool displaces = forward ? s.existed : (s.existed && s.post_effect_sha256.has_value());
  // Take a target that existed. If the change left content (a post-effect digest), its rollback
  // has to displace that content: displaces and p are true. If the change left none, the name is
  // free: displaces is false and q is true.
  const bool p = !forward && displaces;
  const bool q = !forward && s.existed && !s.post_effect_sha256;
  // The object that goes to the backup leaf: going forward it is the one from before the change,
  // in a rollback the one the change left.
  const auto& displaced = forward ? t.displaced_state : t.rollback_displaced_state;
  const Subphase sub = t.subphase;

  if (!t.staging_leaf || t.backup_leaf.has_value() != displaces) return false;

  // Only the intent is on record at this step, so no identity of a staged, backup or installed
  // object may be known yet.
  if (sub == Subphase::staging_intent) {
    if (t.staging_identity || t.backup_identity || t.installed_identity || t.installed_state) return false;
    if (forward || q) return !t.displaced_state && !t.rollback_displaced_state;
    if (p) {
      return consistent_with_pre_state(t.displaced_state, s) &&
             consistent_with_post_effect(t.rollback_displaced_state, s);
    }
    // Only the rollback of a target that did not exist before gets here; forward, p and q cover
    // the rest.
    return true;
  }

  // The staging object has been made, so its identity is required, but it is not yet recorded as
  // the one to install. The two removal steps keep that identity too.
  if (one_of(sub, {Subphase::staging_created, Subphase::staging_remove_intent, Subphase::staging_removed})) {
    if (!t.staging_identity || t.backup_identity || t.installed_identity || t.installed_state) return false;
    if (t.displaced_state.has_value() != displaces) return false;
    if (t.displaced_state && !consistent_with_pre_state(t.displaced_state, s)) return false;
    return !p || consistent_with_post_effect(t.rollback_displaced_state, s);
  }

  // "staged" and every later step: the staged object is the one to install.
  if (!t.staging_identity || !t.installed_state || t.installed_state->identity != *t.staging_identity) return false;
  // A rollback of a target that existed installs the old content again; the other cases use the
  // digest from after the change.
  const auto& install_digest = (!forward && s.existed) ? s.content_sha256 : s.post_effect_sha256;
  if (!object_state_matches_snapshot(*t.installed_state, s, install_digest, false)) return false;
  if (displaces && !consistent_with_pre_state(t.displaced_state, s)) return false;
  // Outside p the rollback's displaced state has to be absent, so a forward transaction that
  // carries one is refused.
  if (p ? !consistent_with_post_effect(t.rollback_displaced_state, s) : t.rollback_displaced_state.has_value()) {
    return false;
  }

  if (sub == Subphase::staged) return !t.backup_identity && !t.installed_identity;
  // The backup identity is required from the intent on, before the object is known to have moved.
  // The installed identity stays absent until the install is done.
  if (one_of(sub, {Subphase::displace_intent, Subphase::displaced, Subphase::install_intent})) {
    return !t.installed_identity && (!displaces || same_identity(t.backup_identity, displaced));
  }
  if (one_of(sub, {Subphase::installed, Subphase::cleanup_intent, Subphase::cleanup})) {
    // Installing gives the staged object its final name, so both identities have to be equal; the
    // check further up ties them to the installed state as well.
    return t.installed_identity && *t.installed_identity == *t.staging_identity &&
           (!displaces || same_identity(t.backup_identity, displaced));
  }
  // The restore steps.
  return !t.backup_identity || same_identity(t.backup_identity, displaced);
}

// The destination's transaction of a move that replaced an existing file: the destination's
// old object waits at the backup leaf, the source's object holds the destination name.
bool move_transaction_consistent(const RollbackSnapshot& source, const RollbackSnapshot& destination,
                                 const WindowsTransactionState& t) {
  // A move installs the source's own object and stages nothing, so staging members are refused,
  // and so are the steps before "staged".
  if (!t.backup_leaf || t.staging_leaf || t.staging_identity || !at_least(t.subphase, Subphase::staged)) return false;
  if (!t.displaced_state || !t.installed_state || !t.backup_identity || !t.installed_identity) return false;
  if (t.rollback_displaced_state) return false;
  if (*t.backup_identity != t.displaced_state->identity || *t.installed_identity != t.installed_state->identity) {
    return false;
  }
  if (!consistent_with_pre_state(t.displaced_state, destination)) return false;
  // The move leaves the source's content unchanged: with a.txt moved over b.txt, the installed
  // state has to match the snapshot of a.txt and the displaced state that of b.txt.
  if (!consistent_with_pre_state(t.installed_state, source)) return false;
  // Going forward, the steps from "staged" on pass; a rollback is accepted only at cleanup or in
  // one of the four restore steps.
  if (*t.direction == Direction::rollback &&
      !one_of(t.subphase, {Subphase::cleanup, Subphase::restore_displace_intent, Subphase::restore_displaced,
                           Subphase::restore_install_intent, Subphase::restore_installed})) {
    return false;
  }
  return true;
}

// Stops at the first failure. `seen` is shared by the calls for one manifest, which is how a
// duplicate is found across targets.
Result<void> check_target(const RollbackManifest& m, std::size_t index, const foundation::SensitiveLocations& locations,
                          std::set<std::string>& seen) {
  const RollbackSnapshot& s = m.targets[index];
  auto normalized = ZORVIK_TRY(guard_protected_path_form(s.target, &locations));
  // The normalized path goes into the set, not the text as given, so two spellings with the same
  // normalized form count as one target and are refused.
  if (!normalized.starts_with('/') || !seen.insert(normalized).second) return fail(rollback_corrupt(kTarget));
  if (!optional_hex64(s.content_sha256) || !optional_hex64(s.post_effect_sha256) || s.bytes > kMaxTargetBytes) {
    return fail(rollback_corrupt(kTarget));
  }

  // The three members belong together: none or all three may be present, and a count of 1 or 2 is
  // refused below.
  const int dacl_members =
      int{s.dacl_descriptor.has_value()} + int{s.dacl_sha256.has_value()} + int{s.dacl_protected.has_value()};
  if (dacl_members != 0) {
    if (dacl_members != 3 || s.dacl_descriptor->empty() || s.dacl_descriptor->size() > kMaxDescriptorBytes ||
        !is_hex64(*s.dacl_sha256)) {
      return fail(rollback_corrupt(kDacl));
    }
    // The digest is worked out from the descriptor and the protected flag together, so it is
    // checked against both.
    const auto digest = dacl_digest(*s.dacl_descriptor, *s.dacl_protected);
    if (!digest || *digest != *s.dacl_sha256) return fail(rollback_corrupt(kDacl));
  }

  if (!s.parent_identity) return fail(rollback_corrupt(kIdentity));
  // With an original identity, basic info has to be present exactly when the target existed, and
  // an existing target needs its DACL too. Without an identity, only a target that did not exist
  // passes.
  if (s.original_identity) {
    if (s.basic_info.has_value() != s.existed || (s.existed && dacl_members == 0))
      return fail(rollback_corrupt(kIdentity));
  } else if (s.existed) {
    return fail(rollback_corrupt(kIdentity));
  }
  if (!s.streams || !stream_inventory_canonical(*s.streams)) return fail(rollback_corrupt(kIdentity));

  if (const auto& t = s.windows_transaction) {
    // Has to come before the consistency checks, which dereference the direction.
    if (!t->direction || t->subphase == Subphase::none) return fail(rollback_corrupt(kIdentity));
    if ((t->staging_leaf && !is_safe_leaf_name(*t->staging_leaf)) ||
        (t->backup_leaf && !is_safe_leaf_name(*t->backup_leaf))) {
      return fail(rollback_corrupt(kIdentity));
    }
    // In an overwriting move only target 1, the destination, may carry a transaction; one on the
    // source at index 0 fails. Testing the index first also means that targets[0] is a different
    // target from this one.
    const bool consistent = m.operation == RollbackOperation::move_overwrite
                                ? index == 1 && move_transaction_consistent(m.targets[0], s, *t)
                                : transaction_consistent(s, *t);
    if (!consistent) return fail(rollback_corrupt(kIdentity));
  }

  if (s.existed) {
    // The snapshot's name follows from the position: target 1 has to name "target-1.bin", so a
    // manifest cannot point at another file or share one between targets.
    if (s.snapshot_file != "target-" + std::to_string(index) + ".bin") return fail(rollback_corrupt(kPreState));
  } else if (s.snapshot_file) {
    return fail(rollback_corrupt(kPreState));
  }
  // A content digest is present exactly when the target existed, and a target that did not exist
  // has to have a size of 0.
  if (s.content_sha256.has_value() != s.existed || (!s.existed && s.bytes != 0))
    return fail(rollback_corrupt(kPreState));
  return {};
}

}  // namespace

// The result refers either to the caller's object or into `worked_out`, so both have to outlive
// its use. `worked_out` stays empty when locations are given.
const foundation::SensitiveLocations& given_or_current_locations(
    const foundation::SensitiveLocations* given, std::optional<foundation::SensitiveLocations>& worked_out) {
  if (given) return *given;
  worked_out = foundation::SensitiveLocations::current();
  return *worked_out;
}

// Changes nothing in the manifest or on disk. The bounds come first, then each target, then the
// journal, whose indexes are measured against the target list.
Result<void> recover_rollback_store(const RollbackManifest& m, const foundation::SensitiveLocations* given) {
  const std::size_t limit = m.operation == RollbackOperation::batch ? kMaxBatchTargets : kMaxTargets;
  // The order of the two times is tested before they are subtracted, so the difference cannot wrap
  // below zero.
  if (m.targets.empty() || m.targets.size() > limit || m.expires_at_ms < m.created_at_ms ||
      m.expires_at_ms - m.created_at_ms > kMaxRollbackLifetimeMs) {
    return fail(rollback_corrupt(kBounds));
  }
  // Worked out at most once and used for the whole loop, so all targets are held against the same
  // locations.
  std::optional<foundation::SensitiveLocations> worked_out;
  const foundation::SensitiveLocations& locations = given_or_current_locations(given, worked_out);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < m.targets.size(); ++i) {
    ZORVIK_TRY(check_target(m, i, locations, seen));
  }
  std::set<std::uint64_t> applied;
  for (const std::uint64_t index : m.applied_targets) {
    // With two targets the journal {1, 0} passes; {0, 2} is out of range and {1, 1} repeats an
    // index. Order does not matter here.
    if (index >= m.targets.size() || !applied.insert(index).second) return fail(rollback_corrupt(kJournal));
  }
  return {};
}

}  // namespace zorvik::files
