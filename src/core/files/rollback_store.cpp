#include "core/files/rollback_store.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/clock.h"
#include "core/files/file_ops.h"
#include "core/foundation/paths.h"
#include "platform/file_objects.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"

namespace zorvik::files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLeafBytes = 255;
// 100-nanosecond intervals from 1601-01-01 to 1970-01-01, and per millisecond.
constexpr std::int64_t kTicksTo1970 = 116'444'736'000'000'000;
constexpr std::int64_t kTicksPerMilli = 10'000;

Error unsafe_entry(std::string message) {
  return tool_error_with_message("rollback_recovery_unsafe_entry", std::move(message));
}

bool digest_matches(const WindowsPersistedObjectState& state, const RollbackSnapshot& snapshot, bool pre_state) {
  return object_state_matches_snapshot(state, snapshot,
                                       pre_state ? snapshot.content_sha256 : snapshot.post_effect_sha256, pre_state);
}

}  // namespace

Error rollback_corrupt(std::string_view message) { return tool_error_new("rollback_corrupt", message); }

Result<fs::path> open_rollback_store() {
  const auto data = foundation::data_dir();
  if (!data) return fail(tool_error_new("rollback_unavailable", "host state directory unavailable"));
  const fs::path store = *data / kRollbackStoreName;
  const bool existed = platform::describe_path(store, false).has_value();
  if (auto created = platform::create_private_directories(store); !created) {
    return fail(tool_error_with_message(
        "io_error", "create " + display_path(store) + ": " + platform::io_error_text(created.error())));
  }
  ZORVIK_TRY(refuse_link_components(store));
  // An existing store keeps its access as it is: a store someone opened up is refused below,
  // never quietly repaired.
  if (!existed) {
    ZORVIK_TRY(harden_rollback_directory(store));
    // The new store's name in the data folder must outlive a power loss as the records in it
    // will: a record whose change went ahead is no use in a store that is gone.
    auto data_folder = platform::open_directory(*data);
    if (!data_folder) return fail(io_error_to_tool_error(*data, data_folder.error()));
    ZORVIK_TRY(flush_handle_tolerant(*data_folder, *data));
  }
  ZORVIK_TRY(open_protected_rollback_directory(store, "rollback store"));
  return store;
}

Result<void> harden_rollback_directory(const fs::path& path) {
  const auto failed = [](const Error& e) {
    return fail(tool_error_with_message("io_error", "harden private rollback directory: " + e.message));
  };
  auto folder = platform::open_for_hardening(path);
  if (!folder) return failed(folder.error());
  if (auto hardened = platform::harden_owner_only(*folder); !hardened) return failed(hardened.error());
  return {};
}

Result<std::uint64_t> current_unix_millis() {
  const std::int64_t reading = wall_clock_100ns_since_1601();
  if (reading < kTicksTo1970) {
    return fail(tool_error_new("io_error", "read system time: the clock reads before 1970"));
  }
  return static_cast<std::uint64_t>((reading - kTicksTo1970) / kTicksPerMilli);
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  // Every byte looked at, with no early way out, which compiles to a few vector steps.
  bool hex = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    hex &= (static_cast<unsigned char>(byte - '0') < 10) | (static_cast<unsigned char>(byte - 'a') < 6);
  }
  return hex;
}

bool is_safe_leaf_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxLeafBytes || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

bool stream_inventory_canonical(const std::vector<WindowsStreamDigest>& streams) {
  if (streams.size() > kMaxStreams) return false;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& s = streams[i];
    if (s.name.empty() || s.name.size() > kMaxStreamNameBytes || s.bytes > kMaxTargetBytes || !is_hex64(s.sha256)) {
      return false;
    }
    if (i > 0 && !(streams[i - 1].name < s.name)) return false;
  }
  return true;
}

bool object_state_matches_snapshot(const WindowsPersistedObjectState& state, const RollbackSnapshot& snapshot,
                                   const std::optional<std::string>& expected_sha256, bool strict_identity) {
  if (state.dacl_descriptor.empty() || state.dacl_descriptor.size() > kMaxDescriptorBytes) return false;
  if (!is_hex64(state.dacl_sha256)) return false;
  const auto digest = dacl_digest(state.dacl_descriptor, state.dacl_protected);
  if (!digest || *digest != state.dacl_sha256) return false;
  if (!is_hex64(state.content_sha256)) return false;
  if (!stream_inventory_canonical(state.streams)) return false;
  if (!expected_sha256 || !is_hex64(*expected_sha256) || *expected_sha256 != state.content_sha256) return false;
  if (strict_identity && (!snapshot.original_identity || *snapshot.original_identity != state.identity)) return false;
  if (!snapshot.existed) return true;
  if (!snapshot.dacl_sha256 || *snapshot.dacl_sha256 != state.dacl_sha256) return false;
  // Linux keeps no settable birth time, so what is compared is what a restore can put back.
  if (!snapshot.basic_info || !same_stable_basic_info(*snapshot.basic_info, state.basic_info)) return false;
  return snapshot.streams && streams_equal(*snapshot.streams, state.streams);
}

bool present_and_differs_from_pre_state(const std::optional<WindowsPersistedObjectState>& state,
                                        const RollbackSnapshot& snapshot) {
  return state && !digest_matches(*state, snapshot, true);
}
bool absent_or_differs_from_post_effect(const std::optional<WindowsPersistedObjectState>& state,
                                        const RollbackSnapshot& snapshot) {
  return !state || !digest_matches(*state, snapshot, false);
}
bool absent_or_equals_pre_state(const std::optional<WindowsPersistedObjectState>& state,
                                const RollbackSnapshot& snapshot) {
  return !state || digest_matches(*state, snapshot, true);
}
bool present_and_equals_post_effect(const std::optional<WindowsPersistedObjectState>& state,
                                    const RollbackSnapshot& snapshot) {
  return state && digest_matches(*state, snapshot, false);
}
bool present_and_equals_pre_state(const std::optional<WindowsPersistedObjectState>& state,
                                  const RollbackSnapshot& snapshot) {
  return state && digest_matches(*state, snapshot, true);
}

