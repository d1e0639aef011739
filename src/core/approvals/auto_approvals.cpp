/*
 * Keeps the ledger of material tools the owner has approved in advance, one JSON file that is read
 * afresh for each lookup, list and change. A change runs read, edit, replace and audit under one
 * process-wide mutex, and the file is swapped whole, so readers take no lock. Reading is strict
 * and all or nothing: a missing file is an empty list, while other trouble is an error, which the
 * lookup turns into a plain no.
 */
#include "core/approvals/auto_approvals.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/unicode.h"
#include "core/authority/standing_grant.h"
#include "core/broker/approval_card.h"
#include "core/broker/governance.h"
#include "core/foundation/audit.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/file_handle.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"
#include "platform/system.h"

namespace zorvik::approvals {

namespace fs = std::filesystem;

namespace {

// Counted in bytes of the trimmed name: 128 pass, 129 are refused.
constexpr std::size_t kMaxToolNameBytes = 128;

Error io_error(std::string message) { return tool_error_with_message("io_error", std::move(message)); }

// The promise in this text holds because lookup_auto_approval answers false on a read error, and a
// change reads the file first, so it stops before overwriting a damaged ledger.
Error unreadable(const fs::path& path, std::string_view why) {
  return io_error("the auto-approval ledger at " + path.string() + " is unreadable (" + std::string(why) +
                  "); no action will be auto-approved until it is repaired or removed");
}

std::string runnable_tools_sentence() { return "a material tool that generic approval can run"; }

Result<AutoApproval> parse_entry(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "an auto-approval"));
  auto name = ZORVIK_TRY(json_field::string(value, "toolName"));
  auto label = ZORVIK_TRY(json_field::string(value, "actionLabel"));
  auto enabled = ZORVIK_TRY(json_field::u64(value, "enabledAtMs"));
  return AutoApproval{std::move(name), std::move(label), enabled};
}

// An absent version stays 0 and an absent approvals list stays empty; neither is an error. The
// first bad entry ends the parse, so no partial list gets out.
Result<AutoApprovalFile> parse_file(std::string_view bytes) {
  auto value = ZORVIK_TRY(parse_json_strict(bytes));
  ZORVIK_TRY(json_field::is_object(value, "the auto-approval ledger"));
  AutoApprovalFile file;
  if (const auto version = value.find("version"); version != value.end()) {
    // The range is tested on the 64-bit value before the narrowing read: 4294967295 passes, while
    // 4294967296 would otherwise wrap to 0.
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xFFFFFFFFu)
      return fail(tool_error_parse("invalid type for field `version`: expected an unsigned 32-bit number"));
    file.version = version->get<std::uint32_t>();
  }
  if (const auto list = value.find("approvals"); list != value.end()) {
    if (!list->is_array()) return fail(tool_error_parse("invalid type for field `approvals`: expected an array"));
    for (const Json& item : *list) {
      auto entry = ZORVIK_TRY(parse_entry(item));
      // The file is authority: a name generic approval cannot run has no business in it, and
      // an entry put there by anyone but the owner's set command spoils the whole list.
      if (!broker::is_step_up_material_tool(entry.toolName)) {
        return fail(tool_error_parse("`" + entry.toolName + "` is not " + runnable_tools_sentence()));
      }
      file.approvals.push_back(std::move(entry));
    }
  }
  return file;
}

// Serves both the saved file and the command answers, so the key names must stay those that
// parse_entry reads.
OrderedJson entries_json(const std::vector<AutoApproval>& approvals) {
  OrderedJson list = OrderedJson::array();
  for (const AutoApproval& a : approvals) {
    OrderedJson entry = OrderedJson::object();
    entry["toolName"] = a.toolName;
    entry["actionLabel"] = a.actionLabel;
    entry["enabledAtMs"] = a.enabledAtMs;
    list.push_back(std::move(entry));
  }
  return list;
}

std::mutex& set_mutex() {
  static auto* mutex = new std::mutex;  // outlives every command still running at exit
  return *mutex;
}

// Called once the new file is in place. A failed append is ignored, so the owner's change still
// stands.
void audit_change(const std::string& name, const std::string& label, bool enabled) {
  foundation::AuditEvent event;
  event.kind = enabled ? "agent.step_up.auto_approval_enabled" : "agent.step_up.auto_approval_revoked";
  event.severity = "info";
  event.summary = "Owner " + std::string(enabled ? "enabled" : "revoked") + " standing auto-approval for " + name;
  event.surface = "authorization";
  event.details = Json{{"toolName", name}, {"actionLabel", label}, {"enabled", enabled}};
  (void)foundation::append_audit_event(std::move(event));
}

