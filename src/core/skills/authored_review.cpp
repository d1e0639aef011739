/*
 * Shows an authored tool's source together with its approval standing, and notes which reviewed
 * tools are not approved. The hash, size and source all come from one read of the tool, so the
 * standing belongs to the very bytes shown.
 */
#include "core/skills/authored_review.h"

#include "base/unicode.h"
#include "core/skills/authored_tools.h"
#include "core/skills/listing.h"

namespace zorvik::skills {

OrderedJson authored_tool_review_json(const AuthoredToolReviewView& view) {
  OrderedJson out = OrderedJson::object();
  out["tool"] = view.tool;
  out["path"] = view.path.string();
  out["contentSha256"] = view.contentSha256;
  out["bytes"] = view.bytes;
  out["source"] = view.source;
  out["status"] = view.status;
  return out;
}

Result<AuthoredToolReviewView> show_authored_tool_source(const std::filesystem::path& data, std::string_view name) {
  auto tool = ZORVIK_TRY(find_authored_tool(data, name));
  AuthoredToolReviewView view;
  view.contentSha256 = sha256_hex(tool.bytes);
  auto ledger = ZORVIK_TRY(load_tool_approvals(data));
  auto standing = ZORVIK_TRY(check_tool_approval(ledger, name, view.contentSha256));
  view.approval_matches = standing == ToolApprovalStanding::approved;
  // Disabled execution hides the standing in `status`, while `approval_matches` still tells
  // whether these bytes are approved.
  view.status = ledger.executionDisabled ? "execution_disabled" : std::string(tool_approval_standing_word(standing));
  if (!unicode::is_valid_utf8(tool.bytes))
    return fail(tool_error_new("invalid_argument",
                               "tool source is not valid UTF-8 and cannot be displayed exactly for approval"));
  view.tool = std::string(name);
  view.path = std::move(tool.path);
  // The size is taken before the next line moves the bytes away.
  view.bytes = tool.bytes.size();
  view.source = std::move(tool.bytes);
  return view;
}

// The guard carries the lock along with the reference, so the shared map may be used only while
// the guard lives.
PendingToolReviewsGuard lock_authored_tool_reviews() {
  static std::mutex mutex;
  static PendingToolReviews reviews;
  return PendingToolReviewsGuard{std::unique_lock(mutex), reviews};
}

Result<Json> execute_tools_authored_list() {
  auto entries = ZORVIK_TRY(list_self_healing_entries("tool"));
  return self_healing_entries_to_json(entries);
}

Result<Json> execute_tools_authored_review(std::string_view name) {
  auto data = ZORVIK_TRY(authored_tools_data_dir());
  auto view = ZORVIK_TRY(show_authored_tool_source(data, name));
  // An approved tool is noted too while execution is disabled, since its status then reads
  // "execution_disabled". Reviewing a name again overwrites its entry.
  if (view.status != "approved") {
    auto guard = lock_authored_tool_reviews();
    guard.reviews.insert_or_assign(std::string(name), "agent-authored");
  }
  return Json(authored_tool_review_json(view));
}

}  // namespace zorvik::skills
