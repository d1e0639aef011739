// The credential store against a real Secret Service (the private session of
// tests/with-session.sh), the account credential's reader and the active-tenant marker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/os_credential_store.h"
#include "support/secret_session.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using namespace zorvik::foundation;
using namespace zorvik::foundation;

// At 23 bytes with no blanks, this value sits inside the bounds the table below probes: a 15-byte
// bearer is refused and one of 1024 bytes is accepted. Tests can therefore use it where the bearer
// must not be the reason for a failure.
const std::string kBearer = "bearer-token-0123456789";

TEST_F(SecretServiceTest, CredentialsRoundTripAndMissingIsNotAnError) {
  const std::string target = fresh_target();
  // A missing item is a successful result with found unset and a fixed detail text. The error side
  // is left for a store that could not be asked, so callers must check both levels.
  auto missing = read_os_credential(target);
  ASSERT_TRUE(missing.has_value()) << display_credential_store_error(missing.error());
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(missing->detail, kMissingDetail);
  auto none = read_os_credential_text(target);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Deleting a target that holds nothing succeeds, so cleanup code need not look first.
  EXPECT_TRUE(delete_os_credential(target).has_value());

  ASSERT_TRUE(write_os_credential(target, "first-user", "first secret", false).has_value());
  auto text = read_os_credential_text(target);
  ASSERT_TRUE(text.has_value() && text->has_value());
  EXPECT_EQ((*text)->view(), "first secret");

  // Replacing under another user name leaves exactly the new item.
  ASSERT_TRUE(write_os_credential(target, "second-user", "second secret", true).has_value());
  auto record = read_os_credential_record(target);
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->user_name, "second-user");
  EXPECT_EQ((*record)->secret.view(), "second secret");
  // One delete must empty the target. Had the replacement added a second item beside the one of
  // first-user, the lookup after this could still find the older secret.
  ASSERT_TRUE(delete_os_credential(target).has_value());
  auto gone = read_os_credential(target);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->found) << "an older item under the first user name survived";
  EXPECT_TRUE(delete_os_credential(target).has_value());
}

TEST_F(SecretServiceTest, IllFormedSecretReadsWithReplacementCharacters) {
  const std::string target = fresh_target();
  // The literal is split after \xfe because a hex escape takes in as many hex digits as follow,
  // and c and d are hex digits. The string holds six bytes, two of which can never occur in UTF-8.
  ASSERT_TRUE(write_os_credential(target, "u",
                                  std::string("ab\xff\xfe"
                                              "cd"),
                                  false)
                  .has_value());
  auto lookup = read_os_credential(target);
  ASSERT_TRUE(lookup.has_value() && lookup->found);
  // Each bad byte becomes its own U+FFFD, which is EF BF BD in UTF-8, so the two bad bytes turn
  // into six and the six-byte secret reads as ten.
  EXPECT_EQ(lookup->secret.view(),
            "ab\xEF\xBF\xBD\xEF\xBF\xBD"
            "cd");
  // The record read hands back the stored bytes unchanged. Code that must tell a damaged secret
  // from a good one has to use it, since the plain lookup has already replaced the evidence.
  auto record = read_os_credential_record(target);
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->secret.view(), std::string("ab\xff\xfe"
                                                  "cd"));
}

TEST_F(SecretServiceTest, NamedSecretsUseTheProgramsUserName) {
  // The name serves as the store target as it stands: the record is read back below under the same
  // string, with no prefix added.
  const std::string name = fresh_target("zorvik/mcp/test-");
  ASSERT_TRUE(store_secret(name, "mcp-token").has_value());
  auto record = read_os_credential_record(name);
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->user_name, "zorvik-studio");
  EXPECT_EQ((*record)->secret.view(), "mcp-token");
  EXPECT_TRUE(delete_stored_secret(name).has_value());
  EXPECT_TRUE(delete_stored_secret(name).has_value());
  EXPECT_FALSE(read_os_credential(name)->found);
}

TEST_F(AccountCredentialTest, SavedCredentialReadsBackValidated) {
  auto none = read_bearer_credential();
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  // The blanks around the bearer must be gone on reading. This test does not tell which side drops
  // them; the stored cases below, which bypass the saver, show that the reader trims by itself.
  ASSERT_TRUE(save_account_credential("tenant-1", "  " + kBearer + " ").has_value());
  auto saved = read_bearer_credential();
  // error() may be called only when the result holds no value, so the failure text first picks
  // between an empty result and a real error.
  ASSERT_TRUE(saved.has_value() && saved->has_value()) << (saved ? "none" : saved.error().message);
  EXPECT_EQ((*saved)->tenant, "tenant-1");
  EXPECT_EQ((*saved)->bearer.view(), kBearer);

  ASSERT_TRUE(delete_account_credential().has_value());
  EXPECT_FALSE(read_bearer_credential()->has_value());
  EXPECT_TRUE(delete_account_credential().has_value());
}

