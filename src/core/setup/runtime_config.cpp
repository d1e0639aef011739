/*
 * Decides at start what happens to the agent runtime's JSON configuration: write a fresh one,
 * repair one with outdated values, fill gaps in one this program owns, or leave it alone.
 * `seed_runtime_config` makes that choice; repair and fill both read the file, keep the original
 * bytes for a snapshot, edit the parsed document against the same template and write it back only
 * once the snapshot is on disk. A small sidecar file in the data folder records ownership, and it
 * is what later starts consult before filling. Edits collect labels, which feed the log line and,
 * as mere counts, an optional report.
 */
#include "core/setup/runtime_config.h"

#include <algorithm>
#include <cstdio>

#include "base/diagnostic.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/version.h"
#include "core/authority/profile.h"
#include "core/foundation/paths.h"
#include "core/foundation/service_config.h"
#include "core/foundation/state_file.h"
#include "core/model/proxy_request.h"
#include "core/setup/maker_requests.h"
#include "core/setup/self_check.h"
#include "net/url.h"
#include "platform/file_handle.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"
#include "platform/runtime.h"

namespace zorvik::setup {

namespace fs = std::filesystem;

namespace {

// Searched as a substring of workspace texts. The same test triggers the heal and picks the values
// it rewrites, so the two have to stay in step.
constexpr std::string_view kLegacyStateMarker = "openclaw-state";
// Written to the sidecar and compared when it is read. With another value here, configurations
// seeded earlier would no longer count as owned and would not be filled.
constexpr std::string_view kSeededBy = "zorvik-studio";
constexpr std::string_view kNoHomeDetail = "neither HOME nor USERPROFILE is set";
constexpr std::string_view kReveRoute = "reve/reve-create@20250915";
// Used both as the id of the provider's key and as the allowlist entry, so the name the template
// refers to is also the one it allows.
constexpr std::string_view kApiKeyName = "OPENAI_API_KEY";

void config_line(std::string_view text) { diagnostic_line("runtime-config", text); }

// Paths become JSON values and log text here, and both need valid UTF-8, which a file name does
// not guarantee.
std::string runtime_path_text(const fs::path& path) { return unicode::to_valid_utf8(path.string()); }

std::string joined_labels(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The address people are sent to for a new installer: the web API's origin, when one is set.
std::string maker_site_address() {
  constexpr std::string_view fallback = "the Zorvik Studio web site";
  const auto base = foundation::web_api_base_url();
  if (!base) return std::string(fallback);
  auto url = net::Url::parse(*base);
  if (!url) return std::string(fallback);
  // Scheme, host and port stay; the path becomes "/" and the other parts go, so a user name or
  // password in the configured address does not reach the message shown to people.
  url->set(net::UrlPart::path, "/");
  for (auto part : {net::UrlPart::query, net::UrlPart::fragment, net::UrlPart::user, net::UrlPart::password})
    url->set(part, std::nullopt);
  return url->text().value_or(std::string(fallback));
}

// Member `key` of `value` when `value` is an object holding it.
Json* member_of(Json& value, std::string_view key) {
  // The result points into `value` and is not a copy, so writing through it edits the document.
  // Null stands both for a missing key and for a parent that is not an object.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}
const Json* member_of(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}
// The value under a path of member names.
Json* value_at(Json& root, std::initializer_list<std::string_view> keys) {
  // Stops at the first level that is missing or not an object, so callers need only one null check
  // for the whole path.
  Json* at = &root;
  for (std::string_view key : keys)
    if (!(at = member_of(*at, key))) return nullptr;
  return at;
}
// Accepts null, so the result of a lookup can be passed straight in. The type is tested first
// because `get_ref` fails on a value that is not a string.
bool is_text(const Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}
// A missing list is not an empty one: null gives false, which the context edits rely on to tell
// "unset" from "set to nothing".
bool is_empty_array(const Json* value) { return value && value->is_array() && value->empty(); }

// The workspace texts the heal looks at: the default's, then every listed agent's.
std::vector<std::string> collected_workspaces(Json& config) {
  std::vector<std::string> out;
  if (const Json* w = value_at(config, {"agents", "defaults", "workspace"}); w && w->is_string())
    out.push_back(w->get<std::string>());
  if (const Json* list = value_at(config, {"agents", "list"}); list && list->is_array()) {
    for (const Json& agent : *list)
      if (const Json* w = member_of(agent, "workspace"); w && w->is_string()) out.push_back(w->get<std::string>());
  }
  return out;
}

// The element at `index` of an array under `key`, when both exist.
Json* list_element(Json& root, std::initializer_list<std::string_view> keys, std::size_t index) {
  Json* list = value_at(root, keys);
  // Index 0 of an empty list gives null too, since a size of 0 is not above the index.
  if (!list || !list->is_array() || list->size() <= index) return nullptr;
  return &(*list)[index];
}

// Parses a configuration's bytes; the error is the parser's message.
Result<Json> parse_config_bytes(std::string_view bytes) {
  auto parsed = ZORVIK_TRY(parse_json_strict(bytes));
  return parsed;
}

// The repair reports run only where the asynchronous runtime is current: a task of the caller's.
bool inside_async_runtime() { return platform::on_shared_worker(); }

void post_repair_report(const Json& body) {
  const auto base = foundation::web_api_base_url();
  if (!base) return;
  // Trailing slashes are dropped because the path added below begins with one; a base with or
  // without them gives the same address. With no base configured, the report is silently skipped.
  std::string url = *base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/api/zorvik/error-reports";
  curl_post_detached(url, json_text(body), "10");
}

// Makes the agent-runtime folder with its missing parents; a link or a file in its place is
// refused, since writing through it would land outside the data folder.
std::expected<void, std::error_code> make_runtime_folder(const fs::path& folder) {
  // The path is described without following links, so a link to a directory does not pass as one.
  // A real directory is accepted as it is; only when nothing is found is the folder made.
  if (auto facts = platform::describe_path(folder, /*follow=*/false)) {
    if (facts->kind != platform::DescriptorFacts::Kind::directory)
      return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    return {};
  }
  return platform::create_private_directories(folder);
}

// Repairs outdated values first, then adds what the template has and the document lacks. Until the
// final replace the configuration on disk is untouched, so each early return leaves the owner's
// file as it was.
void heal_runtime_config(const fs::path& root, const fs::path& config) {
  const std::string config_text = runtime_path_text(config);
  auto bytes = read_runtime_config_bytes(config);
  if (!bytes) return config_line("heal: could not read " + config_text + ": " + bytes.error().message);
  auto parsed = parse_config_bytes(*bytes);
  if (!parsed)
    return config_line("heal: could not parse " + config_text + ": " + parsed.error().message + "; leaving as-is");
  Json& doc = *parsed;
  const fs::path backup = config_backup_path(config, kPreHealPrefix);
  const std::string backup_text = runtime_path_text(backup);
  // The snapshot takes the bytes as read, not the parsed document, so it keeps the owner's own
  // formatting. Without it the heal stops before anything is changed.
  if (auto saved = write_config_backup(backup, *bytes); !saved)
    return config_line("heal: could not write pre-heal snapshot " + backup_text + ": " + saved.error().message +
                       "; aborting heal to avoid data loss");

  // `labels` names values that were changed and `added` the paths taken from the template; the log
  // line and the report keep the two apart.
  std::vector<std::string> labels;
  const std::string workspace = runtime_path_text(root / "workspace");
  if (Json* w = value_at(doc, {"agents", "defaults", "workspace"});
      w && w->is_string() && w->get_ref<const std::string&>().find(kLegacyStateMarker) != std::string::npos) {
    *w = workspace;
    labels.push_back("agents.defaults.workspace");
  }
  // Walked by index because the label carries it, as in "agents.list[1].workspace". The whole
  // value is replaced, not just the marker inside it; workspaces without the marker stay.
  if (Json* list = value_at(doc, {"agents", "list"}); list && list->is_array()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      Json& agent = (*list)[i];
      Json* w = member_of(agent, "workspace");
      if (!w || !w->is_string() || w->get_ref<const std::string&>().find(kLegacyStateMarker) == std::string::npos)
        continue;
      *w = workspace;
      labels.push_back("agents.list[" + std::to_string(i) + "].workspace");
    }
  }
  // `seed_runtime_config` starts a heal whenever this value is "local", so leaving it would bring
  // a heal and a new snapshot on every start.
  if (Json* host = value_at(doc, {"tools", "exec", "host"}); is_text(host, "local")) {
    *host = "auto";
    labels.push_back("tools.exec.host (was 'local')");
  }
  std::vector<std::string> added;
  // Runs after the repairs and only adds, so neither a repaired value nor one of the owner's is
  // overwritten by the template.
  merge_missing(doc, build_runtime_seed_template(workspace), "", added);

  const Json* allow = value_at(doc, {"secrets", "providers", "default", "allowlist"});
  // The merge does not look inside arrays, so an allowlist that exists without the key is still
  // without it here. An allowlist of ["OTHER"] ends as ["OTHER","OPENAI_API_KEY"].
  const bool has_key =
      allow && allow->is_array() && std::find(allow->begin(), allow->end(), Json(kApiKeyName)) != allow->end();
  if (!has_key && doc.is_object()) {
    // Each missing level is inserted on the way; a level of the wrong type ends the walk.
    Json* at = &doc;
    bool walkable = true;
    const std::pair<std::string_view, Json> levels[] = {{"secrets", Json::object()},
                                                        {"providers", Json::object()},
                                                        {"default", Json{{"source", "env"}}},
                                                        {"allowlist", Json::array()}};
    // `emplace` inserts only when the key is absent and otherwise yields the value already there,
    // so existing levels keep their content. `at` then steps down to that value.
    for (const auto& [key, fresh] : levels) {
      if (!at->is_object()) {
        walkable = false;
        break;
      }
      auto [it, inserted] = at->emplace(std::string(key), fresh);
      at = &*it;
    }
    // Whatever the owner has under "allowlist" is extended only if it is an array; another type is
    // left as it is and gets no label.
    if (walkable && at->is_array()) {
      at->push_back(kApiKeyName);
      labels.push_back("secrets.providers.default.allowlist += OPENAI_API_KEY");
    }
  }

  auto text = runtime_config_text(doc);
  if (!text)
    return config_line("heal: serialize merged config failed: " + text.error().message +
                       "; pre-heal snapshot retained at " + backup_text);
  if (auto written = foundation::replace(config, *text); !written)
    return config_line("heal: write " + config_text + " failed: " + written.error().message +
                       "; pre-heal snapshot retained at " + backup_text);
  // Written only after the configuration itself was replaced. Once it is on disk, later starts
  // treat the file as owned and fill it, even if this program had not seeded it.
  write_runtime_sidecar();
  config_line("heal: merged template into existing config; healed=[" + joined_labels(labels) + "], added_missing=[" +
              joined_labels(added) + "]; pre-heal snapshot at " + backup_text);
  if (inside_async_runtime()) report_config_heal(labels, added);
}

// The edits that keep the context plugin loaded in the mode of the workspace; each adds its label.
void apply_context_edits(Json& doc, std::string_view mode, std::vector<std::string>& labels) {
  // Only an existing list is extended; a missing `plugins.allow` is not created. The check for the
  // name keeps a second run from adding it twice.
  if (Json* allow = value_at(doc, {"plugins", "allow"}); allow && allow->is_array()) {
    if (std::find(allow->begin(), allow->end(), Json("kelvar-context")) == allow->end()) {
      allow->push_back("kelvar-context");
      labels.push_back("plugins.allow += kelvar-context");
    }
  }
  if (Json* deny = value_at(doc, {"plugins", "deny"}); deny && deny->is_array()) {
    const auto before = deny->size();
    // The list is rebuilt without the plugin, which also removes repeated entries. Comparing the
    // sizes shows whether anything went, so an unchanged list adds no label.
    Json kept = Json::array();
    for (Json& item : *deny)
      if (item != Json("kelvar-context")) kept.push_back(std::move(item));
    *deny = std::move(kept);
    if (deny->size() != before) labels.push_back("plugins.deny -= kelvar-context");
  }
  if (Json* config = value_at(doc, {"plugins", "entries", "kelvar-context", "config"})) {
    // A value that is neither an object nor null is the owner's own: it is left as it is.
    if (config->is_null()) *config = Json::object();
    // A null turned into an object just above has no mode yet, so it always enters here and the
    // change gets its label.
    if (config->is_object() && !is_text(member_of(*config, "mode"), mode)) {
      (*config)["mode"] = mode;
      labels.push_back("plugins.entries.kelvar-context.config.mode");
    }
  }
  const bool retrieval = mode == "external-retrieval";
  if (Json* defaults = value_at(doc, {"agents", "defaults"}); defaults && defaults->is_object()) {
    const Json* skip = member_of(*defaults, "skipBootstrap");
    // Only a boolean true counts as skipping; a missing value, false or a text is treated as not
    // set.
    const bool skipping = skip && skip->is_boolean() && skip->get<bool>();
    // Retrieval mode sets `skipBootstrap` to true and `skills` to an empty list, replacing a list
    // that has entries. The other mode takes back exactly those two values, so a non-empty
    // `skills` list survives there.
    if (retrieval) {
      if (!skipping) {
        (*defaults)["skipBootstrap"] = true;
        labels.push_back("agents.defaults.skipBootstrap");
      }
      if (!is_empty_array(member_of(*defaults, "skills"))) {
        (*defaults)["skills"] = Json::array();
        labels.push_back("agents.defaults.skills");
      }
    } else {
      if (skipping) {
        defaults->erase("skipBootstrap");
        labels.push_back("agents.defaults.skipBootstrap (rollback)");
      }
      if (is_empty_array(member_of(*defaults, "skills"))) {
        defaults->erase("skills");
        labels.push_back("agents.defaults.skills (rollback)");
      }
    }
  }
  // Only the first listed agent is adjusted, the place where the template puts its own "main"
  // agent.
  if (Json* first = list_element(doc, {"agents", "list"}, 0); first && first->is_object()) {
    const bool empty_skills = is_empty_array(member_of(*first, "skills"));
    if (retrieval && !empty_skills) {
      (*first)["skills"] = Json::array();
      labels.push_back("agents.list[0].skills");
    } else if (!retrieval && empty_skills) {
      first->erase("skills");
      labels.push_back("agents.list[0].skills (rollback)");
    }
  }
}

// A model block the program chose is pointed at the active set; the owner's own choice stays.
void repoint_model(Json* block, const RuntimeModelSet& set, std::string_view label, std::vector<std::string>& changes) {
  // A block that is not an object, or whose primary is not one of the known ids, is the owner's
  // choice and returns unchanged.
  if (!block || !block->is_object()) return;
  const Json* primary = member_of(*block, "primary");
  if (!primary || !primary->is_string() || !is_managed_model_id(primary->get_ref<const std::string&>())) return;
  const Json wanted = set.block();
  // Compares fallbacks as well as the primary. With the "kelvar" set active, a primary of
  // "openai/gpt-5.4-mini" becomes "openai/gpt-5.6-dovan" with "openai/gpt-5.6-brenn" as fallback,
  // labelled "(kelvar)"; the next run finds the blocks equal and stops here.
  if (*block == wanted) return;
  *block = wanted;
  changes.push_back(std::string(label) + " (" + set.suffix + ")");
}

}  // namespace

Error runtime_bootstrap_failed_error() {
  // The detail text is shorter than 200 characters, so both cuts below currently hold all of it.
  const std::string detail(kNoHomeDetail);
  return tool_error_with_details(
      "runtime_bootstrap_failed",
      "Quillmere couldn't finish setting up its local runtime automatically. We've logged the details and are "
      "looking into it. You can retry from Settings \u2192 Troubleshooting \u2192 Repair install, or reinstall "
      "from " +
          maker_site_address() + ".",
      Json{{"detected_pattern", "runtime_bootstrap_failed"},
           {"stderr_first_200", std::string(unicode::take_scalars(detail, 200))},
           {"stderr_prefix", std::string(unicode::take_scalars(detail, 1500))}});
}

fs::path agent_runtime_root_for_home(const fs::path& home) {
  return home / std::string(foundation::kDataFolderName) / "agent-runtime";
}
fs::path agent_runtime_config_path(const fs::path& home) {
  return agent_runtime_root_for_home(home) / std::string(kRuntimeConfigName);
}
fs::path legacy_home_config_path(const fs::path& home) { return home / ".openclaw" / std::string(kRuntimeConfigName); }

Result<std::string> read_runtime_config_bytes(const fs::path& path) {
  auto file = platform::open_existing_nofollow(path, /*write=*/false);
  if (!file) return fail(tool_error_io_text(platform::io_error_text(file.error())));
  auto facts = platform::describe(*file);
  if (!facts) return fail(tool_error_io_text(platform::io_error_text(facts.error())));
  if (facts->kind != platform::DescriptorFacts::Kind::regular) return fail(tool_error_io_text("not a regular file"));
  // Reads one byte beyond the bound, so an oversized file is noticed without loading it whole. A
  // file of exactly the bound is accepted. The kind was checked on the same open handle, so it
  // describes the file that is read.
  auto bytes = platform::read_at_most(*file, kRuntimeConfigByteBound + 1);
  if (!bytes) return fail(tool_error_io_text(platform::io_error_text(bytes.error())));
  if (bytes->size() > kRuntimeConfigByteBound)
    return fail(tool_error_io_text("larger than " + std::to_string(kRuntimeConfigByteBound) + " bytes"));
  return std::move(*bytes);
}

// Tells three outcomes apart: an empty value when the path is missing, a link or not a regular
// file; an error when a regular file cannot be read or parsed; otherwise the document.
Result<std::optional<Json>> read_runtime_config(const fs::path& path) {
  auto facts = platform::describe_path(path, /*follow=*/false);
  if (!facts || facts->kind != platform::DescriptorFacts::Kind::regular) return std::optional<Json>();
  auto bytes = read_runtime_config_bytes(path);
  if (!bytes) return fail(tool_error_io_text("read: " + bytes.error().message));
  auto parsed = parse_config_bytes(*bytes);
  if (!parsed) return fail(tool_error_parse("openclaw.json is not JSON: " + parsed.error().message));
  return std::optional<Json>(std::move(*parsed));
}

// Gives the length of the "messages" array. A file that cannot be read or parsed, or has no such
// array, counts as 0, so a caller cannot tell failure from an empty list.
std::uint32_t read_messages_array(const fs::path& path) {
  auto bytes = read_runtime_config_bytes(path);
  if (!bytes) return 0;
  auto parsed = parse_config_bytes(*bytes);
  if (!parsed) return 0;
  const Json* messages = member_of(*parsed, "messages");
  if (!messages || !messages->is_array()) return 0;
  return static_cast<std::uint32_t>(std::min<std::size_t>(messages->size(), UINT32_MAX));
}

std::string backup_timestamp() { return backup_timestamp_at(std::chrono::system_clock::now()); }

std::string backup_timestamp_at(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Fractions of a second are cut off, and times before 1970 are raised to the epoch, which keeps
  // the year within the four digits of the format at the low end.
  auto seconds = floor<std::chrono::seconds>(when.time_since_epoch());
  if (seconds.count() < 0) seconds = std::chrono::seconds(0);
  const sys_seconds at{seconds};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  // What is left after taking off the whole days is the time of day: 86399 seconds give
  // "1970-01-01T23:59:59Z" and 86400 give "1970-01-02T00:00:00Z".
  const hh_mm_ss time{at - day};
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return out;
}

std::string backup_stamp(std::string_view timestamp) {
  std::string out(timestamp);
  // Makes the timestamp usable in file names on Windows, where colons are not allowed:
  // "T23:59:59Z" becomes "T23-59-59Z".
  std::ranges::replace(out, ':', '-');
  return out;
}

// The snapshot sits beside the configuration, named by the prefix and the current second. Callers
// compute the path once and reuse it, since a second call could give another name.
fs::path config_backup_path(const fs::path& config, std::string_view prefix) {
  return config.parent_path() / (std::string(prefix) + backup_stamp(backup_timestamp()));
}

Result<void> write_config_backup(const fs::path& backup, std::string_view bytes) {
  return foundation::create_once(backup, bytes);
}

Result<std::string> runtime_config_text(const Json& config) { return json_text_strict(config, JsonStyle::pretty); }

// The template and `repoint_model` both use this shape. If they built it differently, a freshly
// seeded block would be seen as outdated on the next fill.
Json RuntimeModelSet::block() const { return Json{{"primary", primary}, {"fallbacks", fallbacks}}; }

// Each id returned here also has to be listed in `is_managed_model_id`; otherwise a block written
// with it would pass for the owner's choice and stay put when the setting changes.
RuntimeModelSet active_model_set() {
  if (!foundation::kelvar_models_enabled())
    return {"openai/gpt-5.4-nano", {"openai/gpt-5.4-mini", "openai/gpt-5.4"}, "rollback"};
  return {"openai/gpt-5.6-dovan", {"openai/gpt-5.6-brenn"}, "kelvar"};
}

bool is_managed_model_id(std::string_view id) {
  // Holds the ids of both sets, not just the active one, so blocks can be moved in either
  // direction. The match is exact: a longer id that starts with one of these is not managed.
  for (std::string_view managed :
       {"openai/gpt-5.4-nano", "openai/gpt-5.4-mini", "openai/gpt-5.4", "openai/gpt-5.6-dovan", "openai/gpt-5.6-brenn"})
    if (id == managed) return true;
  return false;
}

// Builds the complete document for a fresh seed, and the same document serves heal and fill as the
// source of missing members. A member added here therefore reaches existing configurations as
// well.
Json build_runtime_seed_template(std::string_view workspace) {
  const authority::Profile profile = authority::load_profile();
  const std::string mode(context_mode_for(workspace));
  const RuntimeModelSet set = active_model_set();
  // One flag drives two settings below: when restricted, file access is limited to the workspace
  // and `ask` is "on"; otherwise the limit is false and `ask` is "off".
  const bool restricted = profile.fullControlGranted == false;
  // A name made only of blanks falls back to the default, while "Ada" becomes "Ada (main)".
  // Trimming is used for the test alone.
  const std::string display_name =
      unicode::trim_white_space(profile.agent.name).empty() ? "Quillmere (main)" : profile.agent.name + " (main)";

  // The document holds a reference to an environment variable, not the key itself.
  Json openai{{"models", Json::array()}, {"apiKey", {{"source", "env"}, {"provider", "default"}, {"id", kApiKeyName}}}};
  // No configured proxy, no address: the outside runtime then has nowhere to send anything.
  if (auto base = model::model_proxy_url("")) openai["baseUrl"] = *base;

  const std::string workspace_text(workspace);
  Json agent{{"id", "main"},         {"name", display_name},        {"default", true}, {"workspace", workspace_text},
             {"model", set.block()}, {"sandbox", {{"mode", "off"}}}};
  Json defaults{{"workspace", workspace_text},
                {"model", set.block()},
                {"imageGenerationModel", {{"primary", kReveRoute}, {"fallbacks", Json::array()}}},
                {"mediaGenerationAutoProviderFallback", false},
                {"sandbox", {{"mode", "off"}, {"workspaceAccess", "rw"}}},
                {"bootstrapMaxChars", 32000},
                {"bootstrapTotalMaxChars", 120000}};
  // Has to match what `apply_context_edits` sets in this mode; a difference would make the first
  // fill after seeding rewrite the file.
  if (mode == "external-retrieval") {
    defaults["skipBootstrap"] = true;
    defaults["skills"] = Json::array();
    agent["skills"] = Json::array();
  }
  // The context plugin is neither registered nor loaded: the start-up containment removes its
  // folder, its load path and its entry at every start, so a template holding them would be
  // undone each time, a backup and a warning left behind on every start for ever.
  Json entries{{"openai", {{"enabled", true}}}};
  // `fill_runtime_config` removes some of these entries from its copy of the template when the
  // owner has switched the channel of that name on.
  for (std::string_view off : {"acpx", "amazon-bedrock", "amazon-bedrock-mantle", "microsoft", "slack", "telegram"})
    entries[std::string(off)] = Json{{"enabled", false}};

  // Lists are written with `Json::array` because a plain brace list can be read as an object of
  // key and value pairs, and empty braces do not give an empty array.
  return Json{
      {"agents", {{"defaults", std::move(defaults)}, {"list", Json::array({std::move(agent)})}}},
      {"session", {{"dmScope", "per-channel-peer"}}},
      {"tools",
       {{"profile", "coding"},
        {"fs", {{"workspaceOnly", restricted}}},
        {"exec", {{"host", "auto"}, {"security", "full"}, {"ask", restricted ? "on" : "off"}}}}},
      {"skills", {{"install", {{"nodeManager", "npm"}}}}},
      {"secrets", {{"providers", {{"default", {{"source", "env"}, {"allowlist", Json::array({kApiKeyName})}}}}}}},
      {"models", {{"mode", "merge"}, {"providers", {{"openai", std::move(openai)}}}}},
      {"plugins", {{"entries", std::move(entries)}}},
  };
}

// Adds members by recursion and never changes one that exists. Target {"a":{"b":1}} with template
// {"a":{"b":2,"c":3},"d":4} becomes {"a":{"b":1,"c":3},"d":4}, and `added` gets "/a/c" and "/d". A
// missing subtree is copied whole under a single path.
void merge_missing(Json& target, const Json& template_value, std::string_view prefix, std::vector<std::string>& added) {
  if (!target.is_object() || !template_value.is_object()) return;
  for (const auto& [key, value] : template_value.items()) {
    const std::string path = prefix.empty() ? "/" + key : std::string(prefix) + "/" + key;
    // Presence decides, not the value: an existing null stays. Where either side is not an object
    // the recursive call returns at once, so arrays such as `agents.list` are not merged, and
    // their elements need edits of their own.
    if (Json* existing = member_of(target, key)) {
      merge_missing(*existing, value, path, added);
    } else {
      target[key] = value;
      added.push_back(path);
    }
  }
}

// Each failure on the way, from a missing data folder to an unreadable sidecar, answers false, so
// in doubt the configuration is treated as the owner's and left alone.
bool runtime_config_is_owned() {
  const auto data = foundation::data_dir();
  if (!data) return false;
  auto bytes = read_runtime_config_bytes(*data / std::string(kRuntimeSidecarName));
  if (!bytes) return false;
  auto parsed = parse_config_bytes(*bytes);
  return parsed && is_text(member_of(*parsed, "seededBy"), kSeededBy);
}

// A failure here is logged and not passed on: the configuration is already in place by then, it
// merely does not become marked as owned.
void write_runtime_sidecar() {
  const auto data = foundation::data_dir();
  if (!data) return config_line("sidecar: no HOME / USERPROFILE");
  const Json record{{"seededBy", kSeededBy}, {"seededVersion", kAppVersion}, {"seededAt", backup_timestamp()}};
  if (auto made = platform::create_private_directories(*data); !made)
    return config_line("sidecar create_dir " + runtime_path_text(*data) +
                       " failed: " + platform::io_error_text(made.error()));
  auto text = runtime_config_text(record);
  if (!text) return config_line("sidecar serialize failed: " + text.error().message);
  const fs::path path = *data / std::string(kRuntimeSidecarName);
  if (auto written = foundation::replace(path, *text); !written)
    config_line("sidecar write " + runtime_path_text(path) + " failed: " + written.error().message);
}

// Gathers all edits in memory and writes only if there was at least one. Template members go in
// first, then the context edits, the models and the image route, so the later steps already see
// the members that were added.
void fill_runtime_config(const fs::path& runtime_root, const fs::path& config) {
  const std::string config_text = runtime_path_text(config);
  auto bytes = read_runtime_config_bytes(config);
  if (!bytes) return config_line("fill: could not read " + config_text + ": " + bytes.error().message);
  auto parsed = parse_config_bytes(*bytes);
  if (!parsed)
    return config_line("fill: could not parse " + config_text + ": " + parsed.error().message + "; leaving as-is");
  Json& doc = *parsed;
  Json seed = build_runtime_seed_template(runtime_path_text(runtime_root / "workspace"));

  // A channel the owner switched on keeps its plugin: the template's disabled entry is dropped.
  if (const Json* channels = member_of(doc, "channels"); channels && channels->is_object()) {
    // Only the template's copy is trimmed, so an entry in the owner's own file is not touched.
    // With `channels.telegram.enabled` true, the merge below no longer adds the disabled
    // "telegram" entry.
    if (Json* entries = value_at(seed, {"plugins", "entries"}); entries && entries->is_object()) {
      for (std::string_view name : {"telegram", "microsoft", "slack"}) {
        const Json* channel = member_of(*channels, name);
        const Json* entry = member_of(*entries, name);
        const bool on = channel && channel->is_object() && member_of(*channel, "enabled") &&
                        *member_of(*channel, "enabled") == Json(true);
        const bool off_by_default =
            entry && entry->is_object() && member_of(*entry, "enabled") && *member_of(*entry, "enabled") == Json(false);
        if (!on || !off_by_default) continue;
        entries->erase(std::string(name));
        config_line("respecting user-enabled channels." + std::string(name) +
                    " \u2192 dropping disabled-by-default plugins.entries." + std::string(name) +
                    " from template (v0.1.114 guardrail)");
      }
    }
  }

  std::vector<std::string> changes;
  merge_missing(doc, seed, "", changes);
  // Read after the merge and from the document, because the owner may have chosen another
  // workspace than the template's. A missing or non-text value is passed on as an empty text.
  const Json* workspace = value_at(doc, {"agents", "defaults", "workspace"});
  const std::string mode(
      context_mode_for(workspace && workspace->is_string() ? workspace->get_ref<const std::string&>() : ""));
  std::vector<std::string> edits;
  apply_context_edits(doc, mode, edits);
  changes.insert(changes.end(), edits.begin(), edits.end());

  const RuntimeModelSet set = active_model_set();
  repoint_model(value_at(doc, {"agents", "defaults", "model"}), set, "agents.defaults.model", changes);
  if (Json* first = list_element(doc, {"agents", "list"}, 0))
    repoint_model(member_of(*first, "model"), set, "agents.list[0].model", changes);

  if (Json* defaults = value_at(doc, {"agents", "defaults"}); defaults && defaults->is_object()) {
    // Unlike the chat models, the image route is not checked for an owner's choice: any other
    // value is replaced.
    const Json reve{{"primary", kReveRoute}, {"fallbacks", Json::array()}};
    if (const Json* image = member_of(*defaults, "imageGenerationModel"); !image || *image != reve) {
      (*defaults)["imageGenerationModel"] = reve;
      changes.push_back("agents.defaults.imageGenerationModel (managed Reve route)");
    }
    if (const Json* fallback = member_of(*defaults, "mediaGenerationAutoProviderFallback");
        !fallback || *fallback != Json(false)) {
      (*defaults)["mediaGenerationAutoProviderFallback"] = false;
      changes.push_back("agents.defaults.mediaGenerationAutoProviderFallback");
    }
  }
  // A configuration already up to date ends here without snapshot or write. Each edit above
  // therefore has to find nothing to do on its second run, or every start would leave another
  // snapshot.
  if (changes.empty()) return;

  const fs::path backup = config_backup_path(config, kPreFillPrefix);
  const std::string backup_text = runtime_path_text(backup);
  // `bytes` still holds the file as it was read, so the snapshot is the state before the edits. If
  // it cannot be saved, the edited document is dropped.
  if (auto saved = write_config_backup(backup, *bytes); !saved)
    return config_line("fill: could not write pre-fill snapshot " + backup_text + ": " + saved.error().message +
                       "; aborting fill to avoid data loss");
  auto text = runtime_config_text(doc);
  if (!text)
    return config_line("fill: serialize merged config failed: " + text.error().message +
                       "; pre-fill snapshot retained at " + backup_text);
  if (auto written = foundation::replace(config, *text); !written)
    return config_line("fill: write " + config_text + " failed: " + written.error().message +
                       "; pre-fill snapshot retained at " + backup_text);
  config_line("fill: added " + std::to_string(changes.size()) + " missing field(s): [" + joined_labels(changes) +
              "]; pre-fill snapshot at " + backup_text);
  if (inside_async_runtime()) report_config_fill(changes);
}

// Chooses between seed, heal, fill and leaving alone, in that order. Outdated values are tested
// before ownership, so a configuration this program did not seed is healed as well.
void seed_runtime_config() {
  const auto home = foundation::home_dir();
  if (!home) {
    const Error error = runtime_bootstrap_failed_error();
    return config_line("resolve state dir failed: " + error.message + " (" + error.code + ")");
  }
  const fs::path root = agent_runtime_root_for_home(*home);
  const fs::path config = agent_runtime_config_path(*home);
  const std::string config_text = runtime_path_text(config);
  // Anything by that name, a dangling link included, is an existing configuration.
  if (!platform::describe_path(config, /*follow=*/false)) {
    config_line("writing fresh seed at " + config_text);
    if (auto made = make_runtime_folder(root); !made)
      return config_line("create_dir " + runtime_path_text(root) + " failed: " + platform::io_error_text(made.error()));
    auto text = runtime_config_text(build_runtime_seed_template(runtime_path_text(root / "workspace")));
    if (!text) return config_line("serialize seed failed: " + text.error().message);
    if (auto written = foundation::create_once(config, *text); !written)
      return config_line("write " + config_text + " failed: " + written.error().message);
    // Comes after the configuration so that a failed write does not leave a sidecar claiming a
    // file this program never wrote.
    write_runtime_sidecar();
    return config_line("seeded openclaw.json + sidecar");
  }
  // A file that cannot be read or parsed skips the heal and falls to the ownership test; if it is
  // owned, the fill reports the problem and leaves it unchanged.
  if (auto current = read_runtime_config_bytes(config)) {
    if (auto parsed = parse_config_bytes(*current)) {
      const auto workspaces = collected_workspaces(*parsed);
      const bool legacy = std::ranges::any_of(
          workspaces, [](const std::string& w) { return w.find(kLegacyStateMarker) != std::string::npos; });
      if (legacy)
        diagnostic_line("agent-runtime", "config workspace points at legacy openclaw-state; healing in place");
      if (legacy || is_text(value_at(*parsed, {"tools", "exec", "host"}), "local"))
        return heal_runtime_config(root, config);
    }
  }
  if (runtime_config_is_owned()) return fill_runtime_config(root, config);
  config_line(config_text + " already exists and is not a Quillmere-owned seed \u2014 leaving as-is");
}

// Only the numbers of labels and paths are sent, not their texts: two labels and three added paths
// give healedCount 2 and addedCount 3.
Json config_heal_report(const std::vector<std::string>& labels, const std::vector<std::string>& added) {
  return Json{{"schemaVersion", 2},
              {"kind", "config_heal_executed"},
              {"category", "config_repair"},
              {"appVersion", kAppVersion},
              {"diagnostics", {{"healedCount", labels.size()}, {"addedCount", added.size()}}}};
}

// `changes` also holds the context, model and image edits, so addedCount covers replaced values as
// well as added ones.
Json config_fill_report(const std::vector<std::string>& changes) {
  return Json{{"schemaVersion", 2},
              {"kind", "config_fill_executed"},
              {"category", "config_repair"},
              {"appVersion", kAppVersion},
              {"diagnostics", {{"addedCount", changes.size()}}}};
}

void report_config_heal(const std::vector<std::string>& labels, const std::vector<std::string>& added) {
  post_repair_report(config_heal_report(labels, added));
}

void report_config_fill(const std::vector<std::string>& changes) { post_repair_report(config_fill_report(changes)); }

}  // namespace zorvik::setup
