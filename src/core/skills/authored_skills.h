// Authored skills: small programs (a spec record, one source file, a state record) that the
// assistant, the owner or a template wrote, kept one folder each in the skills folder. This keeps
// them on disk, records their smoke tests and sharing choice, and submits one to the maker's
// skill-submission service. The front-end commands over them live in commands.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::skills {

enum class SkillLanguage { type_script, python, bash };
enum class SkillAuthor { agent, user, bundled_template };
enum class SkillStatus { drafted, generated, ready, failed, disabled, submitted };

// spec.json; it never changes after creation.
struct SkillSpec {
  std::string id;
  std::string name;
  std::string description;
  std::string problem_statement;
  SkillLanguage language = SkillLanguage::python;
  OrderedJson input_schema;   // stored as received
  OrderedJson output_schema;  // stored as received
  std::vector<std::string> tags;
  std::uint64_t created_at = 0;  // Unix seconds
  SkillAuthor created_by = SkillAuthor::agent;
};

// state.json; every rewrite writes all eleven keys, null for an absent value.
struct SkillState {
  std::string id;
  SkillStatus status = SkillStatus::generated;
  std::optional<std::string> source_path;  // a file name inside the skill's folder
  std::optional<bool> smoke_passed;
  std::optional<std::string> smoke_error;
  std::uint32_t run_count = 0;
  std::uint32_t success_count = 0;
  std::optional<std::uint64_t> last_run_at;
  bool share_with_community = false;
  std::optional<std::uint64_t> submitted_at;
  std::uint64_t updated_at = 0;
};

// What the front end receives for one skill.
struct SkillView {
  SkillSpec spec;
  SkillState state;
  std::optional<std::string> source_preview;
};

// "source." and the language's extension: source.ts, source.py, source.sh.
std::string skill_source_file_name(SkillLanguage language);

// The readers of the two files' records: every key but `tags` (spec) and the five nullable ones
// (state) required, enumerated keys limited to their words, other keys ignored. "parse" errors
// naming the field.
Result<SkillSpec> skill_spec_from_json(const Json& value);
Result<SkillState> skill_state_from_json(const Json& value);
// Keys in the files' order.
OrderedJson skill_spec_json(const SkillSpec& spec);
OrderedJson skill_state_json(const SkillState& state);
// {"spec", "state", "sourcePreview"}
OrderedJson skill_view_json(const SkillView& view);

// The first 600 code points of the source, then "\n…" when there are more.
std::string source_preview(std::string_view source);

// Held by every writer of an authored skill's folder: creation, state writes and deletion.
std::mutex& skill_store_lock();

// A skill id reaches the file system only when it is one plain folder name (the artifact name
// rule); otherwise "invalid" "skill id <id> is not a plain name".
Result<void> check_skill_id(std::string_view id);

// `skills` in the data folder, created with its missing parents on every call. "io" with
// "HOME/USERPROFILE not set" or "create_dir_all: <reason>".
Result<std::filesystem::path> skills_dir();

// One skill. "not_found" "skill <id>" when its folder is not a folder (a link is none);
// "io" "read spec: ...", "parse" "parse spec: ...", and the same for the state. A source that is
// missing, unreadable, not UTF-8 or named by anything but a plain file name gives no preview.
Result<SkillView> load_skill(const std::filesystem::path& skills, std::string_view id);
// Every loadable authored skill, newest createdAt first, ties in folder-listing order; other
// folders, files, links and broken skills are left out. "io" "readdir: ...".
Result<std::vector<SkillView>> list_authored_skills(const std::filesystem::path& skills);
// The whole source. The state's errors as load_skill gives them, "not_found" "no source for
// skill", "io" "read source: ...".
Result<std::string> read_skill_source(const std::filesystem::path& skills, std::string_view id);
// Sets `state.updated_at` to now and replaces state.json in the state's folder under the skill
// lock; the folder is never created. "parse" "state encode: ..." or foundation::replace_with_fixed_temporary's error.
Result<void> write_skill_state(const std::filesystem::path& skills, SkillState& state);

// A new skill from the front end's spec object and source text, status "generated", in a new
// "sk_" folder of skills_dir(). The spec and source are checked before the folder is made:
// "parse" "invalid spec: ...", "invalid" "name required", "description required",
// "source required".
Result<SkillView> create_authored_skill(Json spec, std::string_view source);
// Removes the skill's folder (a link of that name is removed, never followed); false when there
// is no folder of that name.
Result<bool> delete_authored_skill(const std::filesystem::path& skills, std::string_view id);
// Records a smoke test's outcome: status "ready" or "failed".
Result<void> record_skill_smoke(const std::filesystem::path& skills, std::string_view id, bool passed,
                                std::optional<std::string> error);
// The owner's opt-in to community submission; the state as written.
Result<SkillState> set_skill_share(const std::filesystem::path& skills, std::string_view id, bool share);

// Where a submission goes: ZORVIK_SKILL_SUBMISSION_ENDPOINT, else the web API's
// /api/zorvik/skill-submissions, checked to be an https: URL. "io" with the not-configured text,
// "invalid" for any other address; nothing is sent either way.
Result<std::string> skill_submission_url();
// The body sent: {"schemaVersion": 1, "source", "spec"}, every object's keys in byte order.
Result<std::string> skill_submission_body(const SkillSpec& spec, std::string_view source);
// Sends an opted-in skill whose smoke test passed, and marks it "submitted" when the service
// answered with a 2xx status. Answers the stored submission time.
Result<std::uint64_t> submit_skill_to_community(const std::filesystem::path& skills, std::string_view id);

inline constexpr std::string_view kSkillSubmissionPath = "/api/zorvik/skill-submissions";

}  // namespace zorvik::skills
