/*
 * Records permission for one action on one context as a small JSON file, named after the context's
 * hash, in a directory under the data folder. Writing goes from resolving that directory, through
 * creating it privately and checking the hash, to replacing the file; failures come back as tool
 * errors.
 */
#include "core/context/context_grants.h"

#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"
#include "platform/system.h"

namespace zorvik::context {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> io_failure(std::string text) {
  return fail(tool_error_with_message("grant_io", "context grant I/O failed: " + text));
}

std::unexpected<Error> io_failure(std::error_code ec) { return io_failure(platform::io_error_text(ec)); }

// Accepts exactly 64 hex digits in either case, so no separator or dot can reach the file name
// built from it.
bool is_hash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

Result<fs::path> context_grants_dir() {
  auto data = foundation::data_dir();
  if (!data) return io_failure(std::string("HOME and USERPROFILE are unset or blank"));
  return *data / "context-grants";
}

// The hash's letter case is kept, so "AB…" and "ab…" give differently spelled names.
Result<fs::path> context_grant_file_name(const fs::path& dir, std::string_view context_hash) {
  if (!is_hash(context_hash)) return fail(tool_error_new("invalid_hash", "invalid context hash"));
  return dir / fmt::format("{}.json", context_hash);
}

Result<void> write_context_grant(std::string_view context_hash, std::string_view action) {
  auto dir = ZORVIK_TRY(context_grants_dir());
  std::error_code ec;
  // Checked before the directory is created or written to; a path that does not exist yet is not a
  // symlink and passes.
  if (fs::is_symlink(fs::symlink_status(dir, ec))) {
    return io_failure(std::string("refusing symlinked context-grants directory"));
  }
  if (auto made = platform::create_private_directories(dir); !made) return io_failure(made.error());
  auto target = ZORVIK_TRY(context_grant_file_name(dir, context_hash));

  const std::uint64_t issued_at = unix_now_secs();
  OrderedJson grant = OrderedJson::object();
  grant["contextHash"] = std::string(context_hash);
  grant["action"] = std::string(action);
  grant["issuedAt"] = issued_at;
  // Derived from the same clock reading as issuedAt, so the two differ by exactly the lifetime.
  grant["expiresAt"] = issued_at + kGrantLifetimeSeconds;
  const std::string text = json_text(grant);

  if (auto written = foundation::replace(target, text); !written) return io_failure(written.error().message);
  return {};
}

Error grant_denied_error(std::string_view action) {
  return tool_error_with_message(
      "grant_denied", "context grant is missing, expired, already used, or does not authorize " + std::string(action));
}

}  // namespace zorvik::context
