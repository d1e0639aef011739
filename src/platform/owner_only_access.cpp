/*
 * Creates, opens and checks files that only the current user may reach. A new file is either
 * pending, with a name that is deleted again unless the file is committed, or nameless until it is
 * given one. The usual order for a pending file is create, write, sync, then commit or discard.
 * Existing files are opened without following a final link, and the checks use facts read from the
 * open descriptor, so they concern the very file that is handed back. The rules on owner,
 * permissions and links meet in verify_owner_only.
 */
#include "platform/owner_only_access.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/file_objects.h"
#include "platform/owner_only_files.h"

namespace zorvik::platform {

namespace {

using platform::DescriptorFacts;

// Marks a refusal on grounds of ownership, access or kind, as distinct from the plain I/O failures
// made by prefixed().
std::unexpected<Error> untrusted(std::string text) {
  return fail(tool_error_with_message(kUntrustedCode, std::move(text)));
}

// Only the message gains the prefix; the rest of the error stays as io_failure made it, so callers
// can still tell causes apart.
std::unexpected<Error> prefixed(std::string_view prefix, std::error_code error) {
  Error e = platform::io_failure(error);
  e.message.insert(0, prefix);
  return fail(std::move(e));
}

// One text serves for links and for the other special kinds, such as devices and FIFOs.
constexpr std::string_view kReparse = "identity handle resolves to a reparse point";

// Verifies an entry opened without following a final link; a link is refused with the reparse
// message, a folder the way a file open of a folder fails.
// The checks of an opened entry on the facts read from its descriptor.
Result<void> verify_opened_facts(const FileHandle& file, const DescriptorFacts& facts, bool write,
                                 std::string_view prefix, uid_t user) {
  // A read-only open of a folder succeeds, so the error that a write open would give is produced
  // here, before any lock is tried.
  if (facts.kind == DescriptorFacts::Kind::directory) return prefixed(prefix, platform::os_error(EISDIR));
  // Writers keep the file locked; a reader that meets one fails instead of reading half a file.
  auto locked = write ? platform::try_lock_exclusive(file) : platform::try_lock_shared(file);
  if (!locked) return prefixed(prefix, locked.error());
  // Links, devices, FIFOs and sockets lead somewhere other than their own data.
  if (facts.kind != DescriptorFacts::Kind::regular) return untrusted(std::string(kReparse));
  return verify_owner_only(facts, user);
}

// Takes the outcome of an open, so that opening by path and opening within a folder share the same
// checks. The handle is passed on only when all of them succeed.
Result<FileHandle> verify_opened(std::expected<FileHandle, std::error_code> file, bool write, std::string_view prefix) {
  if (!file) {
    // An open that refuses to follow links fails with ELOOP when the last part of the path is one.
    if (file.error().value() == ELOOP) return untrusted(std::string(kReparse));
    return prefixed(prefix, file.error());
  }
  auto facts = platform::describe(*file);
  if (!facts) return prefixed("inspect identity attributes: ", facts.error());
  ZORVIK_TRY(verify_opened_facts(*file, *facts, write, prefix, platform::effective_user()));
  return std::move(*file);
}

// The write flag chooses both the open mode and the lock: exclusive for writing, shared for
// reading.
Result<FileHandle> open_verified(const std::filesystem::path& path, bool write, std::string_view prefix) {
  return verify_opened(platform::open_existing_nofollow(path, write), write, prefix);
}

}  // namespace

// The folder is kept open beside the file, so that later removal and syncing act on the folder the
// file was created in, even if its path has since been renamed.
ProtectedPendingFile::ProtectedPendingFile(std::filesystem::path path, FileHandle parent, std::string name,
                                           FileHandle file)
    : path_(std::move(path)), parent_(std::move(parent)), name_(std::move(name)), file_(std::move(file)) {}

// The file held until now is removed first, as it would otherwise stay on disk with nobody to
// delete it. The self-assignment test matters for the same reason: without it the object would
// delete its own file.
ProtectedPendingFile& ProtectedPendingFile::operator=(ProtectedPendingFile&& other) noexcept {
  if (this != &other) {
    remove_now();
    path_ = std::move(other.path_);
    parent_ = std::move(other.parent_);
    name_ = std::move(other.name_);
    file_ = std::move(other.file_);
  }
  return *this;
}

ProtectedPendingFile::~ProtectedPendingFile() { remove_now(); }

void ProtectedPendingFile::remove_now() noexcept {
  // An empty handle means there is nothing to undo: the file was committed, moved elsewhere or
  // already removed.
  if (!file_) return;
  // Only the entry that is still this very file is removed; failures are ignored.
  auto mine = platform::describe(file_);
  auto named = platform::describe_entry(parent_, name_);
  // Device and inode together identify a file. If another file has taken the name meanwhile, its
  // inode differs and it is left alone.
  if (mine && named && mine->device == named->device && mine->inode == named->inode) {
    (void)platform::unlink_entry(parent_, name_);
  }
  // Closing also empties the handle, so the destructor does nothing after a discard.
  file_.close();
}

Result<ProtectedPendingFile> create_protected_pending_file(const std::filesystem::path& path) {
  constexpr std::string_view kPrefix = "create protected identity: ";
  const std::string name = path.filename().string();
  // A path ending in a slash has an empty file name, and the dot names are folders; none of them
  // can name a new file.
  if (name.empty() || name == "." || name == "..") return prefixed(kPrefix, platform::os_error(EINVAL));
  std::filesystem::path folder = path.parent_path();
  // A bare name such as "key" has no parent part and means the working directory.
  if (folder.empty()) folder = ".";
  auto parent = platform::open_directory(folder);
  if (!parent) return prefixed(kPrefix, parent.error());
  auto file = platform::create_new_private_file(*parent, name);
  if (!file) return prefixed(kPrefix, file.error());
  ProtectedPendingFile pending(path, std::move(*parent), name, std::move(*file));
  // From here on every early return deletes the new file.
  if (auto locked = platform::try_lock_exclusive(pending.file_); !locked) return prefixed(kPrefix, locked.error());
  // One look at the new file serves both checks: what it is and who may reach it.
  auto facts = platform::describe(pending.file_);
  if (!facts) return prefixed("inspect identity attributes: ", facts.error());
  if (facts->kind != DescriptorFacts::Kind::regular && facts->kind != DescriptorFacts::Kind::directory) {
    return untrusted(std::string(kReparse));
  }
  ZORVIK_TRY(verify_owner_only(*facts));
  return pending;
}

// There are three outcomes: nothing when nameless files are not available here, so the caller can
// take another way; an error when one could not be made or checked; or the file together with its
// open folder.
std::optional<Result<ProtectedNamelessFile>> create_protected_nameless_file(const std::filesystem::path& folder) {
  constexpr std::string_view kPrefix = "create protected identity: ";
  auto parent = platform::open_directory(folder.empty() ? std::filesystem::path(".") : folder);
  if (!parent) return prefixed(kPrefix, parent.error());
  auto made = platform::create_nameless_private_file(*parent);
  // The outer optional says whether the attempt was possible, the inner result whether it worked.
  if (!made) return std::nullopt;
  if (!*made) return prefixed(kPrefix, made->error());
  ProtectedNamelessFile nameless{std::move(*parent), std::move(**made)};
  // The checks of a pending file, on a file that has no name yet: no link at all.
  auto facts = platform::describe(nameless.file);
  if (!facts) return prefixed("inspect identity attributes: ", facts.error());
  if (facts->kind != DescriptorFacts::Kind::regular) return untrusted(std::string(kReparse));
  if (facts->link_count != 0) return untrusted("identity file has more than one link");
  // The one name it is given later is all it will have.
  facts->link_count = 1;
  // verify_owner_only demands exactly one link, so the count was raised from 0 to 1 in this local
  // copy of the facts; the file itself is untouched.
  ZORVIK_TRY(verify_owner_only(*facts));
  return nameless;
}

// A failure may leave part of the bytes written. The pending file keeps its name until its owner
// discards or destroys it.
Result<void> pending_file_write_all(ProtectedPendingFile& pending, std::string_view bytes) {
  if (auto written = platform::write_all(pending.handle(), bytes); !written)
    return fail(platform::io_failure(written.error()));
  return {};
}

Result<void> pending_file_write_all(ProtectedPendingFile& pending, std::span<const std::uint8_t> bytes) {
  return pending_file_write_all(pending, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Must come before commit_pending_file, which takes away the file handle used here.
Result<void> pending_file_sync(ProtectedPendingFile& pending) {
  if (auto r = platform::sync_file(pending.handle()); !r) return fail(platform::io_failure(r.error()));
  // The new name must survive a crash as well as the bytes.
  if (auto r = platform::sync_directory(pending.parent_); !r) return fail(platform::io_failure(r.error()));
  return {};
}

// Moving the handle out is the commit: the pending object is left with an empty one, so its
// destructor no longer removes the name. Nothing is synced here.
FileHandle commit_pending_file(ProtectedPendingFile&& pending) { return std::move(pending.file_); }

void discard_pending_file(ProtectedPendingFile&& pending) { pending.remove_now(); }

Result<FileHandle> open_identity_handle(const std::filesystem::path& path) {
  return open_verified(path, false, "open identity handle: ");
}

// Looks the name up inside a folder that is already open, so the folder's own path is not resolved
// again.
Result<FileHandle> open_identity_handle_in(const FileHandle& folder, const std::string& name) {
  return verify_opened(platform::open_file_in_folder(folder, name), false, "open identity handle: ");
}

Result<void> verify_identity_handle(const FileHandle& file, const DescriptorFacts& facts) {
  return verify_identity_handle(file, facts, platform::effective_user());
}

// For a caller that already holds the file's facts and the user id; it repeats neither query. The
// shared lock is still taken, so this is more than a look at the facts.
Result<void> verify_identity_handle(const FileHandle& file, const DescriptorFacts& facts, uid_t user) {
  return verify_opened_facts(file, facts, false, "open identity handle: ", user);
}

// Opens for writing although nothing is written here, and so takes the exclusive lock: it fails at
// once while another holder has the file locked.
Result<FileHandle> open_protected_for_flush(const std::filesystem::path& path) {
  return open_verified(path, true, "open protected evidence for flush: ");
}

// Neither locks nor checks kind, owner or permissions, since the file may not meet the rules yet.
// harden_owner_only makes those checks on the handle.
Result<FileHandle> open_for_hardening(const std::filesystem::path& path) {
  auto file = platform::open_for_metadata_change(path);
  if (!file) {
    if (file.error().value() == ELOOP) return untrusted(std::string(kReparse));
    return prefixed("open identity handle: ", file.error());
  }
  return std::move(*file);
}

Result<void> ensure_regular_file_or_folder(const FileHandle& handle) {
  auto facts = platform::describe(handle);
  if (!facts) return prefixed("inspect identity attributes: ", facts.error());
  // Links, devices, FIFOs and sockets lead somewhere other than their own data.
  if (facts->kind != DescriptorFacts::Kind::regular && facts->kind != DescriptorFacts::Kind::directory) {
    return untrusted(std::string(kReparse));
  }
  return {};
}

Result<void> verify_owner_only(const FileHandle& handle) {
  auto facts = platform::describe(handle);
  // Facts that cannot be read count as a refusal, not as an I/O failure: access that cannot be
  // established is not accepted.
  if (!facts) return untrusted("read identity security descriptor: " + std::to_string(facts.error().value()));
  return verify_owner_only(*facts);
}

Result<void> verify_owner_only(const DescriptorFacts& facts) {
  return verify_owner_only(facts, platform::effective_user());
}

Result<void> verify_owner_only(const DescriptorFacts& facts, uid_t user) {
  if (facts.owner != user) return untrusted("identity file owner is not the current user");
  // Any group or other bit is enough to refuse: 0640 leaves 040 under the mask 077, while 0600
  // leaves 0. An extended ACL is refused whatever it grants.
  if ((facts.permission_bits & (S_IRWXG | S_IRWXO)) != 0 || facts.extended_acl) {
    return untrusted("identity DACL grants access to an untrusted trustee");
  }
  // A second name may sit in a folder that is not ours.
  if (facts.kind == DescriptorFacts::Kind::regular && facts.link_count != 1) {
    return untrusted("identity file has more than one link");
  }
  // The mask above lets 0200 through, so the owner's read bit needs its own test; 0400 passes
  // both.
  if ((facts.permission_bits & S_IRUSR) == 0) return untrusted("identity DACL does not grant current-user read access");
  return {};
}

// Reads a small file whole under its own set of messages. No lock is taken, so the file may still
// change while it is being read.
Result<std::string> read_private_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto file = platform::open_existing_nofollow(path, false);
  if (!file) {
    if (file.error().value() == ELOOP) return untrusted("private file is a symbolic link");
    return prefixed("open private file: ", file.error());
  }
  auto facts = platform::describe(*file);
  if (!facts) return prefixed("inspect private file: ", facts.error());
  if (facts->kind != DescriptorFacts::Kind::regular) return untrusted("private file is not a regular file");
  if (facts->owner != platform::effective_user()) return untrusted("private file owner is not the current user");
  if ((facts->permission_bits & (S_IRWXG | S_IRWXO)) != 0 || facts->extended_acl)
    return untrusted("private file grants access to another user");
  if (facts->size > max_bytes) return untrusted("private file is larger than " + std::to_string(max_bytes) + " bytes");
  // One byte more than allowed is requested, so growth after the size check shows: with a limit of
  // 4096, a result of 4097 bytes is refused rather than cut short.
  auto bytes = platform::read_at_most(*file, max_bytes + 1);
  if (!bytes) return prefixed("read private file: ", bytes.error());
  if (bytes->size() > max_bytes) return untrusted("private file grew past " + std::to_string(max_bytes) + " bytes");
  return std::move(*bytes);
}

Result<void> harden_owner_only(const FileHandle& handle) {
  // The kind is settled before anything is changed, so a device or FIFO never has its permissions
  // altered.
  ZORVIK_TRY(ensure_regular_file_or_folder(handle));
  auto facts = platform::describe(handle);
  if (!facts) return untrusted("harden private owner/DACL: " + std::to_string(facts.error().value()));
  // A folder gets 0700, since it cannot be entered without the execute bit; a file gets 0600.
  const mode_t mode = facts->kind == DescriptorFacts::Kind::directory ? S_IRWXU : (S_IRUSR | S_IWUSR);
  if (auto r = platform::make_owner_only(handle, mode); !r) {
    return untrusted("harden private owner/DACL: " + std::to_string(r.error().value()));
  }
  // Reads the facts afresh, because those above describe the state before the change. Success
  // therefore means that the new state was seen to hold.
  return verify_owner_only(handle);
}

}  // namespace zorvik::platform
