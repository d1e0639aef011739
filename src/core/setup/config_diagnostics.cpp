/*
 * Gathers presence flags, sizes and counts about the local setup into one snapshot, writes it as
 * JSON and posts it with curl. collect_config_snapshot runs the collectors in turn; each fills its
 * own part of the struct, and what it cannot learn stays at the default. From there two paths
 * split: send_config_snapshot hands the post off and drops the outcome, while
 * post_config_snapshot_blocking waits and turns the answer into a receipt.
 * submit_config_diagnostics picks the path by the request's trigger. The one piece of state kept
 * between calls is the session id, made once under a mutex.
 */
#include "core/setup/config_diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>

#include "base/diagnostic.h"
#include "base/unicode.h"
#include "base/version.h"
#include "core/authority/profile.h"
#include "core/foundation/audit.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/os_credential_store.h"
#include "core/foundation/paths.h"
#include "core/foundation/service_config.h"
#include "core/model/account_client.h"
#include "core/setup/legacy_dist_repair.h"
#include "core/setup/maker_requests.h"
#include "core/setup/runtime_config.h"
#include "core/setup/runtime_seed.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"
#include "platform/runtime.h"
#include "platform/system.h"

namespace zorvik::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDiagnosticsPath = "/api/zorvik/config-diagnostics";
constexpr std::size_t kSessionIdChars = 40;

void diag_line(const std::string& text) { diagnostic_line("config-diag", text); }

// The entry's facts, a final link followed; none when there is nothing there.
std::optional<platform::DescriptorFacts> facts_of(const fs::path& path) {
  // A failed lookup gives none whatever its cause, so callers report an entry that cannot be
  // examined as missing. Because links are followed, a link to a folder counts as a folder.
  auto facts = platform::describe_path(path, /*follow=*/true);
  if (!facts) return std::nullopt;
  return *facts;
}
bool entry_exists(const fs::path& path) { return facts_of(path).has_value(); }
bool is_folder(const fs::path& path) {
  const auto facts = facts_of(path);
  return facts && facts->kind == platform::DescriptorFacts::Kind::directory;
}

// The count is clamped before it is narrowed; a plain cast would wrap a huge count round to a
// small one.
std::uint32_t scalar_count(std::string_view text) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(unicode::count_scalars(text), std::numeric_limits<std::uint32_t>::max()));
}

// Compares b with the room left above a, which cannot underflow, instead of testing a sum that has
// already wrapped. With a = 4294967290 and b = 10 the room is 5, so the result stays at
// 4294967295.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

bool blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// Fills the profile fields in stages, so that a snapshot shows how far the reading got: no entry,
// an entry that could not be read or parsed, or a parsed profile. Each early return keeps what was
// learned before it.
void collect_profile(ConfigDiagnosticsSnapshot& s) {
  const auto path = authority::profile_path();
  if (!path) return;
  const auto facts = facts_of(*path);
  s.profileExists = facts.has_value();
  if (!facts) return;
  s.profileSizeBytes = facts->size;
  // Set to false before the attempt, so either return below leaves "present but unreadable". Null
  // is kept for the case where there was no profile to read.
  s.profileReadbackOk = false;
  // Read as the profile's own reader does: a file another user could have placed does not count.
  auto text = authority::read_profile_text(*path);
  if (!text) return;
  auto profile = authority::read_profile(*text);
  if (!profile) return;
  s.profileReadbackOk = true;
  s.profileVersion = profile->version;
  s.profileSavedAt = profile->savedAt;
  // Lengths are taken after trimming and in Unicode scalars, not bytes: " Zoë ", with ë as one
  // scalar, gives 3 although it holds 6 bytes. A parsed name made of spaces gives a false flag and
  // length 0, while an unparsed profile leaves the length null.
  const std::string_view user = unicode::trim_white_space(profile->user.name);
  const std::string_view agent = unicode::trim_white_space(profile->agent.name);
  s.hasUserName = !user.empty();
  s.userNameLength = scalar_count(user);
  s.hasAgentName = !agent.empty();
  s.agentNameLength = scalar_count(agent);
  s.hasPronouns = !blank(profile->user.pronouns);
  s.hasStyle = !blank(profile->agent.style);
}

