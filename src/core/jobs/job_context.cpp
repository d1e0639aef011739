/*
 * Decides which context mode a subject key runs under and builds the envelope of context facts
 * pinned on a job. The mode comes from an explicit setting first, then from a percentage rollout
 * that hashes the key into one of 100 buckets. Nothing is cached, so a changed setting counts from
 * the next call.
 */
#include "core/jobs/job_context.h"

#include <charconv>
#include <cstdint>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/context/turn_context_report.h"
#include "core/foundation/paths.h"
#include "core/foundation/service_config.h"

namespace zorvik::jobs {

namespace {

constexpr std::uint32_t kFullRollout = 100;

// An optional "+" then only digits, fitting 32 bits; anything else is the full rollout.
std::uint32_t rollout_percent() {
  const auto value = foundation::context_rollout_percent_setting();
  if (!value) return kFullRollout;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  // A second sign, a minus, a space or a decimal point is refused here, so "+25" gives 25 while
  // "++25" and "-1" give 100.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return kFullRollout;
  std::uint32_t percent = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), percent);
  // Digits alone can still overflow: 4294967296 does not fit and gives 100.
  if (ec != std::errc() || end != text.data() + text.size()) return kFullRollout;
  return percent;
}

}  // namespace

std::string_view context_mode_for(std::string_view subject_key) {
  // Answers the constants and not the setting's own text, which is a local here and would leave
  // the returned view dangling.
  if (const auto mode = foundation::context_mode_setting(); mode && unicode::is_valid_utf8(*mode)) {
    if (*mode == kContextModeLegacy) return kContextModeLegacy;
    if (*mode == kContextModeShadow) return kContextModeShadow;
  }
  const std::uint32_t percent = rollout_percent();
  if (percent >= kFullRollout) return kContextModeExternalRetrieval;
  // Without a key there is nothing to tell installations apart, so a partial rollout leaves them
  // in shadow.
  if (subject_key.empty() || percent == 0) return kContextModeShadow;
  const Sha256Digest digest = sha256(subject_key);
  // First bytes 00 00 01 05 make 261, so bucket 61: shadow at 61 percent, external retrieval at
  // 62. A key's bucket is fixed, so raising the percentage only adds keys.
  const std::uint32_t bucket = ((std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                                (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]}) %
                               100;
  return bucket < percent ? kContextModeExternalRetrieval : kContextModeShadow;
}

std::string job_subject_key() {
  const auto data = foundation::data_dir();
  if (!data) return {};
  return (*data / "agent-runtime" / "workspace").string();
}

Result<JobContextEnvelope> build_job_context_envelope(std::string_view goal) {
  auto report = ZORVIK_TRY(context::build_external_retrieval_context(goal));
  JobContextEnvelope envelope;
  envelope.contextHash = std::move(report.contextHash);
  envelope.kernelVersion = std::string(context::kKernelVersion);
  envelope.registryVersion = std::string(kContextRegistryVersion);
  envelope.instructionIds = std::move(report.selectedInstructionIds);
  // A role without a text name is recorded as "other" and does not fail the build.
  envelope.modelRole = std::string(model::role_text_name(report.route.role).value_or("other"));
  envelope.modelId = std::move(report.route.officialModelId);
  envelope.governedAction = report.route.governedAction;
  envelope.runtimeBackend = std::string(default_runtime_backend());
  return envelope;
}

}  // namespace zorvik::jobs
