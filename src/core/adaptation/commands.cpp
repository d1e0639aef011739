/*
 * Connects the front-end commands to the adaptation functions: each body reads its argument if it
 * has one, calls one operation and turns the result into JSON. The bodies keep no state; what
 * lasts is in the files behind the operations.
 */
#include "core/adaptation/commands.h"

#include "core/adaptation/candidate_proposal.h"
#include "core/adaptation/sharing_settings.h"

namespace zorvik::adaptation {

foundation::CommandOutcome skills_settings_get_body(const foundation::CommandRequest&) {
  auto settings = load_skills_settings();
  if (!settings) return std::unexpected(foundation::command_error_rejection(settings.error()));
  return skill_settings_json(*settings);
}

foundation::CommandOutcome skills_settings_set_body(const foundation::CommandRequest& call) {
  // An argument that does not fit returns here with arg_record's own rejection, before any file is
  // touched. Errors of the operation itself are turned into rejections by command_error_rejection.
  auto patch = ZORVIK_TRY(foundation::arg_record(call, "args", read_skills_settings_patch));
  auto settings = apply_skills_settings_patch(patch);
  if (!settings) return std::unexpected(foundation::command_error_rejection(settings.error()));
  return skill_settings_json(*settings);
}

foundation::CommandOutcome skills_ensure_source_id_body(const foundation::CommandRequest&) {
  auto record = load_or_mint_skill_source_id();
  if (!record) return std::unexpected(foundation::command_error_rejection(record.error()));
  return source_id_record_json(*record);
}

foundation::CommandOutcome skills_reset_adaptation_body(const foundation::CommandRequest&) {
  if (auto reset = reset_adaptation(); !reset)
    return std::unexpected(foundation::command_error_rejection(reset.error()));
  // The reset has no data to answer, so success is an explicit JSON null.
  return OrderedJson(nullptr);
}

foundation::CommandOutcome skills_propose_candidate_body(const foundation::CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_propose_candidate_args));
  auto reply = ingest_skill_candidate(args);
  if (!reply) return std::unexpected(foundation::command_error_rejection(reply.error()));
  return candidate_ingest_reply_json(*reply);
}

}  // namespace zorvik::adaptation
