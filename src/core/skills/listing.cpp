/*
 * Builds the listing of saved skills, tools and agents by reading the data folders anew on each
 * call. list_self_healing_entries picks the kinds, list_kind maps each to its folders, and
 * list_store_folder appends one entry per item found, with a headline taken from its file. Sorting
 * happens once, after every kind has been appended to the same vector. The remaining functions
 * only render that vector as JSON, in full or as a subset.
 */
#include "core/skills/listing.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/unicode.h"
#include "core/skills/self_extension.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeadlineMaxChars = 120;
constexpr std::string_view kNoBody = "(no body)";

// What a folder of the store holds: subfolders described by a file in them, or files.
struct StoreFolder {
  // The views in this struct point at literals passed by list_kind; they are copied into strings
  // when an entry is made.
  std::string_view kind;
  fs::path folder;
  std::string_view described_file;  // empty: the entry is the file itself
  std::string_view source;
};

// "key: value" with a key of letters, digits, "_" and "-" only.
bool is_key_value_line(std::string_view line) {
  // "name: x" matches, "Use this: now" does not because of the space, and ": x" does not because
  // the key is empty. "Note: run it" matches too, so such a line is not taken as prose.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return std::ranges::all_of(line.substr(0, colon), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The first `count` characters (code points) of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    // Steps over one lead byte and then its continuation bytes (10xxxxxx), so the cut never splits
    // a character. For "aéb" and a count of 2 it stops after 3 bytes.
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

std::string headline_of_file(const fs::path& file) {
  auto text = platform::read_regular_file(file);
  // A file that cannot be read still gets its entry, with the placeholder as headline.
  if (!text) return std::string(kNoBody);
  return self_healing_headline(*text);
}

std::int64_t whole_seconds_since_1970(const platform::FileTime& time) {
  return std::max<std::int64_t>(time.seconds, 0);
}

Result<void> list_store_folder(const StoreFolder& store, std::vector<SelfHealingEntry>& out) {
  std::error_code error;
  // A folder whose attributes cannot be read (mostly: not there) holds nothing.
  if (!platform::describe_path(store.folder, /*follow=*/true)) return {};
  fs::directory_iterator walk(store.folder, error);
  if (error) return fail(tool_error_io_failed("read " + store.folder.string() + ": " + error.message()));
  const bool wants_folders = !store.described_file.empty();
  for (; walk != fs::directory_iterator(); walk.increment(error)) {
    if (error) break;
    const fs::path entry = walk->path();
    std::string name = entry.filename().string();
    // Links are followed, so a link counts as what it points at, and a dangling one is skipped.
    auto facts = platform::describe_path(entry, /*follow=*/true);
    if (!facts) continue;
    const auto kind = facts->kind;
    if (wants_folders ? kind != platform::DescriptorFacts::Kind::directory
                      : kind != platform::DescriptorFacts::Kind::regular)
      continue;
    if (name.starts_with('.')) continue;
    // For folder kinds, size, time and headline all come from the file inside. Editing SKILL.md
    // therefore moves a skill up the list, while adding another file beside it does not.
    const fs::path described = wants_folders ? entry / store.described_file : entry;
    auto file = wants_folders ? platform::describe_path(described, /*follow=*/true) : std::move(facts);
    // A subfolder without its describing file is left out, not reported as an error.
    if (!file) continue;
    out.push_back(SelfHealingEntry{.kind = std::string(store.kind),
                                   .name = std::move(name),
                                   .path = unicode::to_valid_utf8(described.string()),
                                   .bytes = file->size,
                                   .modifiedUnix = whole_seconds_since_1970(file->modified),
                                   .headline = headline_of_file(described),
                                   .source = std::string(store.source)});
  }
  return {};
}

Result<void> list_kind(std::string_view kind, std::vector<SelfHealingEntry>& out) {
  auto data = ZORVIK_TRY(ensure_studio_state_dir());
  if (kind == "tool") return list_store_folder({"tool", data / "tools", {}, "user"}, out);
  if (kind == "agent") return list_store_folder({"agent", data / "agents", "AGENT.md", "user"}, out);
  // The vector may already hold entries of other kinds; only those from here on are the saved
  // skills.
  const std::size_t first = out.size();
  ZORVIK_TRY(list_store_folder({"skill", data / "skills", "SKILL.md", "user"}, out));
  std::set<std::string, std::less<>> saved;
  for (std::size_t i = first; i < out.size(); ++i) saved.insert(out[i].name);
  std::vector<SelfHealingEntry> bundled;
  // Bundled skills go to a vector of their own first, so that they can be compared with the saved
  // names.
  const fs::path bundled_root = data / "agent-runtime" / "workspace" / "skills";
  ZORVIK_TRY(list_store_folder({"skill", bundled_root, "SKILL.md", "bundled"}, bundled));
  // A saved skill hides a bundled one with the same folder name: with "notes" in both places, only
  // the "user" entry is listed.
  for (auto& entry : bundled)
    if (!saved.contains(entry.name)) out.push_back(std::move(entry));
  return {};
}

// Leaves out kind and source, which list_kind sets to the same values for every agent.
Json entry_subset_json(const SelfHealingEntry& entry) {
  return Json{{"name", entry.name},
              {"path", entry.path},
              {"headline", entry.headline},
              {"bytes", entry.bytes},
              {"modifiedUnix", entry.modifiedUnix}};
}

}  // namespace