// A credential store that cannot be read gives false, just like a store without the entry.
bool account_credential_exists() {
  auto lookup = foundation::read_os_credential(foundation::bearer_target());
  if (!lookup) return false;
  const bool found = lookup->found;
  // Wiped whether or not an entry was found; only the flag copied above leaves this function.
  lookup->secret.wipe();
  return found;
}

// Without a root path all three fields stay null, meaning "unknown". With one, the two flags are
// definite, and the size stays null unless the config entry exists.
void collect_agent_runtime(ConfigDiagnosticsSnapshot& s) {
  const auto root = agent_runtime_root();
  if (!root) return;
  s.agentRuntimeStateDirExists = is_folder(*root);
  const auto config = facts_of(*root / "openclaw.json");
  s.agentRuntimeConfigExists = config.has_value();
  if (config) s.agentRuntimeConfigSizeBytes = config->size;
}

// The path with the home folder written as "~": the folder usually carries the account's name.
std::string home_relative_text(const fs::path& path, const std::optional<fs::path>& home) {
  // Both paths go through the same UTF-8 clean-up, so they still compare equal when the home
  // folder's name holds invalid bytes. The strict JSON writer would also refuse the raw bytes.
  const std::string text = unicode::to_valid_utf8(path.native());
  if (!home) return text;
  // Trailing slashes are dropped so that "/home/u/" and "/home/u" act alike; the loop stops at one
  // character to keep a home of "/" intact.
  std::string prefix = unicode::to_valid_utf8(home->native());
  while (prefix.size() > 1 && prefix.ends_with('/')) prefix.pop_back();
  if (text == prefix) return "~";
  // The slash after the prefix makes the match end at a whole folder name: with home "/home/u",
  // "/home/u/x/n" becomes "~/x/n" but "/home/u2/x" stays as it is. A home of "/" shortens nothing
  // below it.
  if (prefix == "/" || !text.starts_with(prefix + "/")) return text;
  return "~" + text.substr(prefix.size());
}

// Reports on the first candidate folder alone; with no candidates the fields stay null rather than
// false.
void collect_node_runtime(ConfigDiagnosticsSnapshot& s) {
  const auto candidates = legacy_node_runtime_dir();
  if (candidates.empty()) return;
  const fs::path& folder = candidates.front();
  // Kept apart from the shortened text because the length describes the full path: "/home/u/x/n"
  // is sent as "~/x/n" with length 11, not 5.
  const std::string real_text = unicode::to_valid_utf8(folder.native());
  s.managedNodePath = home_relative_text(folder, foundation::home_dir());
  s.managedNodePathLength =
      static_cast<std::uint32_t>(std::min<std::size_t>(real_text.size(), std::numeric_limits<std::uint32_t>::max()));
  // Links are followed here too, so a link whose target is gone counts as missing.
  s.nodeBinaryExists = entry_exists(folder / "bin" / "node");
  s.agentRuntimeCmdExists = entry_exists(folder / "bin" / "openclaw");
  const fs::path package = legacy_package_folder_in(folder);
  s.agentRuntimePackageJsonExists = entry_exists(package / "package.json");
  s.agentRuntimeEntryScriptExists = legacy_package_entry_script(package).has_value();
}

// Takes the text after the last dot and compares case exactly: "a.b.json" passes, while "a.JSON"
// does not. A bare ".json" fails because its dot is at position 0.
bool json_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

// Projects are the folders directly in the chats folder; chats are the other ".json" entries in
// it and in those folders (deeper ones are not visited). A link is never followed: it counts as
// a chat whose messages are not read through it, and a pipe is never waited on.
void collect_chats(ConfigDiagnosticsSnapshot& s) {
  const auto data = foundation::data_dir();
  // Without a data folder path the three counts stay null. Once the path is known they are set
  // even if the chats folder is missing or cannot be listed, which gives 0.
  if (!data) return;
  std::uint32_t projects = 0, chats = 0, messages = 0;
  const fs::path chats_folder = *data / "chats";
  const auto count_chat = [&](const fs::path& file) {
    // The chat is counted before its file is read, so one that yields no messages still adds to
    // the chat count.
    chats = add_saturating(chats, 1);
    messages = add_saturating(messages, read_messages_array(file));
  };
  if (is_folder(chats_folder)) {
    if (auto entries = platform::list_folder(chats_folder)) {
      for (const platform::FolderEntry& entry : *entries) {
        if (entry.kind == platform::EntryKind::directory) {
          // Counted before the listing, so a project folder that cannot be listed still counts as
          // a project. The directory test comes first, so a folder named "x.json" is a project and
          // not a chat.
          projects = add_saturating(projects, 1);
          auto inner = platform::list_folder(chats_folder / entry.name);
          if (!inner) continue;
          for (const platform::FolderEntry& chat : *inner)
            if (chat.kind != platform::EntryKind::directory && json_extension(chat.name))
              count_chat(chats_folder / entry.name / chat.name);
        } else if (json_extension(entry.name)) {
          count_chat(chats_folder / entry.name);
        }
      }
    }
  }
  s.chatProjectsCount = projects;
  s.chatsCount = chats;
  s.chatMessagesCount = messages;
}

