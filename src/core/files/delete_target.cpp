#include "core/files/delete_target.h"

#include <algorithm>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/path_rules.h"
#include "core/foundation/paths.h"
#include "platform/file_handle.h"
#include "platform/folder_read.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Facts = platform::DescriptorFacts;

#ifdef ZORVIK_TEST_SEAMS
std::function<void(std::uint64_t)>& entry_observer() {
  static std::function<void(std::uint64_t)> observer;
  return observer;
}
void observe(std::uint64_t counted) {
  if (entry_observer()) entry_observer()(counted);
}
#else
void observe(std::uint64_t) {}
#endif

Error io_refusal(std::string_view what, const fs::path& path, std::error_code ec) {
  if (ec == std::errc::no_such_file_or_directory)
    return tool_error_with_message("path_not_found", path.string() + " does not exist");
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return tool_error_with_message("permission_denied",
                                   "permission denied: " + std::string(what) + " " + path.string());
  }
  return tool_error_io(std::string(what) + " " + path.string(), ec);
}

Error kernel_file_system_refusal(const fs::path& path) {
  return tool_error_with_message("protected_path", path.string() +
                                                       " is on one of the kernel's own file systems (such as /proc, "
                                                       "/sys or /dev), not a stored file; it cannot be deleted");
}

// The stops and the deadline of one description or deletion, read before every entry.
class Guard {
 public:
  Guard(const fs::path& target, std::stop_token stop, Clock::time_point deadline, std::string_view doing)
      : target_(target), stop_(std::move(stop)), deadline_(deadline), doing_(doing) {}

  std::optional<Error> interrupted() const {
    if (stop_.stop_requested()) {
      return tool_error_with_message("cancelled",
                                     "Stopped by user while " + std::string(doing_) + " " + target_.string() + ".");
    }
    if (auto halted = foundation::input_halted_refusal()) return halted;
    if (Clock::now() >= deadline_) {
      return tool_error_with_message(
          "timeout", std::string(doing_) + " " + target_.string() + " ran past its time limit; name a smaller folder");
    }
    return std::nullopt;
  }

 private:
  fs::path target_;
  std::stop_token stop_;
  Clock::time_point deadline_;
  std::string_view doing_;
};

// The real path of the entry itself: its folder resolved, its own name kept, so that a link
// names the link and not what it points to.
Result<fs::path> own_real_path(const fs::path& path) {
  const fs::path lexical = foundation::normalize_path_lexically(path);
  if (!lexical.has_relative_path()) return lexical;
  std::error_code ec;
  const fs::path parent = fs::canonical(lexical.parent_path(), ec);
  if (ec) return fail(io_refusal("resolve", lexical, ec));
  return parent / lexical.filename();
}

bool in_kernel_folder(const fs::path& target) {
  auto part = target.begin();
  if (part == target.end() || *part != "/" || ++part == target.end()) return false;
  return *part == "proc" || *part == "sys" || *part == "dev";
}

// Whether `target` is `folder` in either of its forms: as written (lexically normalised) and as
// it resolves now.
std::optional<fs::path> matching_form(const fs::path& target, const fs::path& folder,
                                      bool (*matches)(const fs::path&, const fs::path&)) {
  for (const fs::path& form :
       {foundation::normalize_path_lexically(folder), foundation::canonicalize_or_normalize(folder)}) {
    if (matches(target, form)) return form;
  }
  return std::nullopt;
}

bool equal_paths(const fs::path& a, const fs::path& b) { return a == b; }
// A folder holding the other one.
bool holds(const fs::path& folder, const fs::path& inner) { return foundation::path_is_within(inner, folder); }

// The refusals every deletion and every description starts with, in this order: the root, the
// home folder and what holds it, this system's own state, the kernel's file systems by name.
Result<void> refuse_protected_folders(const fs::path& target) {
  if (!target.has_relative_path()) {
    return fail(tool_error_invalid_args("refusing to delete the filesystem root. Name the directory you mean."));
  }
  if (auto home = foundation::home_dir()) {
    // A folder holding the home folder would take it along.
    if (matching_form(target, *home, equal_paths) || matching_form(target, *home, holds)) {
      return fail(tool_error_invalid_args("refusing to delete the whole home directory. Name the directory you mean."));
    }
  }
  // The ledger, the vault, the audit log and the undo records live in the data folder: one
  // approval must not be able to wipe them. The assistant's own workspace in it stays its own.
  if (auto data = foundation::data_dir(); data && !foundation::is_inside_assistant_workspace(target)) {
    if (auto form = matching_form(target, *data, foundation::path_is_within)) {
      return fail(tool_error_with_message(
          "protected_path", "refusing to delete " + target.string() + " because Quillmere state at " + form->string() +
                                " and everything inside it requires an explicit governed maintenance operation"));
    }
  }
  if (in_kernel_folder(target)) return fail(kernel_file_system_refusal(target));
  return {};
}

Result<void> refuse_kernel_file_system(const fs::path& path) {
  auto pseudo = platform::on_kernel_pseudo_file_system(path);
  if (!pseudo) return fail(io_refusal("inspect", path, pseudo.error()));
  if (*pseudo) return fail(kernel_file_system_refusal(path));
  return {};
}