// Tests of the account credential run side by side on one keyring: each saves under a target of
// its own, which the programs it starts read too, and none touches the program's fixed target.
TEST_F(AccountCredentialTest, EachTestSavesUnderATargetOfItsOwnThatItsChildrenReadToo) {
  const std::string fixed = "ai.zorvik.studio.bearer";
  const std::string own = bearer_target();
  // The test's target is the fixed one plus a dot and a suffix. The environment check further down
  // cuts that suffix out again with substr(fixed.size() + 1), which skips the 23 characters of the
  // fixed name and the dot.
  ASSERT_TRUE(own.starts_with(fixed + ".")) << own;
  ASSERT_TRUE(save_account_credential("tenant-1", kBearer).has_value());
  // Asks the keyring through a separate program, so the check does not rest on the code under
  // test. DBUS_SESSION_BUS_ADDRESS must be set, because a std::string cannot be built from a null
  // pointer.
  const auto lookup = [](const std::string& target) {
    const std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")}};
    return run_process({"/usr/bin/secret-tool", "lookup", "target", target}, {.env = env});
  };
  EXPECT_EQ(lookup(own).out, kBearer);
  EXPECT_NE(lookup(fixed).exit_code, 0) << "the fixed target holds a credential";
  // A child given an environment of its own still gets the test's target.
  const auto env = run_process({"/usr/bin/env"}, {.env = std::map<std::string, std::string>{}});
  // The search text runs from the variable's name to the newline, so a longer value that merely
  // begins with the suffix does not match.
  EXPECT_NE(
      env.out.find(std::string(test_seams::kTestAccountTargetVariable) + "=" + own.substr(fixed.size() + 1) + "\n"),
      std::string::npos)
      << env.out;

  {
    // Another test of this process (its suite's tests share one under the sanitizers) has another.
    const AccountCredentialTurn next;
    // While next is alive, bearer_target() gives a different target, and the credential saved
    // above cannot be seen through it.
    EXPECT_NE(bearer_target(), own);
    EXPECT_FALSE(read_bearer_credential()->has_value());
  }
  // The end of the block destroyed next, which must bring back the earlier target with its
  // credential still stored.
  EXPECT_EQ(bearer_target(), own);
  EXPECT_TRUE(read_bearer_credential()->has_value());
}

TEST_F(AccountCredentialTest, ATenantThatCannotBeTheMarkerIsRefusedBeforeSaving) {
  // The four values break one rule each: blanks around the name, nothing at all, a control
  // character, and 201 units where 200 is the limit. The third literal is split because b would
  // otherwise be read as part of the hex escape.
  for (const std::string& tenant : std::vector<std::string>{" tenant ", "",
                                                            "a\x01"
                                                            "b",
                                                            std::string(201, 't')}) {
    auto saved = save_account_credential(tenant, kBearer);
    ASSERT_FALSE(saved.has_value());
    // The message speaks of the marker although a credential is being saved: the tenant has to
    // pass the marker's rules first. The saver is stricter than the reader here, which trims a
    // stored tenant with blanks around it and accepts it.
    EXPECT_EQ(saved.error(), (Error{"credential_invalid", "active tenant marker has an invalid shape"}));
    EXPECT_FALSE(read_bearer_credential()->has_value()) << "saved anyway: " << tenant;
  }
}

// The lenient entry of the readers that validate the credential themselves: nothing dropped,
// nothing refused.
TEST_F(AccountCredentialTest, TheEntryKeepsAnEmptySecretAndReadsAMissingUserNameAsEmpty) {
  // The saver accepts an empty bearer, which read_bearer_credential would refuse as having an
  // invalid shape. That makes it a fitting input to show that the entry read does not validate.
  ASSERT_TRUE(save_account_credential("tenant-1", "").has_value());
  auto entry = read_bearer_credential_entry();
  ASSERT_TRUE(entry.has_value() && entry->has_value());
  EXPECT_EQ((*entry)->user_name, "tenant-1");
  EXPECT_EQ((*entry)->secret.view(), "");

  // The record is built by hand, so this half of the test exercises the decoding alone, without
  // the keyring.
  const AccountRecord nameless{std::nullopt, SecretString("token")};
  const BearerCredentialEntry decoded = decode_bearer_credential_entry(nameless);
  EXPECT_EQ(decoded.user_name, "");
  EXPECT_EQ(decoded.secret.view(), "token");
}

