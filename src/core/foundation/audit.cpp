/*
 * Turns audit events into JSON lines, appends them to the log in the data folder and hands the
 * serious ones to a curl child for posting. A batch first has its empty fields filled in, with the
 * tenant coming from the active credential or from a cached lookup, and is then written in one
 * step under a process mutex and a folder lock. That step rotates a full log, opens or creates the
 * file, repairs its protection if need be, and syncs what it wrote. Posting comes last and only
 * after a successful write, so its outcome never changes the result the caller gets. One
 * process-wide state object holds the mutexes, the tenant cache and the flag that a repair still
 * has to be reported.
 */
#include "core/foundation/audit.h"

#include "base/version.h"
#include "core/foundation/local_tool_credentials.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/unicode.h"
#include "core/foundation/cached_authority_credential.h"
#include "core/foundation/paths.h"
#include "core/foundation/service_config.h"
#include "platform/child_process.h"
#include "platform/file_append.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"
#include "platform/runtime.h"
#include "platform/system.h"

namespace zorvik::foundation {

namespace {

namespace fs = std::filesystem;
using platform::DescriptorFacts;
using platform::FileHandle;
using platform::io_error_text;

constexpr std::string_view kCurl = "/usr/bin/curl";
// How long an append waits for another process to let go of the folder before it fails with
// nothing written.
constexpr auto kLockWait = std::chrono::seconds(30);
// Posting runs on the appending caller's thread up to the end of the body, so this bounds what
// each posted event can add to the caller's wait there.
constexpr auto kPostBodyWait = std::chrono::seconds(10);
constexpr std::string_view kHandleShape = "audit handle must be a single-link non-reparse regular file";

// The file-system library reports errno values in the generic category; the messages read
// like every other I/O error of the system.
std::string os_text(std::error_code error) {
  // Only the category is exchanged: the value is already an errno number. Errors of other
  // categories go through as they are.
  if (error.category() == std::generic_category()) error = platform::os_error(error.value());
  return io_error_text(error);
}

// Each mutex guards its own part: the write, the tenant cache, the reader. The reader and tenant
// mutexes are taken one after the other, not nested; keep it so when adding a path that needs
// both.
struct AuditState {
  // Appends of this process, one at a time; other processes are held off by the folder lock.
  std::mutex append_mutex;
  // Set under the append lock once a repaired log could be opened again, and taken back by
  // append_audit_events after that lock is released. If the append fails in between, the flag
  // stays set and the next successful append reports the repair.
  std::atomic<bool> repair_pending{false};
  std::mutex tenant_mutex;
  TenantCache tenant_cache;
  std::mutex reader_mutex;
  CredentialTenantReader credential_reader;
};

AuditState& state() {
  static auto* s = new AuditState;  // appends may still run while the process ends
  return *s;
}

// The entry itself, link not followed.
std::expected<DescriptorFacts, std::error_code> inspect_nofollow(const fs::path& path) {
  // A path such as "/" or "a/b/" has no last name to look up in a parent, so the directory itself
  // is opened and described.
  const fs::path name = path.filename();
  if (name.empty() || path == path.root_path()) {
    auto dir = ZORVIK_TRY(platform::open_directory(path));
    return platform::describe(dir);
  }
  fs::path parent = path.parent_path();
  // A bare name like "x" has an empty parent, which stands for the current directory.
  if (parent.empty()) parent = ".";
  auto dir = ZORVIK_TRY(platform::open_directory(parent));
  return platform::describe_entry(dir, name.string());
}

// The saved account credential's tenant; its bearer is wiped as it goes out of scope.
std::optional<std::string> saved_credential_tenant() {
  auto credential = read_bearer_credential();
  if (!credential || !*credential) return std::nullopt;
  return (*credential)->tenant;
}

// The active credential wins over the saved one, and the cache is not consulted while it is there.
// The reader is copied out under its own mutex but runs with the tenant mutex held, so parallel
// lookups wait for one read instead of repeating it. A reader must therefore not replace the
// reader or append an event without a tenant: both would lock the tenant mutex again on the same
// thread.
std::optional<std::string> lookup_tenant() {
  if (auto active = audit_active_tenant()) return std::move(active->tenant);  // bearer wiped here
  CredentialTenantReader reader;
  {
    std::lock_guard lock(state().reader_mutex);
    reader = state().credential_reader ? state().credential_reader : CredentialTenantReader(saved_credential_tenant);
  }
  std::lock_guard lock(state().tenant_mutex);
  return cached_credential_tenant(state().tenant_cache, std::chrono::steady_clock::now(), reader);
}

// Runs before the append mutex is taken, so a slow credential read does not hold up other writers.
// A tenant of nothing but white space counts as missing; when the lookup finds none either, the
// field is left out of the line.
void fill_defaults(AuditEvent& event) {
  if (event.emittedAt.empty()) event.emittedAt = now_rfc3339_millis();
  if (event.appVersion.empty()) event.appVersion = std::string(kAppVersion);
  // The host this runs on, reported truthfully.
  if (event.osVersion.empty()) event.osVersion = platform::os_version_text();
  if (!event.tenantId || unicode::trim_white_space(*event.tenantId).empty()) event.tenantId = lookup_tenant();
}

Result<fs::path> prepare_folder() {
  auto folder = data_dir();
  if (!folder) return fail(tool_error_io_failed("neither HOME nor USERPROFILE set"));
  // Creating comes first so that a first run has something to inspect. The inspection does not
  // follow a link, so a link in the folder's place is refused even when it leads to a directory.
  if (auto made = platform::create_private_directories(*folder); !made)
    return fail(tool_error_io_failed("mkdir state dir: " + os_text(made.error())));
  auto facts = inspect_nofollow(*folder);
  if (!facts) return fail(tool_error_io_failed("inspect audit directory: " + os_text(facts.error())));
  if (facts->kind != DescriptorFacts::Kind::directory)
    return fail(tool_error_io_failed("audit directory must be a real directory"));
  return *folder;
}

Result<void> rotate_if_full(const fs::path& log) {
  auto facts = inspect_nofollow(log);
  if (!facts) return {};  // no log yet
  if (facts->kind == DescriptorFacts::Kind::directory || facts->kind == DescriptorFacts::Kind::symlink)
    return fail(tool_error_io_failed("audit log rotation refuses links and non-regular files"));
  // The size is tested before the new lines are added, so a log may end up larger than the limit:
  // at 52,428,799 bytes it still takes the whole batch, and the next append moves it aside. After
  // a successful rename open_log finds no file and creates a fresh one.
  if (facts->size >= kAuditRotationBytes) {
    // Never over an earlier rotated log; when the name is taken the line goes to the old file.
    (void)platform::rename_no_replace(log, audit_rotation_path(log, unix_now_secs()));
  }
  return {};
}

// The data folder itself must not be a link: the log is written there and nowhere else. The
// home folder and what is above it are the system's business (some systems link /home).
Result<void> check_data_folder(const fs::path& folder) {
  // prepare_folder looked at the folder before the wait for the lock, which can last up to 30
  // seconds; this looks again just before the log is opened.
  auto facts = inspect_nofollow(folder);
  if (!facts) return fail(tool_error_io_failed("inspect audit directory: " + os_text(facts.error())));
  if (facts->kind == DescriptorFacts::Kind::symlink)
    return fail(tool_error_io_failed("audit path must not traverse a junction or reparse point"));
  return {};
}

// Tries the plain open first and repairs the protection only when that is refused, once. If the
// repair fails as well, the message carries both the first refusal and the reason the repair
// failed.
Result<FileHandle> open_existing_log(const fs::path& log) {
  auto first = platform::open_protected_for_flush(log);
  if (first) return std::move(*first);
  // A second name makes "repairing" change a file somewhere else: refuse before touching it.
  if (auto facts = inspect_nofollow(log);
      facts && facts->kind == DescriptorFacts::Kind::regular && facts->link_count != 1)
    return fail(tool_error_io_failed(std::string(kHandleShape)));
  std::string repair_error;
  auto target = platform::open_for_metadata_change(log);
  if (!target) {
    repair_error = "open protected file for ACL repair: " + os_text(target.error());
  } else if (auto hardened = platform::harden_owner_only(*target); !hardened) {
    repair_error = hardened.error().message;
  }
  if (!repair_error.empty())
    return fail(tool_error_io_failed("open protected audit log: " + first.error().message +
                                     "; ACL repair failed: " + repair_error));
  // The handle used for the repair is not the one written to: the log is opened anew, so a
  // repaired file has to pass the same open as one that needed no repair.
  target->close();
  auto second = platform::open_protected_for_flush(log);
  if (!second)
    return fail(tool_error_io_failed("open protected audit log after ACL repair: " + second.error().message));
  state().repair_pending.store(true);
  return std::move(*second);
}

Result<FileHandle> open_log(const fs::path& log) {
  auto facts = inspect_nofollow(log);
  // Only "no such file" leads to creation. Any other inspection error goes on to
  // open_existing_log, so that a log that is there but cannot be inspected is not taken for a
  // missing one.
  const bool missing = !facts && facts.error() == std::errc::no_such_file_or_directory;
  if (!missing) return open_existing_log(log);
  auto pending = platform::create_protected_pending_file(log);
  if (pending) return platform::commit_pending_file(std::move(*pending));
  // Creation can also fail because someone else made the log in the meantime. If the name is still
  // absent, the creation error is the one to report; otherwise the file that has appeared is
  // opened, without a repair attempt.
  auto again = inspect_nofollow(log);
  if (!again && again.error() == std::errc::no_such_file_or_directory)
    return fail(tool_error_io_failed("create protected audit log: " + pending.error().message));
  auto opened = platform::open_protected_for_flush(log);
  if (!opened) return fail(tool_error_io_failed("open concurrently created audit log: " + opened.error().message));
  return std::move(*opened);
}

// Looks at the opened file and not at its name, so a file exchanged between the earlier inspection
// and the open is judged by what will really be written. A link count of 2 means a second name
// elsewhere, 0 a file already removed from its folder.
Result<void> check_handle(const FileHandle& file) {
  auto facts = platform::describe(file);
  if (!facts) return fail(tool_error_io_failed("inspect final audit handle: " + os_text(facts.error())));
  if (facts->kind != DescriptorFacts::Kind::regular || facts->link_count != 1)
    return fail(tool_error_io_failed(std::string(kHandleShape)));
  return {};
}

std::optional<std::error_code> error_of(const std::expected<void, std::error_code>& r) {
  if (r) return std::nullopt;
  return r.error();
}

#ifdef ZORVIK_TEST_SEAMS
std::function<void()>& audit_line_synced_observer() {
  static std::function<void()> observer;
  return observer;
}
#endif

// Steps under the append lock: folder, lines, rotation, ancestors, open, checks, write.
Result<void> write_lines(std::span<const AuditEvent> events) {
  auto folder = ZORVIK_TRY(prepare_folder());

  std::string line;
  line.reserve(128 * events.size());
  // The whole batch is turned into text before the lock is taken or the log opened, so one event
  // that cannot be serialised drops the batch without a byte written.
  for (const AuditEvent& event : events) {
    if (auto written = write_audit_event_json(event, line); !written)
      return fail(tool_error_io_failed("serialize event: " + written.error().message));
    line.push_back('\n');
  }

  // The lock is on the folder and not on the log, because rotation renames the log and a lock on
  // it would go along with the old file. The handle stays open until the function returns and so
  // spans rotation, open, write and sync.
  auto folder_handle = platform::open_directory(folder);
  if (!folder_handle) return fail(tool_error_io_failed("lock audit log: " + os_text(folder_handle.error())));
  if (auto locked = platform::lock_exclusive_until(*folder_handle, std::chrono::steady_clock::now() + kLockWait);
      !locked)
    return fail(tool_error_io_failed("lock audit log: " + os_text(locked.error())));

  const fs::path log = folder / kAuditLogName;
  ZORVIK_TRY(rotate_if_full(log));
  ZORVIK_TRY(check_data_folder(folder));
  auto file = ZORVIK_TRY(open_log(log));
  ZORVIK_TRY(check_handle(file));

  // This offset is used twice: to see whether there is a last byte to look at, and as the length
  // to cut back to when the write fails.
  auto end = platform::seek_to_end(file);
  if (auto e = audit_seek_error(end ? std::nullopt : std::optional(end.error()))) return fail(*e);
  // A line left torn behind (a crash in mid-write, or a cut back below that failed) ends here,
  // so that it does not swallow the first line of this write.
  if (*end > 0) {
    // If the log ends in a torn `{"kind":"a`, the batch starts with a newline and the torn piece
    // stays behind as a line of its own. The newline belongs to the batch text, so a failed write
    // takes it away again too.
    if (const auto last = platform::read_last_byte(file); last && *last && **last != '\n') line.insert(0, 1, '\n');
  }
  if (auto written = platform::write_all(file, line); !written) {
    // With the log at 1,000 bytes and a write that stops after 300 of 500, the file is cut back to
    // 1,000, which removes the complete lines of the batch along with the partial one. The
    // dereference holds because an error passed in always gives one back.
    Error e = *audit_append_error(written.error());
    // A part of the line left in the file would glue the next line to it: cut it away.
    if (auto cut = platform::truncate_to(file, *end); !cut)
      e.message += "; the partial line could not be removed: " + os_text(cut.error());
    return fail(std::move(e));
  }
  if (auto e = audit_flush_error(error_of(platform::sync_file(file)))) return fail(*e);
#ifdef ZORVIK_TEST_SEAMS
  if (audit_line_synced_observer()) audit_line_synced_observer()();
#endif
  return {};
}

// Time, system version and tenant stay empty for fill_defaults to set. The severity "warning" also
// makes this event one that is posted.
AuditEvent repair_event() {
  AuditEvent event;
  event.kind = "audit.evidence_log.acl_repaired";
  event.severity = "warning";
  event.summary = "Re-protected a legacy evidence log (inherited DACL replaced by owner-only)";
  event.surface = "desktop_host";
  event.details = Json{{"platform", "linux"}};
  event.appVersion = std::string(kAppVersion);
  return event;
}

// Starts curl with the event on its standard input and leaves its reaping to a background
// task; neither its status nor its answer is looked at.
void post_event(const AuditEvent& event) {
  auto argv = audit_post_command(event);
  if (!argv) return;
  std::string body;
  if (!write_audit_event_json(event, body)) return;
  platform::ChildSpec spec;
  spec.argv = std::move(*argv);
  // The body travels through the pipe, so the event's text does not appear among the child's
  // arguments.
  spec.stdin_mode = platform::ChildStream::pipe;
  auto child = platform::ChildProcess::start(spec);
  if (!child) return;
  (void)child->write_stdin_and_close(body, std::chrono::steady_clock::now() + kPostBodyWait);
  // The shared pointer keeps the child alive for as long as the waiting task runs, after this
  // function has returned.
  auto owned = std::make_shared<platform::ChildProcess>(std::move(*child));
  auto reaper = platform::spawn_blocking("audit-post", [owned](std::stop_token) { (void)owned->wait(); });
  if (reaper.valid()) reaper.detach();
  // Without a reaper thread, dropping `owned` here kills and reaps the child.
}

}  // namespace

// Divides the ticks since 1970 into seconds and cuts the rest down to milliseconds. A reading
// 15,000,000 past the epoch gives 1 second and 5,000,000 left over, hence 500 ms and
// "1970-01-01T00:00:01.500Z".
std::string rfc3339_millis_from_reading(std::int64_t reading) {
  constexpr std::int64_t kEpoch = 116'444'736'000'000'000;
  std::int64_t seconds = 0;
  std::int64_t millis = 0;
  if (reading >= kEpoch) {
    seconds = (reading - kEpoch) / 10'000'000;
    millis = ((reading - kEpoch) % 10'000'000) / 10'000;
  }
  const CivilDateTime c = civil_from_unix_seconds(seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     millis);
}

std::string now_rfc3339_millis() { return rfc3339_millis_from_reading(wall_clock_100ns_since_1601()); }

fs::path audit_rotation_path(const fs::path& log, std::uint64_t unix_seconds) {
  fs::path rotated = log;
  // Only the last extension is replaced, and the new one starts with it again: "audit.log.jsonl"
  // at 1700000000 becomes "audit.log.jsonl.1700000000.bak".
  rotated.replace_extension(fmt::format("jsonl.{}.bak", unix_seconds));
  return rotated;
}

// Adds to `out` without clearing it, which lets write_lines gather a batch in one string. The
// order of the assignments is the order of the keys in the line. An exception while building the
// text becomes a "json_write" error and leaves `out` as it was.
Result<void> write_audit_event_json(const AuditEvent& event, std::string& out) {
  try {
    OrderedJson record = OrderedJson::object();
    record["kind"] = event.kind;
    record["severity"] = event.severity;
    record["summary"] = event.summary;
    if (event.surface) record["surface"] = *event.surface;
    if (event.tenantId) record["tenantId"] = *event.tenantId;
    if (event.details) record["details"] = OrderedJson(*event.details);
    record["emittedAt"] = event.emittedAt;
    record["appVersion"] = event.appVersion;
    record["osVersion"] = event.osVersion;
    out += json_text(record, JsonStyle::compact);
    return {};
  } catch (const std::exception& e) {
    return fail(tool_error_new("json_write", e.what()));
  }
}

// This and the next two functions pass "no error" through as none and otherwise name the step that
// failed, so a caller can convert and test in one condition.
std::optional<Error> audit_seek_error(std::optional<std::error_code> error) {
  if (!error) return std::nullopt;
  return tool_error_io_failed("seek audit append handle: " + io_error_text(*error));
}

std::optional<Error> audit_append_error(std::optional<std::error_code> error) {
  if (!error) return std::nullopt;
  return tool_error_io_failed("append audit line: " + io_error_text(*error));
}

std::optional<Error> audit_flush_error(std::optional<std::error_code> error) {
  if (!error) return std::nullopt;
  return tool_error_io_failed("flush audit log: " + io_error_text(*error));
}

std::optional<ActiveTenant> audit_active_tenant() {
  auto held = copy_cached_authority_credential();
  if (!held) return std::nullopt;
  return ActiveTenant{std::move(held->tenant), std::move(held->bearer)};
}

// An empty reader brings back the default, since lookup_tenant falls back to the saved credential
// when none is set.
void set_credential_tenant_reader(CredentialTenantReader reader) {
  {
    std::lock_guard lock(state().reader_mutex);
    state().credential_reader = std::move(reader);
  }
  // What the former reader found, or did not, says nothing of the new one.
  std::lock_guard lock(state().tenant_mutex);
  state().tenant_cache = TenantCache{};
}

// Takes no lock itself; lookup_tenant calls it with the tenant mutex held. An empty `read` and a
// blank tenant both count as an absence.
std::optional<std::string> cached_credential_tenant(TenantCache& cache, std::chrono::steady_clock::time_point now,
                                                    const CredentialTenantReader& read) {
  using TenantState = TenantCache::State;
  if (cache.state == TenantState::tenant) return cache.tenant;
  // Whole seconds are compared, with fractions cut off: an absence stored 59.9 seconds ago counts
  // as 59 and still holds, while at 60 the reader is asked again.
  if (cache.state == TenantState::none &&
      std::chrono::duration_cast<std::chrono::seconds>(now - cache.stored_at).count() <= 59)
    return std::nullopt;
  std::optional<std::string> tenant = read ? read() : std::nullopt;
  if (tenant && unicode::trim_white_space(*tenant).empty()) tenant.reset();
  cache.state = tenant ? TenantState::tenant : TenantState::none;
  cache.tenant = tenant.value_or("");
  cache.stored_at = now;
  return tenant;
}

// " Critical " matches after trimming and lowering, but the kind is compared exactly:
// "login.failed" matches, while "login.Failed" and a bare "failed" do not.
bool audit_event_is_posted(const AuditEvent& event) {
  const std::string severity = unicode::ascii_lower(unicode::trim_white_space(event.severity));
  if (severity == "warn" || severity == "warning" || severity == "critical") return true;
  return event.kind.ends_with(".failed") || event.kind.ends_with("_failed");
}

std::optional<std::vector<std::string>> audit_post_command(const AuditEvent& event) {
  if (!audit_event_is_posted(event)) return std::nullopt;
  auto endpoint = audit_endpoint();
  // No configured endpoint: no built-in host, nothing is sent.
  if (!endpoint || !unicode::is_valid_utf8(*endpoint)) return std::nullopt;
  // "@-" makes curl take the body from its standard input, and "--data-binary" sends it unaltered.
  // The program is named by its full path, so PATH plays no part in which curl runs.
  return std::vector<std::string>{
      std::string(kCurl), "-sS", "--max-time", "10", "-X", "POST", "-H", "Content-Type: application/json",
      "--data-binary",    "@-",  *endpoint};
}

Result<void> append_audit_event(AuditEvent event) {
  std::vector<AuditEvent> one;
  one.push_back(std::move(event));
  return append_audit_events(std::move(one));
}

Result<void> append_audit_events(std::vector<AuditEvent> events) {
  if (events.empty()) return {};
  for (AuditEvent& event : events) fill_defaults(event);
  {
    // The mutex covers the write alone. It has to be free again before the repair event is
    // appended, because that append locks it too and the mutex is not recursive.
    std::lock_guard lock(state().append_mutex);
    ZORVIK_TRY(write_lines(events));
  }
  // The flag is cleared before the nested append starts, so that append does not report the same
  // repair again. Its own failure is dropped, because the caller's events are already on disk.
  if (state().repair_pending.exchange(false)) (void)append_audit_event(repair_event());
  for (const AuditEvent& event : events) post_event(event);
  return {};
}

#ifdef ZORVIK_TEST_SEAMS
void test_seams::set_audit_line_synced_observer(std::function<void()> observer) {
  audit_line_synced_observer() = std::move(observer);
}
#endif

}  // namespace zorvik::foundation
