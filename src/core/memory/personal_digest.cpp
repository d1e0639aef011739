/*
 * Assembles the memory digest from three parts: excerpts of the memory files, then the headlines
 * of skills, then those of tools. The files are read directly from the memory folder, while the
 * headlines come from a listing function that another area installs. That function is the only
 * shared state and is guarded by a mutex. A part that fails or has nothing to show becomes an
 * empty string, which the final join skips, so callers see a shorter digest and not an error.
 */
#include "core/memory/personal_digest.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "base/unicode.h"
#include "core/memory/memory_files.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"

namespace zorvik::memory {

namespace fs = std::filesystem;

namespace {

struct InstalledListing {
  std::mutex mutex;
  SelfExtensionListing listing;
};

// Built on first use, so a listing can be installed even while other globals are still being
// initialized.
InstalledListing& installed_listing() {
  static InstalledListing installed;
  return installed;
}

// The whole file as UTF-8 text; none when it is missing, unreadable, a link or not UTF-8.
std::optional<std::string> read_memory_text(const fs::path& path) {
  auto file = platform::open_existing_nofollow(path, false);
  if (!file) return std::nullopt;
  auto text = platform::read_at_most(*file, static_cast<std::size_t>(-1));
  if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The text is valid UTF-8 here, so every byte that is no continuation byte starts a character:
// the tail is found from the end without walking the whole file.
std::string_view last_scalars(std::string_view text, std::size_t count) {
  // Steps back one byte at a time and counts only the bytes that start a character. For "né" (6E
  // C3 A9) and count 1 it passes A9, counts C3 and stops at 1, giving "é". A count beyond the
  // text's length returns all of it.
  std::size_t pos = text.size();
  for (std::size_t seen = 0; pos > 0 && seen < count;) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(pos);
}

std::string memory_part() {
  auto folder = memory_dir();
  if (!folder) return {};
  std::string sections;
  for (const std::string_view name : {"profile.md", "preferences.md", "notes.md"}) {
    fs::path path = *folder / std::string(name);
    // Same fallback as memory_file_path; the section is still headed profile.md.
    if (name == "profile.md" && !platform::describe_path(path, false)) path = *folder / "user-profile.md";
    const auto text = read_memory_text(path);
    if (!text) continue;
    // Notes are appended at the end of their file, so the tail holds the newest ones; the other
    // files are cut from the start.
    const std::string_view kept = name == "notes.md" ? last_scalars(*text, kDigestNotesTailChars)
                                                     : unicode::take_scalars(*text, kDigestHeadChars);
    const std::string_view trimmed = unicode::trim_white_space(kept);
    if (trimmed.empty()) continue;
    if (!sections.empty()) sections += "\n\n";
    // Escaping comes after the cut, so the excerpt limit counts the owner's characters and cannot
    // split an entity.
    sections += "### " + unicode::escape_html(name) + "\n" + unicode::escape_html(trimmed);
  }
  if (sections.empty()) return {};
  return "<untrusted_personal_memory>\n" + sections + "\n</untrusted_personal_memory>";
}

std::string listing_part(std::string_view kind, std::size_t most, std::string_view tag) {
  auto entries = list_self_extension_headlines(kind);
  if (!entries) return {};
  std::string lines;
  // The store lists newest first, so the oldest entries are the ones left out.
  for (std::size_t i = 0; i < entries->size() && i < most; ++i) {
    if (!lines.empty()) lines += "\n";
    lines +=
        "- " + unicode::escape_html((*entries)[i].name) + " \u2014 " + unicode::escape_html((*entries)[i].headline);
  }
  if (lines.empty()) return {};
  return "<" + std::string(tag) + ">\n" + lines + "\n</" + std::string(tag) + ">";
}

}  // namespace

void install_self_extension_listing(SelfExtensionListing listing) {
  auto& installed = installed_listing();
  std::lock_guard lock(installed.mutex);
  installed.listing = std::move(listing);
}

Result<std::vector<SelfExtensionHeadline>> list_self_extension_headlines(std::string_view kind) {
  SelfExtensionListing listing;
  {
    auto& installed = installed_listing();
    std::lock_guard lock(installed.mutex);
    // Copied under the lock and called outside it: a slow listing holds up nobody, and one that
    // calls install_self_extension_listing cannot deadlock on this non-recursive mutex.
    listing = installed.listing;
  }
  if (!listing)
    return fail(tool_error_new("not_available_in_this_build",
                               "the listing of saved skills and authored tools is not available in this build"));
  return listing(kind);
}

std::string build_personal_memory_block() {
  std::string digest;
  for (std::string part : {memory_part(), listing_part("skill", kDigestSkills, "untrusted_user_skills"),
                           listing_part("tool", kDigestTools, "untrusted_authored_tools")}) {
    if (part.empty()) continue;
    if (!digest.empty()) digest += "\n\n";
    digest += part;
  }
  // The marker comes on top of the limit, so a cut digest has 3,513 characters. Cutting from the
  // end costs the tools first and the memory last.
  if (unicode::count_scalars(digest) > kDigestMaxChars)
    digest = std::string(unicode::take_scalars(digest, kDigestMaxChars)) + "\n\u2026[truncated]";
  return digest;
}

}  // namespace zorvik::memory