std::string some_or_none(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

// The lock covers both the test and the fill, so two first callers cannot make different ids. The
// returned string is copied while the lock is still held.
std::string config_diagnostics_session_id() {
  static std::mutex mutex;
  static std::optional<std::string> slot;
  std::lock_guard lock(mutex);
  if (!slot) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock set before 1970 gives a negative count, which is written as 0 so that no extra minus
    // sign enters the id.
    std::string id = fmt::format("cd-{:x}-ThreadId{}", nanos < 0 ? 0 : nanos, platform::thread_id());
    std::erase_if(id, [](char c) { return c == ' ' || c == '(' || c == ')'; });
    // Cutting comes after the erase, so the limit applies to the characters that remain. With a
    // present-day clock the time takes 16 hex digits, so "cd-", the time and "-ThreadId" use 28
    // characters and leave 12 for the thread id.
    if (id.size() > kSessionIdChars) id.resize(kSessionIdChars);
    slot = std::move(id);
  }
  return *slot;
}

// Reads the files and the credential store on the calling thread. The permission fields and the
// four fields supplied by the page are left null here; submit_config_diagnostics adds the latter
// afterwards.
ConfigDiagnosticsSnapshot collect_config_snapshot(std::string_view trigger) {
  ConfigDiagnosticsSnapshot s;
  s.trigger = std::string(trigger);
  s.appVersion = std::string(kAppVersion);
  // A blank version text leaves the field null instead of sending an empty string.
  if (std::string version = platform::os_version_text(); !unicode::trim_white_space(version).empty())
    s.osVersion = std::string(unicode::trim_white_space(version));
  s.sessionId = config_diagnostics_session_id();
  s.timestamp = foundation::now_rfc3339_millis();
  if (const auto variable = foundation::home_dir_variable()) s.homeDirSource = std::string(*variable);
  // Null means the data folder's path is unknown; false means the path is known but no folder was
  // found there.
  if (const auto data = foundation::data_dir()) s.zorvikDataDirExists = is_folder(*data);
  collect_profile(s);
  s.credentialsExist = account_credential_exists();
  collect_agent_runtime(s);
  collect_node_runtime(s);
  collect_chats(s);
  return s;
}

