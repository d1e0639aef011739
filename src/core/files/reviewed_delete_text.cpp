/*
 * Words the approval card's sentence about a deletion target from the host's JSON facts. The path
 * and the kind must both be strings or there is no sentence, while the numbers and the recursive
 * flag may be missing. The kind picks the wording, and the helpers group digits, choose singular
 * or plural and add a rounded size.
 */
#include "core/files/reviewed_delete_text.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "core/files/delete_target.h"
#include "core/toolkit/card_text.h"

namespace zorvik::files {

namespace {

// 1234567 as "1,234,567".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so an insertion never shifts the places still to come: 1234567 gets a
  // comma at 4, then at 1. The test at > 3 keeps 123 free of a leading comma.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return grouped(n) + " " + std::string(n == 1 ? one : many);
}

// "512 bytes", "2,934 bytes (2.9 KiB)".
std::string size_text(std::uint64_t bytes) {
  std::string out = counted(bytes, "byte", "bytes");
  if (bytes < 1024) return out;
  constexpr std::array<std::string_view, 5> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // 3,145,728 bytes start as 3072.0 KiB and end as 3.0 MiB. The climb ends at PiB, which keeps the
  // index inside the table.
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return out + fmt::format(" ({:.1f} {})", value, kUnits[unit]);
}

// A member that is missing or not an unsigned number reads as 0 and does not refuse the text.
std::uint64_t number_member(const Json& facts, const char* key) {
  const auto it = facts.find(key);
  return it != facts.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

std::optional<std::string> reviewed_delete_text(const Json& host_facts) {
  if (!host_facts.is_object()) return std::nullopt;
  const auto path = host_facts.find("canonicalPath");
  const auto kind = host_facts.find("kind");
  if (path == host_facts.end() || !path->is_string() || kind == host_facts.end() || !kind->is_string()) {
    return std::nullopt;
  }
  const std::uint64_t entries = number_member(host_facts, "entries");
  const std::uint64_t bytes = number_member(host_facts, "bytes");
  const auto recursive = host_facts.find("recursive");
  std::string out = "Reviewed target: '" + toolkit::escape_card_text(path->get_ref<const std::string&>()) + "', ";
  const std::string& word = kind->get_ref<const std::string&>();
  if (word == "symlink") {
    out += "a link; only the link is removed, not what it points to";
  } else if (word == "file") {
    out += "a file of " + size_text(bytes);
  } else {
    out += "a folder holding ";
    // Above the cap only a lower bound is given; exactly kMaxCountedEntries is still printed as a
    // count.
    out += entries > kMaxCountedEntries ? "more than " + counted(kMaxCountedEntries, "entry", "entries")
                                        : counted(entries, "entry", "entries");
    out += ", " + size_text(bytes);
    if (recursive != host_facts.end() && recursive->is_boolean() && recursive->get<bool>()) {
      out += ", deleted with everything in it";
    }
  }
  return out;
}

}  // namespace zorvik::files
