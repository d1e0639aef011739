/*
 * Keeps each authored skill as a folder holding spec.json, state.json and one source file, and
 * converts those records between JSON and structs. Creation writes the files under a process-wide
 * lock, and loading joins them into a view with a shortened source. Later changes load the view,
 * alter its state and write back state.json alone. Ids are checked before they become part of a
 * path, and file reads refuse links. Since the lock is not recursive, code that holds it must not
 * call another function here that takes it.
 */
#include "core/skills/authored_skills.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "core/skills/self_extension.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::skills {

namespace fs = std::filesystem;

namespace {

// The position of a word is cast to the enum value when a record is read and back to an index when
// it is written. These lists must therefore keep the order of their enumerators; swapping two
// words would change the meaning of stored records.
constexpr std::array<std::string_view, 3> kLanguageWords = {"type_script", "python", "bash"};
constexpr std::array<std::string_view, 3> kAuthorWords = {"agent", "user", "bundled_template"};
constexpr std::array<std::string_view, 6> kStatusWords = {"drafted", "generated", "ready",
                                                          "failed",  "disabled",  "submitted"};
// Counted in Unicode scalars, not bytes, so the cut cannot fall inside a UTF-8 sequence.
constexpr std::size_t kPreviewScalars = 600;

Error skill_parse_error(std::string message) { return tool_error_with_message(error_code::parse, std::move(message)); }
Error skill_io_error(std::string message) { return tool_error_with_message(error_code::io, std::move(message)); }

// Reads one file of a skill's folder: neither the folder nor the file may be a link, so what is
// read lies in the skills folder.
Result<std::string> read_skill_file(const fs::path& skills, std::string_view id, std::string_view file_name) {
  auto folder = platform::open_directory(skills);
  if (!folder) return fail(skill_io_error(platform::io_error_text(folder.error())));
  auto file = ZORVIK_TRY(platform::open_nested_file_no_links(*folder, id, file_name));
  return platform::read_open_regular_file(file);
}

// The stored source name, when it is one plain file name of the skill's folder.
std::optional<std::string> plain_source_name(const SkillState& state) {
  // A missing name and a refused name give the same empty result, which load_skill turns into a
  // view without a preview and read_skill_source into "not_found".
  if (!state.source_path || !validate_agent_name(*state.source_path)) return std::nullopt;
  return state.source_path;
}

// A file that cannot be read gives an io error; text that is not JSON and JSON with wrong fields
// both give a parse error with the same prefix.
Result<SkillState> read_skill_state(const fs::path& skills, std::string_view id) {
  auto text = read_skill_file(skills, id, "state.json");
  if (!text) return fail(skill_io_error("read state: " + text.error().message));
  auto parsed = parse_json_strict(*text);
  if (!parsed) return fail(skill_parse_error("parse state: " + parsed.error().message));
  auto state = skill_state_from_json(*parsed);
  if (!state) return fail(skill_parse_error("parse state: " + state.error().message));
  return state;
}

// Callers encode the record before they replace its file, so a value that cannot be encoded leaves
// the stored file as it was.
Result<std::string> pretty_record(const OrderedJson& record, std::string_view what) {
  auto text = json_text_strict(record, JsonStyle::pretty);
  if (!text) return fail(skill_parse_error(std::string(what) + " encode: " + text.error().message));
  return text;
}

// The path is described without following links, so a link to a folder does not count as one. A
// path that cannot be described gives false as well.
bool is_real_folder(const fs::path& path) {
  auto facts = platform::describe_path(path, /*follow=*/false);
  return facts && facts->kind == platform::DescriptorFacts::Kind::directory;
}

}  // namespace

std::string skill_source_file_name(SkillLanguage language) {
  // The bash case leaves the switch so that the final return also covers a value outside the enum,
  // and the function returns a name on every path.
  switch (language) {
    case SkillLanguage::type_script:
      return "source.ts";
    case SkillLanguage::python:
      return "source.py";
    case SkillLanguage::bash:
      break;
  }
  return "source.sh";
}

