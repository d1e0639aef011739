/*
 * Keeps the owner's approvals of exact tool contents in one JSON ledger and decides whether a
 * tool's current bytes are covered by an entry the device key signed. File text is parsed strictly
 * into an `ApprovalLedger`, and `check_tool_approval` compares the content hash first and the
 * signature second, over the same payload that `sign_tool_approval` signs. Changes run load,
 * change, write inside `update_tool_approvals` under one mutex, while plain loads take no lock.
 * The on/off switch for execution lives in the same file, so rewriting either part carries the
 * other along.
 */
#include "core/skills/authored_tools.h"

#include <limits>
#include <mutex>

#include "base/crypto.h"
#include "base/framing.h"
#include "base/unicode.h"
#include "base/version.h"
#include "core/authority/standing_grant.h"
#include "core/foundation/audit.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/file_handle.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLedgerFileName = "tool-approvals.json";
// A fixed name, so two writers at once would share the one temporary file; `ledger_writers` is
// what keeps them apart within the process.
constexpr std::string_view kLedgerTemporaryName = "tool-approvals.json.tmp";
// Told apart by role and length from every other signed label; never changed once in use.
constexpr std::string_view kToolApprovalLabel = "zorvik-studio.authored-tool-approval.v1:";

Error approvals_io_error(std::string message) { return tool_error_with_message("io_error", std::move(message)); }

// Every writer of the ledger holds this from its load to its rename.
std::mutex& ledger_writers() {
  static std::mutex mutex;
  return mutex;
}

