// Projects: named groups of chats, each a folder `projects/<projectId>` of the chat store with
// its record in `project.json` and its chats in `chats/`. A project is never edited once made.
// The project commands, the daily history snapshot and its restore read and write projects only
// through this header.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::chats {

// Names are at most this many bytes of UTF-8 once trimmed.
inline constexpr std::size_t kMaxProjectNameBytes = 80;
// The most bytes a `project.json` is read with: a private file of the store, as its chats are.
inline constexpr std::size_t kProjectFileByteBound = std::size_t{1} << 20;

struct Project {
  std::string id;
  std::string name;                         // trimmed of white space when made
  std::optional<std::string> instructions;  // as the creator passed them; written as null when none
  std::string createdAt;
  bool operator==(const Project&) const = default;
};

// The record in its written key order, `instructions` always present.
OrderedJson project_to_json(const Project& project);
// A record from a parsed value: `id`, `name` and `createdAt` texts, `instructions` a text, null
// or missing; other keys skipped.
Result<Project> project_from_json(const Json& value);
// A record from the whole text of a `project.json` (one JSON value, no key twice).
Result<Project> read_project(std::string_view text);

struct CreateProjectArgs {
  std::string name;
  std::optional<std::string> instructions;
};
Result<CreateProjectArgs> read_create_project_args(const Json& value);

// Every project of the folder whose `project.json` reads (a private file within the bound), in
// listing order; anything else is skipped without a report. A folder that cannot be listed has none.
std::vector<Project> load_projects_in(const std::filesystem::path& projects_folder);

// Every readable project ordered by its lower-cased name, ties in listing order.
Result<std::vector<Project>> projects_list();
// A new project with a fresh id: "invalid_input" for a blank or over-long name or a record past
// `kProjectFileByteBound`, "io_failed" naming the step that failed. The record appears whole or not at all.
Result<Project> projects_create(const CreateProjectArgs& args);
// Removes the project's folder with its chats: false when nothing is there, "invalid_id" for an
// id that is not one. A link in the project's place is removed itself, never followed.
Result<bool> projects_delete(std::string_view project_id);

}  // namespace zorvik::chats
