/*
 * Prepares what an update check needs and carries out one check. Building fails unless there are a
 * readable key and a feed address, so a finished updater holds both. A check fetches the answer,
 * verifies the signature over the manifest text, and only then parses that text and compares
 * target and version. An empty result means there is nothing to install, whereas an error means
 * the check itself did not go through.
 */
#include "core/updates/updater.h"

#include <chrono>

#include "base/json.h"
#include "core/foundation/outbound_lease.h"
#include "core/foundation/service_config.h"
#include "core/updates/release_key.h"
#include "core/web/pinned_exchange.h"
#include "platform/system.h"

namespace zorvik::updates {

namespace {

Error unavailable(std::string message) { return tool_error_with_message("updater_unavailable", std::move(message)); }
Error check_error(std::string message) { return tool_error_with_message("update_check_failed", std::move(message)); }

// Replaces each occurrence and resumes the search behind the inserted value, so a value that
// contains the placeholder is not expanded again.
void fill(std::string& text, std::string_view name, std::string_view value) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
}

}  // namespace

Result<Updater> build_updater(std::string_view current_version) {
  const auto key_text = release_key_text();
  if (!key_text) return fail(unavailable("no release signing key is built into this program"));
  auto key = read_built_in_key(*key_text);
  if (!key) return fail(unavailable("the built-in release key is unreadable: " + key.error().message));
  auto feed = foundation::update_endpoint_template();
  if (!feed) return fail(unavailable(foundation::not_configured_message("the release feed (ZORVIK_WEB_API_URL)")));
  Updater u;
  u.key = *key;
  u.current_version = std::string(current_version);
  const std::string arch = platform::machine_architecture();
  u.target = "linux-" + arch;
  fill(*feed, "{{target}}", "linux");
  fill(*feed, "{{arch}}", arch);
  fill(*feed, "{{current_version}}", current_version);
  u.feed_url = std::move(*feed);
  return u;
}

Result<std::optional<ReleaseManifest>> check_release(const Updater& updater, std::stop_token stop) {
  // Taken before the request and kept in a local, so the lease lasts through the exchange; when
  // none is given, no request is made.
  auto lease = ZORVIK_TRY(foundation::take_outbound_lease());
  web::OutboundBounds bounds;
  bounds.time_limit = std::chrono::seconds(30);
  bounds.max_response_body = 64 * 1024;
  bounds.max_header_bytes = 16 * 1024;
  bounds.max_response_headers = 64;
  bounds.max_request_headers = 8;
  bounds.max_redirects = 0;
  auto response = ZORVIK_TRY(
      web::outbound_with_total_deadline(web::outbound_body_raw(updater.feed_url), bounds, lease, std::move(stop)));
  if (response.status == 204) return std::nullopt;
  if (response.status != 200) return fail(check_error("update feed answered HTTP " + std::to_string(response.status)));

  auto answer = parse_json_strict(response.body);
  if (!answer || !answer->is_object() || answer->size() != 2 || !(*answer)["manifest"].is_string() ||
      !(*answer)["signature"].is_string())
    return fail(check_error("update feed answered something other than a manifest and its signature"));
  // The manifest arrives as a string inside the JSON answer, so the signature is checked over its
  // exact characters and not over a re-serialised object.
  const std::string manifest_text = (*answer)["manifest"].get<std::string>();
  const std::string signature_text = (*answer)["signature"].get<std::string>();
  if (auto verified = verify_signature(updater.key, manifest_text, signature_text); !verified)
    return fail(check_error("release manifest signature verification failed: " + verified.error().message));

  auto manifest = read_release_manifest(manifest_text);
  if (!manifest) return fail(check_error("release manifest is invalid: " + manifest.error().message));
  // A correctly signed manifest for another target is no error, just nothing to offer.
  if (manifest->target != updater.target) return std::nullopt;
  // An equal or older version offers nothing, and neither does a running version that does not
  // parse. At 1.2.0, both 1.2.0-rc.1 and 1.2.0+b2 are passed over.
  const auto offered = parse_semantic_version(manifest->version);
  const auto running = parse_semantic_version(updater.current_version);
  if (!offered || !running || compare_versions(*offered, *running) != std::strong_ordering::greater)
    return std::nullopt;
  return std::move(*manifest);
}

}  // namespace zorvik::updates
