/*
 * Lets an image request pass only by using up a grant file stored for its context hash.
 * authorize_image_context creates an exclusive marker beside the grant, take_grant reads, deletes
 * and then judges the grant, and the marker is removed again. From opening the folder on, every
 * failure gives the same refusal, whatever its cause.
 */
#include "core/images/image_grant.h"

#include <limits>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "core/context/context_grants.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"

namespace zorvik::images {

namespace {

Error approval_required(std::string message) {
  return tool_error_with_message("approval_required", std::move(message));
}

struct ClaimedGrant {
  std::string context_hash;
  std::string action;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
};

// A missing or mistyped field fails the parse. By then take_grant has deleted the file, so a
// malformed grant is used up as well.
Result<ClaimedGrant> parse_claimed_grant(std::string_view bytes) {
  auto parsed = ZORVIK_TRY(parse_json_strict(bytes));
  ZORVIK_TRY(json_field::is_object(parsed, "ContextGrant"));
  auto hash = ZORVIK_TRY(json_field::string(parsed, "contextHash"));
  auto action = ZORVIK_TRY(json_field::string(parsed, "action"));
  auto issued = ZORVIK_TRY(json_field::u64(parsed, "issuedAt"));
  auto expires = ZORVIK_TRY(json_field::u64(parsed, "expiresAt"));
  return ClaimedGrant{std::move(hash), std::move(action), issued, expires};
}

// Reads and deletes the grant, then judges it; false refuses the claim. From the deletion on
// the grant is used up, whatever the judgement.
bool take_grant(const platform::FileHandle& folder, const std::string& leaf, std::string_view context_hash,
                std::string_view action) {
  auto facts = platform::describe_entry(folder, leaf);
  // A link or folder is refused before the open and is left in place.
  if (!facts || facts->kind == platform::DescriptorFacts::Kind::symlink ||
      facts->kind == platform::DescriptorFacts::Kind::directory)
    return false;
  auto file = platform::open_file_in_folder(folder, leaf);
  if (!file) return false;
  auto bytes = platform::read_at_most(*file, std::numeric_limits<std::size_t>::max());
  if (!bytes) return false;
  // A grant that cannot be deleted could be used again, so the claim is refused even though its
  // bytes were read.
  if (!platform::unlink_entry(folder, leaf)) return false;
  auto grant = parse_claimed_grant(*bytes);
  if (!grant) return false;
  const std::uint64_t now = unix_now_secs();
  // Both time bounds are inclusive: issued at 100 and expiring at 160, it holds at 100 and at 160
  // but not at 161. The action must match exactly, so a grant for one operation does not cover
  // another.
  return grant->context_hash == context_hash && grant->action == action && grant->issued_at <= now &&
         grant->expires_at >= now;
}

}  // namespace

Result<void> authorize_image_context(const ImageRequest& request) {
  if (!request.contextHash)
    return fail(approval_required("image generation requires the active Quillmere context authorization hash"));
  const std::string action = "image." + request.operation;
  auto dir = context::context_grants_dir();
  if (!dir) return fail(approval_required(dir.error().message));
  auto grant_path = context::context_grant_file_name(*dir, *request.contextHash);
  if (!grant_path) return fail(approval_required(grant_path.error().message));
  const Error refused = approval_required(context::grant_denied_error(action).message);

  // Marker and grant are both reached through this one handle, so they stay in the same folder
  // even if the path is replaced meanwhile.
  auto folder = platform::open_directory(*dir);
  if (!folder) return fail(refused);
  // Hash "abc" gives ".abc.claimed". The name is built only after context_grant_file_name has
  // accepted the hash.
  const std::string marker = "." + *request.contextHash + ".claimed";
  // A marker left by a claim that was cut short blocks the hash until it is stale.
  if (auto facts = platform::describe_entry(*folder, marker)) {
    // Signed on purpose: with now 1000 and a marker modified at 1005 the age is -5, which counts
    // as fresh and refuses. Unsigned arithmetic would wrap to a huge age and make the marker look
    // stale.
    const auto age = static_cast<std::int64_t>(unix_now_secs()) - facts->modified.seconds;
    if (facts->kind != platform::DescriptorFacts::Kind::regular || age <= kStaleClaimSeconds) return fail(refused);
    if (!platform::unlink_entry(*folder, marker)) return fail(refused);
  }
  // Of two claims of one hash at once, the exclusive create lets one through.
  auto claim = platform::create_new_private_file(*folder, marker);
  if (!claim) return fail(refused);
  bool granted = false;
  // The marker is synced before the grant is touched; if that fails, the grant stays unused and
  // the claim is refused.
  if (platform::sync_file(*claim))
    granted = take_grant(*folder, grant_path->filename().string(), *request.contextHash, action);
  (void)platform::unlink_entry(*folder, marker);
  // The marker is removed on either outcome. Once a grant has been consumed, its missing file is
  // what stops a later claim of the same hash.
  claim->close();
  if (!granted) return fail(refused);
  return {};
}

}  // namespace zorvik::images
