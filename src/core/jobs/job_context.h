// The instruction context a job created from a turn is decided in: the installation's context
// mode (chosen by the environment, rolled out by installation) and the facts of the sealed
// desktop context pinned on the job. Used by the job preparation and the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/jobs/job_record.h"

namespace zorvik::jobs {

inline constexpr std::string_view kContextModeLegacy = "legacy";
inline constexpr std::string_view kContextModeShadow = "shadow";
inline constexpr std::string_view kContextModeExternalRetrieval = "external-retrieval";
inline constexpr std::string_view kContextRegistryVersion = "desktop-instructions.v1";

// The mode for a subject key. ZORVIK_CONTEXT_MODE exactly "legacy" or "shadow" selects that
// mode; anything else asks for "external-retrieval", which ZORVIK_CONTEXT_ROLLOUT_PERCENT (an
// unsigned 32-bit decimal with an optional "+", else 100) grants to the keys whose SHA-256's
// first four bytes, big-endian, modulo 100 fall below it; the others, and an empty key below
// 100, get "shadow". Reads the environment on every call; never fails.
std::string_view context_mode_for(std::string_view subject_key);

// The `agent-runtime/workspace` folder of the data folder as text; empty without a data folder.
// The same for every job of one installation, so the rollout selects installations.
std::string job_subject_key();

// The envelope pinned for a goal in "shadow" or "external-retrieval" mode; the context build's
// error otherwise (an image goal's grant written first).
Result<JobContextEnvelope> build_job_context_envelope(std::string_view goal);

}  // namespace zorvik::jobs
