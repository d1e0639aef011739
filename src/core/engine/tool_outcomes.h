// What one completed or refused tool call means for the turn: the host-error table, the step
// status of a refusal, the repeat-refusal coaching note, the result preview, the receipt and
// host-note entries, a kept screen capture, the desktop-tools and platform switches, and the
// evidence reference that names what the call produced. Used by the loop's execution phase.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/broker/broker.h"
#include "core/engine/phase_outputs.h"
#include "core/model/model_client.h"

namespace zorvik::engine {

// How often each (tool name, error code) was refused this turn.
using RefusalCounts = std::map<std::pair<std::string, std::string>, std::uint32_t>;

// The broker codes of host faults (halt, replay, clock, envelope, contract, authority, audit,
// ledger, reconciliation, lease): each ends the turn with the broker's error.
bool is_local_tool_host_error(std::string_view code);
// "failed", "needs_setup" or "denied".
std::string_view step_status_for_error(std::string_view code);
// Counts the refusal; every third one of the same tool and code returns the coaching note.
std::optional<std::string> refusal_repeat_note(RefusalCounts& counts, std::string_view tool, std::string_view code,
                                               std::string_view message);
// At most 600 characters and "…"; none for an output that previews as blank.
std::optional<std::string> tool_output_preview(const Json& output);
// {"assetId","auditEventId","auditKind","note","outputDigest"}, or none without a reference or event id.
std::optional<Json> receipt_entry(const broker::CallResult& result, const std::optional<std::string>& reference);
// {"note","status":"completed","toolName":"host.note"}, the note cut to 600 characters.
Json host_note_entry(std::string_view text);
// A PNG capture inside the data folder's "captures" folder, for the next model request.
std::optional<model::ModelInputImage> capture_image_attachment(const Json& output);
// Off only for "0", "no", "off" or "false" (trimmed, any letter case) in
// QUILLMERE_AGENT_SESSION_DESKTOP_TOOLS_ENABLED.
bool desktop_tools_enabled();
// Whether the tool may run on this system: true for a name without a catalogue description,
// else only when its listed platforms include "windows". The catalogue describes the desktop
// host this program is, under that name; its "linux" stands for another host (without mail
// and calendar), so reading it here would refuse tools this program provides. A call failing
// this is refused before it is dispatched.
bool tool_runs_on_windows(std::string_view tool);
// Whether a catalogue entry's platform list names this host ("windows", as above).
bool platforms_include_this_host(std::span<const std::string_view> platforms);
// The planned calls' tool names in plan order, for the plan note.
std::vector<std::string> planned_tool_names(const std::vector<PlannerToolCall>& calls);
// A copy of the plan that the loop keeps while the model's answer goes on to the next phase.
std::vector<PlannerToolCall> copy_planned_calls(const std::vector<PlannerToolCall>& calls);
// SHA-256 of the value's compact JSON text.
std::string json_value_sha256(const Json& value);

// The short text naming what a completed call produced or touched; paths and URLs only as digests.
std::optional<std::string> tool_evidence_refs(std::string_view tool, const Json& output);

}  // namespace zorvik::engine
