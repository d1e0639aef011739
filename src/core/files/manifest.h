// The file "manifest.json" of an undo record: the record of the whole change (its scope, its
// operation, its lifetime, one saved state per target, its phase and its journal of applied
// targets), the text the writer produces and the strict reader.
//
// The text: pretty JSON with two-space indentation, one member or array element per line,
// members in the declared order below and every member always written (`null` for an absent
// optional value), byte strings as arrays of integers 0..255 (one byte per line), `[]` for an
// empty array, no newline after the final brace.
//
// The reader: exactly one JSON object (white space around it allowed); members in any order;
// members it does not know are skipped; a member given twice is an error; integers must fit
// their width (unsigned members refuse negative and fractional values); value-set texts must
// match exactly; an optional member that is absent or `null` reads as absent, except `phase`,
// `appliedTargets` and a transaction's `subphase`, which have defaults ("snapshotted", empty,
// "none") and for which `null` is an error. A record written as an array of its values is not
// accepted. Errors are "parse" errors whose text names the member ("targets[0].basicInfo: ...").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/files/records.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::files {

inline constexpr std::uint32_t kRollbackManifestVersion = 2;
inline constexpr std::size_t kMaxManifestBytes = 262144;

// The fixed label that separates the scope digest from every other SHA-256 the system takes.
// Stored digests depend on it: it never changes.
inline constexpr std::string_view kRollbackScopeLabel = "zorvik-rb-scope-2";
static_assert(kRollbackScopeLabel.size() == 17);

// The tenant, device and turn an undo record is bound to: the scope the broker hands an undoable
// file or document tool.
using RollbackScopeEnvelope = toolkit::RollbackScopeEnvelope;

using toolkit::rollback_scope_ids;

// Lowercase hex SHA-256 of the label, NUL, tenantId, NUL, deviceId, NUL, turnId.
std::string rollback_scope_digest(const RollbackScopeEnvelope& scope);

enum class RollbackOperation : std::uint8_t { write, edit, move_overwrite, binary_write, batch };
enum class RollbackPhase : std::uint8_t { snapshotted, prepared, applying, committed, restoring, restored };

std::string_view operation_text(RollbackOperation operation);
std::optional<RollbackOperation> operation_from_text(std::string_view text);
std::string_view phase_text(RollbackPhase phase);
std::optional<RollbackPhase> phase_from_text(std::string_view text);

// Members in written order; `targets[i]` is target i, which names its copy "target-<i>.bin".
struct RollbackManifest {
  std::uint32_t version = kRollbackManifestVersion;
  std::string reference;
  std::string scope_sha256;
  RollbackScopeEnvelope scope;
  RollbackOperation operation = RollbackOperation::write;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::vector<RollbackSnapshot> targets;
  RollbackPhase phase = RollbackPhase::snapshotted;
  std::vector<std::uint64_t> applied_targets;
  bool operator==(const RollbackManifest&) const = default;
};

// The two members a store entry is checked by before it is read whole.
struct RollbackManifestHeader {
  std::uint32_t version = 0;
  std::string reference;
  bool operator==(const RollbackManifestHeader&) const = default;
};

// The text of the manifest. Fails ({"json_write", ...}) only for a text member that is not
// valid UTF-8, which no checked record holds.
Result<std::string> render_rollback_manifest(const RollbackManifest& manifest);
Result<RollbackManifest> read_rollback_manifest(std::string_view text);
Result<RollbackManifestHeader> read_rollback_manifest_header(std::string_view text);
// The manifest read in one pass without a JSON value, when the text keeps to the form the writer
// produces (every member known and given once, strings of printable ASCII without escapes,
// integers without sign, fraction or exponent, `null` only for optional members); none for any
// other text, which the strict reader then decides. Whatever it reads, the strict reader reads
// too, to the same manifest; `read_rollback_manifest` tries it first.
std::optional<RollbackManifest> quick_read_rollback_manifest(std::string_view text);
// The text parsed once, for a reader that checks the header before it reads the whole.
Result<Json> parse_rollback_manifest(std::string_view text);
Result<RollbackManifest> rollback_manifest_from_json(const Json& object);
Result<RollbackManifestHeader> rollback_manifest_header_from_json(const Json& object);

}  // namespace zorvik::files
