/*
 * Keeps two signed files per turn, one written at acceptance and one at the end, and reads them
 * back under strict limits. Each is created at most once; a writer that finds the file already
 * there reads, parses and verifies the existing one instead of replacing it. The hash of the
 * accepted file's bytes travels in the evidence from persist_accepted_record to
 * persist_terminal_record, which checks the file against it before signing. The accepted record
 * must therefore exist before the terminal one can be written.
 */
#include "core/engine/evidence_files.h"

#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/unicode.h"
#include "core/foundation/device_identity.h"
#include "core/foundation/paths.h"
#include "core/foundation/state_file.h"
#include "platform/folder_read.h"
#include "platform/owner_only_access.h"
#include "platform/owner_only_files.h"
#include "platform/system.h"

namespace zorvik::engine {

namespace fs = std::filesystem;

namespace {

Error os_failure(std::error_code ec) { return evidence_error(platform::io_error_text(ec)); }

Result<foundation::DeviceIdentity> strict_identity() {
  auto identity = foundation::load_device_identity();
  if (!identity) return fail(evidence_error("strict identity unavailable: " + identity.error().message));
  return std::move(*identity);
}

std::string sign(const foundation::DeviceIdentity& identity, const std::string& payload) {
  return foundation::sign_base64url(identity.key_pair, std::string_view(payload));
}

}  // namespace

// The identifier becomes the start of a file name, so no path separator may pass. At the full 200
// characters the name with its 31-character suffix is 231 long.
Result<void> validate_evidence_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 200;
  for (const char c : id) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == ':' || c == '_');
  }
  if (!ok) return fail(evidence_error("turn evidence identifier is invalid"));
  return {};
}

Result<fs::path> evidence_root_dir() {
  auto data = foundation::data_dir();
  if (!data) return fail(evidence_error("home directory unavailable"));
  return *data / kEvidenceFolderName;
}

Result<void> ensure_evidence_root(const fs::path& path) {
  if (auto facts = platform::describe_path(path, /*follow=*/false); facts) {
    if (facts->kind != platform::DescriptorFacts::Kind::directory) {
      return fail(evidence_error("refusing untrusted evidence root"));
    }
  }
  if (auto made = platform::create_private_directories(path); !made) return fail(os_failure(made.error()));
  return {};
}

Result<WriteOnce> write_evidence_once(const fs::path& target, std::string_view bytes) {
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(evidence_error("shadow terminal claim path is invalid"));
  if (auto written = foundation::create_once(target, bytes); !written) {
    if (written.error().code == foundation::kExists) return WriteOnce::already_present;
    return fail(evidence_error(written.error().message));
  }
  return WriteOnce::created;
}

Result<std::string> read_bounded_evidence_file(const fs::path& path, std::size_t limit) {
  auto file = platform::open_existing_nofollow(path, /*write=*/false);
  if (!file) return fail(os_failure(file.error()));
  // The facts come from the open file and not from the path, so they describe the very file that
  // is read even if the path is replaced meanwhile.
  auto facts = platform::describe(*file);
  if (!facts) return fail(os_failure(facts.error()));
  if (facts->kind != platform::DescriptorFacts::Kind::regular || facts->size > limit) {
    return fail(evidence_error("bounded shadow file must be a regular file within the size limit"));
  }
  // read_evidence_settled looks for the words "exactly one link" in this message to decide on a
  // retry, so the two must change together.
  if (facts->link_count != 1) return fail(evidence_error("bounded evidence file must have exactly one link"));
  // One byte beyond the limit is requested so that growth after the size check shows. With a limit
  // of 100 and a file grown to 150, 101 bytes come back and the read fails, where a read of 100
  // would pass off a cut file as whole.
  auto bytes = platform::read_at_most(*file, limit + 1);
  if (!bytes) return fail(os_failure(bytes.error()));
  if (bytes->size() > limit) return fail(evidence_error("bounded shadow file exceeded the size limit while reading"));
  return std::move(*bytes);
}