void append_le64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

class Description {
 public:
  Description(const fs::path& target, const Guard& guard) : target_(target), guard_(guard) {}

  Result<void> add_root(const Facts& facts) {
    if (facts.kind == Facts::Kind::symlink) {
      kind_ = "symlink";
      return record("", facts);
    }
    if (facts.kind == Facts::Kind::regular) {
      kind_ = "file";
      entries_ = 1;
      bytes_ = facts.size;
      return record("", facts);
    }
    kind_ = "directory";
    if (auto recorded = record("", facts); !recorded) return recorded;
    return walk(facts.device);
  }

  DeleteTargetFacts finish(bool recursive) {
    DeleteTargetFacts out;
    out.canonical_path = target_.string();
    out.kind = kind_;
    out.recursive = recursive;
    out.entries = entries_;
    out.bytes = bytes_;
    std::string head = out.canonical_path + kind_;
    append_le64(head, entries_);
    append_le64(head, bytes_);
    out.fingerprint = hex_lower(sha256(head));
    const Sha256Digest tree = tree_.finish();
    head.append(reinterpret_cast<const char*>(tree.data()), tree.size());
    out.identity_sha256 = hex_lower(sha256(head));
    return out;
  }

 private:
  // The entry at `relative`; the target itself for the empty text (never with a trailing
  // separator, which would follow a link).
  fs::path at(const std::string& relative) const { return relative.empty() ? target_ : target_ / relative; }

  // Every counted entry in the order of the walk (each folder's entries sorted by name), every
  // field framed by its length, so no choice of names can imitate another tree.
  Result<void> record(const std::string& relative, const Facts& facts) {
    std::string_view kind = "special";
    std::string content;
    switch (facts.kind) {
      case Facts::Kind::directory:
        kind = "directory";
        break;
      case Facts::Kind::symlink: {
        kind = "symlink";
        std::error_code ec;
        content = fs::read_symlink(at(relative), ec).string();
        if (ec) return fail(io_refusal("read link", at(relative), ec));
        break;
      }
      case Facts::Kind::regular: {
        kind = "file";
        if (facts.size <= content_left_) {
          content_left_ -= facts.size;
          auto digest = ZORVIK_TRY(content_digest(at(relative), facts));
          content = std::move(digest);
        }
        break;
      }
      case Facts::Kind::other:
        break;  // a FIFO, socket or device under a folder: never opened
    }
    const std::string fields[] = {
        relative,
        std::string(kind),
        std::to_string(facts.size),
        std::to_string(facts.device),
        std::to_string(facts.inode),
        std::to_string(facts.changed.seconds) + "." + std::to_string(facts.changed.nanoseconds),
        content};
    for (const std::string& field : fields) {
      tree_.update(std::to_string(field.size()) + ":");
      tree_.update(field);
    }
    return {};
  }

  Result<std::string> content_digest(const fs::path& file, const Facts& seen) {
    auto handle = platform::open_existing_nofollow(file, /*write=*/false);
    if (!handle) return fail(io_refusal("read", file, handle.error()));
    auto facts = platform::describe(*handle);
    if (!facts) return fail(io_refusal("inspect", file, facts.error()));
    if (facts->kind != Facts::Kind::regular || facts->device != seen.device || facts->inode != seen.inode) {
      return fail(tool_error_io_text(file.string() + " changed while it was being read"));
    }
    Sha256Stream stream;
    std::vector<char> buffer(64 * 1024);
    std::uint64_t left = seen.size;
    while (left > 0) {
      if (auto stop = guard_.interrupted()) return fail(std::move(*stop));
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      auto got = platform::read_some(*handle, std::span<char>(buffer.data(), want));
      if (!got) return fail(io_refusal("read", file, got.error()));
      if (*got == 0) break;
      stream.update(std::string_view(buffer.data(), *got));
      left -= *got;
    }
    return hex_lower(stream.finish());
  }

  void count() {
    ++entries_;
    observe(entries_);
  }

  // Depth first with an explicit stack. Once kMaxCountedEntries entries are counted, the next
  // entry met ends its folder's listing and adds one; each folder still waiting then adds one
  // the same way when it holds anything, and nothing below is read. Entries that cannot be read
  // are not counted.
  Result<void> walk(std::uint64_t root_device) {
    std::vector<std::string> stack{""};
    while (!stack.empty()) {
      const std::string relative = std::move(stack.back());
      stack.pop_back();
      const fs::path folder = at(relative);
      std::error_code ec;
      fs::directory_iterator it(folder, ec);
      if (ec) return fail(io_refusal("list", folder, ec));
      std::vector<std::pair<std::string, Facts>> counted;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (auto stop = guard_.interrupted()) return fail(std::move(*stop));
        if (entries_ >= kMaxCountedEntries) {
          count();
          break;
        }
        std::string name = it->path().filename().string();
        auto facts = platform::describe_path(folder / name, /*follow=*/false);
        if (!facts) continue;  // gone meanwhile, or unreadable: not counted
        count();
        counted.emplace_back(std::move(name), *facts);
      }
      if (ec) return fail(io_refusal("list", folder, ec));
      // The digest takes each folder's entries by name, whatever order the listing gave.
      std::sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [name, facts] : counted) {
        const std::string child = relative.empty() ? name : relative + "/" + name;
        if (facts.kind == Facts::Kind::directory) {
          // A mount point inside the tree: the kernel's own file systems are not walked.
          if (facts.device != root_device) {
            ZORVIK_TRY(refuse_kernel_file_system(target_ / child));
          }
          stack.push_back(child);
        } else {
          bytes_ = bytes_ > UINT64_MAX - facts.size ? UINT64_MAX : bytes_ + facts.size;
        }
        if (auto recorded = record(child, facts); !recorded) return recorded;
      }
    }
    return {};
  }

  fs::path target_;
  const Guard& guard_;
  std::string kind_;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t content_left_ = kMaxFingerprintBytes;
  Sha256Stream tree_;
};

