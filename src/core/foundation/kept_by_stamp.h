// What was last read from one private file, kept with the file's stamp, so that a caller that
// reads the same unchanged file many times a turn (the device identity, the standing grant) opens,
// locks and parses it once. Used by the device identity and the standing grant readers.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/owner_only_files.h"

namespace zorvik::foundation {

// One value and the facts of the file it was read from. A later look finds it only while the
// entry at the path (a final link not followed) is still a single-link regular file of this user
// with no group or other bits and the same stamp: the change time moves with every write, rename
// over, owner, mode and access-list change and cannot be set back, so an equal stamp is the file
// that passed the reader's checks. A stamp that has not settled (platform::stamp_is_settled) is
// never kept, since the file could change again under it. Any thread may use it.
template <typename T>
class KeptByStamp {
 public:
  // The kept value when the file at `path` is the one it was read from; one stat of the path.
  std::optional<T> find(const std::filesystem::path& path) const {
    auto facts = platform::describe_path(path, /*follow=*/false);
    if (!facts || facts->kind != platform::DescriptorFacts::Kind::regular || facts->link_count != 1 ||
        facts->owner != platform::effective_user() || (facts->permission_bits & 077) != 0)
      return std::nullopt;
    std::lock_guard lock(lock_);
    if (!entry_ || entry_->path != path.native() || entry_->stamp != platform::stamp_of(*facts) ||
        entry_->permission_bits != facts->permission_bits)
      return std::nullopt;
    return entry_->value;
  }

  // Keeps `value`, read and checked from the file whose descriptor showed `facts` before the read;
  // forgets what was kept when that stamp has not settled yet.
  void keep(const std::filesystem::path& path, const platform::DescriptorFacts& facts, const T& value) {
    const platform::FileStamp stamp = platform::stamp_of(facts);
    std::lock_guard lock(lock_);
    if (!platform::stamp_is_settled(stamp)) {
      entry_.reset();
      return;
    }
    entry_ = Entry{path.native(), stamp, facts.permission_bits, value};
  }

 private:
  struct Entry {
    std::string path;
    platform::FileStamp stamp;
    mode_t permission_bits = 0;
    T value;
  };
  mutable std::mutex lock_;
  std::optional<Entry> entry_;
};

}  // namespace zorvik::foundation