Result<std::string> read_evidence_settled(const fs::path& path) {
  constexpr int kAttempts = 20;
  Result<std::string> last = fail(evidence_error("bounded evidence file must have exactly one link"));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    last = read_bounded_evidence_file(path, kEvidenceFileLimit);
    // Only the link fault can clear by itself once the writer removes its pending name; success
    // and other errors return at once.
    if (last || last.error().message.find("exactly one link") == std::string::npos) return last;
    // No sleep follows the last try, so 20 tries wait 19 times, blocking the calling thread for at
    // least 19 ms.
    if (attempt + 1 < kAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return last;
}

std::vector<std::string> turns_left_without_terminal_record(const fs::path& root,
                                                            std::chrono::system_clock::time_point started) {
  std::vector<std::string> left;
  auto entries = platform::list_folder(root);
  if (!entries) return left;
  // File times are compared in whole seconds. With a start at 100.7 s the bound is 100, so a file
  // from 100.2 s counts as this process's own and is passed over, while one from 99.9 s is
  // considered.
  const auto started_s = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.kind != platform::EntryKind::other || !entry.name.ends_with(kAcceptedFileSuffix)) continue;
    const std::string turn = entry.name.substr(0, entry.name.size() - kAcceptedFileSuffix.size());
    if (!validate_evidence_id(turn)) continue;
    auto accepted = platform::describe_path(root / entry.name, /*follow=*/false);
    if (!accepted || accepted->modified.seconds >= started_s) continue;  // this process's own turn
    auto terminal = platform::describe_path(root / (turn + std::string(kTerminalFileSuffix)), /*follow=*/false);
    // Only a lookup that says the file does not exist counts; after any other error the turn is
    // left out, since a terminal record may be there.
    if (!terminal && terminal.error() == std::errc::no_such_file_or_directory) left.push_back(turn);
  }
  return left;
}

std::vector<ModelCallTrace> terminal_traces(const std::vector<ModelCallTrace>& traces) {
  if (traces.size() <= kMaxTerminalTraces) return traces;
  std::vector<ModelCallTrace> kept(traces.begin(), traces.begin() + kLeadingTraces);
  // For 30 traces this keeps indexes 0 to 3 and 10 to 29. The early return guarantees more than 24
  // here, so the two ranges never overlap.
  kept.insert(kept.end(), traces.end() - (kMaxTerminalTraces - kLeadingTraces), traces.end());
  return kept;
}

Result<AcceptedTurnEvidence> persist_accepted_record(const AcceptedInputs& in) {
  ZORVIK_TRY(validate_evidence_id(in.turn_id));
  ZORVIK_TRY(validate_evidence_id(in.session_id));
  auto root = ZORVIK_TRY(evidence_root_dir());
  ZORVIK_TRY(ensure_evidence_root(root));
  auto identity = ZORVIK_TRY(strict_identity());
  // The record is signed with this device's key, so an authority issued for another device must
  // stop before any record is written.
  if (in.device_id != identity.device_id) {
    return fail(evidence_error("verified authority device does not match strict identity"));
  }

  AcceptedTurnEvidence evidence;
  evidence.turn_id = in.turn_id;
  evidence.session_id = in.session_id;
  evidence.accepted_path = root / (in.turn_id + std::string(kAcceptedFileSuffix));
  evidence.terminal_path = root / (in.turn_id + std::string(kTerminalFileSuffix));
  evidence.device_id = identity.device_id;
  evidence.verifying_key = identity.public_key;

  AcceptedRecord record;
  record.turn_id = in.turn_id;
  record.session_id = in.session_id;
  record.prompt_sha256 = sha256_hex_text(in.prompt);
  record.context_sha256 = sha256_hex_text(in.accepted_context);
  record.tenant_id = in.tenant_id;
  record.actor_id = in.actor_id;
  record.device_id = identity.device_id;
  record.session_assertion_sha256 = in.session_assertion_sha256;
  record.authority_expires_at_ms = in.authority_expires_at_ms;
  record.deadline_ms = in.compute_deadline
                           ? static_cast<std::uint64_t>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(*in.compute_deadline).count())
                           : 0;
  record.max_successful_model_phases = in.max_successful_model_phases;
  record.max_model_calls = in.max_model_calls;
  record.accepted_at_ms = now_unix_ms();
  // The signature covers every field but itself, so all of them, the time included, must be set
  // before this.
  auto payload = ZORVIK_TRY(accepted_signing_payload(record));
  record.signature = sign(identity, payload);
  auto bytes = ZORVIK_TRY(serialize_accepted_record(record));

  auto written = ZORVIK_TRY(write_evidence_once(evidence.accepted_path, bytes));
  const AcceptedRecord* source = &record;
  AcceptedRecord existing;
  if (written == WriteOnce::already_present) {
    // Adopt the first writer's record once it verifies; the caller compares it with the turn.
    auto existing_bytes = ZORVIK_TRY(read_evidence_settled(evidence.accepted_path));
    auto parsed = ZORVIK_TRY(parse_accepted_record(existing_bytes));
    ZORVIK_TRY(verify_accepted_record(parsed, identity.public_key));
    existing = std::move(parsed);
    source = &existing;
    // The hash below must cover the bytes on disk, which can differ from the ones built here, for
    // instance in the acceptance time.
    bytes = std::move(existing_bytes);
  }
  // These values come from the record on disk, while the turn and session ids come from the input.
  // An adopted record may thus belong to a different prompt, which the caller's binding check
  // finds.
  evidence.prompt_sha256 = source->prompt_sha256;
  evidence.tenant_id = source->tenant_id;
  evidence.actor_id = source->actor_id;
  evidence.session_assertion_sha256 = source->session_assertion_sha256;
  evidence.authority_expires_at_ms = source->authority_expires_at_ms;
  evidence.accepted_record_sha256 = sha256_hex_text(bytes);
  return evidence;
}

