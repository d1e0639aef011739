// Authored tools: small scripts the assistant keeps for itself in the data folder's "tools", one
// file each, named by its whole file name; and the owner's approval ledger, which holds the
// approvals of exact tool contents, each signed with the device key, and the install-wide switch
// that turns their execution off. Every authored-tool operation reads and writes these stores
// only through this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/foundation/device_identity.h"

namespace zorvik::skills {

// The data folder for the authored-tool operations: "io_error", "no HOME/USERPROFILE in the
// environment" without a home.
Result<std::filesystem::path> authored_tools_data_dir();

struct AuthoredToolFile {
  std::filesystem::path path;
  std::string bytes;
};

// A plain tool file name (1 to 128 bytes, no "/" or "\", no "..", not beginning with ".") and
// the whole file under <data>/tools; "invalid_argument" otherwise.
Result<AuthoredToolFile> find_authored_tool(const std::filesystem::path& data, std::string_view name);

// The content hash of a tool's bytes: SHA-256 in 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

struct ToolApproval {
  std::string contentSha256;
  std::int64_t approvedAtUnix = 0;
  std::string description;
  std::string origin;
  // The device key's signature over the tool's name and the four fields above (unpadded
  // base64url, as every signed owner record here); empty when the entry carries none.
  std::string signature;
  bool operator==(const ToolApproval&) const = default;
};

// The bytes the device key signs for the approval of `name`: a label of their own, then the name
// and the four fields, each framed, so that a signature holds for this one entry of this one tool.
std::string tool_approval_signing_payload(std::string_view name, const ToolApproval& approval);
// Fills `signature` with the device key's signature of the approval of `name`.
void sign_tool_approval(std::string_view name, ToolApproval& approval, const foundation::DeviceIdentity& identity);

struct ApprovalLedger {
  std::map<std::string, ToolApproval, std::less<>> approvals;  // by tool file name, byte order
  bool executionDisabled = false;
  bool operator==(const ApprovalLedger&) const = default;
};

std::filesystem::path tool_approvals_path(const std::filesystem::path& data);

// A ledger file that cannot be read as UTF-8 text (none, no access, other bytes) is the empty
// ledger. One that does not parse is "io_error": "the approval ledger at <path> is unreadable
// (<reason>); no authored tool will run until it is repaired or deleted". An entry's "signature"
// may be missing (entries written before approvals were signed); it is read as it stands and
// judged only by `check_tool_approval`.
Result<ApprovalLedger> load_tool_approvals(const std::filesystem::path& data);

// The ledger's exact text: two-space indent, names sorted, an empty map "{}", no final line feed;
// an entry's "signature" follows its other fields, and is left out when it is empty.
std::string tool_approvals_text(const ApprovalLedger& ledger);

// Replaces the whole file (through tool-approvals.json.tmp, owner-only). Callers that change the
// ledger go through `update_tool_approvals`, which holds the writers' lock.
Result<void> write_tool_approvals(const std::filesystem::path& data, const ApprovalLedger& ledger);

// Loads the ledger, lets `change` alter it and writes it back, all under one process-wide lock,
// so that two writers (an approval and the execution switch) never drop each other's change. A
// ledger that does not load is left alone and its error returned; so is an error of `change`,
// after which nothing is written.
Result<ApprovalLedger> update_tool_approvals(const std::filesystem::path& data,
                                             const std::function<Result<void>(ApprovalLedger&)>& change);

// The ledger as the owner's views read it: the data folder's and the loader's errors unchanged.
Result<ApprovalLedger> load_tool_approvals_listing();

// Where the ledger leaves a tool whose current bytes hash to a given content hash.
enum class ToolApprovalStanding : std::uint8_t {
  approved,                        // an entry of exactly these bytes that the device key signed
  never_approved,                  // no entry of the name
  content_changed_since_approval,  // an entry of other bytes
  approval_signature_invalid,      // an entry of these bytes without a signature of this device's key
};
// "approved", "never_approved", "content_changed_since_approval", "approval_signature_invalid".
std::string_view tool_approval_standing_word(ToolApprovalStanding standing);

// The standing of `name` at `content_sha256` in the ledger. The signature is checked against the
// device identity only for an entry of those bytes; one that does not verify (none, another
// entry's, none on a device without an identity) counts as no approval and is audited
// ("agent.authored_tool.approval_unverified"; "audit_unavailable" when the line cannot be
// written). An identity that exists but does not load is its own error.
Result<ToolApprovalStanding> check_tool_approval(const ApprovalLedger& ledger, std::string_view name,
                                                 std::string_view content_sha256);

// {"executionDisabled", "approvals": {name: {contentSha256, approvedAtUnix, description, origin}}}
OrderedJson approval_ledger_json(const ApprovalLedger& ledger);

// Sets the install-wide switch; the approvals stay. A ledger that does not load is not touched.
Result<bool> set_authored_tool_execution_disabled(bool disabled);

}  // namespace zorvik::skills
