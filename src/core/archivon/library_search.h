// Library search: a query answered from the document index as one phrase (stemmed, case- and
// accent-blind), best BM25 matches first, each with a snippet marking the matched words. Used by
// `archivon.search`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::archivon {

inline constexpr std::uint32_t kDefaultSearchLimit = 20;
inline constexpr std::uint32_t kMaxSearchLimit = 200;

struct SearchOptions {
  std::optional<std::uint64_t> limit;  // none: 20; at most 200 rows are asked for
  // Only files inside this folder (its path and "/" as a byte prefix).
  std::optional<std::string> root;
  // Only files with one of these extensions (lower-cased first); empty filters nothing.
  std::vector<std::string> extensions;
};

struct SearchHit {
  std::string path;
  std::string display_name;
  std::int64_t size_bytes = 0;
  std::int64_t mtime_unix = 0;
  std::string extension;
  double rank = 0;
  std::string snippet;
};

struct SearchResult {
  bool indexed = false;
  std::vector<SearchHit> hits;
};

// Without an index file: not indexed, no hits, nothing created. Otherwise the index is opened
// (schema and purge included, so a set rotation latch fails it) and read. Hits on credential
// locations are left out.
Result<SearchResult> search_library(std::string_view query, const std::optional<SearchOptions>& options);

// {"indexed", "hits": [{"path", "display_name", "size_bytes", "mtime_unix", "extension", "rank"
// (null when not finite), "snippet"}]}.
OrderedJson search_result_json(const SearchResult& result);

}  // namespace zorvik::archivon
