// The vault's four tools: through the broker's entry (a credential read through the owner's
// approval), their contents rules, tag lists, drift between review and execution, concurrency,
// the emergency stop, and the master key's life in the Secret Service.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "core/broker/broker.h"
#include "core/broker/held_calls.h"
#include "core/foundation/input_halt.h"
#include "core/foundation/os_credential_store.h"
#include "core/vault/tools.h"
#include "core/vault/vault_fixture.h"
#include "core/vault/vault_key.h"
#include "support/program_tools.h"

namespace zorvik::vault {
namespace {

namespace fs = std::filesystem;

std::string error_text(const Error& e) { return e.code + ": " + e.message; }

// Gives "ok" on success, so a call that should have been refused shows up as a plain text
// mismatch.
template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : error_text(r.error());
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

class VaultToolCalls : public VaultCallHome {
 protected:
  // Numbers the planned calls of one test; plan takes the next number for each call, starting from
  // 1.
  std::uint32_t sequence = 1;

  Result<broker::CallOutcome> plan(const std::string& tool, const Json& args) {
    return broker::run_planned_call(test::program_broker(), call_context(), sequence++, tool, args);
  }
  // A planned call that completes: its output.
  Json completed(const std::string& tool, const Json& args) {
    auto outcome = plan(tool, args);
    EXPECT_TRUE(outcome) << error_of(outcome);
    // get_if gives null when the call was held instead of completed. ASSERT macros cannot be used
    // in a function that returns a value, so the failure is recorded and a null JSON goes back to
    // the caller.
    const auto* result = outcome ? std::get_if<broker::CallResult>(&*outcome) : nullptr;
    EXPECT_NE(result, nullptr) << tool << " did not complete";
    return result ? result->output : Json();
  }
  // A planned credential read, held for the owner: its proposal id.
  std::string hold_get(const std::string& name) {
    auto outcome = plan("vault.get", Json{{"name", name}, {"purpose", "log in to the bank"}});
    EXPECT_TRUE(outcome) << error_of(outcome);
    // The reverse of completed: here a call that ran at once, without waiting for the owner, is
    // the failure, and the caller gets an empty id.
    const auto* held = outcome ? std::get_if<broker::HeldCall>(&*outcome) : nullptr;
    EXPECT_NE(held, nullptr);
    return held ? held->proposal_id : std::string();
  }
  // The owner approves the held call: it runs through the approved road.
  Result<broker::CallResult> approve(const std::string& id) {
    // An id with no held entry becomes an error of its own, so approving after a failed hold_get
    // is reported instead of dereferencing nothing.
    const auto entry = broker::test_seams::held_entry(test::program_broker().held_calls(), id);
    if (!entry) return fail(Error{"test", "no such proposal"});
    return broker::run_approved_call(test::program_broker().tools(), *entry, context.session, context.privacy_key,
                                     *context.standing_grant, now_unix_ms());
  }
  // The name and column are pasted into the SQL, so they must be plain literals from the tests.
  // The text returned keeps the newline that sqlite3 prints, which callers have to cut off.
  std::string envelope_hex(const std::string& name, const std::string& column) {
    return vault.sql("SELECT lower(hex(" + column + ")) FROM entries WHERE name = '" + name + "';");
  }
};

TEST_F(VaultToolCalls, SaveListAndConsentedGetKeepEverySecretInside) {
  const std::string password = "Tr0ub4dor&3-unique";
  const std::string totp = "JBSWY3DPEHPK3PXP";
  const Json saved = completed("vault.save", Json{{"name", "bank"},
                                                  {"username", "ada"},
                                                  {"url", "https://bank.test"},
                                                  {"password", password},
                                                  {"totpSecretBase32", totp},
                                                  {"tags", {"money", "banking"}}});
  // The exact key list proves that the output has no member for the password, the TOTP secret or
  // the notes themselves, just flags for them.
  EXPECT_EQ(keys_of(saved),
            (std::vector<std::string>{"assetId", "createdAt", "hasNotes", "hasPassword", "hasTotp", "label",
                                      "lastUsedAt", "name", "secretStoredEncrypted", "tags", "url", "username"}));
  EXPECT_EQ(saved["assetId"], "vault-entry:bank");
  EXPECT_EQ(saved["secretStoredEncrypted"], true);
  EXPECT_EQ(saved["hasPassword"], true);
  EXPECT_EQ(saved["hasTotp"], true);
  EXPECT_EQ(saved["hasNotes"], false);
  EXPECT_TRUE(saved["label"].is_null());
  EXPECT_TRUE(saved["lastUsedAt"].is_null());
  EXPECT_EQ(saved["tags"], Json({"money", "banking"}));
  const auto writes = vault.audit_lines("vault.write");
  ASSERT_EQ(writes.size(), 1u);
  // The audit line records which fields were set, not their values. It says totp where the
  // argument is totpSecretBase32, and it leaves out the name, which the summary carries.
  EXPECT_EQ(writes[0]["details"],
            Json({{"fields_set", {"url", "username", "password", "totp", "tags"}}, {"insertOnly", true}}));
  EXPECT_EQ(writes[0]["summary"], "vault.write: bank");
  EXPECT_EQ(writes[0]["surface"], "vault");

  // No tag is exactly "bank"; the entry is found because "banking" contains it.
  const Json listed = completed("vault.list", Json{{"tag", "bank"}});
  EXPECT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["decrypted"], false);
  EXPECT_EQ(listed["entries"][0]["name"], "bank");

