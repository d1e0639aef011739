/*
 * Saves base64 attachments into one folder per turn under the attachments root and reads saved
 * text back as JSON. A save decodes and bounds the bytes, cleans the name, creates the folder and
 * publishes a file that never replaces another. A read resolves the path and the root, checks that
 * the one lies inside the other both before and after opening, and accepts only bounded UTF-8
 * text. The two halves share the root and the error helpers but no state in memory.
 */
#include "core/files/attachments.h"

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/files/file_ops.h"
#include "core/files/helpers.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/file_objects.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

// How many fresh suffixes a save tries once its name is taken before it gives up.
constexpr int kNameAttempts = 16;

// "io": the step, ": " and the system's text of the error.
Error io_failure(std::string_view step, std::error_code error) {
  return make_io_error(std::string(step) + ": " + platform::io_error_text(error));
}

Error invalid(std::string message) { return tool_error_with_message("invalid", std::move(message)); }

// One pass from left to right that never looks again at inserted text: "..." with ".." turned into
// "_" gives "_.". The text sought must not be empty, since pos would then stop advancing and the
// loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto at = text.find(from, pos);
    out.append(text, pos, at == std::string::npos ? std::string::npos : at - pos);
    if (at == std::string::npos) return out;
    out += to;
    pos = at + from.size();
  }
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> endings) {
  return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return text.ends_with(e); });
}

// The name's stem, "-", eight hexadecimal digits of a fresh UUID and the name's extension.
std::string suffixed_name(const std::string& name) {
  const fs::path path(name);
  const std::string stem = path.stem().string();
  const std::string extension = path.extension().string();
  return (stem.empty() ? name : stem) + "-" + random_uuid_text().substr(0, 8) + extension;
}

// The bytes in a new file of the folder: the name asked for when it is free, else fresh suffixed
// names, each published only where nothing has the name (the state-file helper's create-new
// write) so that no save ever replaces another's file or leaves part of one after a crash.
Result<fs::path> store_new_file(const fs::path& folder, const std::string& name, std::string_view bytes) {
  // Opened only to prove that the folder can be opened as a directory; the steps below go by path.
  if (auto directory = platform::open_directory(folder); !directory)
    return fail(io_failure("create_dir " + display_path(folder), directory.error()));
  std::string leaf = name;
  // The plain name counts as the first try, so sixteen attempts mean that name and at most fifteen
  // suffixed ones.
  for (int attempt = 0;; ++attempt) {
    const fs::path target = folder / leaf;
    // A name seen taken costs no write; one taken meanwhile is refused by the publication.
    if (!platform::describe_path(target, /*follow=*/false)) {
      auto written = foundation::write(target, bytes, {.publish = foundation::Publish::create_new});
      if (written) return target;
      // Only a name already taken leads to another try; every other write error ends the save at
      // once.
      if (written.error().code != foundation::kExists)
        return fail(make_io_error("write " + display_path(target) + ": " + written.error().message));
    }
    if (attempt + 1 == kNameAttempts)
      return fail(io_failure("write " + display_path(target), platform::os_error(EEXIST)));
    // Built from the name asked for, not from the last leaf, so suffixes do not pile up:
    // report.pdf may become report-1a2b3c4d.pdf, and the next try swaps those digits for new ones.
    leaf = suffixed_name(name);
  }
}

std::string_view text_of(const std::optional<std::string>& text) { return text ? std::string_view(*text) : ""; }

// Null succeeds with an empty optional, while a wrong type is an error, so a caller can tell an
// absent value from a bad one.
Result<std::optional<std::string>> optional_text_element(const Json& value, std::string_view name) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(tool_error_parse(fmt::format("`{}` must be a string or null", name)));
  return std::optional<std::string>(value.get<std::string>());
}

}  // namespace

// Only builds the path. The folder may not exist yet: a save creates it, and a read answers its
// absence with a message of its own.
Result<fs::path> attachments_root() {
  const auto home = foundation::home_dir();
  if (!home) return fail(make_io_error("could not resolve HOME / USERPROFILE"));
  return *home / foundation::kDataFolderName / "attachments";
}

Error attachment_too_large_error(std::uint64_t size, std::uint64_t cap) {
  constexpr std::uint64_t mebibyte = 1048576;
  // Whole division from one MiB up, one decimal below: a cap of 1572864 shows as 1, a cap of
  // 524288 as 0.5.
  const std::string figure =
      cap >= mebibyte ? std::to_string(cap / mebibyte) : fmt::format("{:.1f}", static_cast<double>(cap) / mebibyte);
  return tool_error_with_message(
      "too_large", fmt::format("attachment is {} bytes (max {} bytes / {} MiB). Trim it down or share the file via "
                               "path instead.",
                               size, cap, figure));
}

