/*
 * Turns front-end commands into calls on the skill and authored-tool functions, and their results
 * into JSON. A body reads its arguments first, if it has any, so a malformed call ends before work
 * is done; it then calls a worker function and either renders the value or turns the Error into a
 * rejection. Commands about one skill share a path: a reader fills a plain argument struct,
 * skills_folder_for checks the id and finds the folder, and the worker gets both. Nothing is kept
 * here between calls; what the commands change lies behind the functions they call.
 */
#include "core/skills/commands.h"

#include <filesystem>
#include <optional>
#include <string>

#include "core/skills/authored_skills.h"
#include "core/skills/authored_tools.h"
#include "core/skills/listing.h"
#include "core/skills/owner_review.h"

namespace zorvik::skills {

foundation::CommandOutcome self_healing_list_body(const foundation::CommandRequest& call) {
  // An omitted kind stays an empty optional and lists all three kinds. An unknown kind is refused
  // later, by list_self_healing_entries.
  auto kind = ZORVIK_TRY(foundation::arg_optional_string(call, "kind"));
  auto entries = list_self_healing_entries(kind);
  if (!entries) return std::unexpected(foundation::command_error_rejection(entries.error()));
  // Declared as an array, so that an empty listing answers [] and not null.
  OrderedJson list = OrderedJson::array();
  for (const auto& entry : *entries) list.push_back(self_healing_entry_json(entry));
  return list;
}

foundation::CommandOutcome authored_tool_list_approvals_body(const foundation::CommandRequest&) {
  auto ledger = load_tool_approvals_listing();
  if (!ledger) return std::unexpected(foundation::command_error_rejection(ledger.error()));
  return approval_ledger_json(*ledger);
}

foundation::CommandOutcome authored_tool_set_execution_disabled_body(const foundation::CommandRequest& call) {
  auto disabled = ZORVIK_TRY(foundation::arg_bool(call, "disabled"));
  auto set = set_authored_tool_execution_disabled(disabled);
  if (!set) return std::unexpected(foundation::command_error_rejection(set.error()));
  OrderedJson out = OrderedJson::object();
  // Reports the setter's own result, not the argument that was sent.
  out["executionDisabled"] = *set;
  return out;
}

namespace {

struct SkillIdArgs {
  std::string skill_id;
};
struct RecordSmokeArgs {
  std::string skill_id;
  bool passed = false;
  // Read independently of passed, so a failed run may come without a text.
  std::optional<std::string> error;
};
struct ShareArgs {
  std::string skill_id;
  bool share = false;
};
struct CreateSkillArgs {
  // Kept as raw JSON: the reader checks only that the field is there, and create_authored_skill
  // gets it uninterpreted.
  Json spec;
  std::string source;
};

Result<SkillIdArgs> read_skill_id_args(const Json& value) {
  // Must come before any field lookup. The record and share readers have no such check of their
  // own; they rely on calling this reader first.
  ZORVIK_TRY(json_field::is_object(value, "SkillIdArgs"));
  auto id = ZORVIK_TRY(json_field::string(value, "skill_id"));
  return SkillIdArgs{std::move(id)};
}

Result<RecordSmokeArgs> read_record_smoke_args(const Json& value) {
  auto id = ZORVIK_TRY(read_skill_id_args(value));
  auto passed = ZORVIK_TRY(json_field::boolean(value, "passed"));
  auto error = ZORVIK_TRY(json_field::optional_string(value, "error"));
  return RecordSmokeArgs{std::move(id.skill_id), passed, std::move(error)};
}

Result<ShareArgs> read_share_args(const Json& value) {
  auto id = ZORVIK_TRY(read_skill_id_args(value));
  auto share = ZORVIK_TRY(json_field::boolean(value, "share"));
  return ShareArgs{std::move(id.skill_id), share};
}

Result<CreateSkillArgs> read_create_skill_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "CreateSkillArgs"));
  auto spec = ZORVIK_TRY(json_field::require(value, "spec"));
  auto source = ZORVIK_TRY(json_field::string(value, "source"));
  // The spec is copied because the request is const; the source is already a local value and can
  // be moved.
  return CreateSkillArgs{*spec, std::move(source)};
}

// Serves the bodies, which return a CommandOutcome. skills_folder_for has a different return type
// and builds its rejections itself.
foundation::CommandOutcome skill_rejection(const Error& error) {
  return std::unexpected(foundation::command_error_rejection(error));
}

// The skills folder for a command about one skill: the id is checked before any file is touched.
std::expected<std::filesystem::path, OrderedJson> skills_folder_for(std::string_view id) {
  // The error side is a finished rejection, not an Error, so a body can pass it on with ZORVIK_TRY
  // as it stands. Checking the id first also means that a bad id is reported as such even when the
  // folder cannot be found.
  if (auto valid = check_skill_id(id); !valid)
    return std::unexpected(foundation::command_error_rejection(valid.error()));
  auto skills = skills_dir();
  if (!skills) return std::unexpected(foundation::command_error_rejection(skills.error()));
  return std::move(*skills);
}

}  // namespace

