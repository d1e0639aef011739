// The broker's fixed catalogue of the 96 local tools: name, schemas, capability words, access,
// audit event name, admission numbers and the traits the gates ask instead of the tool's name,
// and the masking of secret arguments wherever a call is shown. Read by the typed call entry,
// the dispatch, argument validation, the ledger's reservation, the model-facing catalogue, the
// turn's progress and the approval views.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/broker/records.h"
#include "core/foundation/owner_secrets.h"

namespace zorvik::broker {

// A tool's access class is its effect class: read (0), write (1), material (2).
using ToolAccess = ToolEffectClass;

// A path argument the path gate reads: the argument key, whether it may hold a list of paths,
// and whether the tool writes there (then toolchain folders are refused too).
struct PathArgument {
  std::string_view key;
  bool list = false;
  bool destination = false;
};

// Which fact of a completed call's output names what the call made or touched, for the turn's
// receipts.
enum class EvidenceReference : std::uint8_t {
  none,
  general,  // the output's "path", "outputPath" or "to"
  path,
  to,
  root,
  git_repository,
  git_commit,
  web_page,
  mail,
  job,
  channel,
  channel_message,
};

// What the gates and the views ask of a tool; the catalogue entry's "traits" member.
struct ToolTraits {
  // The arguments naming files or folders the tool reads, lists, writes or runs in.
  std::span<const PathArgument> path_arguments;
  // The arguments whose values are never shown in a preview, a card, an audit line or a log.
  std::span<const std::string_view> secret_arguments;
  // An undoable file or document write: admission prepares the turn's undo scope for it.
  bool rollback_scope = false;
  // The argument naming the folder the tool runs in; admission binds the resolved folder to the call.
  std::optional<std::string_view> working_folder;
  // Acts on whatever window is in front, which the foreground surface probe must show to be safe.
  bool foreground_surface = false;
  // A committed effect of the tool releases or keeps the emergency stop itself.
  bool moves_emergency_stop = false;
  // Its "start" and "end" arguments are an event window checked before the effect.
  bool event_window = false;
  // Where the arguments hold credentials, which must be the owner's own words: dotted paths into
  // the arguments, "*" standing for every element of a list and a number for one element.
  std::span<const std::string_view> credential_arguments;
  // Admission checks the call with the tool's own admission hook before the reservation.
  bool admission_check = false;
  // The tool's own capture hook records the facts the owner reviews and the approval binds.
  bool material_capture = false;
  // Each call spends one use of the turn's request grant.
  bool spends_request_grant = false;
  // The sentences composed from a call's arguments (the template language is in the broker's
  // tool_texts.h): the note of a completed call (empty: none) and the card of a material call
  // (empty: the generic card).
  std::string_view note;
  std::string_view card;
  EvidenceReference evidence_reference = EvidenceReference::none;
  // Its output names a screen image the turn hands the model.
  bool captures_image = false;
  // Runs, lists or reshapes saved sub-agents: a sub-agent's own turn is never offered it.
  bool manages_sub_agents = false;
  // Added to the refusal when a call passes a folder argument the tool does not take.
  std::string_view folder_hint;
};

// One catalogue entry. Every text lives for the whole run; a definition owns nothing and is
// copied freely.
struct LocalToolDefinition {
  std::string_view name;
  // The JSON Schema texts as the catalogue holds them (compact, keys in byte order).
  std::string_view input_schema;
  std::string_view output_schema;
  std::span<const std::string_view> capabilities;
  ToolAccess access = ToolAccess::read;
  std::string_view audit_event;
  std::uint64_t rate_window_ms = 0;
  std::uint32_t rate_limit = 0;
  std::optional<std::uint32_t> unresolved_limit;
  // Lowercase hexadecimal SHA-256 of the exact bytes of `input_schema`.
  std::string_view schema_sha256;
  ToolTraits traits;
};

// The 96 definitions in catalogue order (also the order offered to the model). The table is
// read from the catalogue compiled into the program on first use; later calls allocate nothing.
std::span<const LocalToolDefinition> local_tool_catalog();

// The definition whose name equals `name` byte for byte (no case folding, no trimming), or none.
const LocalToolDefinition* find_local_tool(std::string_view name);

// The schema digest of a catalogued tool; none for any other name.
std::optional<std::string> tool_schema_sha256(std::string_view name);

// What stands in for a secret argument's value wherever a call is shown: the mask the chat store
// also puts in the owner's words where a tool took a secret from them.
inline constexpr std::string_view kMaskedArgument = foundation::kMaskedSecret;

// Whether a member's name says it holds a secret: it contains "password", "secret", "token",
// "authorization", "apikey", "api_key" or "bearertoken" in any letter case.
bool names_secret(std::string_view key);

// A copy of the value with every member whose name says secret masked, at any depth.
Json mask_secret_names(const Json& value);

// The arguments of a call as they may be shown or recorded: the tool's secret arguments masked,
// and every member whose name says secret masked at any depth. A tool outside the catalogue
// (none) gets the second alone.
Json masked_arguments(const LocalToolDefinition* tool, const Json& args);
Json masked_arguments(std::string_view tool_name, const Json& args);

}  // namespace zorvik::broker
