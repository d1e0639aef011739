// The rotation journal and the deny store: what their seal covers, how strictly they are read,
// the deny store's bound, the forward-only phase with its audit lines, failing closed, and the
// shape checks of the texts a rotation binds.
#include "core/foundation/device_rotation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/rotation_state.h"
#include "support/test_support.h"

namespace zorvik::foundation {
namespace {

namespace fs = std::filesystem;

// A complete journal with both new-device fields set. The seal stays empty until
// write_rotation_journal fills it in. The ids are plain 64-character texts and their digests are
// taken over that text, not over decoded bytes.
RotationJournal sample_journal() {
  RotationJournal j;
  j.transactionId = "6f1f2a8e-8a47-4a43-9d55-1c0b7c7f2e10";
  j.tenantId = "tenant-7f3a";
  // Characters the canonical form escapes or keeps as UTF-8, for the independent recomputation.
  j.principalId = "owner-\xC3\xA9\x01\t\"\\/";
  j.oldDeviceId = std::string(64, 'a');
  j.oldDeviceSha256 = hex_digest_text(j.oldDeviceId);
  j.latchProofSha256 = std::string(64, 'b');
  j.argsSha256 = std::string(64, 'c');
  j.expiresAtMs = 1'800'000'000'000;
  j.phase = RotationPhase::identity_staged;
  j.newDeviceId = std::string(64, 'd');
  j.newDeviceSha256 = hex_digest_text(*j.newDeviceId);
  j.updatedAtMs = 1'800'000'000'001;
  return j;
}

// All state lives under a fresh HOME, so the journal, the deny store, their key and the audit log
// start out absent in every test. home comes first because home_env needs its path.
class DeviceRotationTest : public ::testing::Test {
 protected:
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  test::ScopedEnv endpoint_env{"ZORVIK_AUDIT_ENDPOINT", std::nullopt};
  test::NoSavedTenant no_saved_tenant;

  fs::path folder() const { return home.path() / ".zorvik-studio" / "security-rotation"; }
  fs::path journal_file() const { return folder() / "device-rotation-journal-v1.json"; }
  fs::path deny_file() const { return folder() / "device-rotation-deny-v1.json"; }

  // The stored journal as a member-ordered tree.
  OrderedJson stored_journal() const {
    // A parse error is recorded without stopping the test, and the caller then gets a null tree.
    auto parsed = parse_ordered_json_strict(test::read_text_file(journal_file()));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(OrderedJson());
  }
  // Writes the text as it is and computes no new seal, so a changed text keeps the old one. The
  // tamper cases depend on this.
  void store_journal_text(const std::string& text) const { test::write_private_file(journal_file(), text); }

  // The journal reader's error as "code: message", "ok" when it read.
  static std::string journal_outcome() {
    // "ok" also covers the case where no journal exists, since the reader then succeeds with an
    // empty optional. Tests that need a journal check the optional as well.
    auto read = device_rotation_journal_codec();
    return read ? "ok" : read.error().code + ": " + read.error().message;
  }