foundation::CommandOutcome skills_create_body(const foundation::CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_create_skill_args));
  // The arguments hold no skill_id, so this body goes without skills_folder_for. The spec is moved
  // since nothing reads it afterwards.
  auto view = create_authored_skill(std::move(args.spec), args.source);
  if (!view) return skill_rejection(view.error());
  return skill_view_json(*view);
}

foundation::CommandOutcome skills_list_body(const foundation::CommandRequest&) {
  // Asks for the folder directly, as there is no id to check.
  auto skills = skills_dir();
  if (!skills) return skill_rejection(skills.error());
  auto views = list_authored_skills(*skills);
  if (!views) return skill_rejection(views.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& view : *views) list.push_back(skill_view_json(view));
  return list;
}

foundation::CommandOutcome skills_get_body(const foundation::CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_skill_id_args));
  auto skills = ZORVIK_TRY(skills_folder_for(args.skill_id));
  auto view = load_skill(skills, args.skill_id);
  if (!view) return skill_rejection(view.error());
  return skill_view_json(*view);
}

foundation::CommandOutcome skills_get_source_body(const foundation::CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_skill_id_args));
  auto skills = ZORVIK_TRY(skills_folder_for(args.skill_id));
  auto source = read_skill_source(skills, args.skill_id);
  if (!source) return skill_rejection(source.error());
  // The answer is a single JSON string with the whole source, not an object.
  return OrderedJson(std::move(*source));
}

foundation::CommandOutcome skills_delete_body(const foundation::CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_skill_id_args));
  auto skills = ZORVIK_TRY(skills_folder_for(args.skill_id));
  auto removed = delete_authored_skill(skills, args.skill_id);
  if (!removed) return skill_rejection(removed.error());
  // Passes on the value that delete_authored_skill returned instead of a fixed true.
  return OrderedJson(*removed);
}

foundation::CommandOutcome skills_record_smoke_body(const foundation::CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_record_smoke_args));
  auto skills = ZORVIK_TRY(skills_folder_for(args.skill_id));
  // A failed smoke run is still a successful command: passed = false with an error text answers
  // true. A rejection means that the result could not be recorded.
  if (auto recorded = record_skill_smoke(skills, args.skill_id, args.passed, std::move(args.error)); !recorded)
    return skill_rejection(recorded.error());
  return OrderedJson(true);
}

foundation::CommandOutcome skills_set_share_body(const foundation::CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_share_args));
  auto skills = ZORVIK_TRY(skills_folder_for(args.skill_id));
  // Opting in sends nothing. Submission is a command of its own, and it refuses a skill whose
  // state lacks the opt-in.
  auto state = set_skill_share(skills, args.skill_id, args.share);
  if (!state) return skill_rejection(state.error());
  return skill_state_json(*state);
}

foundation::CommandOutcome skills_submit_to_community_body(const foundation::CommandRequest& call) {
  auto args = ZORVIK_TRY(foundation::arg_record(call, "args", read_skill_id_args));
  auto skills = ZORVIK_TRY(skills_folder_for(args.skill_id));
  // Waits until the curl child has ended. The opt-in and the smoke result are checked inside the
  // call, so this body adds no checks of its own.
  auto submitted_at = submit_skill_to_community(skills, args.skill_id);
  if (!submitted_at) return skill_rejection(submitted_at.error());
  OrderedJson out = OrderedJson::object();
  out["skill_id"] = args.skill_id;
  out["submitted_at"] = *submitted_at;
  return out;
}

foundation::CommandOutcome authored_tool_pending_reviews_body(const foundation::CommandRequest&) {
  // Has no error branch, because the queue is copied out under its lock and that yields a plain
  // list.
  return authored_tool_pending_reviews();
}

foundation::CommandOutcome authored_tool_begin_review_body(const foundation::CommandRequest& call) {
  auto name = ZORVIK_TRY(foundation::arg_string(call, "name"));
  auto origin = ZORVIK_TRY(foundation::arg_optional_string(call, "origin"));
  // The payload carries the challenge. The front end has to send it back to
  // authored_tool_approve_body with the same name and origin.
  auto payload = authored_tool_begin_review(name, origin);
  if (!payload) return std::unexpected(foundation::command_error_rejection(payload.error()));
  return std::move(*payload);
}

foundation::CommandOutcome authored_tool_approve_body(const foundation::CommandRequest& call) {
  auto name = ZORVIK_TRY(foundation::arg_string(call, "name"));
  auto origin = ZORVIK_TRY(foundation::arg_optional_string(call, "origin"));
  // A call without a challenge ends here and leaves the active review usable, whereas a wrong
  // challenge uses the review up inside authored_tool_approve.
  auto challenge = ZORVIK_TRY(foundation::arg_string(call, "challenge"));
  auto confirmation = ZORVIK_TRY(foundation::arg_optional_string(call, "confirmation"));
  auto approved = authored_tool_approve(name, origin, challenge, confirmation);
  if (!approved) return std::unexpected(foundation::command_error_rejection(approved.error()));
  return std::move(*approved);
}

foundation::CommandOutcome authored_tool_end_review_body(const foundation::CommandRequest&) {
  // Also answers null when no review was active; a failed audit line is not reported either.
  authored_tool_end_review();
  return OrderedJson(nullptr);
}

}  // namespace zorvik::skills
