/*
 * Checks whether the assistant can work on this machine and reports the result for three readers:
 * the assistant, the owner and the diagnostic log. build_self_check_rows asks one helper per
 * subject for a row, folds the rows into a worst status, counts and a summary, and then has
 * owner_view derive a second verdict that leaves out optional channels nobody set up. The JSON and
 * log functions only format a finished report. The checks are not passive: the writability probes
 * create folders and briefly write a file, and other rows read the keychain and build an
 * instruction context.
 */
#include "core/setup/self_check.h"

#include "core/setup/legacy_containment.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "base/crypto.h"
#include "base/diagnostic.h"
#include "base/unicode.h"
#include "base/version.h"
#include "core/broker/catalog.h"
#include "core/broker/governance.h"
#include "core/context/turn_context_report.h"
#include "core/engine/instruction_context.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/paths.h"
#include "core/foundation/service_config.h"
#include "core/shell/runner.h"
#include "platform/contained_process.h"
#include "platform/desktop_session.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"
#include "platform/runtime.h"
#include "platform/system.h"

namespace zorvik::setup {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRelaunch = "Relaunch Quillmere from a normal user session.";
constexpr std::string_view kProbeName = ".self-check-probe";
constexpr std::string_view kNoDisplayRemedy =
    "Start Quillmere inside an X11 session (DISPLAY set); under Wayland it reaches X11 applications only.";

// Builds a row with no owner remedy and not marked as optional; the two wrappers below add those.
// A row without a remedy carries an empty optional, which the JSON shows as null.
SelfCheckRow row(std::string_view id, std::string_view label, CheckStatus status, std::string detail,
                 std::optional<std::string_view> remedy = std::nullopt) {
  return {id, label, status, std::move(detail), remedy ? std::optional<std::string>(*remedy) : std::nullopt};
}

// A row whose remedy speaks to the assistant, with the owner's version of it.
SelfCheckRow with_owner_remedy(SelfCheckRow made, std::string owner_remedy) {
  made.ownerRemedy = std::move(owner_remedy);
  return made;
}

// For an optional feature nobody has configured. The row keeps its warn status in the assistant's
// report, while owner_view skips it, so an unused channel does not make the owner's verdict worse.
SelfCheckRow not_set_up(SelfCheckRow made, std::string owner_remedy) {
  made.notSetUp = true;
  return with_owner_remedy(std::move(made), std::move(owner_remedy));
}

// No home folder and an unwritable folder are told apart because they need different remedies. The
// probe creates the folder when it is missing, so a first start passes as long as it can be made.
SelfCheckRow state_dir_row(const std::optional<fs::path>& data) {
  constexpr std::string_view id = "state_dir", label = "Local state directory";
  if (!data)
    return row(id, label, CheckStatus::fail, "HOME / USERPROFILE is not set, so there is nowhere to store state",
               kRelaunch);
  if (auto failed = probe_state_dir_writable(*data))
    return row(id, label, CheckStatus::fail, "Not writable: " + *failed,
               "Check disk space and the permissions on ~/.zorvik-studio, then relaunch.");
  return row(id, label, CheckStatus::ok, "Present and writable");
}

// Loading the identity is the whole test: any error from the loader, whatever its cause, becomes a
// failed row with its message.
SelfCheckRow device_identity_row() {
  constexpr std::string_view id = "device_identity", label = "Device identity";
  auto identity = foundation::load_device_identity();  // its key is wiped as it goes
  if (!identity)
    return row(id, label, CheckStatus::fail, "Unavailable: " + identity.error().message,
               "Every agent turn is signed with this key. Re-run the setup wizard to reissue it.");
  return row(id, label, CheckStatus::ok, "Signing key present and valid");
}

SelfCheckRow credentials_row() {
  constexpr std::string_view id = "credentials", label = "Model credentials";
  auto entry = foundation::read_bearer_credential_entry();
  // The result has two layers: the outer one fails when the keychain could not be read, the inner
  // one is empty when the read worked but nothing is stored. The outer must be tested first, since
  // the inner exists only on success.
  if (!entry)
    return row(id, label, CheckStatus::fail, "Keychain read failed: " + entry.error().message,
               "Unlock the login keychain, then relaunch Quillmere.");
  if (!*entry)
    return row(id, label, CheckStatus::fail, "No credentials stored, so no turn can reach a model",
               "Run the setup wizard and sign in.");
  // Presence is all this row vouches for; no request is made with the stored entry.
  return row(id, label, CheckStatus::ok, "Stored in the OS keychain");
}

SelfCheckRow tool_registry_row() {
  constexpr std::string_view id = "tool_registry", label = "Tool registry";
  // Two different counts: the size of the whole local catalogue, and the names the agent may call.
  // The needed tools are looked up among the callable ones, so a tool that is registered but
  // withheld from the agent is reported as missing.
  const std::size_t registered = broker::local_tool_catalog().size();
  const auto callable = broker::agent_catalog_tool_names();
  if (callable.empty())
    return row(id, label, CheckStatus::fail, "No tools are registered, so the agent can only talk",
               "This is a build defect, not a configuration problem. Reinstall the latest version.");
  std::string missing;
  // The names must match the catalogue's spelling exactly; renaming one of these tools without
  // changing this list would turn the row into a failure.
  for (std::string_view needed : {"files.read", "files.write", "files.edit", "files.search", "shell.run"}) {
    if (std::find(callable.begin(), callable.end(), needed) != callable.end()) continue;
    if (!missing.empty()) missing += ", ";
    missing += needed;
  }
  if (!missing.empty())
    return row(id, label, CheckStatus::fail,
               fmt::format("{} tools registered but these are missing: {}", registered, missing),
               "The agent cannot read or change files or run commands in this build. Reinstall the latest version.");
  return row(id, label, CheckStatus::ok,
             fmt::format("{} tools registered, {} callable by the agent, including file read/write/edit and command "
                         "execution",
                         registered, callable.size()));
}

// PATH as the system splits it; an empty entry (the current folder) is no directory to count.
std::size_t path_directory_count() {
  const auto path = platform::os_variable(platform::OsVariable::search_path);
  if (!path) return 0;
  std::size_t count = 0, start = 0;
  // The comparison includes the end, so a trailing colon gives one last empty entry, which is not
  // counted. For "/usr/bin::/bin" the ends are 8, 9 and 14: the first and third entries count, the
  // middle one is empty, and the result is 2.
  while (start <= path->size()) {
    const auto end = std::min(path->find(':', start), path->size());
    if (end > start) ++count;
    start = end + 1;
  }
  return count;
}

// Two conditions in order: commands need a PATH with at least one entry, then the contained start
// must be possible in the command environment. The entries are counted, not opened, so the number
// in the detail says nothing about whether those folders exist.
SelfCheckRow command_execution_row() {
  constexpr std::string_view id = "command_execution", label = "Command execution";
  const std::size_t directories = path_directory_count();
  if (directories == 0)
    return with_owner_remedy(row(id, label, CheckStatus::fail, "no PATH could be resolved for agent-run commands",
                                 "Check that the user's shell starts cleanly (`$SHELL -lc env`) and that HOME is "
                                 "set."),
                             "Check that your shell starts cleanly (`$SHELL -lc env` in a terminal) and that HOME "
                             "is set, then relaunch Quillmere.");
  if (auto boxed = platform::contained_start_possible(platform::command_environment()); !boxed)
    return row(id, label, CheckStatus::fail, "no command can run: " + boxed.error(),
               "Install bubblewrap and xdg-dbus-proxy and allow unprivileged user namespaces, then check again.");
  return row(id, label, CheckStatus::ok,
             fmt::format("commands run as the user through {} with {} PATH entries, each in a box that keeps the "
                         "assistant's own data, keys and session secrets out of reach",
                         command_interpreter_path(), directories));
}

SelfCheckRow policy_context_row(const std::optional<fs::path>& data) {
  constexpr std::string_view id = "policy_context", label = "Policy context";
  // The subject decides which side of a partial rollout this installation falls on. Without a data
  // folder it is empty, and context_mode_for then answers "shadow" for any partial percentage.
  const std::string subject = data ? (*data / "agent-runtime" / "workspace").string() : std::string();
  const std::string_view mode = context_mode_for(subject);
  // The build is tried in every mode with a fixed probe text; the mode only decides how bad a
  // failure is.
  auto built = context::build_desktop_instruction_context("self-check probe");
  if (built)
    return row(id, label, CheckStatus::ok,
               fmt::format("Built in {} mode from {} instructions; kernel {}", mode, built->selected.size(),
                           built->kernel_version));
  // Only this mode makes a failed build a failed check, because governed tools refuse without the
  // context. The word must stay equal to the one context_mode_for returns, or such a failure would
  // drop to a warning.
  if (mode == "external-retrieval")
    return row(id, label, CheckStatus::fail, fmt::format("Cannot build in {} mode: {}", mode, built.error().message),
               "Governed tools will refuse while this fails. Check that ~/.zorvik-studio is writable and that no "
               "other copy of Quillmere is running, then relaunch.");
  return row(id, label, CheckStatus::warn,
             fmt::format("Failed in {} mode, which tolerates it and proceeds: {}", mode, built.error().message),
             "Tools still run, but retrieval is degraded. Relaunch to rebuild the index.");
}

SelfCheckRow evidence_store_row(const std::optional<fs::path>& data) {
  constexpr std::string_view id = "evidence_store", label = "Evidence store";
  if (!data) return row(id, label, CheckStatus::fail, "No home directory, so evidence cannot be persisted", kRelaunch);
  // Probes its own subfolder instead of relying on the state directory row, because a subfolder
  // can have different permissions from its parent. The probe also creates it when it is missing.
  if (auto failed = probe_state_dir_writable(*data / "runtime-backend-pins"))
    return row(id, label, CheckStatus::fail, "Not writable: " + *failed,
               "Every answer carries an evidence bundle; turns will fail until this is writable.");
  return row(id, label, CheckStatus::ok, "Turn evidence can be written");
}

// Desktop input and capture go through the X server: both rows say what answered.
SelfCheckRow permissions_row(bool x11) {
  constexpr std::string_view id = "permissions", label = "Desktop permissions";
  if (!x11)
    return row(id, label, CheckStatus::warn,
               "No X server answers on DISPLAY, so desktop input and screen capture are unavailable", kNoDisplayRemedy);
  return row(id, label, CheckStatus::ok,
             "No separate grant required on this platform; the X server on DISPLAY answers");
}

SelfCheckRow input_injection_row(bool x11) {
  constexpr std::string_view id = "input_injection", label = "Synthetic input";
  if (!x11)
    return row(id, label, CheckStatus::warn,
               "No X server answers, so synthetic mouse and keyboard events have nowhere to go", kNoDisplayRemedy);
  return row(id, label, CheckStatus::ok,
             "The X server takes synthetic mouse and keyboard events from this user's programs");
}

SelfCheckRow input_backend_row() {
  constexpr std::string_view id = "input_backend", label = "Input backend";
  const auto selection = select_input_backend();
  const std::string base = std::string(selection.active) + " backend active; reaches applications and global hotkeys";
  // A default selection and an explicit choice both pass; only a request that could not be
  // honoured is worth a warning. The active backend is named in either case.
  if (selection.outcome != InputBackendSelection::Outcome::fell_back) return row(id, label, CheckStatus::ok, base);
  return row(
      id, label, CheckStatus::warn,
      "Asked for " + selection.wanted + " but fell back to " + std::string(selection.active) + ": " + selection.reason,
      "Desktop control still works; it just cannot reach games or the secure desktop.");
}

// A channel's configuration file as a JSON object; none when it is missing, unreadable or not one.
std::optional<Json> read_config(const std::optional<fs::path>& data, std::string_view folder) {
  if (!data) return std::nullopt;
  auto text = platform::read_whole_file(*data / folder / "config.json");
  if (!text) return std::nullopt;
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A missing key and a value of another type both give an empty string, so callers need a single
// empty() test and no type check.
std::string config_string(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts any type, because an identifier may be stored as a number or a string. Null and "" count
// as absent, while 0 and false count as present.
bool present_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty());
}

// Only a real boolean true switches a channel on; a missing member, 1 or the text "true" reads as
// off.
bool enabled_member(const Json& object) {
  auto it = object.find("enabled");
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A connected and paired channel whose poller is off: switched off by the user (no reason
// kept) or by itself after a failure, whose reason the row shows.
SelfCheckRow switched_off_row(std::string_view id, std::string_view label, const Json& config,
                              std::string_view switched_off_remedy, std::string_view replace_token) {
  const std::string reason = config_string(config, "disabledReason");
  if (reason.empty())
    return with_owner_remedy(row(id, label, CheckStatus::warn, "Connected and paired, but the poller is switched off",
                                 std::string(switched_off_remedy)),
                             fmt::format("Quillmere does not read {} now. Switch it on again in Settings \u25B8 "
                                         "Messaging \u25B8 {}.",
                                         label, label));
  return with_owner_remedy(
      row(id, label, CheckStatus::warn, "Connected and paired, but the poller switched itself off. " + reason,
          "Fix the cause above. If the token was rejected, " + std::string(replace_token) +
              ". Call channels.list to verify recovery; reconnecting before the cause is fixed will stop again."),
      fmt::format("Quillmere stopped reading {} for the reason above. Once that is fixed, connect it again in "
                  "Settings \u25B8 Messaging \u25B8 {} (with a new token if the old one was refused).",
                  label, label));
}

// The states are tested from least to most set up: no bot, no paired owner chat, enabled, and last
// switched off. Each test relies on the ones before it having passed.
SelfCheckRow telegram_row(const std::optional<fs::path>& data) {
  constexpr std::string_view id = "telegram", label = "Telegram";
  const auto config = read_config(data, "telegram");
  if (!config || config_string(*config, "botUsername").empty()) {
    // Looked up only when no bot is connected here, so a leftover token in the older configuration
    // does not disturb a working channel.
    std::optional<LegacyTelegramConfig> legacy;
    if (data)
      if (auto text = platform::read_whole_file(*data / "agent-runtime" / "openclaw.json"))
        legacy = read_legacy_telegram_config(*text);
    if (legacy) {
      // Only the presence of a token matters for this row, so the string is wiped before the row
      // is built and its value does not reach the detail text.
      secure_wipe(legacy->botToken);
      return row(id, label, CheckStatus::warn, "Not connected natively, but a pre-cutover bot token is on disk",
                 "Relaunch Quillmere \u2014 the token is adopted automatically at boot.");
    }
    return not_set_up(
        row(id, label, CheckStatus::warn, "No bot connected",
            "Optional. Ask the user to create a bot with BotFather and give you the token. Call channels.connect "
            "for telegram, then channels.pair; give the code to the user to send to the bot, and call "
            "channels.list to confirm."),
        "Optional: to write to Quillmere from Telegram, make a bot with Telegram's BotFather and connect it in "
        "Settings \u25B8 Messaging \u25B8 Telegram.");
  }
  if (!present_member(*config, "ownerChatId"))
    return with_owner_remedy(row(id, label, CheckStatus::warn, "A bot is connected but no owner chat is paired yet",
                                 "Call channels.pair for telegram, give the code to the user to send to the bot, then "
                                 "call channels.list to confirm pairing."),
                             "Pair your Telegram chat in Settings \u25B8 Messaging \u25B8 Telegram: it gives you a "
                             "code to send to the bot.");
  if (enabled_member(*config)) {
    // The timestamp's value is not read; its mere presence marks another reader. The row stays a
    // warning and not a failure, because polling goes on and some messages still arrive.
    if (!present_member(*config, "competingReaderDetectedAt"))
      return row(id, label, CheckStatus::ok, "Connected and paired");
    return row(id, label, CheckStatus::warn,
               "Connected and paired, but another process is reading the same bot. Messages will be answered "
               "inconsistently until it stops.",
               "Telegram delivers each message to only one reader, so your messages are being split at random between "
               "this app and the other one. Quit the other program using this bot token, including on any other "
               "machine, or give it its own bot from BotFather. Polling continues here and recovers by itself once "
               "the other reader stops.");
  }
  return switched_off_row(id, label, *config,
                          "Ask the user for the BotFather token, call channels.connect for telegram, then call "
                          "channels.list to confirm it is enabled.",
                          "ask the user for a replacement from BotFather, then call channels.connect for telegram");
}

// Follows the same ladder as the Telegram row, with the team id as the mark of a connection and
// the owner channel id as the mark of pairing. It has no step for an older token or a competing
// reader.
SelfCheckRow slack_row(const std::optional<fs::path>& data) {
  constexpr std::string_view id = "slack", label = "Slack";
  const auto config = read_config(data, "slack");
  if (!config || config_string(*config, "teamId").empty())
    return not_set_up(
        row(id, label, CheckStatus::warn, "No workspace connected",
            "Optional. Ask the user to create and install a Slack app and give you its xoxb- Bot User OAuth "
            "Token. Call channels.connect for slack, then channels.pair; give the code to the user to DM to the "
            "app, and call channels.list to confirm."),
        "Optional: to write to Quillmere from Slack, install a Slack app in your workspace and connect it in "
        "Settings \u25B8 Messaging \u25B8 Slack.");
  if (!present_member(*config, "ownerChannelId"))
    return with_owner_remedy(
        row(id, label, CheckStatus::warn, "A workspace is connected but no owner channel is paired yet",
            "Call channels.pair for slack, give the code to the user to DM to the app, then call channels.list to "
            "confirm pairing."),
        "Pair your Slack account in Settings \u25B8 Messaging \u25B8 Slack: it gives you a code to send to the "
        "app in a direct message.");
  if (enabled_member(*config)) return row(id, label, CheckStatus::ok, "Connected and paired");
  return switched_off_row(id, label, *config,
                          "Ask the user for the Bot User OAuth Token from their Slack app, call channels.connect for "
                          "slack, then call channels.list to confirm it is enabled.",
                          "ask the user for a replacement Bot User OAuth Token from their Slack app, then call "
                          "channels.connect for slack");
}

SelfCheckRow personal_memory_row(const std::optional<fs::path>& data) {
  constexpr std::string_view id = "personal_memory", label = "Personal memory";
  if (!data) return row(id, label, CheckStatus::warn, "No home directory", kRelaunch);
  std::size_t found = 0;
  // Only these names count, so another file in the memory folder leaves the number unchanged. The
  // list includes the three seeds from runtime_seed.h: user-profile.md, preferences.md and
  // long-term.md.
  for (std::string_view name : {"profile.md", "user-profile.md", "preferences.md", "notes.md", "long-term.md",
                                "persona.md", "anima.md", "shadow.md", "self.md"}) {
    // Links are not followed, so a link to a memory file is not counted, nor is a folder with one
    // of these names. Size is not looked at: an empty file counts.
    auto facts = platform::describe_path(*data / "memory" / name, false);
    if (facts && facts->kind == platform::DescriptorFacts::Kind::regular) ++found;
  }
  if (found == 0)
    return row(id, label, CheckStatus::warn, "No memory files yet, so nothing carries across sessions",
               "Normal on a fresh install. The agent writes these as it learns your preferences.");
  return row(id, label, CheckStatus::ok, fmt::format("{} memory file(s) feeding the learning digest", found));
}

// The owner's summary: what is set up and working, what needs a look, and what fails, with the
// optional channels nobody set up counted as fine.
void owner_view(SelfCheckReport& report) {
  std::vector<std::string> failing, warning;
  std::size_t not_set_up = 0;
  for (const auto& r : report.checks) {
    // Skipped before the status is merged; otherwise the row's warn would reach the owner's
    // verdict and its label the list of things to look at.
    if (r.notSetUp) {
      ++not_set_up;
      continue;
    }
    // Taking the maximum gives the worst status only while CheckStatus ranks ok below warn below
    // fail.
    report.ownerStatus = std::max(report.ownerStatus, r.status);
    if (r.status == CheckStatus::fail) failing.emplace_back(r.label);
    if (r.status == CheckStatus::warn) warning.emplace_back(r.label);
  }
  const auto joined = [](const std::vector<std::string>& labels) {
    std::string out;
    for (const auto& label : labels) out += (out.empty() ? "" : ", ") + label;
    return out;
  };
  if (report.ownerStatus == CheckStatus::ok)
    report.ownerSummary = fmt::format("Everything checked works ({} of {} checks)", report.checks.size() - not_set_up,
                                      report.checks.size());
  else if (report.ownerStatus == CheckStatus::warn)
    report.ownerSummary = "Works, but needs a look: " + joined(warning);
  else
    report.ownerSummary =
        "Not working: " + joined(failing) + (warning.empty() ? "" : "; needs a look: " + joined(warning));
  // The texts above end without a full stop, so each branch here supplies it, either alone or in
  // front of the sentence about optional channels.
  if (not_set_up > 0)
    report.ownerSummary += not_set_up == 1 ? ". One optional channel is not set up."
                                           : fmt::format(". {} optional channels are not set up.", not_set_up);
  else
    report.ownerSummary += ".";
}

// Keeps the order of the rows, so a summary names problems in the order the checks are listed.
std::string labels_with(const std::vector<SelfCheckRow>& rows, CheckStatus status) {
  std::string joined;
  for (const auto& r : rows) {
    if (r.status != status) continue;
    if (!joined.empty()) joined += ", ";
    joined += r.label;
  }
  return joined;
}

// Accepts one leading plus and then digits only; an empty text or a lone "+" is refused. On false,
// value may hold the digits read so far, so callers must use it only after true.
bool is_decimal_u64(std::string_view digits, std::uint64_t& value) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 the next digit 5 still fits
    // and gives UINT64_MAX, while for 6 the bound drops to 1844674407370955160 and the text is
    // refused.
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

}  // namespace

std::string_view check_status_word(CheckStatus status) {
  switch (status) {
    case CheckStatus::ok:
      return "ok";
    case CheckStatus::warn:
      return "warn";
    case CheckStatus::fail:
      return "fail";
  }
  // Reached only for a value outside the enumerators; it reads as a failure so that an unknown
  // status does not pass for a healthy one.
  return "fail";
}

// Proves that the folder is writable by using it: create, write and remove a small file. An empty
// result means success; otherwise it holds the error text of the first step that failed, which the
// rows put after "Not writable: ".
std::optional<std::string> probe_state_dir_writable(const fs::path& folder) {
  if (auto made = platform::create_private_directories(folder); !made) return platform::io_error_text(made.error());
  auto dir = platform::open_directory(folder);
  if (!dir) return platform::io_error_text(dir.error());
  const std::string name(kProbeName);
  // A probe left by a run that ended half-way, or by one running now, goes first.
  (void)platform::unlink_entry(*dir, name);
  // Creates a new file and does not reuse an old one, which is why any leftover had to be removed
  // first.
  auto file = platform::create_new_private_file(*dir, name);
  if (!file) return platform::io_error_text(file.error());
  if (auto written = platform::write_all(*file, "ok"); !written) {
    (void)platform::unlink_entry(*dir, name);
    return platform::io_error_text(written.error());
  }
  // A file that is already gone is no error: another probe running at the same time clears this
  // name before it starts.
  if (auto removed = platform::unlink_entry(*dir, name); !removed && removed.error().value() != ENOENT)
    return platform::io_error_text(removed.error());
  return std::nullopt;
}

std::string_view command_interpreter_path() { return shell::kCommandInterpreter; }

// An explicit "legacy" or "shadow" setting wins outright. Any other value, or none, goes on to the
// rollout percentage, which decides between "external-retrieval" and "shadow".
std::string_view context_mode_for(std::string_view subject_key) {
  const auto requested = foundation::context_mode_setting();
  if (requested == "legacy") return "legacy";
  if (requested == "shadow") return "shadow";
  std::uint64_t percent = 100;
  if (const auto text = foundation::context_rollout_percent_setting()) {
    std::uint64_t value = 0;
    // A setting that is not a number, or is larger than 32 bits hold, is ignored and leaves 100,
    // meaning full rollout. The parse must come first, because value means nothing until it
    // succeeds.
    if (is_decimal_u64(*text, value) && value <= UINT32_MAX) percent = value;
  }
  if (percent >= 100) return "external-retrieval";
  if (subject_key.empty() || percent == 0) return "shadow";
  const auto digest = sha256(subject_key);
  // The first four digest bytes, highest first, form a number whose last two decimal digits are
  // the bucket. Bytes 00 00 00 FA give 250, so bucket 50: at 50 percent 50 < 50 is false and the
  // answer is "shadow", at 51 it is "external-retrieval". The same subject keeps its bucket, so
  // raising the percentage only adds subjects.
  const std::uint32_t head = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                             (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return head % 100 < percent ? "external-retrieval" : "shadow";
}

// Does not change the active backend on any path; it records whether the setting was honoured, and
// if not, what was asked for and why. An unset or blank setting returns the defaults untouched.
InputBackendSelection select_input_backend() {
  InputBackendSelection selection;
  const auto value = foundation::input_backend_setting();
  if (!value) return selection;
  const std::string trimmed(unicode::trim_white_space(*value));
  if (trimmed.empty()) return selection;
  std::string word;
  for (char c : trimmed) word.push_back(c == '-' ? '_' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c));
  if (word == "injection") {
    selection.outcome = InputBackendSelection::Outcome::explicit_choice;
  } else if (word == "hid" || word == "virtualhid") {
    selection.outcome = InputBackendSelection::Outcome::fell_back;
    selection.wanted = "virtualHid";
    selection.reason = "no virtual HID device is installed";
  } else {
    // The reason quotes the trimmed setting as the user typed it, not the folded word, so it can
    // be recognised; the JSON quoting keeps control characters escaped in the message.
    selection.outcome = InputBackendSelection::Outcome::fell_back;
    selection.wanted = "unknown";
    selection.reason =
        std::string(foundation::kInputBackendVariable) + "=" + json_quote(trimmed) + " is not a known backend";
  }
  return selection;
}

SelfCheckReport build_self_check_rows() {
  const auto data = foundation::data_dir();
  const auto desktop = platform::desktop_session_facts();
  // A Wayland session counts as having no X11 even with a display present, because there the X
  // server reaches X11 applications only, not the whole desktop.
  const bool x11 = desktop.x11_display && !desktop.wayland_session;
  SelfCheckReport report;
  report.appVersion = std::string(kAppVersion);
  // The order here is the order in the JSON, the log and the summaries.
  report.checks.push_back(state_dir_row(data));
  report.checks.push_back(device_identity_row());
  report.checks.push_back(credentials_row());
  report.checks.push_back(tool_registry_row());
  report.checks.push_back(command_execution_row());
  report.checks.push_back(policy_context_row(data));
  report.checks.push_back(evidence_store_row(data));
  report.checks.push_back(permissions_row(x11));
  report.checks.push_back(input_injection_row(x11));
  report.checks.push_back(input_backend_row());
  report.checks.push_back(telegram_row(data));
  report.checks.push_back(slack_row(data));
  report.checks.push_back(personal_memory_row(data));
  for (const auto& r : report.checks) {
    report.status = std::max(report.status, r.status);
    // The conditional picks one of the three counters itself, not a copy, and increments it, so
    // each row is counted once.
    ++(r.status == CheckStatus::ok ? report.ok : r.status == CheckStatus::warn ? report.warn : report.fail);
  }
  const std::string failing = labels_with(report.checks, CheckStatus::fail);
  const std::string degraded = labels_with(report.checks, CheckStatus::warn);
  if (report.status == CheckStatus::ok) {
    report.summary = fmt::format("All {} checks passed.", report.checks.size());
  } else if (report.status == CheckStatus::warn) {
    report.summary = "Degraded: " + degraded + ".";
  } else {
    // Failures come first and warnings follow only if there are some, as in "Not healthy: Model
    // credentials. Also degraded: Telegram."
    report.summary = "Not healthy: " + failing + "." + (degraded.empty() ? "" : " Also degraded: " + degraded + ".");
  }
  owner_view(report);
  return report;
}

// Leaves out the owner's fields, so this form suits the assistant, whose remedies name tool calls.
// A missing remedy is written as null, so each item has the same keys.
OrderedJson self_check_report_json(const SelfCheckReport& report) {
  OrderedJson checks = OrderedJson::array();
  for (const auto& r : report.checks) {
    OrderedJson item = OrderedJson::object();
    item["id"] = r.id;
    item["label"] = r.label;
    item["status"] = check_status_word(r.status);
    item["detail"] = r.detail;
    item["remedy"] = r.remedy ? OrderedJson(*r.remedy) : OrderedJson(nullptr);
    checks.push_back(std::move(item));
  }
  OrderedJson out = OrderedJson::object();
  out["appVersion"] = report.appVersion;
  out["status"] = check_status_word(report.status);
  out["ok"] = report.ok;
  out["warn"] = report.warn;
  out["fail"] = report.fail;
  out["checks"] = std::move(checks);
  out["summary"] = report.summary;
  return out;
}

OrderedJson self_check_page_json(const SelfCheckReport& report) {
  OrderedJson out = self_check_report_json(report);
  for (std::size_t i = 0; i < report.checks.size(); ++i) {
    const SelfCheckRow& r = report.checks[i];
    // Matches by position: this works because the base report writes one item per check in the
    // same order. Filtering or sorting there would attach owner remedies to the wrong rows.
    out["checks"][i]["ownerRemedy"] = r.ownerRemedy ? OrderedJson(*r.ownerRemedy) : OrderedJson(nullptr);
    out["checks"][i]["notSetUp"] = r.notSetUp;
  }
  out["ownerStatus"] = check_status_word(report.ownerStatus);
  out["ownerSummary"] = report.ownerSummary;
  return out;
}

// The first line gives the overall verdict and each row that is not ok adds an indented one, so a
// healthy start logs a single line.
std::vector<std::string> startup_self_check_lines(const SelfCheckReport& report) {
  std::vector<std::string> lines{fmt::format("{} \u2014 {}", check_status_word(report.status), report.summary)};
  for (const auto& r : report.checks)
    if (r.status != CheckStatus::ok)
      lines.push_back(fmt::format("  {} {}: {}", check_status_word(r.status), r.label, r.detail));
  return lines;
}

void run_startup_self_check() {
  // The checks touch the disk and the keychain and may take a while, so they run on a blocking
  // worker that start-up does not wait for. The thread is detached and ignores its stop token; its
  // result goes to the diagnostic log alone.
  platform::spawn_blocking("self-check", [](std::stop_token) {
    diagnostic_lines("self-check", startup_self_check_lines(build_self_check_rows()));
  }).detach();
}

}  // namespace zorvik::setup
