// The wizard's account commands against the private Secret Service: what a save stores (the
// credential, then the owner-only marker), what every refused save leaves (exactly what was there
// before), reading back, signing out, and the loader the model callers use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/foundation/local_tool_credentials.h"
#include "core/foundation/os_credential_store.h"
#include "core/model/account_client.h"
#include "core/setup/setup_commands_fixture.h"
#include "support/secret_session.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

// The command takes one parameter that is itself named "args", hence the object within an object.
Json save_args(std::string tenant, std::string token) {
  return Json{{"args", Json{{"tenant_id", std::move(tenant)}, {"bearer_token", std::move(token)}}}};
}

// Member order matters: home must exist before home_env reads its path, and since members are
// destroyed in reverse, HOME is restored before the folder object goes away.
class WizardAccount : public AccountCredentialTest {
 protected:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};

  fs::path marker() const { return home.path() / ".zorvik-studio" / "active-tenant"; }
  // Gives "null" for a successful save and the error as JSON text for a refused one, so tests
  // compare whole answers.
  std::string save(const std::string& tenant, const std::string& token) {
    return setup_outcome_text(run_setup_command("wizard_save_credentials", save_args(tenant, token)));
  }
  std::string status() { return setup_outcome_text(run_setup_command("wizard_status")); }
  std::string load() { return setup_outcome_text(run_setup_command("wizard_load_credentials")); }
};

TEST_F(WizardAccount, SaveStoresCredentialAndMarkerThenSignOutRemovesBoth) {
  EXPECT_EQ(status(), R"({"credentials_present":false,"tenant_id":null,"wizard_complete":false})");
  // Loading with nothing saved is an ordinary answer, not an error.
  EXPECT_EQ(load(), "null");

  ASSERT_EQ(save("tenant-1", "token-one-0123456789"), "null");
  EXPECT_EQ(status(), R"({"credentials_present":true,"tenant_id":"tenant-1","wizard_complete":true})");
  EXPECT_EQ(load(), R"({"tenant_id":"tenant-1","bearer_token":"token-one-0123456789"})");
  // The marker holds the bare tenant, with no line end or JSON around it.
  EXPECT_EQ(read_text_file(marker()), "tenant-1");
  EXPECT_EQ(mode_of(marker()), 0600u);

  // A second save replaces both; a tenant of exactly 200 bytes and an empty token are accepted.
  const std::string longest(200, 't');
  // 200 bytes is the last length accepted; the refused cases below try 201.
  ASSERT_EQ(save(longest, ""), "null");
  EXPECT_EQ(load(), R"({"tenant_id":")" + longest + R"(","bearer_token":""})");
  EXPECT_EQ(read_text_file(marker()), longest);

  EXPECT_EQ(setup_outcome_text(run_setup_command("wizard_clear_credentials")), "null");
  EXPECT_EQ(status(), R"({"credentials_present":false,"tenant_id":null,"wizard_complete":false})");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(setup_outcome_text(run_setup_command("wizard_clear_credentials")), "null") << "nothing to remove is fine";
}

// One refused save. The name becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct BadSave {
  const char* name;
  std::string tenant;
  std::string token;
  // When set, the data folder is swapped for a symbolic link before the save is tried.
  bool link_data_folder = false;
  std::string error;  // the whole rejection
};

// GoogleTest finds this by argument-dependent lookup and prints the short name; otherwise a
// failure would dump the raw bytes of the struct.
void PrintTo(const BadSave& c, std::ostream* out) { *out << c.name; }

class RefusedSave : public WizardAccount, public ::testing::WithParamInterface<BadSave> {};

// Each refusal answers its error, never quotes the token, and leaves the credential and marker
// saved before as they were.
TEST_P(RefusedSave, LeavesWhatWasSavedBefore) {
  const BadSave& c = GetParam();
  ASSERT_EQ(save("tenant-before", "token-before-0123456789"), "null");
  const fs::path elsewhere = home.path() / "elsewhere";
  // The real folder moves to "kept" and its old name becomes a link to an empty folder. A save
  // that followed the link would leave a file in "elsewhere", and one that did not leaves both
  // folders as they are.
  if (c.link_data_folder) {
    fs::create_directory(elsewhere);
    fs::rename(home.path() / ".zorvik-studio", home.path() / "kept");
    fs::create_directory_symlink(elsewhere, home.path() / ".zorvik-studio");
  }
  const std::string answer = save(c.tenant, c.token);
  EXPECT_EQ(answer, c.error);
  // The first eight bytes stand for the token, so a partly quoted one is caught too: for
  // "token-new-0123456789" the answer may not contain "token-ne". Shorter tokens would match by
  // chance too easily.
  if (c.token.size() > 8) {
    EXPECT_EQ(answer.find(c.token.substr(0, 8)), std::string::npos) << "the token was shown";
  }

  // This holds for the link case as well: although the refusal there concerns the marker's folder,
  // the stored credential must still be the earlier one.
  EXPECT_EQ(load(), R"({"tenant_id":"tenant-before","bearer_token":"token-before-0123456789"})");
  if (c.link_data_folder) {
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "written through the link";
    EXPECT_EQ(read_text_file(home.path() / "kept" / "active-tenant"), "tenant-before");
  } else {
    EXPECT_EQ(read_text_file(marker()), "tenant-before");
  }
}

