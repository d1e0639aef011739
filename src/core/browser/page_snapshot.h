// The page as the assistant sees it: a script run in the page lists its visible interactive
// elements with small integer refs and leaves them, with a fresh nonce, in page variables; the
// host keeps its own copy of the latest snapshot, which later clicks and fills are checked against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/browser/devtools_client.h"
#include "core/foundation/safety.h"

namespace zorvik::browser {

inline constexpr std::size_t kSnapshotNameLimit = 120;
inline constexpr std::size_t kSnapshotElementLimit = 200;
inline constexpr std::size_t kSnapshotTitleLimit = 300;
inline constexpr std::size_t kSnapshotNonceBytes = 16;

struct PageSnapshotElement {
  std::uint32_t ref = 0;
  std::string tag;
  std::optional<std::string> type;
  std::string name;
  bool secret = false;
  bool sensitive = false;
  bool submit = false;
  std::optional<std::string> hrefOrigin;
  bool download = false;
  bool operator==(const PageSnapshotElement&) const = default;
};

struct LatestPageSnapshot {
  std::string nonce;
  std::string url;
  std::string origin;
  std::vector<PageSnapshotElement> elements;
  bool operator==(const LatestPageSnapshot&) const = default;
};

struct PageSnapshot {
  std::string url;
  std::string title;
  std::vector<PageSnapshotElement> elements;  // written in their public view only
  std::optional<foundation::ScanReport> safety;
};

// The page script with its limits and the nonce put in.
std::string build_snapshot_script(std::size_t name_limit, std::size_t element_limit, std::string_view nonce);

// One element object of the script's reply; none unless it has an unsigned 32-bit ref and a
// text tag.
std::optional<PageSnapshotElement> read_snapshot_element(const Json& value);

// {url, title, elements, elementCount[, safety]} in that order.
OrderedJson write_page_snapshot(const PageSnapshot& snapshot);

// The host's copy of the latest snapshot.
std::optional<LatestPageSnapshot> latest_snapshot();
void clear_latest_snapshot();

// Runs the script in the page, checks the page's address again and passes its
// title and element names through the page-content gate. The slot is empty from the start until
// the page's address has passed; a page refused by the gate keeps its snapshot stored.
Result<PageSnapshot> snapshot_page(const PageTarget& page);

// The tool browser.snapshot on the open session, run on its browser worker.
Result<Json> execute_browser_snapshot();

}  // namespace zorvik::browser
