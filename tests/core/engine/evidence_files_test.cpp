// The evidence files: racing write-once writers, the settled single-link reader, the two
// persist tasks under a real device identity, and an OpenSSL check of a produced file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "core/engine/evidence_files.h"
#include "core/engine/evidence_test_home.h"
#include "core/engine/evidence_test_keys.h"
#include "support/test_support.h"

namespace zorvik::engine {
namespace {

namespace fs = std::filesystem;
using test::EvidenceHome;

// Checks how signed evidence gets onto disk and back: a writer that creates a file at most once,
// readers that refuse odd files, and the tasks that persist the accepted and terminal records. The
// accepted record comes first and yields paths and hashes that the terminal task needs; that task
// compares the accepted file with them again before it signs. Most record tests use a temporary
// home with a device identity, and signatures are verified with OpenSSL, independently of the
// signing code.
ModelCallTrace trace(int n) {
  ModelCallTrace t;
  t.correlation_id = "model-call.plan." + std::to_string(n);
  t.phase = "plan";
  t.role = "Brenn";
  t.started_at_ms = 1;
  t.completed_at_ms = 2;
  t.outcome_status = "response_received";
  t.validation_status = "valid";
  t.tokens_in = static_cast<std::uint64_t>(n);
  return t;
}

// Looks at the name itself without following a symbolic link. A missing file gives 0, which fails
// a comparison with 1 just as an extra link does.
std::uint64_t link_count(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// Counts the pending files a writer left behind, directly in the folder and not below it.
std::size_t pending_leftovers(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.path().string().ends_with(".tmp") ? 1 : 0;
  return n;
}

TEST(EvidenceFiles, ValidateEvidenceId) {
  // Letters, digits, dot, dash, colon and underscore are allowed, with a length from 1 to 200
  // bytes.
  for (const std::string& ok : std::vector<std::string>{"a", "Turn-1.2:3_x", std::string(200, 'z')}) {
    EXPECT_TRUE(validate_evidence_id(ok).has_value()) << ok;
  }
  // The id becomes part of a file name, so a slash, a space, a line feed and non-ASCII letters are
  // refused, as are the empty id and one of 201 characters.
  for (const std::string& bad :
       std::vector<std::string>{"", std::string(201, 'z'), "turn 1", "turn/1", "tür", "a\nb"}) {
    auto r = validate_evidence_id(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "turn evidence identifier is invalid");
  }
}

TEST(EvidenceFiles, RacingWritersLeaveOneOwnerOnlyFileWithOneLink) {
  zorvik::test::TempDir dir;
  const fs::path target = dir.path() / "t.agent-session-accepted-v1.json";
  constexpr int kWriters = 8;
  std::atomic<int> created{0}, present{0}, failed{0};
  // Holds the threads back until all are started; otherwise the first could finish before the last
  // exists and there would be no race.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value, since the loop goes on changing it while the threads run.
    writers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto r = write_evidence_once(target, "writer " + std::to_string(i) + "\n");
      if (!r) {
        ++failed;
      } else {
        ++(*r == WriteOnce::created ? created : present);
      }
    });
  }
  go = true;
  for (auto& w : writers) w.join();
  EXPECT_EQ(created.load(), 1);
  // Losing the race is a success with its own result, not an error, so the other seven must all
  // report the file as present.
  EXPECT_EQ(present.load(), kWriters - 1);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(zorvik::test::mode_of(target), 0600U);
  EXPECT_EQ(link_count(target), 1U);
  EXPECT_EQ(pending_leftovers(dir.path()), 0U);
  auto bytes = read_evidence_settled(target);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  // Which writer wins is open, so only the common start of the text can be checked.
  EXPECT_TRUE(bytes->starts_with("writer "));
  // A later writer changes nothing.
  EXPECT_EQ(*write_evidence_once(target, "late\n"), WriteOnce::already_present);
  EXPECT_EQ(*read_evidence_settled(target), *bytes);
}

TEST(EvidenceFiles, BoundedReaderRefusals) {
  zorvik::test::TempDir dir;
  const fs::path file = dir.path() / "e.json";
  auto written = write_evidence_once(file, "12345");
  ASSERT_TRUE(written.has_value()) << written.error().message;
  ASSERT_EQ(*written, WriteOnce::created);
  // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4. A folder gets the
  // same refusal, whatever the limit.
  EXPECT_EQ(*read_bounded_evidence_file(file, 5), "12345");
  EXPECT_EQ(read_bounded_evidence_file(file, 4).error().message,
            "bounded shadow file must be a regular file within the size limit");
  EXPECT_EQ(read_bounded_evidence_file(dir.path(), 100000).error().message,
            "bounded shadow file must be a regular file within the size limit");
  // The target of the link is a good file within the limit, so the refusal is about the link
  // itself.
  fs::create_symlink(file, dir.path() / "link.json");
  EXPECT_FALSE(read_bounded_evidence_file(dir.path() / "link.json", 100).has_value());

  // The bytes do not change, but the file now has a second name. The settled reader refuses that,
  // since the content could be altered through the other name.
  fs::create_hard_link(file, dir.path() / "copy.json");
  auto refused = read_evidence_settled(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "bounded evidence file must have exactly one link");
}