// Separators are replaced before double dots, so the result is a single path component:
// "../a/b.txt" becomes ".._a_b.txt" and then "__a_b.txt".
std::string sanitize_attachment_name(std::string_view name) {
  std::string text(unicode::trim_white_space(name));
  text = replace_all(std::move(text), "/", "_");
  text = replace_all(std::move(text), "\\", "_");
  // The length is given because a bare "\0" literal would make an empty view, which replace_all
  // cannot take.
  text = replace_all(std::move(text), std::string_view("\0", 1), "_");
  text = replace_all(std::move(text), "..", "_");
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // next_scalar moves pos past the character, which is why the loop has no increment; the
    // original bytes between start and pos are what is kept.
    const char32_t c = unicode::next_scalar(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    kept.append(text, start, pos - start);
  }
  // Outer white space and dots go together, so that a name of dots and blanks leaves nothing.
  std::string_view trimmed = kept;
  // Repeats until a round removes nothing, because stripping a dot can expose a blank and the
  // reverse: "a . ." needs more than one round.
  while (true) {
    const std::string_view before = trimmed;
    trimmed = unicode::trim_white_space(trimmed);
    while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    if (trimmed.size() == before.size()) break;
  }
  if (trimmed.empty()) return "attachment-" + random_uuid_text();
  // The limit applies before any suffix, so a stored leaf can be nine bytes longer than it.
  return std::string(unicode::cut_at_byte_limit(trimmed, kMaxAttachmentNameBytes));
}

// Different ids can share a folder, as "a/b" and "a_b" do; store_new_file still keeps their files
// apart.
std::string attachment_turn_folder(const std::optional<std::string>& turn_id) {
  std::string folder = turn_id ? *turn_id : "loose";
  folder = replace_all(std::move(folder), "/", "_");
  folder = replace_all(std::move(folder), "\\", "_");
  return replace_all(std::move(folder), "..", "_");
}

// Either the MIME type or the extension is enough, and image is tested first: "text/plain" with
// "x.png" is an image. A type such as application/json counts as text only through the name.
std::string_view attachment_kind(std::string_view mime_text, std::string_view name_text) {
  const std::string mime = unicode::ascii_lower(mime_text);
  const std::string name = unicode::ascii_lower(name_text);
  if (mime.starts_with("image/") || ends_with_any(name, {".png", ".jpg", ".jpeg", ".gif", ".webp"})) return "image";
  if (mime.starts_with("text/") ||
      ends_with_any(name, {".md", ".txt", ".csv", ".json", ".log", ".yml", ".yaml", ".toml"}))
    return "text";
  return "binary";
}

Result<AttachSaveFileArgs> read_attach_save_file_args(const Json& value) {
  AttachSaveFileArgs args;
  if (value.is_array()) {
    // The positional form needs all four elements; an absent turnId or mime is sent as null, not
    // left out.
    if (value.size() != 4)
      return fail(
          tool_error_parse(fmt::format("invalid length {}, expected [turnId, filename, mime, dataB64]", value.size())));
    auto turn = ZORVIK_TRY(optional_text_element(value[0], "turnId"));
    auto mime = ZORVIK_TRY(optional_text_element(value[2], "mime"));
    if (!value[1].is_string()) return fail(tool_error_parse("`filename` must be a string"));
    if (!value[3].is_string()) return fail(tool_error_parse("`dataB64` must be a string"));
    return AttachSaveFileArgs{std::move(turn), value[1].get<std::string>(), std::move(mime),
                              value[3].get<std::string>()};
  }
  ZORVIK_TRY(json_field::is_object(value, "AttachSaveFileArgs"));
  auto turn = ZORVIK_TRY(json_field::optional_string(value, "turnId"));
  auto filename = ZORVIK_TRY(json_field::string(value, "filename"));
  auto mime = ZORVIK_TRY(json_field::optional_string(value, "mime"));
  auto data = ZORVIK_TRY(json_field::string(value, "dataB64"));
  return AttachSaveFileArgs{std::move(turn), std::move(filename), std::move(mime), std::move(data)};
}