// The first missing or wrong field ends the conversion with its error. Tags are the exception:
// when the key is absent, the spec keeps its default value for them.
Result<SkillSpec> skill_spec_from_json(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "SkillSpec"));
  SkillSpec spec;
  for (auto [key, field] :
       {std::pair{"id", &spec.id}, std::pair{"name", &spec.name}, std::pair{"description", &spec.description},
        std::pair{"problemStatement", &spec.problem_statement}}) {
    auto text = ZORVIK_TRY(json_field::string(value, key));
    *field = std::move(text);
  }
  auto language = ZORVIK_TRY(json_field::one_of(value, "language", kLanguageWords));
  spec.language = static_cast<SkillLanguage>(language);
  // The schemas are carried over through text because the two JSON types differ. This cannot bring
  // back a key order that the input type did not keep, which is why load_skill takes the schemas
  // from a second parse.
  for (auto [key, field] :
       {std::pair{"inputSchema", &spec.input_schema}, std::pair{"outputSchema", &spec.output_schema}}) {
    auto schema = ZORVIK_TRY(json_field::require(value, key));
    *field = OrderedJson::parse(schema->dump());
  }
  if (value.contains("tags")) {
    spec.tags = ZORVIK_TRY(json_field::string_list(value, "tags"));
  }
  spec.created_at = ZORVIK_TRY(json_field::u64(value, "createdAt"));
  auto author = ZORVIK_TRY(json_field::one_of(value, "createdBy", kAuthorWords));
  spec.created_by = static_cast<SkillAuthor>(author);
  return spec;
}

Result<SkillState> skill_state_from_json(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "SkillState"));
  SkillState state;
  state.id = ZORVIK_TRY(json_field::string(value, "id"));
  auto status = ZORVIK_TRY(json_field::one_of(value, "status", kStatusWords));
  state.status = static_cast<SkillStatus>(status);
  state.source_path = ZORVIK_TRY(json_field::optional_string(value, "sourcePath"));
  state.smoke_passed = ZORVIK_TRY(json_field::optional_boolean(value, "smokePassed"));
  state.smoke_error = ZORVIK_TRY(json_field::optional_string(value, "smokeError"));
  state.run_count = ZORVIK_TRY(json_field::u32(value, "runCount"));
  state.success_count = ZORVIK_TRY(json_field::u32(value, "successCount"));
  state.last_run_at = ZORVIK_TRY(json_field::optional_u64(value, "lastRunAt"));
  state.share_with_community = ZORVIK_TRY(json_field::boolean(value, "shareWithCommunity"));
  state.submitted_at = ZORVIK_TRY(json_field::optional_u64(value, "submittedAt"));
  state.updated_at = ZORVIK_TRY(json_field::u64(value, "updatedAt"));
  return state;
}

// Keys appear in the file in the order they are assigned here. The names must match those that
// skill_spec_from_json reads, or a saved skill would fail to load.
OrderedJson skill_spec_json(const SkillSpec& spec) {
  OrderedJson out = OrderedJson::object();
  out["id"] = spec.id;
  out["name"] = spec.name;
  out["description"] = spec.description;
  out["problemStatement"] = spec.problem_statement;
  out["language"] = kLanguageWords[static_cast<std::size_t>(spec.language)];
  out["inputSchema"] = spec.input_schema;
  out["outputSchema"] = spec.output_schema;
  out["tags"] = spec.tags;
  out["createdAt"] = spec.created_at;
  out["createdBy"] = kAuthorWords[static_cast<std::size_t>(spec.created_by)];
  return out;
}

// Absent optional values are written as null, so a stored state has the same eleven keys whatever
// has happened to the skill.
OrderedJson skill_state_json(const SkillState& state) {
  OrderedJson out = OrderedJson::object();
  out["id"] = state.id;
  out["status"] = kStatusWords[static_cast<std::size_t>(state.status)];
  out["sourcePath"] = json_or_null(state.source_path);
  out["smokePassed"] = json_or_null(state.smoke_passed);
  out["smokeError"] = json_or_null(state.smoke_error);
  out["runCount"] = state.run_count;
  out["successCount"] = state.success_count;
  out["lastRunAt"] = json_or_null(state.last_run_at);
  out["shareWithCommunity"] = state.share_with_community;
  out["submittedAt"] = json_or_null(state.submitted_at);
  out["updatedAt"] = state.updated_at;
  return out;
}

OrderedJson skill_view_json(const SkillView& view) {
  OrderedJson out = OrderedJson::object();
  out["spec"] = skill_spec_json(view.spec);
  out["state"] = skill_state_json(view.state);
  out["sourcePreview"] = json_or_null(view.source_preview);
  return out;
}

std::string source_preview(std::string_view source) {
  const std::string_view kept = unicode::take_scalars(source, kPreviewScalars);
  // Equal sizes mean that nothing was cut. A source of 600 letters is returned unchanged, while
  // one of 601 becomes its first 600 letters, a line feed and an ellipsis.
  if (kept.size() == source.size()) return std::string(source);
  return std::string(kept) + "\n\u2026";
}

// One mutex serves the whole store, not one for each skill. The function-local static is
// initialised on first use, safely even when several threads arrive together.
std::mutex& skill_store_lock() {
  static std::mutex lock;
  return lock;
}

// Must run before an id is joined to a path. The validator's own error is replaced by the code
// "invalid" with the id in its message.
Result<void> check_skill_id(std::string_view id) {
  if (validate_agent_name(id)) return {};
  return fail(tool_error_with_message("invalid", "skill id " + std::string(id) + " is not a plain name"));
}