TEST(EvidenceFiles, TheLongestIdsAndNamesStillGetTheirPendingSibling) {
  // A 200-character turn id is valid; its files' pending siblings must still be nameable.
  EvidenceHome env;
  AcceptedInputs in = env.inputs(std::string(200, 'T'));
  in.session_id = std::string(200, 's');
  auto evidence = persist_accepted_record(in);
  ASSERT_TRUE(evidence.has_value()) << evidence.error().message;
  // Only the evidence is filled in; the file names are what matters here, and both are built from
  // the 200-character id.
  TerminalInputs terminal;
  terminal.evidence = *evidence;
  auto ended = persist_terminal_record(terminal);
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  EXPECT_TRUE(fs::exists(evidence->accepted_path));
  EXPECT_TRUE(fs::exists(evidence->terminal_path));
  EXPECT_EQ(pending_leftovers(env.root()), 0U);

  // A target name of the full 255 bytes, ending in a two-byte character.
  zorvik::test::TempDir dir;
  // 253 + 2 = 255 bytes fills the name completely, so the pending sibling cannot simply be the
  // target's name with an ending added.
  const fs::path target = dir.path() / (std::string(253, 'a') + "\xC3\xA9");
  auto first = write_evidence_once(target, "one\n");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, WriteOnce::created);
  EXPECT_EQ(*write_evidence_once(target, "two\n"), WriteOnce::already_present);
  EXPECT_EQ(*read_evidence_settled(target), "one\n");
  EXPECT_EQ(pending_leftovers(dir.path()), 0U);
}

TEST(EvidenceFiles, AcceptedAndTerminalRecordsVerifyIndependently) {
  EvidenceHome env;
  auto evidence = persist_accepted_record(env.inputs());
  ASSERT_TRUE(evidence.has_value()) << evidence.error().message;
  EXPECT_EQ(evidence->accepted_path, env.root() / "turn-1.agent-session-accepted-v1.json");
  EXPECT_EQ(evidence->terminal_path, env.root() / "turn-1.agent-session-terminal-v1.json");
  const std::string accepted_bytes = zorvik::test::read_text_file(evidence->accepted_path);
  // The hash is over the file's bytes as written, which lets a later step notice any change to the
  // file.
  EXPECT_EQ(evidence->accepted_record_sha256, sha256_hex_text(accepted_bytes));
  EXPECT_EQ(evidence->prompt_sha256, sha256_hex_text("Sort my downloads"));
  EXPECT_NE(accepted_bytes.find(R"("deadlineMs":90002,)"), std::string::npos);
  EXPECT_EQ(zorvik::test::mode_of(evidence->accepted_path), 0600U);

  TerminalInputs in;
  in.evidence = *evidence;
  // Each trace carries its own number as its token count, so the counts show below which traces
  // were kept.
  for (int i = 1; i <= 30; ++i) in.traces.push_back(trace(i));
  in.model_calls = 30;
  in.successful_phases = 3;
  in.tool_calls_executed = 2;
  in.status = TurnStatus::failed;
  // Reduced to a plain kind in the record: the capitals, the spaces and the colon are dropped and
  // nothing is lowercased, which gives "odelrrorimeout".
  in.error_code = "Model Error: Timeout";
  in.reply = "done";
  auto written = persist_terminal_record(in);
  ASSERT_TRUE(written.has_value()) << written.error().message;

  // The public key as the identity file stores it, and OpenSSL as the verifier.
  auto identity_json =
      parse_json_strict(zorvik::test::read_text_file(env.home.path() / ".zorvik-studio" / "device-identity.json"));
  ASSERT_TRUE(identity_json.has_value());
  const std::string public_key = (*identity_json)["publicKey"].get<std::string>();
  const std::string terminal_bytes = zorvik::test::read_text_file(evidence->terminal_path);
  auto terminal = parse_terminal_record(terminal_bytes);
  ASSERT_TRUE(terminal.has_value()) << terminal.error().message;
  EXPECT_TRUE(test::openssl_verifies(public_key, terminal->signature, *terminal_signing_payload(*terminal)));
  auto accepted = parse_accepted_record(accepted_bytes);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(test::openssl_verifies(public_key, accepted->signature, *accepted_signing_payload(*accepted)));

  EXPECT_EQ(terminal->accepted_record_sha256, evidence->accepted_record_sha256);
  EXPECT_EQ(terminal->error_kind, "odelrrorimeout");
  EXPECT_EQ(terminal->response_sha256, sha256_hex_text("done"));
  EXPECT_EQ(terminal->model_calls_total, 30U);
  // A record holds at most 24 of the 30 traces: the first 4 and the last 20. Index 3 is therefore
  // trace 4, and index 4 jumps to trace 11. The total still says 30, so the gap can be seen.
  ASSERT_EQ(terminal->model_calls.size(), 24U);
  EXPECT_EQ(terminal->model_calls[3].tokens_in, 4U);
  EXPECT_EQ(terminal->model_calls[4].tokens_in, 11U);
  EXPECT_EQ(terminal->model_calls[23].tokens_in, 30U);

  // The same outcome again succeeds and leaves the first file; another status conflicts.
  EXPECT_TRUE(persist_terminal_record(in).has_value());
  EXPECT_EQ(zorvik::test::read_text_file(evidence->terminal_path), terminal_bytes);
  // A turn can have only one outcome. Repeating it is harmless, but a different status must not
  // replace or silently accept the signed one.
  in.status = TurnStatus::cancelled;
  auto conflict = persist_terminal_record(in);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message, "terminal turn conflicts with existing outcome");
}

