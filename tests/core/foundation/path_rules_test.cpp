// Path rules on a temporary home: resolving user paths (home, relative, localized folder
// names), lexical normalisation, authorization paths compared as bytes, and the location
// classes of credentials, browser profiles, Git internals and the data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/path_rules.h"
#include "support/test_support.h"

namespace zorvik::foundation {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Gives each test its own temporary folder, with a "home" subfolder that HOME names. Members are
// built in the order written: home takes its path from temp, and home_env its value from home, so
// reordering them would read a member before it is built.
class PathRulesTest : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path home = temp.path() / "home";
  ScopedEnv home_env{"HOME", home.string()};
  // USERPROFILE can also name the home folder, so a value inherited from the machine running the
  // tests could change the answers. A test that needs it sets its own.
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  ScopedEnv fixed_env{"CFFIXED_USER_HOME", std::nullopt};

  // The folder must really exist: some tests call fs::canonical on it, which fails for a missing
  // path.
  void SetUp() override { fs::create_directories(home); }

  void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  // Folds a path or an error into one string, the error as "code: message", so a single table can
  // hold successes and failures side by side.
  std::string resolved(std::string_view text) {
    auto r = resolve_user_path(text);
    return r ? r->string() : r.error().code + ": " + r.error().message;
  }
  // Takes a path without a leading slash: the / operator of fs::path drops its left side when the
  // right side is absolute, so h("/x") would give "/x".
  std::string h(std::string_view rest) const { return (home / rest).string(); }
};

// Turns an empty answer into "none", so tables can state "no class" as plain text and a failure
// prints readable words.
std::string word(std::optional<std::string_view> c) { return c ? std::string(*c) : "none"; }