Result<std::string> write_diagnostics_event(const ConfigDiagnosticsSnapshot& s) {
  // Nothing ties this list to the struct: a field added to the snapshot is not sent until it also
  // gets a line here. Optional fields without a value are written as null, so the set of keys
  // stays the same.
  const OrderedJson event = {
      {"kind", s.kind},
      {"trigger", s.trigger},
      {"appVersion", s.appVersion},
      {"osFamily", s.osFamily},
      {"osVersion", json_or_null(s.osVersion)},
      {"sessionId", s.sessionId},
      {"timestamp", s.timestamp},
      {"profileExists", s.profileExists},
      {"profileVersion", json_or_null(s.profileVersion)},
      {"profileSizeBytes", json_or_null(s.profileSizeBytes)},
      {"hasUserName", s.hasUserName},
      {"userNameLength", json_or_null(s.userNameLength)},
      {"hasAgentName", s.hasAgentName},
      {"agentNameLength", json_or_null(s.agentNameLength)},
      {"hasPronouns", s.hasPronouns},
      {"hasStyle", s.hasStyle},
      {"profileSavedAt", json_or_null(s.profileSavedAt)},
      {"profileReadbackOk", json_or_null(s.profileReadbackOk)},
      {"credentialsExist", s.credentialsExist},
      {"accessibilityGranted", json_or_null(s.accessibilityGranted)},
      {"screenRecordingGranted", json_or_null(s.screenRecordingGranted)},
      {"microphoneGranted", json_or_null(s.microphoneGranted)},
      {"homeDirSource", s.homeDirSource},
      {"zorvikDataDirExists", json_or_null(s.zorvikDataDirExists)},
      {"agentRuntimeStateDirExists", json_or_null(s.agentRuntimeStateDirExists)},
      {"agentRuntimeConfigExists", json_or_null(s.agentRuntimeConfigExists)},
      {"agentRuntimeConfigSizeBytes", json_or_null(s.agentRuntimeConfigSizeBytes)},
      {"managedNodePath", json_or_null(s.managedNodePath)},
      {"managedNodePathLength", json_or_null(s.managedNodePathLength)},
      {"nodeBinaryExists", json_or_null(s.nodeBinaryExists)},
      {"agentRuntimeCmdExists", json_or_null(s.agentRuntimeCmdExists)},
      {"agentRuntimePackageJsonExists", json_or_null(s.agentRuntimePackageJsonExists)},
      {"agentRuntimeEntryScriptExists", json_or_null(s.agentRuntimeEntryScriptExists)},
      {"chatProjectsCount", json_or_null(s.chatProjectsCount)},
      {"chatsCount", json_or_null(s.chatsCount)},
      {"chatMessagesCount", json_or_null(s.chatMessagesCount)},
      {"personalizationStanzaInjected", json_or_null(s.personalizationStanzaInjected)},
      {"chatHistoryPrependedCount", json_or_null(s.chatHistoryPrependedCount)},
      {"agentRuntimeInvocationStrategy", json_or_null(s.agentRuntimeInvocationStrategy)},
      {"extraNotes", json_or_null(s.extraNotes)},
  };
  return json_text_strict(event);
}

Result<std::string> config_diagnostics_url() {
  if (auto endpoint = foundation::config_diagnostics_endpoint()) return std::move(*endpoint);
  // The base address is tested first so that, with neither setting present, the caller gets the
  // message below, which names both variables, and not an error from web_api_url.
  if (foundation::web_api_base_url()) return model::web_api_url(kDiagnosticsPath);
  return fail(tool_error_with_message(
      "not_configured",
      foundation::not_configured_message(
          "the configuration-diagnostics service (ZORVIK_CONFIG_DIAGNOSTICS_ENDPOINT or ZORVIK_WEB_API_URL)")));
}

void send_config_snapshot(const ConfigDiagnosticsSnapshot& snapshot) {
  const auto url = config_diagnostics_url();
  if (!url) {
    diag_line("not sending snapshot trigger=" + snapshot.trigger + ": " + url.error().message);
    return;
  }
  auto body = write_diagnostics_event(snapshot);
  if (!body) return;
  // Logged once the address and the body are both ready, so a "firing" line means the post is
  // about to be handed over. It carries flags and a count, not the names themselves.
  diag_line(fmt::format("firing snapshot trigger={} profileExists={} hasUserName={} credsExist={} chatMessages={}",
                        snapshot.trigger, snapshot.profileExists, snapshot.hasUserName, snapshot.credentialsExist,
                        some_or_none(snapshot.chatMessagesCount)));
  curl_post_detached(*url, *body, "10");
}

// Absent members are left out, unlike in the event, where they are written as null.
OrderedJson to_json(const DiagnosticsReceipt& receipt) {
  OrderedJson out = {{"stored", receipt.stored}, {"httpStatus", receipt.httpStatus}};
  if (receipt.snapshotId) out["snapshotId"] = *receipt.snapshotId;
  if (receipt.reason) out["reason"] = *receipt.reason;
  return out;
}