// Persisting hands back the record already on disk for the turn id, even when the new prompt
// differs. A caller must therefore compare the result with its own request before going on.
TEST(EvidenceFiles, SecondAcceptedWriteAdoptsTheFirstRecord) {
  EvidenceHome env;
  auto first = persist_accepted_record(env.inputs());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto again = persist_accepted_record(env.inputs());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->accepted_record_sha256, first->accepted_record_sha256);
  AcceptedInputs other = env.inputs();
  other.prompt = "Something else";
  auto adopted = persist_accepted_record(other);
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->prompt_sha256, first->prompt_sha256);
}

TEST(EvidenceFiles, OneByteEditIsDetectedBeforeTerminalSigning) {
  EvidenceHome env;
  auto evidence = persist_accepted_record(env.inputs());
  ASSERT_TRUE(evidence.has_value());
  {
    // Opening for reading and writing keeps the content, where writing alone would empty the file.
    // One byte is replaced in place, so the length stays the same and only the content can give
    // the change away. The block closes the file, which flushes the byte before the next step
    // reads it.
    std::fstream f(evidence->accepted_path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20);
    f.put('X');
  }
  TerminalInputs in;
  in.evidence = *evidence;
  auto r = persist_terminal_record(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "accepted turn bytes changed before terminal signing");
  // No end may be signed for an accepted record that no longer matches its hash.
  EXPECT_FALSE(fs::exists(evidence->terminal_path));
}

TEST(EvidenceFiles, AcceptedTaskRefusals) {
  EvidenceHome env;
  // Each case spoils one field of good inputs and names the refusal it must get.
  struct Case {
    std::function<void(AcceptedInputs&)> change;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {[](AcceptedInputs& in) { in.turn_id = std::string(201, 't'); }, "turn evidence identifier is invalid"},
      {[](AcceptedInputs& in) { in.session_id.clear(); }, "turn evidence identifier is invalid"},
      {[](AcceptedInputs& in) { in.turn_id = "turn 1"; }, "turn evidence identifier is invalid"},
      {[](AcceptedInputs& in) { in.device_id = std::string(64, '0'); },
       "verified authority device does not match strict identity"},
  };
  for (const auto& c : cases) {
    AcceptedInputs in = env.inputs();
    c.change(in);
    auto r = persist_accepted_record(in);
    ASSERT_FALSE(r.has_value()) << c.failure;
    EXPECT_EQ(r.error().message, c.failure);
  }
  // The refusals come before anything is written: the root either does not exist yet or is empty.
  EXPECT_TRUE(!fs::exists(env.root()) || fs::is_empty(env.root()));

  fs::create_directories(env.root().parent_path());
  // The removal relies on the folder being empty, as checked above; remove() throws on one with
  // content. A plain file then takes its place, and the task must refuse it rather than replace
  // it.
  if (fs::exists(env.root())) fs::remove(env.root());
  std::ofstream(env.root()) << "not a folder";
  auto r = persist_accepted_record(env.inputs());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "refusing untrusted evidence root");
}

TEST(EvidenceFiles, AcceptedFileOfAnotherDeviceIsRefused) {
  EvidenceHome env;
  // A record signed by an earlier identity, already in place for the turn id.
  const auto old_pair = test::fixed_key_pair(3);
  AcceptedRecord old;
  old.turn_id = "turn-1";
  old.session_id = "session-1";
  old.prompt_sha256 = sha256_hex_text("x");
  old.context_sha256 = sha256_hex_text("y");
  old.tenant_id = "tenant";
  old.actor_id = "actor";
  old.device_id = test::device_id_of(old_pair);
  old.session_assertion_sha256 = std::string(64, 'c');
  old.authority_expires_at_ms = 2;
  old.max_successful_model_phases = 1;
  old.max_model_calls = 1;
  old.accepted_at_ms = 1;
  // The signature is set last, because it covers the other fields; a field changed after this
  // would make the record fail for the wrong reason.
  old.signature = foundation::sign_base64url(old_pair, std::string_view(*accepted_signing_payload(old)));
  // The root has to exist before the file can be put in place, since no persist task has run yet
  // to create it.
  ASSERT_TRUE(ensure_evidence_root(env.root()).has_value());
  ASSERT_TRUE(write_evidence_once(env.root() / "turn-1.agent-session-accepted-v1.json", *serialize_accepted_record(old))
                  .has_value());
  // Unlike a differing prompt, which is adopted, a record from another device is refused even
  // though the turn id matches.
  auto r = persist_accepted_record(env.inputs());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "turn evidence device binding conflicts");
}

}  // namespace
}  // namespace zorvik::engine