Result<ToolApproval> read_tool_approval(const std::string& name, const Json& value) {
  if (!value.is_object()) return fail(tool_error_parse("approval of `" + name + "`: expected an object"));
  ToolApproval approval;
  auto hash = ZORVIK_TRY(json_field::string(value, "contentSha256"));
  const auto at = value.find("approvedAtUnix");
  if (at == value.end()) return fail(tool_error_parse("approval of `" + name + "`: missing field `approvedAtUnix`"));
  // A whole number within the signed 64-bit range: no fraction, nothing above its largest value.
  if (at->is_number_unsigned() && at->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return fail(tool_error_parse("approval of `" + name + "`: `approvedAtUnix` is out of range for i64"));
  // Both signed and unsigned whole numbers pass here, while 12.0 does not. With the range test
  // before it, the later `get<std::int64_t>` cannot wrap: 9223372036854775807 is accepted and
  // 9223372036854775808 has already been refused.
  if (!at->is_number_integer())
    return fail(tool_error_parse("approval of `" + name + "`: `approvedAtUnix` is not an integer"));
  auto description = ZORVIK_TRY(json_field::string(value, "description"));
  auto origin = ZORVIK_TRY(json_field::string(value, "origin"));
  auto signature = ZORVIK_TRY(json_field::optional_string(value, "signature"));
  approval.contentSha256 = std::move(hash);
  approval.approvedAtUnix = at->get<std::int64_t>();
  approval.description = std::move(description);
  approval.origin = std::move(origin);
  // A missing signature becomes the empty string and not a parse error, so one unsigned entry does
  // not make the whole ledger unreadable; `check_tool_approval` later reports it as "unsigned".
  approval.signature = std::move(signature).value_or("");
  return approval;
}

Result<ApprovalLedger> parse_tool_approvals(std::string_view text) {
  auto value = ZORVIK_TRY(parse_json_strict_later_wins_in(text, "approvals"));
  if (!value.is_object()) return fail(tool_error_parse("expected an object"));
  ApprovalLedger ledger;
  // An absent `approvals` or `executionDisabled` keeps its default, an empty map or false, so `{}`
  // parses as the empty ledger. A present key of the wrong type is an error.
  if (const auto approvals = value.find("approvals"); approvals != value.end()) {
    if (!approvals->is_object()) return fail(tool_error_parse("invalid type for field `approvals`: expected a map"));
    for (const auto& [name, entry] : approvals->items()) {
      // One malformed entry fails the whole parse. Skipping it would let the next update write the
      // ledger back without it.
      auto approval = ZORVIK_TRY(read_tool_approval(name, entry));
      ledger.approvals.insert_or_assign(name, std::move(approval));
    }
  }
  if (const auto disabled = value.find("executionDisabled"); disabled != value.end()) {
    // Null, 0 and "true" are errors here, so a damaged switch is not silently read as execution
    // being on.
    if (!disabled->is_boolean())
      return fail(tool_error_parse("invalid type for field `executionDisabled`: expected a boolean"));
    ledger.executionDisabled = disabled->get<bool>();
  }
  return ledger;
}

// Takes no lock itself, because `update_tool_approvals` calls it while already holding the
// writers' mutex.
Result<ApprovalLedger> load_tool_approvals_unlocked(const fs::path& data) {
  const fs::path path = tool_approvals_path(data);
  auto text = platform::read_regular_file(path);
  if (!text || !unicode::is_valid_utf8(*text)) return ApprovalLedger{};
  auto ledger = parse_tool_approvals(*text);
  // A parse failure must stay an error and not become an empty ledger: `update_tool_approvals`
  // stops on it, where an empty ledger would be written over the approvals still in the file.
  if (!ledger)
    return fail(approvals_io_error("the approval ledger at " + path.string() + " is unreadable (" +
                                   ledger.error().message +
                                   "); no authored tool will run until it is repaired or deleted"));
  return ledger;
}

// Why an entry of the tool's current bytes is not taken as the owner's approval.
Result<void> audit_unverified_approval(std::string_view name, std::string_view content_sha256,
                                       std::string_view reason) {
  foundation::AuditEvent event;
  event.kind = "agent.authored_tool.approval_unverified";
  event.severity = "warn";
  event.summary = "Authored-tool approval of " + std::string(name) + " not taken: " + std::string(reason);
  event.surface = "authorization";
  event.details = Json{{"toolName", name}, {"contentSha256", content_sha256}, {"reason", reason}};
  event.appVersion = std::string(kAppVersion);
  // A failed append is returned as an error, and `check_tool_approval` passes it on in place of a
  // standing, so a refused entry is not reported without its audit line.
  if (auto appended = foundation::append_audit_event(std::move(event)); !appended)
    return fail(tool_error_with_message("audit_unavailable",
                                        "authored-tool approval audit failed: " + appended.error().message));
  return {};
}

}  // namespace

// Signing and checking both build their bytes here, so a change to the field order or to a field's
// text form invalidates every stored signature. `signature` itself is left out, which gives the
// same payload before and after it is filled in.
std::string tool_approval_signing_payload(std::string_view name, const ToolApproval& approval) {
  std::string payload;
  append_framed(payload, kToolApprovalLabel);
  append_framed(payload, name);
  append_framed(payload, approval.contentSha256);
  // The time is signed as decimal text, so 1700000000 goes in as its ten digits, independent of
  // integer width and byte order.
  append_framed(payload, std::to_string(approval.approvedAtUnix));
  append_framed(payload, approval.description);
  append_framed(payload, approval.origin);
  return payload;
}

void sign_tool_approval(std::string_view name, ToolApproval& approval, const foundation::DeviceIdentity& identity) {
  // The other four fields must hold their final values by now; editing even the description
  // afterwards makes the entry fail verification.
  approval.signature = foundation::sign_base64url(identity.key_pair, tool_approval_signing_payload(name, approval));
}

std::string_view tool_approval_standing_word(ToolApprovalStanding standing) {
  switch (standing) {
    case ToolApprovalStanding::approved:
      return "approved";
    case ToolApprovalStanding::never_approved:
      return "never_approved";
    case ToolApprovalStanding::content_changed_since_approval:
      return "content_changed_since_approval";
    // Leaves the switch for the shared return below, which also gives a value outside the enum the
    // refusing word.
    case ToolApprovalStanding::approval_signature_invalid:
      break;
  }
  return "approval_signature_invalid";
}

