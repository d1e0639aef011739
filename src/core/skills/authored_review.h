// What the assistant may see of its authored tools and how it asks the owner to look at one: the
// listing, the review view of one tool's exact source with its content hash and approval status,
// and the in-memory queue of review requests that the owner's review commands read and empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::skills {

// One tool as it is shown for review. `status` is "execution_disabled" when the switch is on,
// otherwise the word of the tool's standing in the ledger (`tool_approval_standing_word`).
struct AuthoredToolReviewView {
  std::string tool;
  std::filesystem::path path;
  std::string contentSha256;
  std::uint64_t bytes = 0;
  std::string source;
  std::string status;
  // The ledger holds a signed approval of exactly these bytes, whatever the switch says.
  bool approval_matches = false;
};

// {"tool", "path", "contentSha256", "bytes", "source", "status"}
OrderedJson authored_tool_review_json(const AuthoredToolReviewView& view);

// Reads the tool, hashes it, reads the ledger (unparsable: its "io_error") and derives the
// status through `check_tool_approval`, which audits an entry whose signature does not verify.
// A source that is not valid UTF-8 is refused ("invalid_argument"): the owner is never shown a
// converted text in place of the bytes that would be approved.
Result<AuthoredToolReviewView> show_authored_tool_source(const std::filesystem::path& data, std::string_view name);

// The review requests, tool name to origin, in byte order; kept in memory only.
using PendingToolReviews = std::map<std::string, std::string, std::less<>>;
struct PendingToolReviewsGuard {
  std::unique_lock<std::mutex> lock;
  PendingToolReviews& reviews;
};
// The one lock of the review requests: they are read or changed only while it is held.
PendingToolReviewsGuard lock_authored_tool_reviews();

// The executors of tools.authored.list ({"artifacts": the listing of kind "tool"}) and
// tools.authored.review (the view; a tool not approved is queued with the origin
// "agent-authored"), each after the host pin.
Result<Json> execute_tools_authored_list();
Result<Json> execute_tools_authored_review(std::string_view name);

}  // namespace zorvik::skills