// Replaces the file with the bytes, so that a reader sees the old list or the new one, never a part.
Result<void> replace_file(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.parent_path();
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(io_error("create " + folder.string() + ": " + platform::io_error_text(made.error())));
  if (auto written = foundation::replace(path, bytes); !written) {
    // True means that the publishing step is the one that failed; the message then says rename
    // instead of write.
    const bool published = written.error().code == foundation::kPublishFailed;
    return fail(io_error((published ? "rename " : "write ") + path.string() + ": " + written.error().message));
  }
  return {};
}

}  // namespace

Result<fs::path> auto_approval_path() {
  const auto data = foundation::data_dir();
  if (!data) return fail(tool_error_new("no_home", "no HOME/USERPROFILE to keep approvals under"));
  return *data / authority::kStateFolderName / kAutoApprovalFileName;
}

Result<AutoApprovalFile> read_auto_approvals(const fs::path& path) {
  auto entry = platform::describe_path(path, false);
  if (!entry) {
    // Only a file that does not exist counts as an empty ledger. Treating other errors the same
    // way would let the next change write a list without the earlier entries.
    if (entry.error() == std::errc::no_such_file_or_directory) return AutoApprovalFile{};
    return fail(io_error("read " + path.string() + ": " + platform::io_error_text(entry.error())));
  }
  if (entry->kind != platform::DescriptorFacts::Kind::regular) return fail(unreadable(path, "not a regular file"));
  auto handle = platform::open_identity_handle(path);
  if (!handle) return fail(unreadable(path, "not an owner-only file: " + handle.error().message));
  // Asks for one byte more than the bound of 1,048,576, so a file of exactly that size passes and
  // a longer one shows itself by the extra byte.
  auto bytes = platform::read_at_most(*handle, kAutoApprovalByteBound + 1);
  if (!bytes) return fail(io_error("read " + path.string() + ": " + platform::io_error_text(bytes.error())));
  if (bytes->size() > kAutoApprovalByteBound) return fail(unreadable(path, "larger than its bound"));
  auto file = parse_file(*bytes);
  if (!file) return fail(unreadable(path, file.error().message));
  return file;
}

// Reads the file on each call, so a revocation takes effect at the next lookup. The name must
// match byte for byte and is not trimmed here.
bool lookup_auto_approval(std::string_view tool_name) {
  auto path = auto_approval_path();
  if (!path) return false;
  auto file = read_auto_approvals(*path);
  if (!file) return false;
  return std::any_of(file->approvals.begin(), file->approvals.end(),
                     [&](const AutoApproval& a) { return a.toolName == tool_name; });
}

Result<OrderedJson> material_auto_approval_list() {
  auto path = ZORVIK_TRY(auto_approval_path());
  auto file = ZORVIK_TRY(read_auto_approvals(path));
  return entries_json(file.approvals);
}

Result<OrderedJson> material_auto_approval_set(std::string_view tool_name, bool enabled,
                                               const std::function<std::uint64_t()>& now_ms) {
  auto path = ZORVIK_TRY(auto_approval_path());
  // Taken before the lock, so the saved time does not include a wait for another change.
  const std::uint64_t now = now_ms();
  const std::string name(unicode::trim_white_space(tool_name));
  if (name.empty() || name.size() > kMaxToolNameBytes || name.find('.') == std::string::npos)
    return fail(tool_error_new("invalid_argument", "toolName must be a tool name such as files.deletePermanent"));
  // The same test as in parse_file: a name let through here would be written and then make the
  // whole ledger unreadable at the next read.
  if (!broker::is_step_up_material_tool(name))
    return fail(tool_error_with_message("invalid_argument", "toolName must name " + runnable_tools_sentence()));

  const std::string label(broker::material_action_label(name));
  {
    // One read-change-write at a time: two owners' changes both land.
    std::lock_guard lock(set_mutex());
    auto file = ZORVIK_TRY(read_auto_approvals(path));
    // Removing first keeps one entry per name: enabling a tool again replaces its label and time.
    // Revoking a tool that is not listed changes no entry, but the file is still rewritten and the
    // event recorded.
    std::erase_if(file.approvals, [&](const AutoApproval& a) { return a.toolName == name; });
    if (enabled) file.approvals.push_back(AutoApproval{name, label, now});
    std::sort(file.approvals.begin(), file.approvals.end(),
              [](const AutoApproval& a, const AutoApproval& b) { return a.toolName < b.toolName; });
    file.version = 1;

    OrderedJson document = OrderedJson::object();
    document["version"] = file.version;
    document["approvals"] = entries_json(file.approvals);
    // Encoding can fail, so it is finished before the file is touched; the audit follows only a
    // successful replacement.
    auto bytes = ZORVIK_TRY(json_text_strict(document, JsonStyle::pretty));
    ZORVIK_TRY(replace_file(path, bytes));
    audit_change(name, label, enabled);
    return entries_json(file.approvals);
  }
}

}  // namespace zorvik::approvals