Result<DeleteTargetFacts> describe_target(const fs::path& target, bool recursive, const Guard& guard) {
  ZORVIK_TRY(refuse_protected_folders(target));
  auto facts = platform::describe_path(target, /*follow=*/false);
  if (!facts) return fail(io_refusal("inspect", target, facts.error()));
  if (facts->kind == Facts::Kind::other) {
    return fail(tool_error_with_message("unsupported_file_type", target.string() +
                                                                     " is a FIFO, socket or device; only files, "
                                                                     "folders and links can be deleted"));
  }
  ZORVIK_TRY(refuse_kernel_file_system(target));
  if (auto stop = guard.interrupted()) return fail(std::move(*stop));
  if (facts->kind == Facts::Kind::directory && !recursive) {
    std::error_code ec;
    const bool empty = fs::is_empty(target, ec);
    if (ec) return fail(io_refusal("list", target, ec));
    if (!empty) {
      return fail(tool_error_with_message(
          "not_empty", target.string() + " is not empty. Pass recursive to delete it and everything in it."));
    }
  }
  Description description(target, guard);
  ZORVIK_TRY(description.add_root(*facts));
  return description.finish(recursive);
}

}  // namespace

Json delete_target_json(const DeleteTargetFacts& facts) {
  return Json{{"canonicalPath", facts.canonical_path},
              {"kind", facts.kind},
              {"recursive", facts.recursive},
              {"entries", facts.entries},
              {"bytes", facts.bytes},
              {"fingerprint", facts.fingerprint},
              {"identitySha256", facts.identity_sha256}};
}

Result<DeleteTargetFacts> check_delete_target(const fs::path& path, bool recursive, const Bounds& bounds) {
  auto target = ZORVIK_TRY(own_real_path(path));
  const Guard guard(target, bounds.stop, Clock::now() + bounds.time_limit, "reading");
  return describe_target(target, recursive, guard);
}

Result<DeleteOutcome> delete_path_tool(const fs::path& path, bool recursive, const Bounds& bounds) {
  ZORVIK_TRY(foundation::ensure_input_permitted());
  const Clock::time_point deadline = Clock::now() + bounds.time_limit;
  auto target = ZORVIK_TRY(own_real_path(path));
  auto facts = ZORVIK_TRY(describe_target(target, recursive, Guard(target, bounds.stop, deadline, "reading")));
  const Guard guard(target, bounds.stop, deadline, "deleting");
  const auto may_continue = [&guard] { return guard.interrupted(); };
  // The stops are read again right before the removal, also after a walk that took a while.
  if (auto stop = may_continue()) return fail(std::move(*stop));
  if (facts.kind != "directory") {
    if (auto removed = platform::remove_file(target); !removed)
      return fail(io_refusal("delete", target, removed.error()));
    return DeleteOutcome{facts.canonical_path, facts.kind, 1};
  }
  if (!recursive) {
    // Removes only an empty folder, whatever arrived in it since the check.
    std::error_code ec;
    fs::remove(target, ec);
    if (ec) return fail(io_refusal("delete", target, ec));
    return DeleteOutcome{facts.canonical_path, "dir", 1};
  }
  std::uint64_t removed = 0;
  if (auto done = platform::remove_tree(target, may_continue, removed); !done) {
    Error error = done.error();
    if (removed > 0) error.message += " (" + std::to_string(removed) + " entries were deleted before it ended)";
    return fail(std::move(error));
  }
  return DeleteOutcome{facts.canonical_path, "dir", removed};
}

Result<Json> serialize_delete_outcome(const fs::path& path, bool recursive, const Bounds& bounds) {
  auto outcome = ZORVIK_TRY(delete_path_tool(path, recursive, bounds));
  return Json{{"entriesRemoved", outcome.entries_removed}, {"kind", outcome.kind}, {"path", outcome.path}};
}

}  // namespace zorvik::files

#ifdef ZORVIK_TEST_SEAMS
namespace zorvik::files::test_seams {
void set_entry_observer(std::function<void(std::uint64_t counted)> observer) { entry_observer() = std::move(observer); }
}  // namespace zorvik::files::test_seams
#endif