DiagnosticsReceipt parse_snapshot_receipt(std::uint16_t status, std::string_view body) {
  DiagnosticsReceipt receipt;
  receipt.httpStatus = status;
  const bool success = status >= 200 && status <= 299;
  const std::string by_status = fmt::format("http_{}", status);
  const auto parsed = parse_json_strict(unicode::trim_white_space(body));
  // Without a JSON object the status alone decides: 204 with an empty body counts as stored, while
  // 502 with an HTML page gives stored false and the reason "http_502".
  if (!parsed || !parsed->is_object()) {
    receipt.stored = success;
    if (!success) receipt.reason = by_status;
    return receipt;
  }
  // A member of another type is treated as absent, so a numeric "reason" falls through to "error".
  const auto text_member = [&](const char* name) -> std::optional<std::string> {
    auto it = parsed->find(name);
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  receipt.snapshotId = text_member("snapshotId");
  const auto stored = parsed->find("stored");
  // Only a boolean false refuses; a missing "stored", or one holding text, leaves the decision to
  // the status. So 200 with {"stored": false, "error": "full"} gives the reason "full", and 500
  // with {"stored": true} is still not stored.
  const bool refused = stored != parsed->end() && stored->is_boolean() && !stored->get<bool>();
  if (success && !refused) {
    receipt.stored = true;
    return receipt;
  }
  receipt.reason = text_member("reason");
  if (!receipt.reason) receipt.reason = text_member("error");
  if (!receipt.reason) receipt.reason = by_status;
  return receipt;
}

// The address and the body are settled before curl runs, so a failure in either returns with
// nothing posted.
Result<DiagnosticsReceipt> post_config_snapshot_blocking(const ConfigDiagnosticsSnapshot& snapshot) {
  auto url = ZORVIK_TRY(config_diagnostics_url());
  auto body = ZORVIK_TRY(write_diagnostics_event(snapshot));
  auto reply = ZORVIK_TRY(curl_post_with_status(url, body, "15"));
  return parse_snapshot_receipt(reply.status, reply.body);
}

void send_startup_config_snapshot(std::string_view trigger) {
  // The trigger is copied into a string because the task may outlive the caller's view. Collecting
  // happens inside the task too, which keeps the file and credential reads off the caller's
  // thread.
  auto task = platform::spawn_blocking("config-diagnostics", [trigger = std::string(trigger)](std::stop_token) {
    send_config_snapshot(collect_config_snapshot(trigger));
  });
  if (!task.valid()) {
    diag_line("the start-up snapshot task did not start");
    return;
  }
  task.detach();
}

OrderedJson submit_config_diagnostics(const ConfigDiagnosticsRequest& request) {
  ConfigDiagnosticsSnapshot snapshot = collect_config_snapshot(request.trigger);
  // Cut by whole characters, not bytes, so the limit cannot split a multi-byte character and leave
  // invalid UTF-8 that the strict writer would refuse.
  if (request.extraNotes)
    snapshot.extraNotes = std::string(unicode::take_scalars(*request.extraNotes, kExtraNotesChars));
  snapshot.personalizationStanzaInjected = request.personalizationStanzaInjected;
  snapshot.chatHistoryPrependedCount = request.chatHistoryPrependedCount;
  snapshot.agentRuntimeInvocationStrategy = request.agentRuntimeInvocationStrategy;
  // Built before anything is sent, so "ok" stays true even when delivery fails. A caller who needs
  // the outcome must look at the receipt.
  OrderedJson reply = {{"ok", true},
                       {"trigger", snapshot.trigger},
                       {"profileExists", snapshot.profileExists},
                       {"hasUserName", snapshot.hasUserName},
                       {"credentialsExist", snapshot.credentialsExist},
                       {"chatMessagesCount", json_or_null(snapshot.chatMessagesCount)}};
  if (request.trigger != "manual") {
    send_config_snapshot(snapshot);
    return reply;
  }
  auto sent = platform::run_blocking_until<Result<DiagnosticsReceipt>>(
      "config-diagnostics", [snapshot](std::stop_token) { return post_config_snapshot_blocking(snapshot); },
      std::nullopt);
  DiagnosticsReceipt receipt;
  // Three layers are unwrapped in order: the task may have ended without a value, its value may
  // hold an error, or it holds a receipt. In the first two cases the receipt keeps its defaults,
  // stored false and status 0, and gains only a reason.
  if (sent.end != platform::BlockingEnd::value || !sent.value) {
    receipt.reason =
        "report task failed: " + (sent.thrown.empty() ? std::string("the task did not finish") : sent.thrown);
  } else if (!*sent.value) {
    receipt.reason = sent.value->error().message;
  } else {
    receipt = std::move(**sent.value);
  }
  reply["receipt"] = to_json(receipt);
  return reply;
}

}  // namespace zorvik::setup