// One stored user name and secret with the outcome expected on reading. The name also becomes part
// of the test's name, so it must be unique and hold only letters, digits and underscores.
struct StoredCase {
  const char* name;
  std::string user;
  std::string secret;
  std::string error;  // empty: valid
};

// GoogleTest finds this overload by argument lookup and uses it when it prints the parameter,
// which keeps control bytes and secrets of a thousand bytes out of the test output.
void PrintTo(const StoredCase& c, std::ostream* out) { *out << c.name; }

class StoredAccountCredential : public AccountCredentialTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredAccountCredential, IsCheckedWhenRead) {
  const StoredCase& c = GetParam();
  // Written around the saver, as another program or an older version might have.
  ASSERT_TRUE(write_os_credential(bearer_target(), c.user, c.secret, false).has_value());
  auto read = read_bearer_credential();
  if (c.error.empty()) {
    ASSERT_TRUE(read.has_value() && read->has_value()) << (read ? "none" : read.error().message);
    // The stored values still carry their blanks, so the expectation trims them: "  tenant \t"
    // must come back as "tenant".
    EXPECT_EQ((*read)->tenant, std::string(unicode::trim_white_space(c.user)));
    EXPECT_EQ((*read)->bearer.view(), std::string(unicode::trim_white_space(c.secret)));
    return;
  }
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), (Error{"credential_invalid", c.error}));
}

