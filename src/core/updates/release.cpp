/*
 * Reads the manifest of a release from JSON into checked values, and parses, orders and displays
 * the versions and dates that such a manifest carries. The manifest reader stops at the first rule
 * that is broken, so a caller gets either a complete manifest or an error. It uses the version and
 * date parsers only to validate and stores the original texts. Comparing two versions is a
 * separate step on parsed values, and it relies on the parser having refused leading zeros.
 */
#include "core/updates/release.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/json.h"
#include "core/web/outbound_url.h"

namespace zorvik::updates {

namespace {

Error invalid(std::string message) { return tool_error_with_message("invalid_manifest", std::move(message)); }

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<void> only_members(const Json& object, std::initializer_list<std::string_view> allowed, std::string_view what) {
  for (const auto& [key, value] : object.items()) {
    (void)value;
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      return fail(invalid(std::string(what) + " has an unknown member `" + key + "`"));
  }
  return {};
}

// The name is only read here; the caller checks it against the list of programs. The URL, size and
// digest are judged in that order, and their errors name the file.
Result<ReleaseFile> read_file(const Json& entry) {
  if (!entry.is_object()) return fail(invalid("a file entry is not an object"));
  ZORVIK_TRY(only_members(entry, {"name", "url", "size", "sha256"}, "a file entry"));
  ReleaseFile file;
  file.name = ZORVIK_TRY(json_field::string(entry, "name"));
  file.url = ZORVIK_TRY(json_field::string(entry, "url"));
  file.size = ZORVIK_TRY(json_field::u64(entry, "size"));
  file.sha256 = ZORVIK_TRY(json_field::string(entry, "sha256"));
  if (auto valid = web::validate_outbound_url(file.url); !valid)
    return fail(invalid("the address of " + file.name + " is refused: " + valid.error().message));
  if (file.size == 0 || file.size > kMaxReleaseFileBytes)
    return fail(invalid("the size of " + file.name + " is not between 1 byte and 512 MiB"));
  if (file.sha256.size() != 64 || !is_lower_hex(file.sha256))
    return fail(invalid("the sha256 of " + file.name + " is not 64 lowercase hexadecimal digits"));
  return file;
}

// Refuses leading zeros, so `0` passes and `01` does not. Trailing characters and values beyond 64
// bits are refused as well, since from_chars must succeed and stop at the very end.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool is_numeric(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps empty parts: `1..2` gives `1`, an empty part and `2`, and an empty text gives one empty
// part. The version parser depends on this to refuse doubled or trailing dots. The parts point
// into the characters behind `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(by);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  return is_numeric(text.substr(at, count));
}

// Needs a range that `digits` has already accepted, as it checks neither bounds nor characters.
int value_of(std::string_view text, std::size_t at, std::size_t count) {
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) v = v * 10 + (text[at + i] - '0');
  return v;
}

}  // namespace

Result<ReleaseManifest> read_release_manifest(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(invalid("the manifest is not JSON: " + parsed.error().message));
  const Json& root = *parsed;
  if (!root.is_object()) return fail(invalid("the manifest is not an object"));
  ZORVIK_TRY(only_members(root, {"version", "notes", "pub_date", "target", "files"}, "the manifest"));
  ReleaseManifest m;
  m.version = ZORVIK_TRY(json_field::string(root, "version"));
  if (!parse_semantic_version(m.version)) return fail(invalid("the version is not a semantic version"));
  m.notes = ZORVIK_TRY(json_field::optional_string(root, "notes"));
  m.pub_date = ZORVIK_TRY(json_field::optional_string(root, "pub_date"));
  if (m.pub_date && !display_publication_date(*m.pub_date))
    return fail(invalid("pub_date is not an RFC 3339 date and time"));
  m.target = ZORVIK_TRY(json_field::string(root, "target"));
  const Json* files = ZORVIK_TRY(json_field::array(root, "files"));
  std::set<std::string> seen;
  for (const Json& entry : *files) {
    auto file = ZORVIK_TRY(read_file(entry));
    if (std::find(std::begin(kReleasePrograms), std::end(kReleasePrograms), file.name) == std::end(kReleasePrograms))
      return fail(invalid("the manifest names a file that is no program of a release: " + file.name));
    if (!seen.insert(file.name).second) return fail(invalid("the manifest names " + file.name + " twice"));
    m.files.push_back(std::move(file));
  }
  // By now each name is known and none repeats, so an equal count means that every program is
  // present; a manifest with one file fails here.
  if (m.files.size() != std::size(kReleasePrograms))
    return fail(invalid("the manifest must name exactly zorvik-studio and zorvik-studio-desktop"));
  std::sort(m.files.begin(), m.files.end(), [](const ReleaseFile& a, const ReleaseFile& b) {
    return std::find(std::begin(kReleasePrograms), std::end(kReleasePrograms), a.name) <
           std::find(std::begin(kReleasePrograms), std::end(kReleasePrograms), b.name);
  });
  return m;
}

// The build part is cut off first because it may contain dashes: `1.0.0+a-b` has no pre-release.
// After that the first dash ends the core, and later dashes belong to an identifier.
// `1.2.3-rc.1+b7` gives 1, 2, 3 and the identifiers `rc` and `1`, while `1.2.3-` fails on its
// empty identifier.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.'))
      if (!is_identifier(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemanticVersion v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(part) || (is_numeric(part) && part.size() > 1 && part[0] == '0')) return std::nullopt;
      v.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) return a.pre_release.empty() <=> b.pre_release.empty();
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool xn = is_numeric(x), yn = is_numeric(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, and numbers of equal length compare
      // correctly as text: `9` is below `10` because it has fewer digits. Nothing is converted to
      // an integer, so long identifiers cannot overflow.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters or dashes: `1.0.0-1` is older than
      // `1.0.0-a`.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // The shared identifiers are all equal here, so the longer list ranks higher: `rc` is below
  // `rc.1`.
  return a.pre_release.size() <=> b.pre_release.size();
}

// The time is rearranged, not converted to another zone: `2025-01-15T09:05:00.120+02:00` becomes
// `2025-01-15 9:05:00.12 +02:00:00`.
std::optional<std::string> display_publication_date(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (!digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2) ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) ||
      t[16] != ':' || !digits(t, 17, 2))
    return std::nullopt;
  const int month = value_of(t, 5, 2), day = value_of(t, 8, 2), hour = value_of(t, 11, 2), minute = value_of(t, 14, 2),
            second = value_of(t, 17, 2);
  // Second 60 is let through for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  std::string fraction;
  if (at < t.size() && t[at] == '.') {
    ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') fraction.push_back(t[at++]);
    if (fraction.empty()) return std::nullopt;
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // Covers a time without a fraction; the loop above has already cut `000` down to a single `0`.
  if (fraction.empty()) fraction = "0";
  std::string offset;
  // All that is left after the seconds and the fraction must be exactly a zone, so trailing text
  // is refused below.
  const std::string_view zone = t.substr(at);
  if (zone == "Z" || zone == "z") {
    offset = "+00:00:00";
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) && zone[3] == ':' &&
             digits(zone, 4, 2) && value_of(zone, 1, 2) <= 23 && value_of(zone, 4, 2) <= 59) {
    offset = std::string(zone) + ":00";
  } else {
    return std::nullopt;
  }
  return std::string(t.substr(0, 10)) + " " + std::to_string(hour) + ":" + std::string(t.substr(14, 2)) + ":" +
         std::string(t.substr(17, 2)) + "." + fraction + " " + offset;
}

}  // namespace zorvik::updates
