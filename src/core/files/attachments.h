// The conversation's attachments: files the owner drops into a chat are stored under
// `~/.zorvik-studio/attachments/<turn>/<name>` by the front end's `attach_save_file` command, and
// the assistant reads the text ones back with `attachments.read`. A save never replaces a file
// that is already there, and a read reaches only regular files that really lie in the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zorvik::files {

inline constexpr std::uint64_t kMaxAttachmentBytes = 26214400;
inline constexpr std::uint64_t kMaxAttachmentReadBytes = 100000;
inline constexpr std::size_t kMaxAttachmentNameBytes = 200;

// The home folder joined with ".zorvik-studio" and "attachments" (not created, not checked);
// "io" "could not resolve HOME / USERPROFILE" without a home folder.
Result<std::filesystem::path> attachments_root();

// "too_large": "attachment is <size> bytes (max <cap> bytes / <MiB> MiB). Trim it down or share
// the file via path instead."; the MiB figure whole from one mebibyte up, with one decimal below.
Error attachment_too_large_error(std::uint64_t size, std::uint64_t cap);

// A file name that cannot leave its folder: separators, NUL and ".." as "_", control characters
// dropped, outer white space and dots removed, at most 200 bytes cut on a character boundary;
// "attachment-<uuid>" when nothing is left.
std::string sanitize_attachment_name(std::string_view name);
// The turn's folder name: the turn id ("loose" when none) with separators and ".." as "_".
std::string attachment_turn_folder(const std::optional<std::string>& turn_id);
// "image", "text" or "binary" from the mime text and the name, both in any ASCII case.
std::string_view attachment_kind(std::string_view mime, std::string_view name);

struct AttachSaveFileArgs {
  std::optional<std::string> turn_id;
  std::string filename;
  std::optional<std::string> mime;
  std::string data_b64;
};

// An object with turnId, filename, mime and dataB64 (other keys ignored), or an array of those
// four values in that order.
Result<AttachSaveFileArgs> read_attach_save_file_args(const Json& value);

// Stores the decoded bytes under a name of their own and answers {path, size, kind,
// displayPath} in that order. Failures: "invalid", "too_large", "io".
Result<OrderedJson> attach_save_file(const AttachSaveFileArgs& args);

// The text of an attachment as {bytes, content, path, truncated}; `path` is taken as sent.
Result<Json> execute_attachments_read(std::string_view path);

}  // namespace zorvik::files