  // A log that does not exist gives an empty list, because the first getline fails. A line that is
  // not valid JSON fails the test and is left out, so later indexes move up.
  std::vector<Json> audit_lines() const {
    std::vector<Json> lines;
    std::ifstream in(home.path() / ".zorvik-studio" / "audit.log.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto parsed = parse_json_strict(line);
      EXPECT_TRUE(parsed.has_value()) << line;
      if (parsed) lines.push_back(*parsed);
    }
    return lines;
  }
};

TEST_F(DeviceRotationTest, TheStoredJournalKeepsItsDeclaredOrderAndReadsBackEqual) {
  auto journal = sample_journal();
  ASSERT_TRUE(write_rotation_journal(journal).has_value());
  std::vector<std::string> order;
  // The tree is kept in a variable because items() refers to it; calling items() on the returned
  // temporary could leave the loop with a destroyed object.
  const OrderedJson stored = stored_journal();
  for (const auto& [key, value] : stored.items()) order.push_back(key);
  EXPECT_EQ(order,
            (std::vector<std::string>{"version", "transactionId", "tenantId", "principalId", "oldDeviceId",
                                      "oldDeviceSha256", "latchProofSha256", "argsSha256", "expiresAtMs", "phase",
                                      "newDeviceId", "newDeviceSha256", "updatedAtMs", "integrityHmacSha256"}));
  // The write puts the seal into the caller's journal, which is why the journal read back can be
  // compared as a whole, seal included.
  EXPECT_EQ(journal.integrityHmacSha256.size(), 64u);
  auto read = device_rotation_journal_codec();
  ASSERT_TRUE(read && *read) << journal_outcome();
  EXPECT_EQ(**read, journal);
}

// Each case changes one thing in a correctly sealed journal and reads it back. Changes of form
// must read as "ok", changes of a bound value must fail with the seal's error.
TEST_F(DeviceRotationTest, TheSealCoversEveryValueButNotTheTextsForm) {
  auto journal = sample_journal();
  ASSERT_TRUE(write_rotation_journal(journal).has_value());
  const OrderedJson stored = stored_journal();
  const std::string failed = "rotation_state_tampered: state HMAC verification failed";
  struct Case {
    const char* what;
    std::function<std::string()> text;
    std::string outcome;
  };
  // Returns a function that edits its own copy, so no case sees another's change. stored is held
  // by reference and must outlive the cases; key and value are copied, since the parameters are
  // gone when the function runs.
  const auto changed = [&](const char* key, OrderedJson value) {
    return [&stored, key, value] {
      OrderedJson copy = stored;
      copy[key] = value;
      return copy.dump();
    };
  };
  const auto with_seal = [&](std::string seal) {
    return [&stored, seal] {
      OrderedJson copy = stored;
      copy["integrityHmacSha256"] = seal;
      return copy.dump();
    };
  };
  const std::string seal = stored["integrityHmacSha256"].get<std::string>();
  std::string upper = seal;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The seal cases separate two errors. 62 or 66 digits are valid hexadecimal of the wrong length
  // and fail verification, while 63 digits or "zz" cannot be decoded and are malformed. Version 2
  // breaks the seal too but is reported as an unknown version, so that check comes first. An
  // unknown member is accepted because the seal is computed from the known ones.
  const std::vector<Case> cases = {
      {"members reversed",
       [&] {
         // The object is put together by hand so that the members really appear in reverse in the
         // text. The seal still holds because it is computed over a sorted form and not over the
         // stored bytes.
         std::string out = "{";
         std::vector<std::pair<std::string, OrderedJson>> members;
         for (const auto& [key, value] : stored.items()) members.emplace_back(key, value);
         bool first = true;
         for (auto it = members.rbegin(); it != members.rend(); ++it) {
           out += (first ? "" : ",") + json_quote(it->first) + ":" + it->second.dump();
           first = false;
         }
         return out + "}";
       },
       "ok"},
      {"white space between tokens", [&] { return "\n " + stored.dump(2) + " \t\n"; }, "ok"},
      {"an unknown member", changed("comment", "added later"), "ok"},
      {"upper-case seal", with_seal(upper), "ok"},
      {"transactionId", changed("transactionId", "6f1f2a8e-8a47-4a43-9d55-1c0b7c7f2e11"), failed},
      {"tenantId", changed("tenantId", "tenant-7f3b"), failed},
      {"principalId", changed("principalId", "owner-2"), failed},
      {"oldDeviceId", changed("oldDeviceId", std::string(64, 'e')), failed},
      {"oldDeviceSha256", changed("oldDeviceSha256", std::string(64, 'e')), failed},
      {"latchProofSha256", changed("latchProofSha256", std::string(64, 'e')), failed},
      {"argsSha256", changed("argsSha256", std::string(64, 'e')), failed},
      {"expiresAtMs", changed("expiresAtMs", 1'800'000'000'002ULL), failed},
      {"phase", changed("phase", "committed"), failed},
      {"newDeviceId", changed("newDeviceId", nullptr), failed},
      {"newDeviceSha256", changed("newDeviceSha256", std::string(64, 'e')), failed},
      {"updatedAtMs", changed("updatedAtMs", 1), failed},
      {"version", changed("version", 2), "rotation_journal_tampered: rotation journal version is unknown"},
      {"62 digits", with_seal(seal.substr(0, 62)), failed},
      {"66 digits", with_seal(seal + "00"), failed},
      {"63 digits", with_seal(seal.substr(0, 63)), "rotation_state_tampered: state HMAC is malformed"},
      {"not hexadecimal", with_seal(seal.substr(0, 62) + "zz"), "rotation_state_tampered: state HMAC is malformed"},
  };
  for (const auto& c : cases) {
    store_journal_text(c.text());
    EXPECT_EQ(journal_outcome(), c.outcome) << c.what;
  }
}

TEST_F(DeviceRotationTest, ALostKeyIsReplacedAndEveryExistingRecordFails) {
  auto journal = sample_journal();
  ASSERT_TRUE(write_rotation_journal(journal).has_value());
  ASSERT_TRUE(deny_device(journal).has_value());
  const fs::path key_file = folder() / std::string(kRotationIntegrityKeyFile);
  // The old key is read before it is removed, so that the new one can be shown to differ.
  const std::string old_key = test::read_text_file(key_file);
  fs::remove(key_file);
  // This read makes the new key as a side effect. No old seal can match it, so the journal fails,
  // and the deny store further down fails for the same reason.
  EXPECT_EQ(journal_outcome(), "rotation_state_tampered: state HMAC verification failed");
  ASSERT_TRUE(fs::exists(key_file));
  EXPECT_NE(test::read_text_file(key_file), old_key);
  EXPECT_EQ(test::read_text_file(key_file).size(), 32u);
  // The answer is an error and not false: a store that cannot be verified must not be taken to say
  // that the device is allowed.
  auto denied = is_device_denied(journal.oldDeviceId);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "state HMAC verification failed");
  // A journal that cannot be read counts as a rotation under way, so losing the key does not make
  // the rotation look finished.
  EXPECT_TRUE(rotation_pending());
}

TEST_F(DeviceRotationTest, AnIndependentHmacOverTheCanonicalFormMatchesTheSeal) {
  auto journal = sample_journal();
  ASSERT_TRUE(write_rotation_journal(journal).has_value());
  // The script recomputes the seal with Python's own JSON and HMAC. It blanks the seal member,
  // sorts the keys, drops white space and keeps non-ASCII text as UTF-8. The control character,
  // tab, quote, backslash and slash in principalId then have to be escaped in the same way on both
  // sides. The print ends without a newline, so the output is exactly "True".
  const char* script = R"PY(
import hmac, hashlib, json, sys
key = open(sys.argv[1], 'rb').read()
record = json.loads(open(sys.argv[2], 'rb').read().decode('utf-8'))
seal = record['integrityHmacSha256']
record['integrityHmacSha256'] = ''
canonical = json.dumps(record, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode('utf-8')
print(hmac.new(key, canonical, hashlib.sha256).hexdigest() == seal, end='')
)PY";
  auto run = test::run_process({"/usr/bin/python3", "-c", script,
                                (folder() / std::string(kRotationIntegrityKeyFile)).string(), journal_file().string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "True");
}

TEST_F(DeviceRotationTest, TheJournalReaderIsStrictAboutShapeAndFallsBackToTheBackup) {
  // No file at all is a success without a journal and does not count as pending, unlike a file
  // that cannot be read.
  EXPECT_EQ(journal_outcome(), "ok");
  EXPECT_FALSE(*device_rotation_journal_codec());
  EXPECT_FALSE(rotation_pending());

  auto journal = sample_journal();
  journal.newDeviceId.reset();
  journal.newDeviceSha256.reset();
  journal.phase = RotationPhase::archivon_purged;
  ASSERT_TRUE(write_rotation_journal(journal).has_value());
  OrderedJson stored = stored_journal();
  // Leaving the members out means the same as having no value: the journal reads with an empty
  // optional, and the seal made before the removal still verifies.
  stored.erase("newDeviceId");
  stored.erase("newDeviceSha256");
  store_journal_text(stored.dump());
  auto read = device_rotation_journal_codec();
  ASSERT_TRUE(read && *read) << journal_outcome();
  EXPECT_EQ((*read)->newDeviceId, std::nullopt);
  // Any phase short of committed is pending; the committed journal further down is not.
  EXPECT_TRUE(rotation_pending());

  const std::string malformed = "rotation_journal_tampered: rotation journal is malformed";
  const std::string text = stored.dump();
  struct Case {
    const char* what;
    std::string text;
  };
  OrderedJson no_updated = stored;
  no_updated.erase("updatedAtMs");
  OrderedJson bad_phase = stored;
  // The edit also breaks the seal, yet the error is the one for a malformed journal. The same
  // holds for the other changed values here, so shape is checked before the seal.
  bad_phase["phase"] = "half_done";
  OrderedJson negative = stored;
  negative["expiresAtMs"] = -1;
  // The duplicate is made by cutting off the closing brace and appending tenantId again with its
  // old value, so the repetition alone is at fault. An empty object is malformed and not the same
  // as having no journal.
  const std::vector<Case> cases = {
      {"missing updatedAtMs", no_updated.dump()},
      {"duplicate member", text.substr(0, text.size() - 1) + ",\"tenantId\":\"tenant-7f3a\"}"},
      {"something after the value", text + " {}"},
      {"unknown phase", bad_phase.dump()},
      {"negative number", negative.dump()},
      {"not an object", "[]"},
      {"empty object", "{}"},
  };
  for (const auto& c : cases) {
    store_journal_text(c.text);
    EXPECT_EQ(journal_outcome(), malformed) << c.what;
    // None of these broken texts may make the rotation look finished.
    EXPECT_TRUE(rotation_pending()) << c.what;
  }

  // A journal sealed with an unknown version is refused before its seal is looked at.
  auto v2 = sample_journal();
  v2.version = 2;
  ASSERT_TRUE(write_rotation_journal(v2).has_value());
  EXPECT_EQ(journal_outcome(), "rotation_journal_tampered: rotation journal version is unknown");

  // The backup is read only while the target is missing; both missing is no journal.
  auto committed = sample_journal();
  committed.phase = RotationPhase::committed;
  ASSERT_TRUE(write_rotation_journal(committed).has_value());
  EXPECT_FALSE(rotation_pending());
  // Renaming leaves the backup as the only copy. It must give back the same journal, and the view
  // is read through it as well.
  fs::rename(journal_file(), rotation_backup_path(journal_file()));
  read = device_rotation_journal_codec();
  ASSERT_TRUE(read && *read) << journal_outcome();
  EXPECT_EQ(**read, committed);
  auto view = read_rotation_journal_view();
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->phase, "committed");
  EXPECT_EQ((*view)->new_device_id, *committed.newDeviceId);
  fs::remove(rotation_backup_path(journal_file()));
  read = device_rotation_journal_codec();
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

TEST_F(DeviceRotationTest, TheDenyStoreAddsEachTransactionOnceAndStopsAtItsBound) {
  auto denied = is_device_denied(std::string(64, 'a'));
  ASSERT_TRUE(denied);
  EXPECT_FALSE(*denied);
  // Asking about a device must not create the store as a side effect.
  EXPECT_FALSE(fs::exists(deny_file())) << "an empty store is not written";

  auto journal = sample_journal();
  ASSERT_TRUE(deny_device(journal).has_value());
  // The second call for the same transaction succeeds and adds nothing, so a step that is repeated
  // after an interruption does no harm.
  ASSERT_TRUE(deny_device(journal).has_value());
  EXPECT_EQ(read_device_deny_store()->entries.size(), 1u);
  auto second = journal;
  // Same device, new transaction: a second entry is added. Repeats are therefore recognised by the
  // transaction and not by the device.
  second.transactionId = "0b3c8f0e-5a4d-4c7e-9f21-6d2b8a1c4e53";
  ASSERT_TRUE(deny_device(second).has_value());
  auto store = read_device_deny_store();
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_EQ(store->entries.size(), 2u);
  EXPECT_EQ(store->entries[0],
            (DenyEntry{journal.transactionId, journal.tenantId, journal.oldDeviceId, journal.oldDeviceSha256}));
  EXPECT_EQ(store->entries[1].transactionId, second.transactionId);
  EXPECT_TRUE(*is_device_denied(journal.oldDeviceId));
  std::string upper = journal.oldDeviceId;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison is exact, so the same id in capitals does not count as denied.
  EXPECT_FALSE(*is_device_denied(upper));

  // A full store, sealed and written as the rotation would have left it.
  DenyStore full;
  // Fills the store to its bound of 128 with ids from tx-0 to tx-127, each with a device of its
  // own.
  for (int i = 0; i < 128; ++i) {
    const std::string device = hex_digest_text("device " + std::to_string(i));
    full.entries.push_back(DenyEntry{"tx-" + std::to_string(i), "tenant-7f3a", device, hex_digest_text(device)});
  }
  // The order matters: the seal is computed while its field is still empty, then stored, and only
  // then is the text made. Text made earlier would lack the seal and be refused on reading.
  auto seal = seal_rotation_state(deny_store_tree(full));
  ASSERT_TRUE(seal);
  full.integrityHmacSha256 = *seal;
  ASSERT_TRUE(write_rotation_state_file(deny_file(), *deny_store_text(full)).has_value());
  const std::string before = test::read_text_file(deny_file());
  // This transaction is not among the 128, so it would need entry 129. The call is refused and the
  // file must stay the same byte for byte.
  auto refused = deny_device(journal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "rotation_deny_store_full");
  EXPECT_EQ(refused.error().message, "device deny store reached its bounded capacity");
  EXPECT_EQ(test::read_text_file(deny_file()), before);

  // The same full store accepts a transaction it already holds. The search for a repeat therefore
  // comes before the bound, and a rotation can be resumed even when nothing more can be added.
  RotationJournal again = journal;
  again.transactionId = full.entries[7].transactionId;
  again.oldDeviceId = full.entries[7].deviceId;
  again.oldDeviceSha256 = full.entries[7].deviceSha256;
  EXPECT_TRUE(deny_device(again).has_value());
  EXPECT_EQ(read_device_deny_store()->entries, full.entries);

  // A store that was edited is an error, never "not denied".
  test::write_private_file(deny_file(), "{\"version\":1,\"entries\":[],\"integrityHmacSha256\":\"\"}");
  auto tampered = is_device_denied(journal.oldDeviceId);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().code, "rotation_state_tampered");
  // Absent members give a code of their own, rotation_deny_tampered, while the complete store with
  // an empty seal above gives rotation_state_tampered.
  test::write_private_file(deny_file(), "{\"version\":1}");
  EXPECT_EQ(is_device_denied(journal.oldDeviceId).error().code, "rotation_deny_tampered");
  // The seal is empty here too, but the version is what gets reported, so it is checked first, as
  // in the journal.
  test::write_private_file(deny_file(), "{\"version\":3,\"entries\":[],\"integrityHmacSha256\":\"\"}");
  EXPECT_EQ(is_device_denied(journal.oldDeviceId).error().message, "device deny store version is unknown");
}

TEST_F(DeviceRotationTest, ThePhaseOnlyMovesForwardAndEachStepIsAudited) {
  auto journal = sample_journal();
  journal.phase = RotationPhase::journal_created;
  journal.newDeviceId.reset();
  journal.newDeviceSha256.reset();
  ASSERT_TRUE(write_rotation_journal(journal).has_value());

  // The time is taken before the step, so updatedAtMs can be bounded from both sides and must come
  // from the clock and not from the old value.
  const std::uint64_t started = current_time_ms();
  ASSERT_TRUE(advance_rotation_phase(journal, RotationPhase::profile_disabled).has_value());
  EXPECT_EQ(journal.phase, RotationPhase::profile_disabled);
  EXPECT_GE(journal.updatedAtMs, started);
  EXPECT_LE(journal.updatedAtMs, current_time_ms());
  EXPECT_EQ(**device_rotation_journal_codec(), journal);
  const std::string written = test::read_text_file(journal_file());
  // The phase already reached and an earlier one both report success and change nothing. A caller
  // that resumes can thus go through the steps again without knowing how far it got.
  for (const auto phase : {RotationPhase::profile_disabled, RotationPhase::old_device_denied}) {
    ASSERT_TRUE(advance_rotation_phase(journal, phase).has_value());
    EXPECT_EQ(journal.phase, RotationPhase::profile_disabled);
  }
  // The whole text is compared, so even a refreshed updatedAtMs would be noticed.
  EXPECT_EQ(test::read_text_file(journal_file()), written);

  const auto lines = audit_lines();
  // Three steps were asked for and one moved the phase, so there is one line. The first write of
  // the journal leaves none.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "security.device_rotation.phase");
  EXPECT_EQ(lines[0]["severity"], "info");
  EXPECT_EQ(lines[0]["summary"], "Advanced forward-only device identity rotation");
  EXPECT_EQ(lines[0]["surface"], "security_rotation");
  EXPECT_EQ(lines[0]["tenantId"], "tenant-7f3a");
  // The whole object is compared, so an added detail would fail. Transaction and principal appear
  // as digests and not in plain text, and a new device that is not there yet is written as null.
  EXPECT_EQ(lines[0]["details"], (Json{{"transactionSha256", hex_digest_text(journal.transactionId)},
                                       {"principalSha256", hex_digest_text(journal.principalId)},
                                       {"oldDeviceSha256", journal.oldDeviceSha256},
                                       {"newDeviceSha256", nullptr},
                                       {"phase", "profile_disabled"},
                                       {"reonboardingRequired", true},
                                       {"globalHaltReleased", false}}));
}

TEST_F(DeviceRotationTest, FailingClosedEngagesTheStopAndAuditsCritically) {
  auto journal = sample_journal();
  // Checked first, so that the halt found afterwards must come from the call below.
  EXPECT_FALSE(input_halt_status().halted);
  // The given code and message come back unchanged, so a caller can return the result directly.
  // The journal was never written to disk here, so the audit details come from the argument.
  const Error error = fail_rotation_closed(journal, "rotation_stage_failed", "the new identity could not be staged");
  EXPECT_EQ(error.code, "rotation_stage_failed");
  EXPECT_EQ(error.message, "the new identity could not be staged");
  const auto status = input_halt_status();
  EXPECT_TRUE(status.halted);
  EXPECT_FALSE(status.releaseBlocked);
  EXPECT_EQ(status.reason, "halt engaged");
  const auto lines = audit_lines();
  // Stops the test when nothing was logged, because back() on an empty vector is undefined. The
  // last line is looked at, so other lines may come before it.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["kind"], "security.device_rotation.failed");
  EXPECT_EQ(lines.back()["severity"], "critical");
  EXPECT_EQ(lines.back()["summary"], "Device identity rotation paused fail closed");
  EXPECT_EQ(lines.back()["details"]["phase"], "identity_staged");
  EXPECT_EQ(lines.back()["details"]["newDeviceSha256"], *journal.newDeviceSha256);
}

// Every text goes through both checks, which shows that they are independent: 63 or 65 hexadecimal
// digits are a good binding but not a digest.
TEST(RotationValidators, BindingsAndDigestsHaveTheirShape) {
  struct Case {
    std::string text;
    bool binding;
    bool digest;
  };
  const std::string hex64(64, 'F');
  // A binding has 1 to 200 characters and may hold letters beyond ASCII, but no white space or
  // control characters, including the Unicode ones. A digest is exactly 64 hexadecimal digits in
  // either case. The text with "break" is split in two because b is a hexadecimal digit and would
  // otherwise be read as part of the escape before it.
  const std::vector<Case> cases = {
      {"tenant-7f3a", true, false},
      {"propri\xC3\xA9taire", true, false},
      {std::string(200, 'x'), true, false},
      {std::string(201, 'x'), false, false},
      {"", false, false},
      {"two words", false, false},
      {"no\xC2\xA0"
       "break",
       false, false},
      {"tab\there", false, false},
      {"ideographic\xE3\x80\x80space", false, false},
      {"c1\xC2\x85", false, false},
      {"del\x7F", false, false},
      {hex64, true, true},
      {std::string(64, 'a'), true, true},
      {std::string(63, 'a'), true, false},
      {std::string(65, 'a'), true, false},
      {std::string(63, 'a') + "g", true, false},
  };
  for (const auto& c : cases) {
    // The second argument is the label that appears in the error message, so a failure names the
    // value that was wrong but does not repeat its text.
    auto binding = validate_rotation_binding(c.text, "tenant");
    EXPECT_EQ(binding.has_value(), c.binding) << c.text;
    if (!binding) {
      EXPECT_EQ(binding.error().code, "rotation_binding_invalid");
      EXPECT_EQ(binding.error().message, "rotation tenant binding is malformed");
    }
    auto digest = validate_rotation_digest(c.text, "latch proof");
    EXPECT_EQ(digest.has_value(), c.digest) << c.text;
    if (!digest) {
      EXPECT_EQ(digest.error().message, "rotation latch proof digest is malformed");
    }
  }
  // The well-known SHA-256 of "abc" pins both the algorithm and the lower-case output; the other
  // tests only compare this function with itself.
  EXPECT_EQ(hex_digest_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zorvik::foundation
