// The checks the dispatch's gates call that need no ledger: the host defect error, the path
// gate, the toolchain-folder test, the routine pre-effect checks,
// credential provenance, the effect-admission errors and the one "not in this build" refusal.
// Used by the dispatch (dispatch.h) and by its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/broker/catalog.h"
#include "core/broker/records.h"
#include "core/foundation/outbound_lease.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::broker {

using toolkit::host_defect_error;

// {"unavailable", "<what> is not available in this build"}: a check or capture whose subsystem
// this build does not have refuses instead of passing.
Error unavailable_in_build(std::string_view what);

// True when a component is ".cargo", ".rustup", ".nvm", ".volta" or ".pyenv", or three
// consecutive components are ".local", "share", "uv" (compared case-sensitively).
bool is_toolchain_path(const std::filesystem::path& path);

// The path gate: each path argument of the tool's traits resolved exactly as the file tools resolve it, made real
// (missing names appended to the real ancestor), then refused when protected ("protected_path")
// or, for a destination, inside a toolchain folder. A text that does not resolve is refused
// with the resolver's error.
Result<void> check_protected_paths(const LocalToolDefinition& tool, const Json& args);

// "yyyy-MM-ddTHH:mm:ss" as seconds since 1970 with no time zone; a day past the month's end
// counts on into the next month. None for any other shape.
std::optional<std::int64_t> parse_local_timestamp(std::string_view text);

// The pre-effect check of routine tools: the event window of a tool with that trait (against
// `now_ms`), and for a tool acting on the window in front its own `before_effect` check of the
// host (refused as not available when the tool has no `ToolSpec`); other tools pass.
Result<void> precheck_routine_effect(const LocalToolDefinition& tool, const toolkit::ToolSpec* spec,
                                     const toolkit::PreflightCall& call, std::uint64_t now_ms);

// The credential texts of a call at the places its tool's traits name, in their order; empty
// for a tool without credential arguments.
std::vector<std::string> collect_credential_texts(const LocalToolDefinition& tool, const Json& args);
// The secrets a call takes from the owner's words: its credential texts, and the texts of its
// secret arguments of at least `kShortestOwnerWordsSecret` bytes, each once and only where it stands
// in the owner's source text. Shorter secret-argument texts are left out, since masking them would take
// ordinary words out of the owner's message.
inline constexpr std::size_t kShortestOwnerWordsSecret = 4;
std::vector<std::string> secrets_from_owner_words(const LocalToolDefinition& tool, const Json& args,
                                                  std::string_view owner_source);
// Some credential is empty or is not a contiguous byte sequence of the owner's source text.
bool any_credential_outside_source(std::span<const std::string> credentials, std::string_view owner_source);
// The keyed digest that binds the credentials to the owner's request: the canonical array
// [label, principal, binding generation, source message digest, [keyed digest of each text]].
Result<std::string> serialize_credential_binding(const foundation::SessionDigestKey& key, std::string_view principal,
                                                 std::string_view binding_generation,
                                                 std::string_view source_message_sha256,
                                                 std::span<const std::string> credentials);

// The refusal at an effect-admission point whose lease is no longer valid: "input_halted" with
// the stop's text, or "halt_lease_expired" naming the point's label.
Error effect_admission_error(foundation::OutboundStop stop, std::string_view label);

inline constexpr std::string_view kBeforeEffectAdmission = "before effect admission";
inline constexpr std::string_view kDuringEffectAdmission = "during effect admission";
inline constexpr std::string_view kBeforeDurableIntent = "before durable intent";
inline constexpr std::string_view kBeforeHostEffect = "before host effect";

}  // namespace zorvik::broker