TEST_F(PathRulesTest, ResolvesHomeRelativeAndLexicalForms) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Blanks around the text are dropped, U+3000 included, so text made only of them counts as
  // empty. Only a bare ~ or ~/ means the home folder; "~bob" is an ordinary folder name under it.
  // In "/a/../../b" the first .. removes a and the second has nothing above the root to remove,
  // leaving "/b". The NUL case passes a length of 3, because a string built from the bare literal
  // would end at "a".
  const std::vector<Case> cases = {
      {"  ~/notes.txt \t", h("notes.txt")},
      {"~", home.string()},
      {"~bob/x", h("~bob/x")},
      {"a/./b", h("a/b")},
      {"/a/../../b", "/b"},
      {"/a/b/../c/.", "/a/c"},
      {"~/../outside", (temp.path() / "outside").string()},
      {"", "invalid_args: path is empty"},
      {" \u3000 ", "invalid_args: path is empty"},
      {std::string("a\0b", 3), "invalid_args: path contains a NUL byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved(c.text), c.expected) << c.text;
}

TEST_F(PathRulesTest, RelativePathsNeedAHomeFolderAbsoluteOnesDoNot) {
  // A HOME of blanks only counts as not set. With USERPROFILE also without a value, relative paths
  // and ~ fail with the same error, while an absolute path needs neither.
  ScopedEnv blank_home{"HOME", "  "};
  const std::string no_home =
      "no_home: neither HOME nor USERPROFILE names a directory, so a relative path cannot be resolved. Pass an "
      "absolute path.";
  EXPECT_EQ(resolved("docs/a.txt"), no_home);
  EXPECT_EQ(resolved("~"), no_home);
  EXPECT_EQ(resolved("/docs/a.txt"), "/docs/a.txt");
  // HOME is still blank here, so this answer can only come from USERPROFILE.
  ScopedEnv profile{"USERPROFILE", home.string()};
  EXPECT_EQ(resolved("docs/a.txt"), h("docs/a.txt"));
}

TEST_F(PathRulesTest, LocalizedFolderNamesMapToTheStandardFolderThatExists) {
  // Nothing exists: the path stays as written.
  EXPECT_EQ(resolved("descargas/report.pdf"), h("descargas/report.pdf"));
  // The same spelling resolved to itself a moment ago, so the mapping depends on which folders
  // exist at the time of the call.
  fs::create_directories(home / "Downloads");
  fs::create_directories(home / "Videos");
  EXPECT_EQ(resolved("descargas/report.pdf"), h("Downloads/report.pdf"));
  // Only the first name is replaced. The rest, a/b, is kept as written although nothing exists
  // there.
  EXPECT_EQ(resolved("~/Téléchargements/a/b"), h("Downloads/a/b"));
  // The full lower-case form of a capital dotted I is an i followed by U+0307.
  EXPECT_EQ(resolved("\u0130ndirilenler/x"), h("Downloads/x"));
  EXPECT_EQ(resolved("i\u0307ndirilenler/x"), h("Downloads/x"));
  // Movies is tried before Videos.
  EXPECT_EQ(resolved("Películas/a.mp4"), h("Videos/a.mp4"));
  // Now that both folders exist, the path that just led to Videos leads to Movies.
  fs::create_directories(home / "Movies");
  EXPECT_EQ(resolved("Películas/a.mp4"), h("Movies/a.mp4"));
  // A localized folder that exists under its own name is used as it is; on a case-sensitive
  // file system "Descargas" is not "descargas".
  fs::create_directories(home / "Descargas");
  EXPECT_EQ(resolved("Descargas/report.pdf"), h("Descargas/report.pdf"));
  EXPECT_EQ(resolved("descargas/report.pdf"), h("Downloads/report.pdf"));
  // Only a name directly under the home folder is an alias.
  EXPECT_EQ(resolved("work/descargas/x"), h("work/descargas/x"));
  EXPECT_EQ(resolved("/srv/descargas/x"), "/srv/descargas/x");
}

TEST_F(PathRulesTest, AuthorizationPathsCompareAsBytes) {
  // Reports one of three outcomes as text: "same", "different" or the error. An invalid path is an
  // error and not merely "different", so a caller must handle both.
  auto same = [](const char* a, const char* b) {
    auto r = same_authorization_path(a, b);
    return r ? (*r ? "same" : "different") : r.error().code + ": " + r.error().message;
  };
  EXPECT_EQ(same("/home/a/Report", "/home/a/report"), "different");
  // A trailing slash is ignored, yet the root, which is nothing but a slash, still compares as a
  // path of its own.
  EXPECT_EQ(same("/tmp/", "/tmp"), "same");
  EXPECT_EQ(same("/", "/"), "same");
  EXPECT_EQ(same("tmp", "/tmp"), "invalid_authorization_path: authorization paths must be absolute");
  // Where normalize_path_lexically would turn "/a//b" into "/a/b", the comparison refuses it. The
  // . and .. components below are refused too, even where removing them would make both sides
  // equal.
  EXPECT_EQ(same("/a//b", "/a/b"), "invalid_authorization_path: authorization paths cannot contain empty components");
  EXPECT_EQ(same("/a/./b", "/a/b"), "invalid_authorization_path: authorization path contains an unsafe component");
  EXPECT_EQ(same("/a/../b", "/b"), "invalid_authorization_path: authorization path contains an unsafe component");
  // The byte 0xFF never occurs in UTF-8, so this path cannot be valid text.
  EXPECT_EQ(same("/a/\xff", "/a"), "invalid_authorization_path: authorization paths must be valid Unicode");

  // Containment goes by whole components and a path lies within itself. "/ab" starts with the text
  // "/a" but is a different folder, and "/A" differs from "/a" by case.
  EXPECT_TRUE(path_is_within("/a/b", "/a"));
  EXPECT_TRUE(path_is_within("/a", "/a"));
  EXPECT_FALSE(path_is_within("/ab", "/a"));
  EXPECT_FALSE(path_is_within("/A/b", "/a"));
}

// Needs no fixture, since the class comes from the names in the path alone and none of these files
// has to exist.
TEST(PathRules, ProtectedPathRulesMatchNamesTextually) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // Case is ignored for names such as .GIT and .SSH. A longer name is not a match by its
  // beginning: .envrc, keyrings-old and google-chrome-notes.txt all give "none". In the data
  // folder, attachments and workspace are exempt only directly beneath it, so state/attachments is
  // still protected, as is the folder itself.
  const std::vector<Case> cases = {
      {"/srv/repo/.git/HEAD", "git_internal_state"},
      {"/srv/repo/.GIT/config", "git_internal_state"},
      {"/home/a/.SSH/key", "credential_store"},
      {"/home/a/Library/Keychains/login.db", "credential_store"},
      {"/srv/proj/.env.local", "credential_file"},
      {"/srv/proj/.env", "credential_file"},
      {"/srv/proj/.envrc", "none"},
      {"/home/a/.bashrc", "credential_file"},
      {"/home/a/.config/autostart/x.desktop", "host_autostart_or_shell_state"},
      // The file name rule comes before the browser rule.
      {"/x/Google/Chrome/User Data/Default/Cookies", "credential_file"},
      {"/x/Google/Chrome/User Data/Default/History", "authenticated_browser_profile"},
      {"/home/a/.mozilla/firefox/Profiles/x", "authenticated_browser_profile"},
      // This platform's credential stores and browser profiles, matched as whole names.
      {"/home/a/.local/share/keyrings/login.keyring", "credential_store"},
      {"/home/a/.local/share/keyrings", "credential_store"},
      {"/home/a/.local/share/kwalletd/kdewallet.kwl", "credential_store"},
      {"/home/a/.kde/share/apps/kwallet/kdewallet.kwl", "credential_store"},
      {"/home/a/.password-store/mail/work.gpg", "credential_store"},
      {"/home/a/.local/share/keyrings-old/notes.txt", "none"},
      {"/home/a/.config/google-chrome/Default/Login Data", "credential_file"},
      {"/home/a/.config/google-chrome/Default/History", "authenticated_browser_profile"},
      {"/home/a/.config/microsoft-edge/Default/Web Data", "authenticated_browser_profile"},
      {"/home/a/.mozilla/firefox/x1.default-release/logins.json", "authenticated_browser_profile"},
      {"/home/a/.config/google-chrome-notes.txt", "none"},
      {"/home/a/.zorvik-studio/attachments/x.txt", "none"},
      {"/home/a/.zorvik-studio/workspace/a.txt", "none"},
      {"/home/a/.zorvik-studio/vault.sqlite3", "quillmere_authority_state"},
      {"/home/a/.zorvik-studio", "quillmere_authority_state"},
      {"/home/a/.zorvik-studio/state/attachments", "quillmere_authority_state"},
      {"/home/a/notes.txt", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(word(classify_protected_path(c.path)), c.expected) << c.path;
}

TEST_F(PathRulesTest, SensitiveLocationsAndTheWorkspaceExemption) {
  // Each path has two expected answers: components is for classify_sensitive_components, sensitive
  // for classify_sensitive_path. They differ where the second is stricter: a .env in the workspace
  // gives "none" and then "credential_file". The workspace exemption does not cover .ssh, which
  // keeps its class in both.
  struct Case {
    std::string path;
    const char* components;
    const char* sensitive;
  };
  const std::vector<Case> cases = {
      {h(".ssh/id_rsa"), "ssh_credentials", "ssh_credentials"},
      {"/mnt/backup/.aws/credentials", "aws_credentials", "aws_credentials"},
      {h(".zorvik-studio/workspace/.ssh/k"), "ssh_credentials", "ssh_credentials"},
      {h(".zorvik-studio/workspace/notes.txt"), "none", "none"},
      {h(".zorvik-studio/workspace/.env"), "none", "credential_file"},
      {h(".zorvik-studio/state/x.json"), "quillmere_authority_state", "quillmere_authority_state"},
      {"/srv/x/.config/ghost/a", "github_credentials", "github_credentials"},
      {h(".netrc"), "netrc_credentials", "netrc_credentials"},
      {h(".config/pip/pip.conf"), "python_package_credentials", "python_package_credentials"},
      // The protected rules name the keyrings first; a home-relative location reached another way
      // still has its own class.
      {h(".local/share/keyrings/login.keyring"), "credential_store", "credential_store"},
      {h(".config/BraveSoftware/Brave-Browser/Default"), "browser_profile", "browser_profile"},
      // Home-relative locations are compared as bytes: another name is another file.
      {h(".Netrc"), "none", "none"},
      {h("project/.environment"), "none", "credential_file"},
      {h("project/.env"), "credential_file", "credential_file"},
      {h("project/.en"), "none", "none"},
      {h("notes.txt"), "none", "none"},
  };
  // Locations worked out once for a whole walk answer as each call working them out anew.
  const SensitiveLocations once = SensitiveLocations::current();
  for (const Case& c : cases) {
    EXPECT_EQ(word(classify_sensitive_components(c.path)), c.components) << c.path;
    EXPECT_EQ(word(classify_sensitive_components(c.path, once)), c.components) << c.path;
    EXPECT_EQ(word(classify_sensitive_path(c.path)), c.sensitive) << c.path;
  }
}

TEST_F(PathRulesTest, LinksAreClassifiedByWhereTheyLead) {
  fs::create_directories(home / ".config" / "chromium" / "Default");
  fs::create_directories(home / "docs");
  fs::create_directory_symlink(home / ".config" / "chromium", home / "docs" / "chrome");
  // Nothing in the written path docs/chrome/Default is a browser location; the class appears only
  // once the link is followed to .config/chromium/Default.
  EXPECT_EQ(word(classify_sensitive_path(home / "docs" / "chrome" / "Default")), "browser_profile");
  // A target not created yet inside a linked location is caught through the location's
  // lexical form as well.
  EXPECT_EQ(word(classify_sensitive_path(home / ".config" / "chromium" / "New")), "browser_profile");

  // A home folder reached through a link has two forms, each listed once.
  fs::create_directory_symlink(home, temp.path() / "home-link");
  ScopedEnv linked{"HOME", (temp.path() / "home-link").string()};
  // Both variables name the same link, so without removal of duplicates the two forms below would
  // be listed twice.
  ScopedEnv profile{"USERPROFILE", (temp.path() / "home-link").string()};
  const std::vector<fs::path> forms = home_dir_forms();
  // An assertion that ends the test, because the next lines index the list.
  ASSERT_EQ(forms.size(), 2U);
  EXPECT_EQ(forms[0], temp.path() / "home-link");
  EXPECT_EQ(forms[1], fs::canonical(home));
  EXPECT_EQ(word(classify_sensitive_path(temp.path() / "home-link" / ".netrc")), "netrc_credentials");
  // Must come after the variables are changed, since the locations are worked out from the home
  // folder in force at this call. The one result then has to recognise paths through the link and
  // through the real folder.
  const SensitiveLocations once = SensitiveLocations::current();
  EXPECT_EQ(word(classify_sensitive_components(fs::canonical(home) / ".netrc", once)), "netrc_credentials");
  EXPECT_EQ(word(classify_sensitive_components(temp.path() / "home-link" / ".zorvik-studio" / "workspace" / "a", once)),
            "none");
  EXPECT_TRUE(is_inside_assistant_workspace(fs::canonical(home) / ".zorvik-studio" / "workspace" / "a"));
}

TEST_F(PathRulesTest, MissingTailIsAppendedToTheRealAncestor) {
  fs::create_directories(home / "real" / "sub");
  fs::create_directory_symlink(home / "real", home / "link");
  // The expected paths start from the canonical form because the temporary folder may itself be
  // reached through a link.
  const fs::path real = fs::canonical(home / "real");
  EXPECT_EQ(canonicalize_with_missing_tail(home / "link" / "sub"), real / "sub");
  // The deepest part that exists, home/link, is resolved to home/real, and the missing
  // new/file.txt is then added unchanged.
  EXPECT_EQ(canonicalize_with_missing_tail(home / "link" / "new" / "file.txt"), real / "new" / "file.txt");
  // The folder "new" does not exist, so the path cannot be canonicalized and is only tidied as
  // text: new and .. cancel out, and link stays unresolved. The result is therefore link/sub, not
  // real/sub.
  EXPECT_EQ(canonicalize_or_normalize(home / "link" / "new" / ".." / "sub"), home / "link" / "sub");
  EXPECT_EQ(normalize_path_lexically(""), ".");
  // A leading .. in a relative path is dropped, not kept; then b and the final .. cancel out,
  // leaving "a".
  EXPECT_EQ(normalize_path_lexically("../a/./b/.."), "a");
  // Byte for byte: a path already in the form comes back as it is, any other is rebuilt.
  for (const auto& [given, normal] : std::vector<std::pair<std::string, std::string>>{
           {"/", "/"},
           {"/a/b.txt", "/a/b.txt"},
           {"/a/.b/..c", "/a/.b/..c"},
           {"/a//b", "/a/b"},
           {"//a", "/a"},
           {"/a/b/", "/a/b"},
           {"/a/./b", "/a/b"},
           {"/a/../b", "/b"},
           {"/..", "/"},
           {"a/b", "a/b"},
       }) {
    // Compares the stored text, because fs::path equality goes by components and would accept
    // "/a//b" as equal to "/a/b", hiding a path that was not rebuilt.
    EXPECT_EQ(normalize_path_lexically(given).native(), normal) << given;
  }
}

}  // namespace
}  // namespace zorvik::foundation