Result<fs::path> skills_dir() {
  auto data = foundation::data_dir();
  if (!data) return fail(skill_io_error("HOME/USERPROFILE not set"));
  const fs::path skills = *data / "skills";
  if (auto made = platform::create_private_directories(skills); !made)
    return fail(skill_io_error("create_dir_all: " + platform::io_error_text(made.error())));
  return skills;
}

Result<SkillView> load_skill(const fs::path& skills, std::string_view id) {
  ZORVIK_TRY(check_skill_id(id));
  // A missing folder, a plain file and a link all end here as "not_found", before any file in the
  // folder is opened.
  if (!is_real_folder(skills / std::string(id)))
    return fail(tool_error_with_message("not_found", "skill " + std::string(id)));
  auto spec_text = read_skill_file(skills, id, "spec.json");
  if (!spec_text) return fail(skill_io_error("read spec: " + spec_text.error().message));
  auto spec_value = parse_json_strict(*spec_text);
  if (!spec_value) return fail(skill_parse_error("parse spec: " + spec_value.error().message));
  auto spec = skill_spec_from_json(*spec_value);
  if (!spec) return fail(skill_parse_error("parse spec: " + spec.error().message));
  // The schemas keep the order they were stored in.
  auto ordered = parse_ordered_json_strict(*spec_text);
  // Only the two schemas are taken from the ordered parse. If it fails, the spec keeps the schemas
  // from the first conversion and the skill still loads.
  if (ordered) {
    spec->input_schema = (*ordered)["inputSchema"];
    spec->output_schema = (*ordered)["outputSchema"];
  }
  auto state = ZORVIK_TRY(read_skill_state(skills, id));
  SkillView view{std::move(*spec), std::move(state), std::nullopt};
  if (auto name = plain_source_name(view.state)) {
    auto source = read_skill_file(skills, id, *name);
    // The preview is optional: a source that is missing, unreadable or not valid UTF-8 leaves it
    // empty instead of failing the load. read_skill_source reports the same cases as errors.
    if (source && unicode::is_valid_utf8(*source)) view.source_preview = source_preview(*source);
  }
  return view;
}

Result<std::vector<SkillView>> list_authored_skills(const fs::path& skills) {
  std::vector<SkillView> views;
  std::error_code ec;
  // A skills folder that does not exist yet gives an empty list, not an error.
  if (!fs::is_directory(skills, ec)) return views;
  auto entries = platform::list_folder(skills);
  if (!entries) return fail(skill_io_error("readdir: " + entries.error().message));
  for (const auto& entry : *entries) {
    if (entry.kind != platform::EntryKind::directory || !unicode::is_valid_utf8(entry.name)) continue;
    // A folder that does not load, for example because its state.json is missing, is left out so
    // that one damaged skill does not hide the others.
    if (auto view = load_skill(skills, entry.name)) views.push_back(std::move(*view));
  }
  // Newest first. The stable sort keeps skills created in the same second in the order the folder
  // listing gave them.
  std::stable_sort(views.begin(), views.end(),
                   [](const SkillView& a, const SkillView& b) { return a.spec.created_at > b.spec.created_at; });
  return views;
}

Result<std::string> read_skill_source(const fs::path& skills, std::string_view id) {
  ZORVIK_TRY(check_skill_id(id));
  // Just the state is read, so the source stays available when spec.json cannot be parsed. A skill
  // that does not exist fails here with the io error "read state", unlike in load_skill.
  auto state = ZORVIK_TRY(read_skill_state(skills, id));
  auto name = plain_source_name(state);
  if (!name) return fail(tool_error_with_message("not_found", "no source for skill"));
  auto source = read_skill_file(skills, id, *name);
  if (!source) return fail(skill_io_error("read source: " + source.error().message));
  if (!unicode::is_valid_utf8(*source)) return fail(skill_io_error("read source: stream did not contain valid UTF-8"));
  return std::move(*source);
}

// Takes the lock itself, so the caller must not hold it. The state is passed by reference and its
// updated_at is set here, which gives the caller the same time that was stored.
Result<void> write_skill_state(const fs::path& skills, SkillState& state) {
  ZORVIK_TRY(check_skill_id(state.id));
  std::lock_guard lock(skill_store_lock());
  state.updated_at = unix_now_secs();
  auto text = ZORVIK_TRY(pretty_record(skill_state_json(state), "state"));
  return foundation::replace_with_fixed_temporary(skills / state.id / "state.json", text);
}