Result<ToolApprovalStanding> check_tool_approval(const ApprovalLedger& ledger, std::string_view name,
                                                 std::string_view content_sha256) {
  const auto entry = ledger.approvals.find(name);
  if (entry == ledger.approvals.end()) return ToolApprovalStanding::never_approved;
  const ToolApproval& approval = entry->second;
  // An exact text comparison, so the caller's hash must be in the lowercase form `sha256_hex`
  // gives. A tool edited after approval stops here, before the device identity is loaded and
  // without an audit line. `executionDisabled` plays no part in the standing.
  if (approval.contentSha256 != content_sha256) return ToolApprovalStanding::content_changed_since_approval;
  // The ledger is a file any process of the user can write: only the device key's signature
  // makes an entry the owner's.
  auto identity = foundation::load_device_identity_if_present();
  // Two layers are told apart: a failed load is returned as an error, while a successful load
  // holding no identity goes on to the reasons below.
  if (!identity)
    return fail(tool_error_with_message(
        "device_identity_unavailable",
        "the device identity that signs tool approvals does not load: " + identity.error().message));
  std::string_view reason;
  // The order matters: `**identity` may be dereferenced only once this test has shown that an
  // identity is there.
  if (!*identity)
    reason = "no_device_identity";
  else if (approval.signature.empty())
    reason = "unsigned";
  else if (!authority::verify_grant_signature(**identity, tool_approval_signing_payload(name, approval),
                                              approval.signature, "approval_signature_invalid"))
    reason = "signature_invalid";
  else
    return ToolApprovalStanding::approved;
  ZORVIK_TRY(audit_unverified_approval(name, content_sha256, reason));
  return ToolApprovalStanding::approval_signature_invalid;
}

Result<fs::path> authored_tools_data_dir() {
  auto data = foundation::data_dir();
  if (!data) return fail(approvals_io_error("no HOME/USERPROFILE in the environment"));
  return *data;
}

Result<AuthoredToolFile> find_authored_tool(const fs::path& data, std::string_view name) {
  // The name is checked before it joins a path. The ".." test looks anywhere in the name, so
  // "a..b" is refused as well, and the limit of 128 counts bytes, which is 64 letters of two bytes
  // each.
  const bool plain = !name.empty() && name.size() <= 128 && name.find('/') == std::string_view::npos &&
                     name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos &&
                     !name.starts_with('.');
  if (!plain) return fail(tool_error_new("invalid_argument", std::string(name) + " is not a plain tool file name"));
  const fs::path path = data / "tools" / std::string(name);
  auto bytes = platform::read_regular_file(path);
  // Every read failure gives this same message, so a file that exists but cannot be read is also
  // reported as no such tool.
  if (!bytes)
    return fail(tool_error_new(
        "invalid_argument", "no authored tool named " + std::string(name) + " (list them with tools.authored.list)"));
  // The bytes are returned as read, with no UTF-8 test, so a hash over them covers the exact file
  // content.
  return AuthoredToolFile{path, std::move(*bytes)};
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex_text(bytes); }

fs::path tool_approvals_path(const fs::path& data) { return data / "state" / std::string(kLedgerFileName); }

Result<ApprovalLedger> load_tool_approvals(const fs::path& data) { return load_tool_approvals_unlocked(data); }