Result<void> persist_terminal_record(const TerminalInputs& in) {
  const AcceptedTurnEvidence& ev = in.evidence;
  auto identity = ZORVIK_TRY(strict_identity());
  // The terminal record must verify under the key kept since acceptance, so a changed identity
  // stops the signing.
  if (identity.device_id != ev.device_id || identity.public_key != ev.verifying_key) {
    return fail(evidence_error("strict device identity changed during the turn"));
  }
  auto accepted_bytes = ZORVIK_TRY(read_evidence_settled(ev.accepted_path));
  if (sha256_hex_text(accepted_bytes) != ev.accepted_record_sha256) {
    return fail(evidence_error("accepted turn bytes changed before terminal signing"));
  }
  auto accepted = ZORVIK_TRY(parse_accepted_record(accepted_bytes));
  ZORVIK_TRY(verify_accepted_record(accepted, ev.verifying_key));
  // The hash has tied the file to acceptance; this comparison also ties the evidence fields that
  // are about to be signed to it.
  if (accepted.turn_id != ev.turn_id || accepted.session_id != ev.session_id ||
      accepted.prompt_sha256 != ev.prompt_sha256 || accepted.tenant_id != ev.tenant_id ||
      accepted.actor_id != ev.actor_id || accepted.session_assertion_sha256 != ev.session_assertion_sha256 ||
      accepted.authority_expires_at_ms != ev.authority_expires_at_ms || accepted.device_id != identity.device_id) {
    return fail(evidence_error("accepted turn receipt binding conflicts"));
  }

  TerminalRecord record;
  record.turn_id = ev.turn_id;
  record.session_id = ev.session_id;
  record.prompt_sha256 = ev.prompt_sha256;
  record.accepted_record_sha256 = ev.accepted_record_sha256;
  record.tenant_id = ev.tenant_id;
  record.actor_id = ev.actor_id;
  record.device_id = identity.device_id;
  record.session_assertion_sha256 = ev.session_assertion_sha256;
  record.authority_expires_at_ms = ev.authority_expires_at_ms;
  record.status = in.status;
  if (in.error_code) record.error_kind = unicode::slugify_bounded(*in.error_code);
  record.successful_model_phases = in.successful_phases;
  record.model_calls = terminal_traces(in.traces);
  // The total comes from the turn's own counter, so it stays complete even when the traces were
  // shortened.
  record.model_calls_total = in.model_calls;
  record.tool_calls_executed = in.tool_calls_executed;
  // A reply is recorded by its hash alone; without one the field is written as null.
  if (in.reply) record.response_sha256 = sha256_hex_text(*in.reply);
  record.finalized_at_ms = now_unix_ms();
  auto payload = ZORVIK_TRY(terminal_signing_payload(record));
  record.signature = sign(identity, payload);
  auto bytes = ZORVIK_TRY(serialize_terminal_record(record));

  auto written = ZORVIK_TRY(write_evidence_once(ev.terminal_path, bytes));
  // Past this point another write came first. Repeating the same outcome succeeds, while a
  // different one is an error and the first record stays.
  if (written == WriteOnce::created) return {};
  auto existing_bytes = ZORVIK_TRY(read_evidence_settled(ev.terminal_path));
  auto existing = ZORVIK_TRY(parse_terminal_record(existing_bytes));
  ZORVIK_TRY(verify_terminal_record(existing, ev.verifying_key));
  if (!same_terminal_outcome(record, existing)) {
    return fail(evidence_error("terminal turn conflicts with existing outcome"));
  }
  return {};
}

}  // namespace zorvik::engine