// Every check on the bytes comes before the folder is created, so a refused attachment leaves
// nothing on disk.
Result<OrderedJson> attach_save_file(const AttachSaveFileArgs& args) {
  auto bytes = base64::decode(args.data_b64, base64::Form::standard);
  if (!bytes) return fail(invalid("base64 decode failed: " + bytes.error().message));
  if (bytes->empty()) return fail(invalid("attachment is empty (zero bytes)"));
  // Measured on the decoded bytes, not on the longer base64 text; a size equal to the cap passes.
  if (bytes->size() > kMaxAttachmentBytes) return fail(attachment_too_large_error(bytes->size(), kMaxAttachmentBytes));
  const std::string name = sanitize_attachment_name(args.filename);
  auto root = ZORVIK_TRY(attachments_root());
  const fs::path folder = root / attachment_turn_folder(args.turn_id);
  if (auto created = platform::create_private_directories(folder); !created)
    return fail(io_failure("create_dir " + display_path(folder), created.error()));
  auto stored = ZORVIK_TRY(
      store_new_file(folder, name, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
  const std::string path = display_path(stored);
  std::string shown = path;
  // The shortened form is for display. The path field stays complete, since
  // execute_attachments_read takes its path as sent and does not expand "~" itself.
  if (const auto home = foundation::home_dir()) {
    const std::string home_text = display_path(*home);
    if (path.starts_with(home_text)) shown = "~" + path.substr(home_text.size());
  }
  OrderedJson out = OrderedJson::object();
  out["path"] = path;
  out["size"] = bytes->size();
  // Judged by the cleaned name; a suffix added while storing keeps the extension and so does not
  // change the kind.
  out["kind"] = attachment_kind(text_of(args.mime), name);
  out["displayPath"] = shown;
  return out;
}

Result<Json> execute_attachments_read(std::string_view path_text) {
  if (unicode::trim_white_space(path_text).empty() || path_text.size() > 4096)
    return fail(invalid("attachment path is empty or too long"));
  auto root = ZORVIK_TRY(attachments_root());
  if (!platform::describe_path(root, true))
    return fail(invalid(std::string(path_text) +
                        " is not an attachment of this conversation (no attachments have been saved yet). Screen "
                        "captures are attached to the turn automatically and are not read through attachments.read."));
  // The root is resolved as well, so that a link within its own path does not make a genuine
  // attachment look outside.
  auto real_root = platform::real_path_of(root);
  if (!real_root) return fail(io_failure("resolve attachments root", real_root.error()));
  // The path exactly as sent: a relative one is the process's, never looked up in the folder.
  const fs::path path{std::string(path_text)};
  if (!platform::describe_path(path, true)) return fail(invalid("attachment path does not exist"));
  auto real = platform::real_path_of(path);
  if (!real) return fail(io_failure("resolve attachment path", real.error()));
  const auto escapes = [] { return invalid("attachment path escapes ~/.zorvik-studio/attachments/"); };
  auto inside = ZORVIK_TRY(path_within_root(*real, *real_root));
  if (!inside) return fail(escapes());
  // The resolved file is opened without following a link and its descriptor is checked again,
  // so a name swapped for a link after the check cannot lead the read outside the folder.
  auto file = platform::open_for_reading_nofollow(*real);
  if (!file) return fail(io_failure("read attachment", file.error()));
  auto opened = platform::descriptor_path(*file, kFinalPathLimit);
  auto still_inside = opened ? path_within_root(fs::path(*opened), *real_root) : Result<bool>(false);
  // Here a descriptor whose path cannot be found, or a check that fails, counts as an escape, so
  // doubt ends in refusal.
  if (!still_inside || !*still_inside) return fail(escapes());
  // Kind and size come from the open descriptor, not the path, so they describe the very file that
  // is read below.
  auto facts = platform::stat_descriptor(*file);
  if (!facts) return fail(io_failure("stat attachment", facts.error()));
  if (facts->kind != platform::DescriptorFacts::Kind::regular) return fail(invalid("attachment path is not a file"));
  if (facts->size > kMaxAttachmentReadBytes)
    return fail(attachment_too_large_error(facts->size, kMaxAttachmentReadBytes));
  // One byte more than the cap is asked for, so a file that grew after the size check is refused
  // below instead of being cut short unnoticed.
  auto content = platform::read_at_most(*file, kMaxAttachmentReadBytes + 1);
  if (!content) return fail(io_failure("read attachment", content.error()));
  if (content->size() > kMaxAttachmentReadBytes)
    return fail(attachment_too_large_error(content->size(), kMaxAttachmentReadBytes));
  // UTF-8 validity alone would let NUL and the other bytes below 9 through; tab and line feed, 9
  // and 10, pass. The unsigned cast keeps bytes from 0x80 up from comparing as negative where char
  // is signed.
  if (std::any_of(content->begin(), content->end(), [](char c) { return static_cast<unsigned char>(c) < 9; }))
    return fail(invalid("attachment is not valid text (binary content rejected)"));
  if (!unicode::is_valid_utf8(*content)) return fail(invalid("attachment is not valid UTF-8 text"));
  Json out = Json::object();
  out["path"] = display_path(*real);
  // Must precede the move on the next line, after which the string's size is no longer known.
  out["bytes"] = content->size();
  out["content"] = std::move(*content);
  // Constant, because a file over the cap is refused and never shortened.
  out["truncated"] = false;
  return out;
}

}  // namespace zorvik::files