std::string tool_approvals_text(const ApprovalLedger& ledger) {
  std::string text = "{\n  \"approvals\": ";
  if (ledger.approvals.empty()) {
    text += "{}";
  } else {
    text += "{\n";
    // Counts the entries still to come, since JSON allows no comma after the last. With two
    // entries the first decrement gives 1 and writes "},", the second gives 0 and writes "}".
    std::size_t left = ledger.approvals.size();
    for (const auto& [name, approval] : ledger.approvals) {
      text += "    " + json_quote(name) + ": {\n";
      text += "      \"contentSha256\": " + json_quote(approval.contentSha256) + ",\n";
      text += "      \"approvedAtUnix\": " + std::to_string(approval.approvedAtUnix) + ",\n";
      text += "      \"description\": " + json_quote(approval.description) + ",\n";
      text += "      \"origin\": " + json_quote(approval.origin);
      // Brings its own leading comma, because the origin line ends without one; an unsigned entry
      // therefore still closes correctly.
      if (!approval.signature.empty()) text += ",\n      \"signature\": " + json_quote(approval.signature);
      text += "\n";
      text += --left > 0 ? "    },\n" : "    }\n";
    }
    text += "  }";
  }
  text += ",\n  \"executionDisabled\": ";
  text += ledger.executionDisabled ? "true" : "false";
  text += "\n}";
  return text;
}

Result<void> write_tool_approvals(const fs::path& data, const ApprovalLedger& ledger) {
  const fs::path target = tool_approvals_path(data);
  const fs::path folder = target.parent_path();
  if (auto made = platform::create_private_directories(folder); !made)
    return fail(approvals_io_error("mkdir " + folder.string() + ": " + platform::io_error_text(made.error())));
  // Placed beside the target so that the rename stays within one folder.
  const fs::path temporary = folder / std::string(kLedgerTemporaryName);
  auto written = foundation::replace_through(target, temporary, tool_approvals_text(ledger));
  if (written) return {};
  // The error code tells which step failed: creating and writing are reported against the
  // temporary file, anything else as the rename into the target.
  const std::string& step = written.error().code;
  if (step == foundation::kCreateFailed || step == foundation::kWriteFailed)
    return fail(approvals_io_error("write " + temporary.string() + ": " + written.error().message));
  return fail(approvals_io_error("rename into " + target.string() + ": " + written.error().message));
}

Result<ApprovalLedger> update_tool_approvals(const fs::path& data,
                                             const std::function<Result<void>(ApprovalLedger&)>& change) {
  // Held from load to write, so a second writer starts from the first one's result. The mutex is
  // not recursive: `change` must not call `update_tool_approvals` or anything that does.
  std::lock_guard lock(ledger_writers());
  auto ledger = ZORVIK_TRY(load_tool_approvals_unlocked(data));
  // Alters only the copy in memory; an error here returns before the write and the copy is
  // dropped.
  ZORVIK_TRY(change(ledger));
  ZORVIK_TRY(write_tool_approvals(data, ledger));
  return ledger;
}

Result<ApprovalLedger> load_tool_approvals_listing() {
  auto data = ZORVIK_TRY(authored_tools_data_dir());
  return load_tool_approvals(data);
}

// Leaves out the signatures, so a view cannot tell a signed entry from an unsigned one, and the
// ledger file cannot be rebuilt from this output.
OrderedJson approval_ledger_json(const ApprovalLedger& ledger) {
  OrderedJson approvals = OrderedJson::object();
  for (const auto& [name, approval] : ledger.approvals) {
    OrderedJson entry = OrderedJson::object();
    entry["contentSha256"] = approval.contentSha256;
    entry["approvedAtUnix"] = approval.approvedAtUnix;
    entry["description"] = approval.description;
    entry["origin"] = approval.origin;
    approvals[name] = std::move(entry);
  }
  OrderedJson out = OrderedJson::object();
  out["executionDisabled"] = ledger.executionDisabled;
  out["approvals"] = std::move(approvals);
  return out;
}

Result<bool> set_authored_tool_execution_disabled(bool disabled) {
  auto data = ZORVIK_TRY(authored_tools_data_dir());
  // Goes through the locked update even when the value is unchanged, so the file is rewritten each
  // time, or created with no approvals if there was none.
  auto updated = ZORVIK_TRY(update_tool_approvals(data, [disabled](ApprovalLedger& ledger) -> Result<void> {
    ledger.executionDisabled = disabled;
    return {};
  }));
  return disabled;
}

}  // namespace zorvik::skills
