// Owner-only files: created new through a pending file and checked through the descriptor
// before they are trusted. Identity, audit, endpoint, marker and grant files all go through here.
//
// A file is owner-only when the effective user owns it, it has one name, the owner may read it,
// and neither its group and other bits nor extra access-list entries grant anyone else anything.
// The refusal texts keep their established wording ("grant access to an untrusted trustee",
// "resolve to a reparse point" for links, FIFOs, sockets and devices).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_handle.h"
#include "platform/owner_only_files.h"

namespace zorvik::platform {

using platform::FileHandle;
using platform::io_error_text;

// Failures: "untrusted" when a file is not owner-only or not what it should be, else the code
// of the operating system's error. Callers put the message under a code of their own.
inline constexpr std::string_view kUntrustedCode = "untrusted";

// A new owner-only file being written. Released without commit (on any early return), it
// deletes its file; a process that ends first leaves the file behind.
class ProtectedPendingFile {
 public:
  ProtectedPendingFile(ProtectedPendingFile&&) noexcept = default;
  ProtectedPendingFile& operator=(ProtectedPendingFile&&) noexcept;
  ProtectedPendingFile(const ProtectedPendingFile&) = delete;
  ProtectedPendingFile& operator=(const ProtectedPendingFile&) = delete;
  ~ProtectedPendingFile();

  const std::filesystem::path& path() const { return path_; }
  const FileHandle& handle() const { return file_; }
  bool open() const { return file_.valid(); }

 private:
  friend Result<ProtectedPendingFile> create_protected_pending_file(const std::filesystem::path& path);
  friend Result<void> pending_file_sync(ProtectedPendingFile& pending);
  friend FileHandle commit_pending_file(ProtectedPendingFile&& pending);
  friend void discard_pending_file(ProtectedPendingFile&& pending);
  ProtectedPendingFile(std::filesystem::path path, FileHandle parent, std::string name, FileHandle file);
  void remove_now() noexcept;

  std::filesystem::path path_;
  FileHandle parent_;
  std::string name_;
  FileHandle file_;
};

// A new, empty owner-only file; fails when anything exists at the path (links included).
Result<ProtectedPendingFile> create_protected_pending_file(const std::filesystem::path& path);

// A new, empty owner-only file with no name yet in `folder`, checked as a pending file is, with
// the folder's descriptor to name it in (`link_nameless_file`) and to sync. Nobody can open it
// before it is named, and it goes with its handle if it never is. None where the file system
// cannot make a nameless file.
struct ProtectedNamelessFile {
  FileHandle folder;
  FileHandle file;
};
std::optional<Result<ProtectedNamelessFile>> create_protected_nameless_file(const std::filesystem::path& folder);
Result<void> pending_file_write_all(ProtectedPendingFile& pending, std::string_view bytes);
Result<void> pending_file_write_all(ProtectedPendingFile& pending, std::span<const std::uint8_t> bytes);
// Flushes the file, then its folder entry, to disk.
Result<void> pending_file_sync(ProtectedPendingFile& pending);
// Keeps the file and hands over its handle (still locked against readers until closed).
FileHandle commit_pending_file(ProtectedPendingFile&& pending);
// Deletes the file and closes its handle.
void discard_pending_file(ProtectedPendingFile&& pending);

// An existing owner-only file opened for reading, link not followed, verified before use.
Result<FileHandle> open_identity_handle(const std::filesystem::path& path);
// The same for the entry `name` of an open folder, so that a caller walking a verified folder
// needs no path lookup per entry.
Result<FileHandle> open_identity_handle_in(const FileHandle& folder, const std::string& name);
// The same for reading and writing, so that the caller can flush it.
Result<FileHandle> open_protected_for_flush(const std::filesystem::path& path);
// Opens an existing file or folder, link not followed, for `harden_owner_only`.
Result<FileHandle> open_for_hardening(const std::filesystem::path& path);
// The checks `open_identity_handle_in` makes once it has opened the entry, with the same refusals,
// on a descriptor the caller opened itself for reading (final link not followed) and described
// with `describe`: the shared lock taken, then a regular owner-only file required.
Result<void> verify_identity_handle(const FileHandle& file, const DescriptorFacts& facts);
// The same against the effective user the caller read once for a walk over many files.
Result<void> verify_identity_handle(const FileHandle& file, const DescriptorFacts& facts, uid_t user);

// The whole content of an existing private file: the final link not followed, a regular file of
// at most `max_bytes` that the effective user owns and that grants nobody else anything (group
// and other bits and extended access-list entries clear). A second name is allowed, for files
// whose writer keeps the old content under a backup name while replacing it. "untrusted" when
// the file is anything else; the operating system's error ("not_found", ...) when it cannot be
// opened.
Result<std::string> read_private_file(const std::filesystem::path& path, std::size_t max_bytes);

// Refuses links, FIFOs, sockets and devices: they lead somewhere other than their own data.
Result<void> ensure_regular_file_or_folder(const FileHandle& handle);
Result<void> verify_owner_only(const FileHandle& handle);
// The same check on facts already read with `describe`.
Result<void> verify_owner_only(const DescriptorFacts& facts);
// The same with the effective user the caller read once (`effective_user`).
Result<void> verify_owner_only(const DescriptorFacts& facts, uid_t user);
// Makes an existing file (0600) or folder (0700) owner-only, then verifies it.
Result<void> harden_owner_only(const FileHandle& handle);

}  // namespace zorvik::platform