std::string self_healing_headline(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return std::string(kNoBody);
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Moving past the end stops the loop after a last line that has no newline. A start equal to
    // the size is still allowed and gives one empty line.
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    line = unicode::trim_white_space(line);
    // Only a single "#" followed by a space is skipped here, so "## Usage" counts as prose.
    if (line.empty() || line.starts_with("---") || line.starts_with("# ") || line.starts_with("#!")) continue;
    // Returned uncut, and empty if nothing follows the colon. It must be tested before the
    // key-line rule, which would match it and skip it. "---", "name: x", "description: Sorts mail"
    // gives "Sorts mail"; a description below the first line of prose is never reached.
    if (line.starts_with("description:"))
      return std::string(unicode::trim_white_space(line.substr(std::string_view("description:").size())));
    if (is_key_value_line(line)) continue;
    return first_characters(line, kHeadlineMaxChars);
  }
  return std::string(kNoBody);
}

Result<std::vector<SelfHealingEntry>> list_self_healing_entries(const std::optional<std::string>& kind) {
  static constexpr std::array<std::string_view, 3> kKinds = {"skill", "tool", "agent"};
  std::span<const std::string_view> kinds = kKinds;
  if (kind) {
    const auto at = std::ranges::find(kKinds, *kind);
    // Refused before any folder is read. The order of kKinds also decides how entries of different
    // kinds with equal times are placed.
    if (at == kKinds.end())
      return fail(tool_error_invalid_request("unknown kind " + unicode::debug_quoted(*kind) +
                                             " (expected skill | tool | agent | omitted)"));
    // Points into the static array, so the span stays valid after this block.
    kinds = std::span<const std::string_view>(at, 1);
  }
  std::vector<SelfHealingEntry> entries;
  for (std::string_view each : kinds) ZORVIK_TRY(list_kind(each, entries));
  // Has to be stable: the order in which the folders were appended settles equal times.
  std::ranges::stable_sort(entries, std::greater<>{}, &SelfHealingEntry::modifiedUnix);
  return entries;
}

OrderedJson self_healing_entry_json(const SelfHealingEntry& entry) {
  OrderedJson json = OrderedJson::object();
  json["kind"] = entry.kind;
  json["name"] = entry.name;
  json["path"] = entry.path;
  json["bytes"] = entry.bytes;
  json["modifiedUnix"] = entry.modifiedUnix;
  json["headline"] = entry.headline;
  json["source"] = entry.source;
  return json;
}

Json self_healing_entries_to_json(const std::vector<SelfHealingEntry>& entries) {
  Json list = Json::array();
  // Converting to Json gives up the ordered form, so the keys come out sorted instead of in the
  // order set above.
  for (const auto& entry : entries) list.push_back(Json(self_healing_entry_json(entry)));
  return Json{{"artifacts", std::move(list)}};
}

Result<Json> execute_skills_list() {
  // Covers the bundled skills as well as the saved ones.
  auto entries = ZORVIK_TRY(list_self_healing_entries("skill"));
  return self_healing_entries_to_json(entries);
}

Result<Json> execute_agents_list() {
  auto entries = ZORVIK_TRY(list_self_healing_entries("agent"));
  Json agents = Json::array();
  for (const auto& entry : entries) agents.push_back(entry_subset_json(entry));
  return Json{{"agents", std::move(agents)}};
}

}  // namespace zorvik::skills