Result<SkillView> create_authored_skill(Json spec_value, std::string_view source) {
  const std::string id = "sk_" + random_hex(6);
  // An id supplied by the caller is overwritten, while a supplied createdAt or createdBy is kept.
  // The object test comes first because assigning a key to an array or a string throws; such input
  // goes on to the conversion, which answers with an "invalid spec" error.
  if (spec_value.is_object()) {
    spec_value["id"] = id;
    if (!spec_value.contains("createdAt")) spec_value["createdAt"] = unix_now_secs();
    if (!spec_value.contains("createdBy")) spec_value["createdBy"] = "agent";
  }
  auto spec = skill_spec_from_json(spec_value);
  if (!spec) return fail(skill_parse_error("invalid spec: " + spec.error().message));
  if (unicode::trim_white_space(spec->name).empty()) return fail(tool_error_with_message("invalid", "name required"));
  if (unicode::trim_white_space(spec->description).empty())
    return fail(tool_error_with_message("invalid", "description required"));
  // The name, description and source are checked before any folder is made, so a refused request
  // leaves nothing on disk.
  if (unicode::trim_white_space(source).empty()) return fail(tool_error_with_message("invalid", "source required"));
  auto skills = ZORVIK_TRY(skills_dir());

  std::lock_guard lock(skill_store_lock());
  const fs::path folder = skills / id;
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(skill_io_error("mkdir " + folder.string() + ": " + platform::io_error_text(made.error())));
  // state.json is written last. load_skill needs both records, so a creation that stops after the
  // spec or the source leaves a folder that does not load and is skipped by the listing.
  auto spec_text = ZORVIK_TRY(pretty_record(skill_spec_json(*spec), "spec"));
  ZORVIK_TRY(foundation::replace_with_fixed_temporary(folder / "spec.json", spec_text));
  const std::string source_name = skill_source_file_name(spec->language);
  ZORVIK_TRY(foundation::replace_with_fixed_temporary(folder / source_name, source));
  SkillState state;
  state.id = id;
  // The skill starts as generated; record_skill_smoke later moves it to ready or failed.
  state.status = SkillStatus::generated;
  state.source_path = source_name;
  state.updated_at = unix_now_secs();
  auto state_text = ZORVIK_TRY(pretty_record(skill_state_json(state), "state"));
  ZORVIK_TRY(foundation::replace_with_fixed_temporary(folder / "state.json", state_text));
  return SkillView{std::move(*spec), std::move(state), source_preview(source)};
}

// True means that something was removed and false that no skill folder was there; an error means
// that a removal was tried and failed. A path that cannot be described counts as absent.
Result<bool> delete_authored_skill(const fs::path& skills, std::string_view id) {
  ZORVIK_TRY(check_skill_id(id));
  std::lock_guard lock(skill_store_lock());
  const fs::path target = skills / std::string(id);
  auto facts = platform::describe_path(target, /*follow=*/false);
  if (!facts) return false;
  if (facts->kind == platform::DescriptorFacts::Kind::symlink) {
    // A link that leads to a folder counts as the skill's folder, but only the link goes.
    auto followed = platform::describe_path(target, /*follow=*/true);
    // A link that leads nowhere or to a plain file is not a skill and stays in place.
    if (!followed || followed->kind != platform::DescriptorFacts::Kind::directory) return false;
    if (auto gone = platform::remove_file(target); !gone)
      return fail(skill_io_error("rm -rf: " + platform::io_error_text(gone.error())));
    return true;
  }
  if (facts->kind != platform::DescriptorFacts::Kind::directory) return false;
  // remove_tree requires the counter, but its value is not used here; the callback answers with no
  // error each time it is called.
  std::uint64_t removed = 0;
  if (auto gone = platform::remove_tree(
          target, [] { return std::optional<Error>{}; }, removed);
      !gone)
    return fail(skill_io_error("rm -rf: " + gone.error().message));
  return true;
}

// The earlier status is replaced whatever it was, including disabled or submitted. The error is
// replaced too, so a pass recorded without one clears the message of an earlier failure. The run
// counters stay as they were.
Result<void> record_skill_smoke(const fs::path& skills, std::string_view id, bool passed,
                                std::optional<std::string> error) {
  auto view = ZORVIK_TRY(load_skill(skills, id));
  view.state.smoke_passed = passed;
  view.state.smoke_error = std::move(error);
  view.state.status = passed ? SkillStatus::ready : SkillStatus::failed;
  return write_skill_state(skills, view.state);
}

// Changes the sharing flag alone; the status and submitted_at keep their loaded values. The
// returned state already carries the updated_at that write_skill_state stored.
Result<SkillState> set_skill_share(const fs::path& skills, std::string_view id, bool share) {
  auto view = ZORVIK_TRY(load_skill(skills, id));
  view.state.share_with_community = share;
  ZORVIK_TRY(write_skill_state(skills, view.state));
  return std::move(view.state);
}

}  // namespace zorvik::skills