Result<platform::FileHandle> open_protected_rollback_directory(const fs::path& path, std::string_view description) {
  const std::string name(description);
  ZORVIK_TRY(refuse_link_components(path));
  auto facts = platform::describe_path(path, false);
  if (!facts) {
    return fail(tool_error_with_message("io_error", "inspect " + name + ": " + platform::io_error_text(facts.error())));
  }
  if (facts->kind != platform::DescriptorFacts::Kind::directory) {
    return fail(unsafe_entry(name + " is not a real private directory"));
  }
  const auto unexpected = [&](const std::string& cause) {
    return fail(unsafe_entry(name + " has an unexpected owner or DACL: " + cause));
  };
  auto folder = platform::open_directory(path);
  if (!folder) return unexpected("open protected directory handle: " + platform::io_error_text(folder.error()));
  if (auto kind = platform::ensure_regular_file_or_folder(*folder); !kind) return unexpected(kind.error().message);
  if (auto owner = platform::verify_owner_only(*folder); !owner) return unexpected(owner.error().message);
  auto same = ZORVIK_TRY(open_identified_file(*folder, path, true));
  if (!same) return fail(unsafe_entry(name + " changed while opening its directory handle"));
  return std::move(*folder);
}

Result<platform::FileHandle> open_rollback_store_entry(const platform::FileHandle& store, const std::string& name,
                                                       std::string_view description, uid_t user) {
  auto entry = platform::open_subfolder(store, name);
  if (!entry) {
    if (entry.error().value() == ELOOP || entry.error().value() == ENOTDIR) {
      return fail(unsafe_entry("rollback store contains a non-directory or linked entry"));
    }
    return fail(io_error_to_tool_error(name, entry.error()));
  }
  auto facts = platform::describe(*entry);
  if (!facts) return fail(io_error_to_tool_error(name, facts.error()));
  if (auto owner = platform::verify_owner_only(*facts, user); !owner) {
    return fail(unsafe_entry(std::string(description) + " has an unexpected owner or DACL: " + owner.error().message));
  }
  return std::move(*entry);
}

namespace {

constexpr std::string_view kManifestNotBounded = "rollback manifest is not a bounded real regular file";

// The checks of a manifest file, found by its path or inside its open record folder, all on the
// one descriptor that is then read, so that nothing can be swapped in between: opened without
// following a final link and without waiting on a FIFO, then its own facts (a regular file of at
// most the cap), the owner-only and lock checks of an identity handle, and the bounded read.
// `path` gives the file's path for messages, worked out only when there is one to write.
template <typename Path>
Result<std::string> read_checked_manifest(std::expected<platform::FileHandle, std::error_code> file, const Path& path,
                                          uid_t user) {
  if (!file) {
    const int error = file.error().value();
    // A link, or a socket, at the name is not a manifest.
    if (error == ELOOP || error == ENXIO) return fail(unsafe_entry(std::string(kManifestNotBounded)));
    // No entry to look at, as a look at the name would have found.
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) {
      return fail(io_error_to_tool_error(path(), file.error()));
    }
    // A file there that cannot be opened for reading, as the identity handle's open says it.
    return fail(unsafe_entry("rollback manifest owner or DACL is invalid: open identity handle: " +
                             platform::io_failure(file.error()).message));
  }
  auto facts = platform::describe(*file);
  if (!facts) return fail(io_error_to_tool_error(path(), facts.error()));
  if (facts->kind != platform::DescriptorFacts::Kind::regular || facts->size > kMaxManifestBytes) {
    return fail(unsafe_entry(std::string(kManifestNotBounded)));
  }
  if (auto verified = platform::verify_identity_handle(*file, *facts, user); !verified) {
    return fail(unsafe_entry("rollback manifest owner or DACL is invalid: " + verified.error().message));
  }
  auto bytes = platform::read_at_most(*file, kMaxManifestBytes + 1, facts->size);
  if (!bytes) return fail(io_error_to_tool_error(path(), bytes.error()));
  if (bytes->size() > kMaxManifestBytes) return fail(unsafe_entry("rollback manifest exceeds its bounded read cap"));
  return std::move(*bytes);
}

}  // namespace

Result<std::string> read_rollback_manifest_bounded(const fs::path& path) {
  return read_checked_manifest(
      platform::open_for_reading_nofollow(path), [&] { return path; }, platform::effective_user());
}

Result<std::string> read_rollback_manifest_in(const platform::FileHandle& record, const fs::path& store,
                                              std::string_view name, uid_t user) {
  return read_checked_manifest(
      platform::open_for_reading_in(record, std::string(kManifestLeaf)), [&] { return store / name / kManifestLeaf; },
      user);
}

Result<RollbackScopeEnvelope> check_rollback_scope_digest(const RollbackScopeEnvelope& scope,
                                                          std::string_view scope_sha256) {
  if (!rollback_scope_ids(scope.tenant_id, scope.device_id, scope.turn_id)) {
    return fail(
        tool_error_new("rollback_scope_tampered", "rollback scope envelope contains invalid identity metadata"));
  }
  if (rollback_scope_digest(scope) != scope_sha256) {
    return fail(tool_error_new("rollback_scope_tampered", "rollback scope envelope does not match its durable digest"));
  }
  return scope;
}

}  // namespace zorvik::files
