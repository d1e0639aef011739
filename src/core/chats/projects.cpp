/*
 * Keeps each project on disk as a folder of its own, with no index and no copy in memory, so every
 * listing reads the records afresh. Creating checks the name, makes a folder under a fresh id,
 * encodes the record and writes it last; listing reads those records back through the strict
 * parser and sorts them. Deleting removes the folder and all it holds. A record that cannot be
 * read is passed over in a listing, while creating and deleting report the step that failed.
 */
#include "core/chats/projects.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/unicode.h"
#include "core/chats/chat_store.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"

namespace zorvik::chats {

namespace fs = std::filesystem;

OrderedJson project_to_json(const Project& project) {
  OrderedJson out = OrderedJson::object();
  out["id"] = project.id;
  out["name"] = project.name;
  out["instructions"] = json_or_null(project.instructions);
  out["createdAt"] = project.createdAt;
  return out;
}

Result<Project> project_from_json(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "Project"));
  Project project;
  // The pairs point at the members of `project`, so one loop fills all three. The first field that
  // fails ends the function, and the half-filled project is dropped.
  for (auto [key, into] :
       {std::pair{"id", &project.id}, std::pair{"name", &project.name}, std::pair{"createdAt", &project.createdAt}}) {
    auto text = ZORVIK_TRY(json_field::string(value, key));
    *into = std::move(text);
  }
  project.instructions = ZORVIK_TRY(json_field::optional_string(value, "instructions"));
  return project;
}

Result<Project> read_project(std::string_view text) {
  auto parsed = ZORVIK_TRY(parse_json_strict(text));
  return project_from_json(parsed);
}

Result<CreateProjectArgs> read_create_project_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "CreateProjectArgs"));
  CreateProjectArgs args;
  args.name = ZORVIK_TRY(json_field::string(value, "name"));
  args.instructions = ZORVIK_TRY(json_field::optional_string(value, "instructions"));
  return args;
}

std::vector<Project> load_projects_in(const fs::path& projects_folder) {
  std::vector<Project> out;
  std::error_code ec;
  fs::directory_iterator it(projects_folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Entries gathered before a listing error are kept and returned.
    if (ec) break;
    // A stray file in the folder has no `project.json` below it, so the read fails and it is
    // skipped.
    auto text = platform::read_private_file(it->path() / "project.json", kProjectFileByteBound);
    if (!text) continue;
    if (auto project = read_project(*text)) out.push_back(std::move(*project));
  }
  return out;
}

Result<std::vector<Project>> projects_list() {
  auto folder = ZORVIK_TRY(projects_dir());
  std::vector<Project> projects = load_projects_in(folder);
  std::vector<std::pair<std::string, Project>> keyed;
  keyed.reserve(projects.size());
  // `std::move` is only a cast here: the lower-cased key is made before the pair's constructor
  // takes the project, so the name is still whole when read.
  for (Project& project : projects) keyed.emplace_back(unicode::to_lower_full(project.name), std::move(project));
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, Project>::first);
  projects.clear();
  for (auto& [key, project] : keyed) projects.push_back(std::move(project));
  return projects;
}

Result<Project> projects_create(const CreateProjectArgs& args) {
  const std::string_view name = unicode::trim_white_space(args.name);
  if (name.empty()) return fail(tool_error_new("invalid_input", "project name cannot be empty"));
  // The limit counts bytes after trimming: 40 two-byte letters fit exactly, 41 make 82 and are
  // refused.
  if (name.size() > kMaxProjectNameBytes)
    return fail(tool_error_new("invalid_input", "project name must be ≤ 80 chars"));
  Project project{new_random_id(), std::string(name), args.instructions, now_iso8601()};
  auto projects = ZORVIK_TRY(projects_dir());
  const fs::path folder = projects / project.id;
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(tool_error_io_failed("mkdir project: " + made.error().message()));
  auto bytes = json_text_strict(project_to_json(project), JsonStyle::pretty);
  if (!bytes) return fail(tool_error_io_failed("encode project: " + bytes.error().message));
  // Measured on the encoded text, so escapes and indentation count too. Listings read with this
  // same bound and would skip a larger record.
  if (bytes->size() > kProjectFileByteBound)
    return fail(tool_error_new("invalid_input", "project instructions must be shorter than " +
                                                    std::to_string(kProjectFileByteBound) + " bytes"));
  // Whole or absent: a record cut short by a crash would drop the project from every listing.
  if (auto written = foundation::create_once(folder / "project.json", *bytes); !written)
    return fail(tool_error_io_failed("write project.json: " + written.error().message));
  return project;
}

Result<bool> projects_delete(std::string_view project_id) {
  auto projects = ZORVIK_TRY(projects_dir());
  const fs::path folder = projects / std::string(project_id);
  std::error_code ec;
  // Looking first means that an id naming nothing gives false, even when it is malformed.
  if (!fs::exists(folder, ec)) return false;
  // "." and ".." are there (the folder itself, the store root) and refused here.
  ZORVIK_TRY(validate_chat_id(project_id));
  fs::remove_all(folder, ec);
  if (ec) return fail(tool_error_io_failed("remove project: " + ec.message()));
  return true;
}

}  // namespace zorvik::chats