  // Holding the call must not count as a read: the read audit stays empty until approve has run,
  // after which it has one line.
  const std::string id = hold_get("bank");
  EXPECT_TRUE(vault.audit_lines("vault.password.read").empty());
  auto got = approve(id);
  ASSERT_TRUE(got) << error_text(got.error());
  const Json& proof = got->output;
  EXPECT_EQ(proof["consented"], true);
  EXPECT_EQ(proof["retrieved"], Json({{"password", true}, {"totp", true}, {"notes", false}}));
  EXPECT_EQ(proof["secretDisplayed"], false);
  EXPECT_EQ(proof["secretHeldHostSideOnly"], true);
  EXPECT_EQ(proof["username"], "ada");
  EXPECT_EQ(proof["assetId"], "vault-entry:bank");
  const auto reads = vault.audit_lines("vault.password.read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0]["details"], Json({{"has_password", true}, {"has_totp", true}}));
  const std::string stamped = vault.sql("SELECT last_used_at FROM entries WHERE name = 'bank';");
  // stoll stops at the newline that sqlite3 prints. Five seconds of difference are allowed because
  // the stamp was written slightly earlier than the clock is read here.
  EXPECT_NEAR(std::stoll(stamped), static_cast<long long>(unix_now_secs()), 5);

  // The stored password opens with the key read from the Secret Service, by another cipher.
  const std::string envelope = envelope_hex("bank", "password_cipher");
  // AESGCM expects the tag at the end of the ciphertext, which is how the envelope keeps it: the
  // first 12 bytes are the nonce and the rest goes in whole, with no associated data. The last
  // character of the hex text is sqlite3's newline and is cut off.
  const auto opened = test::run_process({"/usr/bin/python3", "-c",
                                         "import base64, sys\n"
                                         "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                                         "key = base64.b64decode(sys.argv[1]); blob = bytes.fromhex(sys.argv[2])\n"
                                         "sys.stdout.write(AESGCM(key).decrypt(blob[:12], blob[12:], None).decode())\n",
                                         VaultViews::stored_key_text(), envelope.substr(0, envelope.size() - 1)});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(opened.out, password);

  // No output carries a secret, an envelope or a digest.
  const auto facts = vault_secret_material_digest("bank");
  ASSERT_TRUE(facts);
  // vault.lock runs while this list is built, so its output is searched along with the others. The
  // key text is still there to compare, since locking leaves the stored key in place.
  for (const Json& output : {saved, listed, proof, completed("vault.lock", Json::object())}) {
    const std::string text = json_text(output);
    // Forty hex digits are the first 20 bytes of an envelope, the nonce and 8 more, enough to
    // recognise it without the trailing newline. An empty string here would be found at position 0
    // and fail the check, so a missing key text cannot pass unnoticed.
    for (const std::string& hidden :
         {password, totp, envelope.substr(0, 40), envelope_hex("bank", "totp_cipher").substr(0, 40),
          facts->facts.secret_material_sha256, facts->identity_sha256, VaultViews::stored_key_text()}) {
      EXPECT_EQ(text.find(hidden), std::string::npos) << text;
    }
  }
}

// Through the broker a credential read refused before anything was read is a plain failure, with
// the vault's refusal kept in the ledger's record: nothing is left for the owner to settle.
TEST_F(VaultToolCalls, AnEntryEditedAfterReviewIsNotRead) {
  completed("vault.save", Json{{"name", "bank"}, {"label", "Bank"}, {"password", "pw-one"}});
  const std::string id = hold_get("bank");
  // The label alone changes and the sealed password stays as it was, so this shows that plain
  // members are compared as well as the secret's digest.
  vault.sql("UPDATE entries SET label = 'Bank!' WHERE name = 'bank';");
  EXPECT_EQ(error_of(approve(id)), "vault_entry_drifted: vault entry bank changed after review; ask again for consent");
  EXPECT_EQ(last_records(1), "failed:host_dispatch_failed:vault_entry_drifted\n");
  EXPECT_TRUE(vault.audit_lines("vault.password.read").empty());
}

TEST_F(VaultToolCalls, ASecondSaveUnderANameIsRefusedAndConcurrentSavesStoreOne) {
  completed("vault.save", Json{{"name", "mail"}, {"password", "first"}});
  // The sealed bytes and the creation time are kept to show that the refused save left the stored
  // row untouched, not just that it returned an error.
  const std::string before = vault.sql("SELECT hex(password_cipher), created_at FROM entries;");
  auto again = execute_vault_save(Json{{"name", "mail"}, {"password", "second"}});
  EXPECT_EQ(error_of(again),
            "vault_entry_exists: a vault entry named mail already exists; choose a distinct name \xE2\x80\x94 "
            "replacing a stored credential is not an agent action");
  EXPECT_EQ(vault.sql("SELECT hex(password_cipher), created_at FROM entries;"), before);

  // The savers race on a name not used before. An error other than vault_entry_exists is counted
  // in neither total, so it shows up as a refused count below five.
  constexpr int kSavers = 6;
  std::atomic<int> stored{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i) {
    savers.emplace_back([&, i] {
      auto r = execute_vault_save(Json{{"name", "raced"}, {"password", "pw-" + std::to_string(i)}});
      if (r)
        ++stored;
      else if (r.error().code == "vault_entry_exists")
        ++refused;
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(refused.load(), kSavers - 1);
  EXPECT_EQ(vault.sql("SELECT count(*) FROM entries WHERE name = 'raced';"), "1\n");
}

class VaultExecutors : public VaultHome {};

TEST_F(VaultExecutors, ContentsRulesAndTheArgumentRecord) {
  struct Case {
    std::string label;
    Json args;
    std::string error;  // empty: stored
  };
  const std::string needs = "invalid_request: a vault entry needs a password, TOTP secret, or notes to store";
  // Each case is refused for one reason. Empty notes do not count as something to store when they
  // stand alone, though they are kept beside a password, as the save further down shows.
  const std::vector<Case> cases = {
      {"only a name", Json{{"name", "a"}}, needs},
      {"empty notes alone", Json{{"name", "a"}, {"notes", ""}}, needs},
      {"bad name", Json{{"name", "a b"}, {"password", "p"}},
       "invalid_request: name a b contains characters outside [A-Za-z0-9._-@+]"},
      {"no name", Json{{"password", "p"}}, "invalid_args: missing field `name` of struct VaultSaveArgs"},
      {"label of the wrong type", Json{{"name", "a"}, {"password", "p"}, {"label", 3}},
       "invalid_args: invalid type for field `label` of struct VaultSaveArgs: expected a string"},
      {"a tag of the wrong type", Json{{"name", "a"}, {"password", "p"}, {"tags", {"x", 1}}},
       "invalid_args: invalid type for field `tags` of struct VaultSaveArgs: expected a list of strings"},
      {"not an object", Json::array(), "invalid_args: invalid type: expected struct VaultSaveArgs"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(execute_vault_save(c.args)), c.error) << c.label;
  // Nothing was refused after a key or the database was touched.
  EXPECT_EQ(VaultViews::stored_key_text(), "");
  // The order of work in a save is what is tested here: arguments are checked first, so a refused
  // call leaves no database file.
  EXPECT_FALSE(fs::exists(vault.file()));

  // Empty notes beside a password are a present field; unknown keys and nulls are skipped.
  auto saved = execute_vault_save(
      Json{{"name", "pin"}, {"password", "1234"}, {"notes", ""}, {"label", nullptr}, {"favourite", true}});
  ASSERT_TRUE(saved) << error_text(saved.error());
  EXPECT_EQ((*saved)["hasNotes"], true);
  // Empty notes are sealed like any text: a 12-byte nonce, no ciphertext and a 16-byte tag make 28
  // bytes. The second column is 1 because a null label is stored as NULL.
  EXPECT_EQ(vault.sql("SELECT length(notes_cipher), label IS NULL FROM entries;"), "28|1\n");
  EXPECT_EQ(vault.audit_lines("vault.write").back()["details"]["fields_set"], Json({"password", "notes"}));
}

// The facts the broker captured at review, checked again before the read.
TEST_F(VaultExecutors, EntriesChangedBetweenReviewAndExecutionAreRefused) {
  const Json bank{{"name", "bank"}, {"label", "Bank"}, {"password", "pw-one"}};
  ASSERT_TRUE(execute_vault_save(bank));
  // Takes the facts as a review would see them now. A failed lookup throws from value() and ends
  // the test.
  const auto review = [&] { return vault_secret_material_digest("bank").value().facts; };
  const std::string drifted = "vault_entry_drifted: vault entry bank changed after review; ask again for consent";

  // Deleted and saved again with the same password: a new seal is a new secret.
  VaultReadFacts reviewed = review();
  // Sealing uses a fresh nonce, so even the same password gives another envelope and another
  // material digest. The drift is therefore found even when both saves fall in the same second and
  // the creation times agree.
  vault.sql("DELETE FROM entries;");
  ASSERT_TRUE(execute_vault_save(bank));
  EXPECT_EQ(error_of(execute_vault_get(reviewed)), drifted);
  // Any reviewed member that differs from the entry now.
  reviewed = review();
  // One member is changed per case. The entry was saved without a username, so an empty one must
  // count as different from an absent one, although the identity digest frames an absent and an
  // empty text alike. The last change alters the first hex digit of the digest.
  for (auto change : std::vector<std::function<void(VaultReadFacts&)>>{
           [](VaultReadFacts& f) { f.label.reset(); }, [](VaultReadFacts& f) { f.username = ""; },
           [](VaultReadFacts& f) { f.created_at += 1; }, [](VaultReadFacts& f) { f.has_notes = true; },
           [](VaultReadFacts& f) { f.secret_material_sha256[0] ^= 1; }}) {
    // Each case starts from a copy, so changes do not add up and the reviewed facts stay good for
    // the reads below.
    VaultReadFacts changed = reviewed;
    change(changed);
    EXPECT_EQ(error_of(execute_vault_get(changed)), drifted);
  }
  EXPECT_TRUE(vault.audit_lines("vault.password.read").empty());

  // An earlier read does not change what was reviewed; a deleted entry is not found.
  EXPECT_TRUE(execute_vault_get(reviewed));
  // The first read may stamp the time of last use, but that is not among the reviewed facts, so
  // the same review still matches.
  EXPECT_TRUE(execute_vault_get(reviewed));
  vault.sql("DELETE FROM entries;");
  // With the row gone the answer is not_found and not drift, since there is no entry to compare
  // with.
  EXPECT_EQ(error_of(execute_vault_get(reviewed)), "not_found: no vault entry named bank");
}

TEST_F(VaultExecutors, ListsMatchTagsByTextAndLeaveOutRowsThatDoNotRead) {
  // The names are saved out of order, so the sorted results below come from the listing and not
  // from the order of insertion.
  for (const auto& [name, tags] : std::vector<std::pair<std::string, Json>>{
           {"zeta", Json{"bank"}}, {"alpha", Json{"banking", "x"}}, {"mid", Json::array()}}) {
    ASSERT_TRUE(execute_vault_save(Json{{"name", name}, {"password", "p"}, {"tags", tags}}));
  }
  // Dereferences the result without a check, so it is for listings that are expected to succeed.
  const auto names = [](const Result<Json>& listed) {
    std::vector<std::string> out;
    for (const auto& e : (*listed)["entries"]) out.push_back(e["name"]);
    return out;
  };
  // Matching ignores case and accepts part of a tag: BANK finds both bank and banking. An empty
  // tag filters nothing, the same as no tag.
  EXPECT_EQ(names(execute_vault_list("BANK")), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(names(execute_vault_list("")), (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_EQ((*execute_vault_list(std::nullopt))["count"], 3);

  // Writes the column directly to get a text with a blank piece between commas. It splits into q
  // and r, and the row is found under either one.
  vault.sql("UPDATE entries SET tags = 'q, ,r' WHERE name = 'mid';");
  EXPECT_EQ((*execute_vault_list("q"))["entries"], Json::array({(*execute_vault_list("r"))["entries"][0]}));
  EXPECT_EQ((*execute_vault_list("q"))["entries"][0]["tags"], Json({"q", "r"}));
  // A NULL in the tags column makes the row unreadable as a summary. The listing drops it and
  // still returns the other two, while reloading that one entry by name reports the database
  // error.
  vault.sql("UPDATE entries SET tags = NULL WHERE name = 'zeta';");
  EXPECT_EQ(names(execute_vault_list(std::nullopt)), (std::vector<std::string>{"alpha", "mid"}));
  auto db = open_vault_db();
  ASSERT_TRUE(db);
  EXPECT_TRUE(error_of(reload_vault_entry_summary(*db, "zeta")).starts_with("db_failed: reload summary: "));
  EXPECT_EQ(error_of(vault_secret_material_digest("nobody")), "not_found: no vault entry named nobody");
}

TEST_F(VaultExecutors, TheStopRefusesSaveAndGetWhileListAndLockAnswer) {
  ASSERT_TRUE(execute_vault_save(Json{{"name", "bank"}, {"password", "p"}}));
  // The review is taken before the stop is engaged, so the get below is refused by the stop and
  // not for want of facts.
  auto reviewed = vault_secret_material_digest("bank");
  ASSERT_TRUE(reviewed);
  foundation::engage_input_halt("test", false);
  EXPECT_TRUE(error_of(execute_vault_save(Json{{"name", "other"}, {"password", "p"}})).starts_with("input_halted: "));
  EXPECT_TRUE(error_of(execute_vault_get(reviewed->facts)).starts_with("input_halted: "));
  EXPECT_EQ((*execute_vault_list(std::nullopt))["count"], 1);
  // The save left the key cached, so the first lock finds it and reports wasUnlocked. The second
  // finds nothing to wipe, and the audit log keeps a single line for the two calls.
  EXPECT_EQ(*execute_vault_lock(), Json({{"assetId", "vault:master-key"}, {"locked", true}, {"wasUnlocked", true}}));
  EXPECT_EQ((*execute_vault_lock())["wasUnlocked"], false);
  EXPECT_EQ(vault.audit_lines("vault.locked").size(), 1u);
}

// The vault's file and folder are the owner's alone, log files included, and no file in the
// data folder holds the key in any form.
TEST_F(VaultExecutors, FilesAreOwnerOnlyAndHoldNoKey) {
  // The database and its log file are created beforehand, empty and readable by others, so the
  // save has to tighten existing files and not just create new ones with the right mode. SQLite
  // takes an empty file as a new database.
  fs::create_directories(vault.data);
  fs::permissions(vault.data, fs::perms::owner_all);
  for (const char* name : {"vault.sqlite3", "vault.sqlite3-wal"}) {
    std::ofstream(vault.data / name);
    fs::permissions(vault.data / name, fs::perms(0644));
  }
  ASSERT_TRUE(execute_vault_save(Json{{"name", "bank"}, {"password", "p"}}));
  EXPECT_EQ(test::mode_of(vault.data), 0700u);
  EXPECT_EQ(test::mode_of(vault.file()), 0600u);
  EXPECT_EQ(test::entries_open_to_others(vault.data), std::vector<std::string>{});

  // The key is searched for in both forms, as the stored base64 text and as the 32 raw bytes, in
  // every regular file under the data folder. The length check comes first, since an empty search
  // string would be found in any file.
  const std::string text = VaultViews::stored_key_text();
  auto raw = base64::decode(text, base64::Form::standard);
  ASSERT_TRUE(raw && raw->size() == 32u);
  const std::string bytes(raw->begin(), raw->end());
  for (const auto& entry : fs::recursive_directory_iterator(vault.data)) {
    if (!entry.is_regular_file()) continue;
    const std::string content = test::read_text_file(entry.path());
    EXPECT_EQ(content.find(text), std::string::npos) << entry.path();
    EXPECT_EQ(content.find(bytes), std::string::npos) << entry.path();
  }
}

// Entries sealed under a key that is gone: nothing is written and no new key is made.
TEST_F(VaultExecutors, WithTheKeyDeletedWhileEntriesExistSaveAndGetRefuse) {
  ASSERT_TRUE(execute_vault_save(Json{{"name", "bank"}, {"password", "p"}}));
  auto reviewed = vault_secret_material_digest("bank");
  ASSERT_TRUE(reviewed);
  // Both copies have to go: with the key still cached, save and get would go on working. The
  // lock's true result confirms that there was a cached copy to wipe.
  ASSERT_TRUE(foundation::delete_os_credential(kMasterKeyTarget));
  EXPECT_TRUE(vault_lock_state());
  // The file's whole content is kept, so the comparison after the two refusals covers more than
  // the number of rows.
  const std::string before = test::read_text_file(vault.file());
  const std::string missing = "keychain_failed: " + std::string(kMissingKeyMessage);
  EXPECT_EQ(error_of(execute_vault_save(Json{{"name", "other"}, {"password", "p"}})), missing);
  EXPECT_EQ(error_of(execute_vault_get(reviewed->facts)), missing);
  EXPECT_EQ(test::read_text_file(vault.file()), before);
  EXPECT_EQ(VaultViews::stored_key_text(), "");
  EXPECT_EQ(vault.audit_lines("vault.password.read").size(), 0u);
}

// The parts a new run of this test program plays: a restarted program for the vault (nothing
// cached, the same home and Secret Service). The variable names the part; it is played when the
// program has started, before any test runs, and ends the process.
constexpr const char* kChildRole = "ZORVIK_VAULT_TEST_CHILD";

// Google Test calls SetUp of a registered environment before the first test. Without the variable
// it returns and the tests run as usual; with it, the process saves one entry and ends.
class ChildRole : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* role = std::getenv(kChildRole);
    if (role == nullptr) return;
    if (std::string_view(role) == "without-service")
      setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zorvik-test-bus", 1);
    // The outcome goes to the parent in two ways: the error text on stderr and 0 or 1 as the exit
    // code. _Exit skips destructors and the rest of the run, so no teardown in the child removes
    // the key it has just stored.
    auto saved = execute_vault_save(Json{{"name", "bank"}, {"password", "kept across starts"}});
    std::cerr << "[child] " << error_of(saved) << std::endl;
    std::_Exit(saved ? 0 : 1);
  }
};
// Registered while the program's globals are initialised, so it is in place before the tests
// start. Google Test takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const kChildRoleEnvironment =
    ::testing::AddGlobalTestEnvironment(new ChildRole);

// Runs this same executable again, found through /proc/self/exe. The role is in the environment
// while the child runs and is taken back on return. The parent holds the lock on the master key
// throughout, so the child must not enter a test that takes a turn; the filter names tests that
// need no fixture.
test::ProcessResult run_child(const char* role) {
  test::ScopedEnv child_role(kChildRole, role);
  return test::run_process({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=VaultNames.*"});
}

TEST_F(VaultExecutors, TheKeyMadeByOneRunServesTheNext) {
  const auto first = run_child("with-service");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The key seen here was made by the child. This process has none cached, so the get below has to
  // fetch it from the Secret Service to open the child's entry.
  const std::string made = VaultViews::stored_key_text();
  ASSERT_FALSE(made.empty());
  auto reviewed = vault_secret_material_digest("bank");
  ASSERT_TRUE(reviewed);
  auto got = execute_vault_get(reviewed->facts);
  ASSERT_TRUE(got) << error_text(got.error());
  EXPECT_EQ((*got)["retrieved"]["password"], true);
  // A save in the second process must use the key it finds; the stored text staying the same shows
  // that no new one replaced it.
  ASSERT_TRUE(execute_vault_save(Json{{"name", "second"}, {"password", "p"}}));
  EXPECT_EQ(VaultViews::stored_key_text(), made);
}

TEST_F(VaultExecutors, WithoutASecretServiceNothingIsStored) {
  const auto child = run_child("without-service");
  // Exit code 1 is the child's refused save. The message is matched up to its colon, since the
  // detail after it depends on the bus error.
  EXPECT_EQ(child.exit_code, 1);
  EXPECT_NE(child.err.find("[child] keychain_failed: no Secret Service answered on the session bus: "),
            std::string::npos)
      << child.err;
  // The parent still has a working Secret Service and the same home, so it can check for itself
  // that the child left neither a database nor a key.
  EXPECT_FALSE(fs::exists(vault.file()));
  EXPECT_EQ(VaultViews::stored_key_text(), "");
}

}  // namespace
}  // namespace zorvik::vault
