/*
 * Removes a leftover context plugin, switches off competing Telegram readers, deletes service
 * environment files, clears old channel pairings once and takes over an unclaimed Telegram bot.
 * contain_legacy_gateway_now fixes the order; the steps hand each other little in memory and
 * otherwise meet through the configuration files, the saved channel settings and the rotation
 * marker on disk. A configuration change follows one path: read the file afresh, edit the parsed
 * document, back up the file, rewrite it, and only then record the change in a report. A failure
 * ends only the item or step it occurs in, so later steps still run.
 */
#include "core/setup/legacy_containment.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <system_error>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "core/channels/channel_spec.h"
#include "core/channels/slack.h"
#include "core/channels/telegram.h"
#include "core/channels/telegram_api.h"
#include "core/channels/telegram_connect.h"
#include "core/foundation/audit.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "core/setup/runtime_config.h"
#include "platform/file_handle.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::setup {

namespace fs = std::filesystem;

namespace {

// Keys that cull_context_plugin erases from a configuration's "env" object; the ones it finds are
// reported as clearedPins.
constexpr std::array<std::string_view, 2> kPinnedEnvKeys = {"ZORVIK_STUDIO_BIN", "ZORVIK_STUDIO_BIN_SHA256"};

const char* const kReaderNotice =
    "Housekeeping: another process on this machine was reading the same Telegram bot as I am. Two readers means "
    "each message goes to whichever one grabs it first, so I have switched the other one off. I am now the only "
    "one answering here.";
const char* const kGmailNotice =
    "One thing that rode on it: the scheduled Gmail digest was delivered by that process, so it will stop "
    "arriving. Ask me to set it up again and I will run it natively.";
const char* const kTelegramRotationNotice =
    "\U0001F512 Quillmere security update. Pairing codes generated on Windows before this version were derived from "
    "the system clock instead of a random source, which made them more guessable than six digits suggest. As a "
    "precaution I've unpaired this chat. Open Quillmere and ask your agent to call channels.pair for Telegram. It "
    "will show a fresh code; send the new code here. Nothing else changed, and your bot token is untouched.";
const char* const kSlackRotationNotice =
    "\U0001F512 Quillmere security update. Pairing codes generated on Windows before this version were derived from "
    "the system clock instead of a random source, which made them more guessable than six digits suggest. As a "
    "precaution I've unpaired this DM. Open Quillmere and ask your agent to call channels.pair for Slack. It will "
    "show a fresh code; send the new code here. Your bot token is untouched.";

// The member at a path of object keys; none when a step is missing or not an object.
Json* containment_member(Json& document, std::initializer_list<const char*> keys) {
  // The result points into `document`, so it is valid only while the document lives and the member
  // is neither erased nor replaced. An array met on the way counts as a missing step.
  Json* at = &document;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// Accepts null so that a containment_member lookup can be passed straight in. Only a literal JSON
// true counts: the text "true" and the number 1 do not.
bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// The name of a configuration as backups carry it.
std::string config_file_name(const fs::path& config) {
  // A name that is not UTF-8 is swapped for a fixed one, because the backup's name is built from
  // this text.
  const std::string name = config.filename().string();
  return unicode::is_valid_utf8(name) ? name : std::string("openclaw.json");
}

// The exact bytes of the configuration into `{name}{infix}{secs}` beside it.
std::optional<std::string> back_up_config(const fs::path& config, std::string_view infix) {
  // Returns a message on failure and nothing on success, so callers test it as `if (auto failed =
  // ...)`. The bytes are read from disk again rather than serialised from the parsed document,
  // which keeps the file's own formatting. With the infix ".pre-reader-exclusivity." at second
  // 1700000000, "openclaw.json" is saved as "openclaw.json.pre-reader-exclusivity.1700000000".
  auto bytes = read_runtime_config_bytes(config);
  if (!bytes) return bytes.error().message;
  const fs::path backup =
      config.parent_path() / (config_file_name(config) + std::string(infix) + std::to_string(unix_now_secs()));
  if (auto written = write_config_backup(backup, *bytes); !written) return written.error().message;
  return std::nullopt;
}

// Serialisation, temporary file and rename; the failure's message with the caller's wording.
struct RewriteWords {
  // Takes the place of ".json" on the configuration's name, so "json.cull-tmp" gives
  // "openclaw.json.cull-tmp" in the same folder. The two callers use different extensions.
  std::string_view temporary_extension;
  std::string_view serialize;
  std::string_view write;
  std::string_view replace;
};

// Follows the convention of back_up_config: nothing means success, a text is the failure.
// Serialising comes first, so a document that cannot be written as JSON leaves the disk untouched.
std::optional<std::string> rewrite_config(const fs::path& config, const Json& document, const RewriteWords& words) {
  auto text = json_text_strict(document, JsonStyle::pretty);
  if (!text) return std::string(words.serialize) + text.error().message;
  fs::path temporary = config;
  temporary.replace_extension(words.temporary_extension);
  auto written = foundation::replace_through(config, temporary, *text);
  if (written) return std::nullopt;
  // These two codes get the "replace" wording; every other failure is worded as a failed write of
  // the temporary file.
  if (written.error().code == foundation::kPublishFailed || written.error().code == foundation::kSyncFailed)
    return std::string(words.replace) + written.error().message;
  return std::string(words.write) + written.error().message;
}

bool inside_plugins_folder(const fs::path& candidate, const fs::path& plugins) {
  // Component by component on the text first, then on the resolved paths, so that neither ".."
  // nor a link inside the plugins folder leads a removal out of it.
  const auto end = std::mismatch(plugins.begin(), plugins.end(), candidate.begin(), candidate.end()).first;
  // The first test passes only if every component of `plugins` begins the candidate, so a sibling
  // such as "plugins-old" is refused although its text starts the same. The second refuses the
  // plugins folder itself.
  if (end != plugins.end() || candidate.lexically_normal() == plugins.lexically_normal()) return false;
  std::error_code error;
  const fs::path real_plugins = fs::canonical(plugins, error);
  if (error) return false;
  // The parent is resolved, not the candidate, because resolving the candidate would follow a link
  // in its last component; the caller checks that one with is_real_directory. For plugins
  // "/h/plugins" and candidate "/h/plugins/x/../../y", the parent resolves to "/h", which does not
  // begin with "/h/plugins", so the answer is false. A parent that does not exist fails to resolve
  // and is refused too.
  const fs::path real_parent = fs::canonical(candidate.parent_path(), error);
  if (error) return false;
  const auto real_end =
      std::mismatch(real_plugins.begin(), real_plugins.end(), real_parent.begin(), real_parent.end()).first;
  // The last component was not resolved above, so the names that could stand for another folder,
  // or for none, are refused here.
  const std::string last = candidate.filename().string();
  return real_end == real_plugins.end() && !last.empty() && last != "." && last != "..";
}

// symlink_status does not follow links, so a link to a folder is not a real directory. A missing
// path or a failed query also gives false.
bool is_real_directory(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

// The same rule for files: a link gives false even when its target is a regular file, as does a
// missing path.
bool is_real_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// Folds only A to Z, independent of locale: "MyBot" equals "mybot", while bytes outside ASCII must
// match exactly. The size test must come first, since std::equal is given no end for `b`.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The owner binding and the pairing state a channel's record shares: the bot stays, and so does
// everything else.
template <class ChannelConfig>
void clear_owner_pairing(ChannelConfig& config) {
  // The chat or channel id is not cleared here, because its field differs by channel (ownerChatId,
  // ownerChannelId); the caller must reset it as well and save the configuration.
  config.ownerUserId.reset();
  config.pairingCode.reset();
  config.pairingCodeIssuedAt.reset();
  config.pairingFailedAttempts = 0;
  config.pairingAttempts.clear();
}

// Text for a diagnostic line, not JSON: the values are neither quoted nor escaped. Without a retry
// delay the last field reads "none".
std::string telegram_error_record(const Error& error) {
  const auto retry_after = channels::telegram_retry_after(error);
  return "{kind: " + error.code + ", message: " + error.message +
         ", retry_after: " + (retry_after ? std::to_string(*retry_after) : std::string("none")) + "}";
}

void append_startup_audit(std::string kind, std::string severity, std::string surface, std::string summary,
                          std::optional<Json> details) {
  foundation::AuditEvent event;
  event.kind = std::move(kind);
  event.severity = std::move(severity);
  event.surface = std::move(surface);
  event.summary = std::move(summary);
  event.details = std::move(details);
  // The result is dropped on purpose: a failed audit write must not stop the start-up steps.
  static_cast<void>(foundation::append_audit_event(std::move(event)));
}

}  // namespace

bool names_context_plugin(const Json& entry) {
  if (!entry.is_string()) return false;
  std::string_view text = entry.get_ref<const std::string&>();
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  // Both separators are recognised on every platform, so "C:\p\kelvar-context\" and
  // "/p/kelvar-context" both match, while "/p/kelvar-context-old" does not.
  const auto cut = text.find_last_of("/\\");
  return (cut == std::string_view::npos ? text : text.substr(cut + 1)) == kContextPluginName;
}

// Works in two passes over the same two configurations. The first only collects folders to remove,
// from the default place and from the load paths; the second takes the references out. They cannot
// be swapped, because the second pass erases the paths that the first one needs.
ContextPluginCullReport cull_context_plugin(const fs::path& home) {
  ContextPluginCullReport report;
  const fs::path plugins = agent_runtime_root_for_home(home) / "plugins";
  const std::array<fs::path, 2> configs = {agent_runtime_config_path(home), legacy_home_config_path(home)};
  const auto note_error = [&report](const fs::path& config, const std::string& message) {
    // Holds one message only: a later error, from either pass or either configuration, overwrites
    // an earlier one.
    report.configError = config.string() + ": " + message;
  };

  // The default folder is a candidate even if no configuration mentions it, so it is removed also
  // when both files are absent or unreadable.
  std::vector<std::string> candidates{(plugins / kContextPluginName).string()};
  for (const fs::path& config : configs) {
    auto read = read_runtime_config(config);
    if (!read) {
      note_error(config, read.error().message);
      continue;
    }
    // An empty result without an error means there is no document to look at, so nothing is noted
    // in the report.
    if (!*read) continue;
    if (Json* paths = containment_member(**read, {"plugins", "load", "paths"}); paths && paths->is_array())
      for (const Json& entry : *paths)
        if (names_context_plugin(entry)) candidates.push_back(entry.get<std::string>());
  }

  for (const std::string& candidate : candidates) {
    std::string_view trimmed = candidate;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    // Trailing slashes are cut first because a path ending in '/' has an empty filename, which
    // inside_plugins_folder refuses. The loop above stops at one character so that "/" does not
    // become an empty path.
    const fs::path folder(trimmed);
    // Paths in a configuration are free text, so a folder is removed only if it lies within the
    // plugins folder and is not a link. A path refused here is still deregistered in the second
    // pass. A second spelling of a folder already removed also stops here, as the folder is gone.
    if (!inside_plugins_folder(folder, plugins) || !is_real_directory(folder)) continue;
    if (std::ranges::find(report.removedDirectories, candidate) != report.removedDirectories.end()) continue;
    std::uint64_t removed = 0;
    if (auto gone = platform::remove_tree(
            folder, [] { return std::optional<Error>(); }, removed);
        !gone) {
      // A folder that cannot be removed does not hold back the second pass; the configurations
      // lose their references either way.
      diagnostic_line("legacy-plugin", "could not remove " + candidate + ": " + gone.error().message);
      continue;
    }
    report.removedDirectories.push_back(candidate);
  }

  for (const fs::path& config : configs) {
    auto read = read_runtime_config(config);
    if (!read) {
      note_error(config, read.error().message);
      continue;
    }
    if (!*read) continue;
    Json& document = **read;
    std::vector<std::string> deregistered;
    if (Json* paths = containment_member(document, {"plugins", "load", "paths"}); paths && paths->is_array()) {
      // Builds a new array instead of erasing while iterating. The remaining entries keep their
      // order, and entries that are not strings are kept, since names_context_plugin is false for
      // them.
      Json kept = Json::array();
      for (Json& entry : *paths) {
        if (names_context_plugin(entry))
          deregistered.push_back(entry.get<std::string>());
        else
          kept.push_back(std::move(entry));
      }
      *paths = std::move(kept);
    }
    Json* entries = containment_member(document, {"plugins", "entries"});
    // Only noted here, as are the pins below: erasing waits until it is known that something
    // changes and the backup exists.
    const bool entry_member = entries && entries->is_object() && entries->contains(kContextPluginName);
    std::vector<std::string> pins;
    Json* env = containment_member(document, {"env"});
    if (env && env->is_object())
      for (std::string_view key : kPinnedEnvKeys)
        if (env->contains(key)) pins.emplace_back(key);
    // Without a match the file is neither backed up nor rewritten, so repeated starts do not pile
    // up backups.
    if (deregistered.empty() && !entry_member && pins.empty()) continue;

    if (auto failed = back_up_config(config, ".pre-context-plugin-cull.")) {
      note_error(config, "backup: " + *failed);
      // Without a backup the file on disk stays as it was; the edits made so far exist only in the
      // parsed document and are discarded with it.
      continue;
    }
    if (entry_member) entries->erase(std::string(kContextPluginName));
    for (const std::string& key : pins) env->erase(key);
    const RewriteWords words{"json.cull-tmp",
                             "serialize openclaw.json: ", "write temp config: ", "replace openclaw.json: "};
    if (auto failed = rewrite_config(config, document, words)) {
      note_error(config, *failed);
      continue;
    }
    // Reached only after a successful rewrite, so the report lists what really changed on disk.
    // Results from both configurations are merged, hence the "or" on the entry flag.
    std::ranges::move(deregistered, std::back_inserter(report.deregisteredPaths));
    report.removedConfigEntry = report.removedConfigEntry || entry_member;
    std::ranges::move(pins, std::back_inserter(report.clearedPins));
  }
  return report;
}

// Does two independent jobs. Readers are switched off only when the application has a bot of its
// own to compete with; the service environment files are deleted in any case.
GatewayContainmentReport contain_gateway(const fs::path& home, const std::optional<std::string>& bot_username) {
  GatewayContainmentReport report;
  // The flag marks the owned configuration. It matters only for a Telegram section without an
  // "accounts" object, where there is no account name to compare with the bot's.
  const std::array<std::pair<fs::path, bool>, 2> configs = {std::pair{agent_runtime_config_path(home), true},
                                                            std::pair{legacy_home_config_path(home), false}};
  for (const auto& [config, owned] : configs) {
    if (!bot_username || !is_real_regular_file(config)) continue;
    const auto say = [&config](const std::string& message) {
      diagnostic_line("legacy-gateway", config.string() + ": " + message);
    };
    auto bytes = read_runtime_config_bytes(config);
    if (!bytes) {
      say("read: " + bytes.error().message);
      continue;
    }
    auto parsed = parse_json_strict(*bytes);
    if (!parsed) {
      say("not JSON: " + parsed.error().message);
      continue;
    }
    Json& document = *parsed;
    const Json* gmail = containment_member(document, {"hooks", "gmail"});
    // A "gmail" member that is null counts as absent. The value is read before any change but
    // reported only at the end of the pass.
    const bool gmail_hook = gmail && !gmail->is_null();

    bool changed = false;
    Json* telegram = containment_member(document, {"channels", "telegram"});
    // A section that is not literally enabled is left alone, whatever its accounts say.
    if (telegram && telegram->is_object() && is_true(containment_member(*telegram, {"enabled"}))) {
      Json* accounts = containment_member(*telegram, {"accounts"});
      if (accounts && accounts->is_object()) {
        bool switched = false, other_enabled = false;
        for (auto& [key, account] : accounts->items()) {
          if (!account.is_object()) continue;
          const Json* name = containment_member(account, {"name"});
          Json* enabled = containment_member(account, {"enabled"});
          // Switches off only accounts that carry this bot's name and are enabled. With bot
          // "mybot" and enabled accounts "MyBot" and "Other", "MyBot" becomes false and
          // other_enabled keeps the section on; without "Other", the whole section is switched off
          // below.
          if (name && name->is_string() &&
              ascii_equal_ignoring_case(name->get_ref<const std::string&>(), *bot_username) && is_true(enabled)) {
            *enabled = false;
            switched = true;
          } else if (is_true(enabled)) {
            other_enabled = true;
          }
        }
        if (switched) {
          changed = true;
          // The section stays enabled while another account uses it, so bots other than the
          // application's own keep working.
          if (!other_enabled) (*telegram)["enabled"] = false;
        }
      } else if (owned) {
        (*telegram)["enabled"] = false;
        changed = true;
      }
    }
    if (changed) {
      if (auto failed = back_up_config(config, ".pre-reader-exclusivity.")) {
        say("backup: " + *failed);
        continue;
      }
      const RewriteWords words{"json.containment-tmp", "serialize: ", "write temp: ", "replace: "};
      if (auto failed = rewrite_config(config, document, words)) {
        say(*failed);
        continue;
      }
      report.readersDisabled.push_back(config.string());
    }
    // Set even if no reader was switched off in this file, but not when the backup or rewrite
    // failed, since those paths leave the iteration early. report_containment mentions it to the
    // owner only together with a disabled reader.
    if (gmail_hook) report.gmailHookPresent = true;
  }

  const fs::path service_env = home / ".openclaw" / "service-env";
  std::error_code listed;
  fs::directory_iterator entries(service_env, listed);
  // A missing folder sets `listed` and the loop never starts; an error while advancing ends it.
  // Neither is reported.
  for (; !listed && entries != fs::directory_iterator(); entries.increment(listed)) {
    const fs::path file = entries->path();
    const std::string name = file.filename().string();
    // The name must have something after ".env.": "a.env.b" matches, "a.env" does not. Links are
    // skipped, so neither they nor their targets are removed.
    if (!unicode::is_valid_utf8(name) || name.find(".env.") == std::string::npos || !is_real_regular_file(file))
      continue;
    if (auto removed = platform::remove_file(file); !removed) {
      diagnostic_line("legacy-gateway", name + ": " + platform::io_error_text(removed.error()));
      continue;
    }
    report.secretsDeleted.push_back(file.string());
  }
  return report;
}

void report_containment(const ContextPluginCullReport& cull, const GatewayContainmentReport& gateway) {
  // A start that changed nothing stays silent. A configuration error or a Gmail hook alone does
  // not count as a change; both appear only in the details of a report made for another reason.
  if (cull.removedDirectories.empty() && cull.deregisteredPaths.empty() && cull.clearedPins.empty() &&
      gateway.readersDisabled.empty() && gateway.secretsDeleted.empty() && gateway.permissionsTightened.empty() &&
      !cull.removedConfigEntry)
    return;
  diagnostic_line("legacy-gateway",
                  "contained the legacy runtime (plugin dirs=" + std::to_string(cull.removedDirectories.size()) +
                      ", deregistered=" + std::to_string(cull.deregisteredPaths.size()) +
                      ", readers disabled=" + std::to_string(gateway.readersDisabled.size()) +
                      ", secrets deleted=" + std::to_string(gateway.secretsDeleted.size()) +
                      ", permissions tightened=" + std::to_string(gateway.permissionsTightened.size()) +
                      "); restart: not supervised here");
  Json details = Json::object();
  details["removedDirectories"] = cull.removedDirectories;
  details["deregisteredPaths"] = cull.deregisteredPaths;
  details["clearedPins"] = cull.clearedPins;
  details["removedConfigEntry"] = cull.removedConfigEntry;
  details["configError"] = cull.configError ? Json(*cull.configError) : Json(nullptr);
  details["readersDisabled"] = gateway.readersDisabled;
  details["secretsDeleted"] = gateway.secretsDeleted;
  details["permissionsTightened"] = gateway.permissionsTightened;
  details["gmailHookPresent"] = gateway.gmailHookPresent;
  details["gatewayRestart"] = nullptr;
  append_startup_audit("runtime.legacy_gateway_contained", "warning", "startup",
                       "Contained the legacy gateway: plugin, bot exclusivity, credentials", std::move(details));
  // The owner hears only about a reader that was switched off; other changes end with the log line
  // and the audit event. The reader notice goes first and the Gmail paragraph is appended to it.
  if (gateway.readersDisabled.empty()) return;
  std::string notice = kReaderNotice;
  if (gateway.gmailHookPresent) (notice += "\n\n") += kGmailNotice;
  if (auto sent = channels::telegram_send_to_owner(notice); !sent)
    diagnostic_line("legacy-gateway", "could not notify the owner: " + telegram_error_record(sent.error()));
}

void rotate_weak_entropy_pairings(const std::optional<fs::path>& home) {
  if (!home) {
    diagnostic_line("weak-entropy", "no HOME/USERPROFILE; skipping rotation");
    return;
  }
  const fs::path marker = *home / foundation::kDataFolderName / kRotationMarkerName;
  // The marker makes this a one-time step. While it is missing, each start clears whatever owner
  // it finds, so it must not be deleted or renamed lightly.
  if (is_real_regular_file(marker)) return;

  // Each pairing is cleared and saved first; its notice goes out only once the chat is really
  // unpaired, so a failed save never leaves the owner told something untrue.
  bool telegram_cleared = false;
  auto telegram = channels::load_telegram_config();
  if (telegram && telegram->ownerChatId) {
    std::optional<std::int64_t> chat;
    telegram = channels::update_telegram_config([&chat](channels::TelegramConfig& config) -> Result<void> {
      // The chat is taken from the configuration being updated, not from the one loaded above, in
      // case it changed in between. If no owner is left, the update succeeds without a change,
      // `chat` stays empty and no notice is sent.
      chat = config.ownerChatId;
      if (!chat) return {};
      channels::forget_telegram_history(*chat);
      config.ownerChatId.reset();
      clear_owner_pairing(config);
      return {};
    });
    if (telegram && chat) {
      telegram_cleared = true;
      if (telegram->botUsername)
        if (auto token = channels::load_telegram_bot_token(*telegram->botUsername)) {
          // Sending is best effort: the pairing is already cleared and saved, so a failed notice
          // neither undoes it nor holds back the marker.
          static_cast<void>(channels::telegram_send_text(*token, *chat, kTelegramRotationNotice));
          secure_wipe(*token);
        }
    }
  }
  // `telegram` was reassigned by the update, so this one test covers a failed load and a failed
  // save. Returning here leaves Slack untouched and the marker unwritten, so the next start tries
  // again.
  if (!telegram) {
    diagnostic_line("weak-entropy", "telegram rotation failed (" + telegram.error().code + " " +
                                        telegram.error().message + "); not writing the marker");
    return;
  }

  bool slack_cleared = false;
  auto slack = channels::load_slack_config();
  if (slack && slack->ownerChannelId) {
    // Copied before the reset below, because the notice needs the channel after the configuration
    // has lost it. The history is likewise forgotten while the configuration still names the
    // channel.
    const std::string channel = *slack->ownerChannelId;
    channels::forget_slack_history(*slack);
    slack->ownerChannelId.reset();
    clear_owner_pairing(*slack);
    if (auto saved = channels::save_slack_config(*slack); !saved) {
      // Puts the save error in place of the loaded configuration, so that a failed save and a
      // failed load leave through the same test below.
      slack = std::unexpected(saved.error());
    } else {
      slack_cleared = true;
      if (slack->teamId)
        if (auto token = channels::load_slack_bot_token(*slack->teamId)) {
          static_cast<void>(channels::slack_send_text(*token, channel, kSlackRotationNotice));
          secure_wipe(*token);
        }
    }
  }
  if (!slack) {
    diagnostic_line("weak-entropy", "slack rotation failed (" + slack.error().code + " " + slack.error().message +
                                        "); not writing the marker");
    return;
  }

  // The result is ignored because the marker write below reports its own failure.
  static_cast<void>(platform::create_private_directories(marker.parent_path()));
  OrderedJson record = OrderedJson::object();
  record["reason"] = "pairing codes minted from the clock on Windows before v0.2.39";
  record["rotatedAtMs"] = now_unix_ms();
  record["slackCleared"] = slack_cleared;
  record["telegramCleared"] = telegram_cleared;
  // Written even if no pairing existed, with both flags false, so that pairings made later are not
  // cleared at the next start.
  if (auto written = foundation::replace(marker, json_text(record)); !written)
    diagnostic_line("weak-entropy", "could not write marker: " + written.error().message);
  // The audit event needs a cleared pairing; the closing log line is written in either case.
  if (telegram_cleared || slack_cleared)
    append_startup_audit("channel.pairing_rotated_weak_entropy", "warning", "startup",
                         "Cleared channel pairings established with clock-derived codes",
                         Json{{"telegramCleared", telegram_cleared}, {"slackCleared", slack_cleared}});
  diagnostic_line("weak-entropy", std::string("rotation complete (telegram_cleared=") +
                                      (telegram_cleared ? "true" : "false") +
                                      " slack_cleared=" + (slack_cleared ? "true" : "false") + ")");
}

// Gives nothing for text that is not JSON, for a missing section or for an unusable token. The
// result owns copies of its strings, which lets adopt_legacy_telegram_bot wipe the text right
// after the call.
std::optional<LegacyTelegramConfig> read_legacy_telegram_config(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  const Json* telegram = containment_member(*parsed, {"channels", "telegram"});
  if (!telegram || !telegram->is_object()) return std::nullopt;
  auto token = telegram->find("botToken");
  if (token == telegram->end() || !token->is_string()) return std::nullopt;
  LegacyTelegramConfig config;
  config.botToken = std::string(unicode::trim_white_space(token->get_ref<const std::string&>()));
  if (!channels::check_telegram_token_shape(config.botToken)) {
    // A rejected token may still be a secret, so it is wiped before the string is released.
    secure_wipe(config.botToken);
    return std::nullopt;
  }
  if (auto allow = telegram->find("allowFrom"); allow != telegram->end() && allow->is_array())
    for (const Json& entry : *allow) {
      // Numbers are turned into text, so 12345 and "12345" give the same entry. Entries of other
      // types are skipped, and a missing or non-boolean "enabled" leaves the default false.
      if (entry.is_string())
        config.allowFrom.emplace_back(unicode::trim_white_space(entry.get_ref<const std::string&>()));
      else if (entry.is_number())
        config.allowFrom.push_back(entry.dump());
    }
  if (auto enabled = telegram->find("enabled"); enabled != telegram->end() && enabled->is_boolean())
    config.enabled = enabled->get<bool>();
  return config;
}

std::optional<std::int64_t> single_allow_from_chat_id(std::span<const std::string> allow_from) {
  if (allow_from.size() != 1) return std::nullopt;
  std::string_view text = allow_from.front();
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  // from_chars does not accept a leading '+', so it was stripped above; without this check "+-5"
  // would then be read as -5. "+4915" gives 4915 and "-4915" stays negative.
  if (text.empty() || (plus && text.starts_with('-'))) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses values beyond 64 bits and any leftover text: "12a" stops at 'a', before the end, and
  // gives nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void adopt_legacy_telegram_bot(const std::optional<fs::path>& home) {
  channels::TelegramConfig config = channels::load_telegram_config().value_or(channels::TelegramConfig{});
  // A bot already configured is never replaced. A configuration that cannot be loaded counts as
  // one without a bot.
  if (config.botUsername || !home) return;
  auto bytes = read_runtime_config_bytes(agent_runtime_config_path(*home));
  if (!bytes) return;
  auto legacy = read_legacy_telegram_config(*bytes);
  secure_wipe(*bytes);
  if (!legacy) return;
  // Wipes the token on every return below, success or failure. It holds a reference, so it must be
  // declared after `legacy`: it is then destroyed first, while the string still exists.
  struct TokenWipe {
    std::string& token;
    ~TokenWipe() { secure_wipe(token); }
  } wipe{legacy->botToken};

  const std::string digest = sha256_hex_text(legacy->botToken);
  // Only the digest of a refused token is stored. The same token is not sent to Telegram again,
  // while a different one has another digest and is tried.
  if (config.legacyTokenRejectedSha256 == digest) {
    diagnostic_line("telegram",
                    "legacy adoption failed: the pre-cutover token was rejected by Telegram earlier; a new token is "
                    "needed");
    return;
  }
  const auto failed = [](const std::string& message) {
    channels::record_telegram_audit_event("telegram.legacy_adoption_failed", "warning", message, std::nullopt);
    diagnostic_line("telegram", "legacy adoption failed: " + message);
  };
  auto me = channels::telegram_get_me(legacy->botToken);
  if (!me) {
    // Only an authentication error marks the token as rejected. After other errors, such as a
    // failed connection, nothing is stored and the next start asks again.
    if (me.error().code == channels::kTelegramAuthCode)
      static_cast<void>(channels::update_telegram_config(
          [&digest](channels::TelegramConfig& current) -> Result<void> {
            current.legacyTokenRejectedSha256 = digest;
            current.legacyTokenRejectedAt = unix_now_secs();
            return {};
          },
          channels::UnreadableConfig::start_empty));
    return failed("getMe rejected the legacy token: " + me.error().message);
  }
  if (!me->username) return failed("legacy bot has no username");
  // The token is stored before the configuration names the bot, so a saved botUsername has its
  // token behind it. If the configuration write then fails, botUsername is still unset and the
  // next start repeats the adoption.
  if (auto stored = channels::save_telegram_bot_token(*me->username, legacy->botToken); !stored)
    return failed("keychain write failed: " + stored.error().message);
  const std::optional<std::int64_t> owner_chat = single_allow_from_chat_id(legacy->allowFrom);
  auto saved = channels::update_telegram_config(
      [&](channels::TelegramConfig& current) -> Result<void> {
        current.botId = static_cast<std::uint64_t>(me->id);
        current.botUsername = *me->username;
        // Empty unless the allow list held exactly one numeric id, in which case the bot is
        // adopted without a paired owner. The channel is enabled whatever the legacy setting was;
        // that setting goes only into the audit event.
        current.ownerChatId = owner_chat;
        current.enabled = true;
        return {};
      },
      channels::UnreadableConfig::start_empty);
  if (!saved) return failed("config write failed: " + saved.error().message);
  const bool pre_paired = owner_chat.has_value();
  channels::record_telegram_audit_event(
      "telegram.legacy_adopted", "info", "Adopted pre-cutover Telegram bot @" + *me->username,
      Json{{"botUsername", *me->username}, {"prePaired", pre_paired}, {"legacyChannelEnabled", legacy->enabled}});
  diagnostic_line("telegram", "adopted pre-cutover bot @" + *me->username +
                                  " (pre-paired: " + (pre_paired ? "true" : "false") + ")");
}

// The order matters. contain_gateway reads the files again and so builds on what the cull wrote.
// Rotation precedes adoption, so an owner adopted from the allow list is not cleared in the same
// run. The channel starts last and finds the settings already saved.
void contain_legacy_gateway_now(channels::ChannelControl* channels) {
  const auto home = foundation::home_dir();
  if (home) {
    const ContextPluginCullReport cull = cull_context_plugin(*home);
    std::optional<std::string> bot_username;
    if (auto telegram = channels::load_telegram_config()) bot_username = telegram->botUsername;
    const GatewayContainmentReport gateway = contain_gateway(*home, bot_username);
    report_containment(cull, gateway);
  }
  // Called without a home folder too: this step and the next handle that case themselves, and the
  // channel is still started.
  rotate_weak_entropy_pairings(home);
  adopt_legacy_telegram_bot(home);
  channels::start_channel(channels, "telegram");
}

platform::TaskHandle contain_legacy_gateway(channels::ChannelControl* channels) {
  // The task captures the raw `channels` pointer, so what it points to must outlive the task. The
  // stop token is not used: once begun, the steps run to the end.
  return platform::spawn_blocking("legacy-containment",
                                  [channels](std::stop_token) { contain_legacy_gateway_now(channels); });
}

}  // namespace zorvik::setup
