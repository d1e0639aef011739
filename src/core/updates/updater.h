// The program's own updater: built from the release feed's address and the built-in key, it asks
// the feed for a release, verifies the manifest's signature before reading it, and offers the
// release only when it is for this target and strictly newer than the running version, so that
// an older manifest signed by the maker and replayed cannot take the program back.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "core/updates/minisign.h"
#include "core/updates/release.h"

namespace zorvik::updates {

struct Updater {
  std::string feed_url;  // the template filled in
  ReleaseKey key;
  std::string current_version;
  std::string target;  // "linux-" and the processor architecture
};

// Errors ("updater_unavailable"): "no release signing key is built into this program", an
// unreadable built-in key, or a feed that has no address.
Result<Updater> build_updater(std::string_view current_version);

// One GET of the feed (30 s, 64 KiB, no redirects). 204: none. 200: {"manifest", "signature"},
// the manifest verified and read. Errors: "update feed answered HTTP S", "release manifest
// signature verification failed: WHY", "release manifest is invalid: WHY", and the road's own.
Result<std::optional<ReleaseManifest>> check_release(const Updater& updater, std::stop_token stop = {});

}  // namespace zorvik::updates