// Joins n copies of piece and works on bytes, so a multi-byte character stays whole. Zero or a
// negative n gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The limits are tested from both sides. Tenant size counts UTF-16 units: the emoji takes four
// bytes but two units, so 100 of them make 400 bytes and 200 units, pass the size limit that stops
// 201 letters, and fail the later shape check. Bearer length counts after trimming: "
// 123456789012345 " is 17 bytes as stored but 15 once trimmed, and is refused. The bearers with an
// inner blank or U+00A0 are long enough, so the blank alone condemns them. \xC3 is ill-formed
// because no continuation byte follows it.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, StoredAccountCredential,
    ::testing::Values(StoredCase{"tenant_of_200_units", std::string(200, 't'), kBearer, ""},
                      StoredCase{"tenant_with_blanks_around", "  tenant \t", kBearer, ""},
                      StoredCase{"tenant_of_201_units", std::string(201, 't'), kBearer,
                                 "Windows credential tenant exceeds the size limit"},
                      StoredCase{"tenant_of_200_units_in_400_bytes", repeat("\xF0\x9F\x98\x80", 100), kBearer,
                                 "native credential tenant has an invalid shape"},
                      StoredCase{"tenant_blank", "   ", kBearer, "native credential tenant has an invalid shape"},
                      StoredCase{"tenant_with_control",
                                 "ten\xC2\x85"
                                 "ant",
                                 kBearer, "native credential tenant has an invalid shape"},
                      StoredCase{"bearer_not_utf8", "t", "\xC3" + kBearer, "native credential bearer is not UTF-8"},
                      StoredCase{"bearer_of_15_bytes", "t", " 123456789012345 ",
                                 "native credential bearer has an invalid shape"},
                      StoredCase{"bearer_with_inner_blank", "t", "01234567 89abcdefgh",
                                 "native credential bearer has an invalid shape"},
                      StoredCase{"bearer_with_inner_nbsp", "t",
                                 "01234567\xC2\xA0"
                                 "89abcdefgh",
                                 "native credential bearer has an invalid shape"},
                      StoredCase{"bearer_empty", "t", "", "native credential bearer has an invalid shape"},
                      StoredCase{"bearer_of_1025_bytes", "t", std::string(1025, 'b'),
                                 "native credential bearer has an invalid shape"},
                      StoredCase{"bearer_of_1024_bytes", "t", std::string(1024, 'b'), ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(NoSecretService, EveryCallFailsClosedWithAClearMessage) {
  // The threadsafe style runs the binary anew for the child, so no bus connection of an earlier
  // test is inherited, and the changed address stays in that child. The child exits with 1 if any
  // call succeeds; otherwise it prints the five errors in call order for the pattern to match. The
  // saved tenant and bearer are well formed, so that error comes from the store and not from
  // validation.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process whose session bus address leads nowhere.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zorvik-test-bus", 1);
        auto read = read_os_credential("ai.zorvik.studio.test.none");
        auto written = write_os_credential("ai.zorvik.studio.test.none", "u", "secret", false);
        auto deleted = delete_os_credential("ai.zorvik.studio.test.none");
        auto bearer = read_bearer_credential();
        auto saved = save_account_credential("tenant", kBearer);
        if (read || written || deleted || bearer || saved) std::exit(1);
        std::cerr << display_credential_store_error(read.error()) << "\n"
                  << display_credential_store_error(written.error()) << "\n"
                  << display_credential_store_error(deleted.error()) << "\n"
                  << bearer.error().code << " " << bearer.error().message << "\n"
                  << saved.error().code << " " << saved.error().message << "\n";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "CredReadW: no Secret Service answered on the session bus: .*\n"
      "CredWriteW: no Secret Service answered on the session bus: .*\n"
      "CredDeleteW: no Secret Service answered on the session bus: .*\n"
      "credential_read_failed secret store read failed: no Secret Service answered on the session bus: .*\n"
      "credential_manager_failed secret store write: no Secret Service answered on the session bus: ");
}

// Gives each test an empty home directory. home must stay declared before home_env, whose
// initializer reads its path, because members are built in declaration order. USERPROFILE gets no
// value, so it cannot supply a home in place of HOME.
class MarkerTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  fs::path data() const { return home.path() / ".zorvik-studio"; }
  fs::path marker() const { return data() / "active-tenant"; }
  // Lists a folder's entries by name, without descending into subfolders. Directory iteration has
  // no defined order, so the names are sorted to allow comparison with a fixed list. A folder that
  // does not exist makes the iterator throw.
  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(MarkerTest, IsWrittenOwnerOnlyAndReplaced) {
  ASSERT_EQ(active_tenant_marker_path(), marker());
  ASSERT_TRUE(write_active_tenant_marker("tenant-1").has_value());
  EXPECT_EQ(read_text_file(marker()), "tenant-1");
  struct stat st {};
  ASSERT_EQ(stat(marker().c_str(), &st), 0);
  // The mask 07777 keeps the set-user, set-group and sticky bits beside the nine permission bits,
  // so a stray special bit fails the test too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_TRUE(write_active_tenant_marker("tenant-2").has_value());
  EXPECT_EQ(read_text_file(marker()), "tenant-2");
  // The complete listing is compared, so a temporary file left beside the marker by either write
  // would show up.
  EXPECT_EQ(names(data()), std::vector<std::string>{"active-tenant"});

  ASSERT_TRUE(remove_active_tenant_marker().has_value());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(remove_active_tenant_marker().has_value());
}

TEST_F(MarkerTest, RefusalsWriteNothingAndLeaveNoTemporaryFile) {
  auto blank = write_active_tenant_marker(" tenant ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), (Error{"credential_invalid", "active tenant marker has an invalid shape"}));
  // The tenant is checked before anything is created: even the data folder must not exist after
  // the refusal.
  EXPECT_FALSE(fs::exists(data()));

  // A data folder that is a link leads somewhere else: refused, the target untouched.
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, data());
  auto linked = write_active_tenant_marker("tenant-1");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), (Error{"credential_write_failed", "active tenant marker parent is untrusted"}));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Removes the link itself and not the folder it leads to. It has to go so that the next step can
  // create a real data folder under the same name.
  fs::remove(data());

  // A folder where the marker should be: the rename fails and the temporary file goes.
  fs::create_directories(marker() / "inside");
  auto blocked = write_active_tenant_marker("tenant-1");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().code, "credential_write_failed");
  // Error 21 is EISDIR, which Linux returns when a plain file is renamed onto a directory.
  EXPECT_EQ(blocked.error().message, "Is a directory (os error 21)");
  EXPECT_EQ(names(data()), std::vector<std::string>{"active-tenant"});
}

// A USERPROFILE made of blanks counts as no home directory, just like a missing HOME. The tenant
// passed to the write is valid, so its error can only stem from the missing home.
TEST(MarkerWithoutHome, SaysSo) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", "  ");
  const Error env{"credential_env", "home directory unavailable"};
  EXPECT_EQ(active_tenant_marker_path().error(), env);
  EXPECT_EQ(write_active_tenant_marker("tenant").error(), env);
  EXPECT_EQ(remove_active_tenant_marker().error(), env);
}

}  // namespace
}  // namespace zorvik::test