// Shared by the tenant cases: a bad tenant is reported as a bad marker, because the marker's
// content is the tenant.
const std::string kInvalidTenant =
    R"({"kind":"credential_invalid","message":"active tenant marker has an invalid shape"})";

// The next-line case is U+0085, two bytes in UTF-8. Its literal is split because a hex escape
// takes every hex digit that follows, and the "a" of "ant" would join \x85. The token with a NUL
// needs its length given, 9 + 1 + 11 = 21, or the string would end at the NUL. The long token is
// 1048576 bytes against a cap of 2560; it passes the shape check and is refused by the store's
// write, hence the other kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSave,
    ::testing::Values(
        BadSave{"empty_tenant", "", "token-new-0123456789", false, kInvalidTenant},
        BadSave{"tenant_of_201_bytes", std::string(201, 't'), "token-new-0123456789", false, kInvalidTenant},
        BadSave{"tenant_with_leading_blank", " tenant", "token-new-0123456789", false, kInvalidTenant},
        BadSave{"tenant_with_tab", "ten\tant", "token-new-0123456789", false, kInvalidTenant},
        BadSave{"tenant_with_next_line",
                "ten\xC2\x85"
                "ant",
                "token-new-0123456789", false, kInvalidTenant},
        BadSave{
            "token_with_nul", "tenant-new", std::string("token-new\0-0123456789", 21), false,
            R"({"kind":"credential_invalid","message":"the bearer token holds a line break or control character"})"},
        BadSave{
            "token_of_one_mebibyte", "tenant-new", std::string(1 << 20, 'k'), false,
            R"({"kind":"credential_manager_failed","message":"secret store write: the token is longer than the 2560 bytes kept"})"},
        BadSave{"marker_folder_is_a_link", "tenant-new", "token-new-0123456789", true,
                R"({"kind":"credential_write_failed","message":"active tenant marker parent is untrusted"})"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(WizardAccount, MalformedArgumentsAreRefusedBeforeAnythingIsStored) {
  // These rejections are plain JSON strings, not objects with a kind. The third case has both keys
  // misnamed, and the answer names only tenant_id, the first field missed.
  const struct {
    Json args;
    const char* rejection;
  } cases[] = {
      {Json::object(), R"("command wizard_save_credentials missing required key args")"},
      {Json{{"args", Json{{"tenant_id", "t"}}}},
       R"("invalid args `args` for command `wizard_save_credentials`: missing field `bearer_token`")"},
      {Json{{"args", Json{{"tenantId", "t"}, {"bearer", "x"}}}},
       R"("invalid args `args` for command `wizard_save_credentials`: missing field `tenant_id`")"},
      {Json{{"args", Json{{"tenant_id", 7}, {"bearer_token", "x"}}}},
       R"("invalid args `args` for command `wizard_save_credentials`: invalid type for field `tenant_id`: expected a string, found a number")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(setup_outcome_text(run_setup_command("wizard_save_credentials", c.args)), c.rejection);
  // One check after the loop covers all four calls, since a credential stored by any of them would
  // still show.
  EXPECT_EQ(status(), R"({"credentials_present":false,"tenant_id":null,"wizard_complete":false})");
}

TEST_F(WizardAccount, ACredentialWithoutAUserNameReadsAsAnEmptyTenant) {
  // Written straight to the store, past the save, so this test creates no marker. The status still
  // says complete, which shows that it follows from the credential, and the tenant is "" where an
  // absent credential gives null.
  ASSERT_TRUE(foundation::write_os_credential(foundation::bearer_target(), "", "tok", false));
  EXPECT_EQ(status(), R"({"credentials_present":true,"tenant_id":"","wizard_complete":true})");
}

TEST_F(WizardAccount, ModelCallersLoadTheTokenOrASignUpError) {
  // The loader is tried on both sides of a save: first it must give an "auth" error for the caller
  // to show, then the token alone, without its tenant.
  auto none = model::load_wizard_credentials();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, "auth");
  EXPECT_EQ(none.error().message, "no Quillmere credentials saved (sign up first)");
  ASSERT_EQ(save("tenant-1", "token-one-0123456789"), "null");
  auto token = model::load_wizard_credentials();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->view(), "token-one-0123456789");
}

// A locked keyring, in a session of its own so that no other test meets it: this test runs
// itself again inside a private bus whose keyring daemon was unlocked, then locked. No display
// is named, so the keyring's unlock prompt cannot be shown and the store refuses.
constexpr const char* kLockedChild = "ZORVIK_TEST_LOCKED_KEYRING_CHILD";

TEST(WizardLockedKeyring, ASaveIsRefusedAndStoresNothing) {
  // The variable marks the inner run. That run must return before the launch below, or each child
  // would start another.
  if (std::getenv(kLockedChild) != nullptr) {
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    const std::string answer = setup_outcome_text(
        run_setup_command("wizard_save_credentials", save_args("tenant-locked", "token-locked-0123456789")));
    // Only the start is compared, because the rest of the message carries the store's own reason.
    EXPECT_TRUE(answer.starts_with(R"({"kind":"credential_manager_failed","message":"secret store )")) << answer;
    EXPECT_EQ(answer.find("token-locked"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.path() / ".zorvik-studio" / "active-tenant"));
    const std::string status = setup_outcome_text(run_setup_command("wizard_status"));
    // Either answer will do for a locked keyring: nothing found, or a failure to read. What must
    // not appear is a credential reported as present.
    EXPECT_TRUE(status == R"({"credentials_present":false,"tenant_id":null,"wizard_complete":false})" ||
                status.starts_with(R"({"kind":"credential_manager_failed")"))
        << status;
    return;
  }
  if (std::getenv("ZORVIK_TEST_SESSION_DIR") == nullptr) GTEST_SKIP() << "needs the test session's programs";
  // The script gives the keyring folders of its own, starts the daemon in the background and polls
  // up to 100 times, 0.1 seconds apart, until the default collection answers. Only then can the
  // login collection be locked. Last it runs "$0", which is this test program, because sh -c takes
  // the first argument after the script as $0.
  const std::string script =
      "set -e\n"
      "export XDG_DATA_HOME=\"$TMP_HOME/data\" XDG_RUNTIME_DIR=\"$TMP_HOME/run\"\n"
      "mkdir -p -m 700 \"$XDG_DATA_HOME\" \"$XDG_RUNTIME_DIR\"\n"
      "echo zorvik-test-keyring | /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets "
      ">/dev/null 2>&1 &\n"
      "for i in $(seq 100); do /usr/bin/gdbus call --session --dest org.freedesktop.secrets --object-path "
      "/org/freedesktop/secrets/aliases/default --method org.freedesktop.DBus.Properties.Get "
      "org.freedesktop.Secret.Collection Locked >/dev/null 2>&1 && break; sleep 0.1; done\n"
      "/usr/bin/gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.Lock \"[objectpath '/org/freedesktop/secrets/collection/login']\" "
      ">/dev/null\n"
      "\"$0\" --gtest_filter=WizardLockedKeyring.ASaveIsRefusedAndStoresNothing\n";
  TempDir session_home;
  // Resolved here, in the test process, because /proc/self names whichever process reads it;
  // inside the script it would be another program.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto ran = run_process(
      {"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script, self},
      {.env = std::map<std::string, std::string>{{kLockedChild, "1"}, {"TMP_HOME", session_home.path().string()}},
       .timeout_seconds = 60});
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  // The exit code alone proves little: GoogleTest also exits with 0 when a filter matches nothing.
  // If this test is renamed, the filter in the script must change with it.
  EXPECT_NE(ran.out.find("[  PASSED  ] 1 test"), std::string::npos) << ran.out << ran.err;
}

TEST(WizardErrorDebugForm, QuotesBothMembers) {
  // Quotes inside a member come out escaped, so the message stays one quoted string.
  EXPECT_EQ(foundation::wizard_error_debug({"credential_manager_failed", "secret store read: \"locked\""}),
            R"(WizardError { kind: "credential_manager_failed", message: "secret store read: \"locked\"" })");
}

}  // namespace
}  // namespace zorvik::test
