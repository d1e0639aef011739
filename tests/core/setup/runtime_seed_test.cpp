// The built-in skills and memory seeds as a start leaves them on disk: what a fresh install
// writes, what an owner's own copy keeps, which copies get a marker, and that links and files
// put where a folder belongs are never written through.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "core/setup/runtime_seed.h"
#include "support/test_support.h"

namespace zorvik::setup {
namespace {

namespace fs = std::filesystem;

// The tests run the skill installer and the memory seeder against throwaway folders, then compare
// file bytes, permission modes, counts and log lines with what should be there. Expected skill
// text is taken from the built-in table itself, so the install tests check copying and leave the
// wording to the table test. Nothing creates the skills folder up front; a fresh install has to
// make it. For the memory notes, the parameterised cases pin the wording of memory_seed_texts, and
// the later tests use that function as their reference for what lands on disk.
class BuiltinSkills : public ::testing::Test {
 public:
  test::TempDir home;
  fs::path root() const { return home.path() / "agent-runtime" / "workspace" / "skills"; }
  // Throws on an unknown name, so a renamed or misspelled skill fails the test with that name in
  // the message.
  const context::BuiltinSkill& skill(std::string_view name) const {
    for (const auto& s : context::builtin_skills())
      if (s.name == name) return s;
    throw std::runtime_error("no built-in skill " + std::string(name));
  }
  Result<SkillInstallCounts> install() { return install_builtin_skills(root(), context::builtin_skills(), "9.9.9"); }
  // The marker sits beside SKILL.md in the skill's own folder, so a test can plant one or look for
  // one skill by skill.
  fs::path marker(std::string_view name) const { return root() / std::string(name) / ".quillmere-base.json"; }
};

TEST_F(BuiltinSkills, TheTableHoldsFortyDistinctCrlfDocumentsWithTheirFrontMatter) {
  const auto skills = context::builtin_skills();
  ASSERT_EQ(skills.size(), 40u);
  EXPECT_EQ(skills.front().name, "archivon-memory");
  EXPECT_EQ(skills[8].name, "instruction-adherence");
  EXPECT_EQ(skills.back().name, "orchestration");
  std::set<std::string> names;
  for (const auto& s : skills) {
    SCOPED_TRACE(s.name);
    names.insert(s.name);
    // The name in the front matter must equal the table's name, which is also the folder name the
    // installer uses.
    EXPECT_TRUE(s.text.starts_with("---\r\nname: " + s.name + "\r\n"));
    // Every line feed follows a carriage return.
    for (std::size_t at = 0; (at = s.text.find('\n', at)) != std::string::npos; ++at) ASSERT_EQ(s.text[at - 1], '\r');
    // The search starts past the opening dashes, so a match is a later line of exactly three
    // dashes: the end of the front matter.
    EXPECT_NE(s.text.find("\r\n---\r\n", 4), std::string::npos);
  }
  // The set drops duplicates, so 40 names from 40 entries means no two skills would share a
  // folder.
  EXPECT_EQ(names.size(), 40u);
  // The leading line break in each of these patterns ties the key to the start of a line; the same
  // words in the middle of a sentence would not match.
  EXPECT_NE(skill("runtime-housekeeping").text.find("\r\nhard_block: false\r\n"), std::string::npos);
  EXPECT_NE(skill("sleep-cycle").text.find("\r\nkind: ritual\r\n"), std::string::npos);
  EXPECT_NE(skill("redact-secrets").text.find("\r\ntrigger: always\r\npriority: 100\r\n"), std::string::npos);
}

TEST_F(BuiltinSkills, AFreshInstallWritesAllWithMarkersAndASecondChangesNothing) {
  // The counts are, in order, skills written new, empty copies recovered, and existing copies left
  // alone.
  ASSERT_EQ(install(), (Result<SkillInstallCounts>(SkillInstallCounts{40, 0, 0})));
  for (const auto& s : context::builtin_skills()) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(test::read_text_file(root() / s.name / "SKILL.md"), s.text);
    // Both modes are owner-only: 0600 lets the owner read and write the file, 0700 lets only the
    // owner enter the folder.
    EXPECT_EQ(test::mode_of(root() / s.name / "SKILL.md"), 0600u);
    EXPECT_EQ(test::mode_of(root() / s.name), 0700u);
    // The marker is compared byte for byte: two-space indent, keys in alphabetical order, no final
    // newline, and the version string handed to install().
    EXPECT_EQ(test::read_text_file(marker(s.name)),
              "{\n  \"contentHash\": \"" + sha256_hex_text(s.text) +
                  "\",\n  \"source\": \"official-bundled\",\n  \"version\": \"9.9.9\"\n}");
  }
  // A marker rewritten with identical bytes would pass a content check, so the modification time
  // is what shows that the second install leaves it alone.
  const auto before = fs::last_write_time(marker("ship-it"));
  EXPECT_EQ(install(), (Result<SkillInstallCounts>(SkillInstallCounts{0, 0, 40})));
  EXPECT_EQ(fs::last_write_time(marker("ship-it")), before);
}

TEST_F(BuiltinSkills, OwnerCopiesArePreservedEmptyOnesRecoveredAndOnlyOfficialCopiesGetAMarker) {
  // Both texts are the official document plus a stray closing code fence. Only the first skill is
  // one where that still counts as the official text; the second shows the same ending treated as
  // an owner's edit.
  const std::string fenced = skill("instruction-adherence").text + "\n```\n";
  const std::string ship_fenced = skill("ship-it").text + "\n```\n";
  fs::create_directories(root() / "ship-it");
  fs::create_directories(root() / "agency-bias");
  fs::create_directories(root() / "instruction-adherence");
  fs::create_directories(root() / "docs-as-code");
  fs::create_directories(root() / "mcp-tools");
  test::write_private_file(root() / "ship-it" / "SKILL.md", ship_fenced);  // the fence counts for two skills only
  test::write_private_file(root() / "agency-bias" / "SKILL.md", "");
  test::write_private_file(root() / "instruction-adherence" / "SKILL.md", fenced);
  test::write_private_file(root() / "docs-as-code" / "SKILL.md", "my own notes\n");
  test::write_private_file(root() / "mcp-tools" / "SKILL.md", skill("mcp-tools").text);
  // An official copy whose marker is already there but does not parse: the install must neither
  // repair nor replace it.
  test::write_private_file(marker("mcp-tools"), "{not json");

  // Five of the 40 folders exist beforehand. The empty agency-bias copy is recovered (1), the
  // other four are kept (4), and the remaining 35 are written new.
  ASSERT_EQ(install(), (Result<SkillInstallCounts>(SkillInstallCounts{35, 1, 4})));
  EXPECT_EQ(test::read_text_file(root() / "docs-as-code" / "SKILL.md"), "my own notes\n");
  EXPECT_FALSE(fs::exists(marker("docs-as-code")));
  EXPECT_EQ(test::read_text_file(root() / "ship-it" / "SKILL.md"), ship_fenced);
  EXPECT_FALSE(fs::exists(marker("ship-it")));
  EXPECT_EQ(test::read_text_file(root() / "agency-bias" / "SKILL.md"), skill("agency-bias").text);
  EXPECT_TRUE(fs::exists(marker("agency-bias")));
  // The hash is that of the copy on disk, fence included, and not that of the built-in text. The
  // marker therefore describes the file it lies next to.
  EXPECT_NE(test::read_text_file(marker("instruction-adherence")).find(sha256_hex_text(fenced)), std::string::npos);
  EXPECT_EQ(test::read_text_file(marker("mcp-tools")), "{not json");
}

TEST_F(BuiltinSkills, AFolderThatIsALinkOrAFileIsSkippedAndNothingOutsideIsTouched) {
  test::TempDir outside;
  fs::create_directories(root());
  // The link leads to a real, empty directory, so writing through it would succeed without an
  // error. That is why the test checks below that the target is still empty.
  fs::create_directory_symlink(outside.path(), root() / "ship-it");
  test::write_private_file(root() / "agency-bias", "a file where a folder belongs");
  ::testing::internal::CaptureStderr();
  const auto counts = install();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The two blocked skills appear in none of the three counts, which add up to 38 and not 40.
  // Their only trace is a line on stderr, and the install as a whole still succeeds.
  ASSERT_EQ(counts, (Result<SkillInstallCounts>(SkillInstallCounts{38, 0, 0})));
  EXPECT_NE(err.find("[skills] create_dir " + (root() / "ship-it").string() + ": Not a directory"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[skills] create_dir " + (root() / "agency-bias").string() + ": Not a directory"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(test::read_text_file(root() / "agency-bias"), "a file where a folder belongs");

  // The skills folder itself a link: the install fails as a whole and writes nothing.
  test::TempDir other;
  const fs::path linked = other.path() / "agent-runtime" / "workspace";
  fs::create_directories(linked);
  fs::create_directory_symlink(outside.path(), linked / "skills");
  // Here the link is the skills root, not one skill's folder, so there is nowhere to install
  // anything and the call returns an error in place of counts.
  const auto refused = install_builtin_skills(linked / "skills", context::builtin_skills(), "1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "create_dir " + (linked / "skills").string() + ": Not a directory");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// One profile and what it should produce: the two tails are the endings of the first two notes,
// and assistant is the name expected in their running text.
struct SeedCase {
  const char* name;
  std::string agent, user, pronouns, style;
  std::string profile_tail, preferences_tail;
  std::string assistant;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// SeedCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const SeedCase& c, std::ostream* os) { *os << c.name; }

class MemorySeedTexts : public ::testing::TestWithParam<SeedCase> {};

// The seeds come back in a fixed order that the other tests index by: 0 is the user profile, 1 the
// preferences, 2 the long-term notes.
TEST_P(MemorySeedTexts, FollowTheProfile) {
  const SeedCase& c = GetParam();
  authority::Profile profile;
  profile.agent.name = c.agent;
  profile.agent.style = c.style;
  profile.user.name = c.user;
  profile.user.pronouns = c.pronouns;
  const auto seeds = memory_seed_texts(profile);
  const std::string& a = c.assistant;
  EXPECT_EQ(seeds[0].file, "user-profile.md");
  EXPECT_EQ(seeds[0].text, "# User profile\n\n_Things " + a +
                               " has learned about who you are, your role, your context._\n_" + a +
                               " writes here as you share more; you can edit or delete entries by hand._\n\n## What I "
                               "know so far\n" +
                               c.profile_tail);
  EXPECT_EQ(seeds[1].text, "# Preferences\n\n_How you want " + a +
                               " to work \u2014 tone, when to confirm before acting, recurring rules._\n_Each entry "
                               "includes the date " +
                               a + " learned it; remove anything that's no longer true._\n\n## Settled preferences\n" +
                               c.preferences_tail);
  EXPECT_EQ(seeds[2].text, "# Long-term memory notes\n\n_Anything " + a +
                               " wants to remember across sessions: ongoing projects, names, decisions, recurring "
                               "topics._\n");
}

// An assistant name that is empty or only spaces gives way to the default name, and blank pronouns
// give no line. Other values are used untrimmed: "Iris " keeps its trailing space, and " brief"
// leaves two spaces after the colon. Pronouns without a user name add nothing, so that note still
// says nothing is known yet.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemorySeedTexts,
    ::testing::Values(
        SeedCase{"EmptyProfile", "", "", "", "", "_(nothing yet)_\n", "_(nothing yet)_\n", "Quillmere"},
        SeedCase{"BlankAssistantName", "  ", "Ada", " ", "", "- Name: Ada\n", "_(nothing yet)_\n", "Quillmere"},
        SeedCase{"EverythingAsStored", "Iris ", "Ada", "she/her", " brief", "- Name: Ada\n- Pronouns: she/her\n",
                 "- Communication style:  brief\n", "Iris "},
        SeedCase{"PronounsWithoutName", "Iris", "", "they", "", "_(nothing yet)_\n", "_(nothing yet)_\n", "Iris"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MemorySeeds, MissingSeedsAreWrittenEditedOnesKeptAndOnlyOldDefaultsRewritten) {
  test::TempDir home;
  const fs::path memory = home.path() / "memory";
  fs::create_directories(memory);
  // This note carries the old name in its italic line and has three bullet lines, one of them
  // indented. It is still taken for a default and replaced; one more bullet makes it the owner's.
  const std::string old_default =
      "# User profile\n\n_Things Zorvik has learned about you._\n\n- Name: Ada\n- Role: dev\n  - Team: core\n";
  const std::string four_bullets = old_default + "- City: Oslo\n";
  test::write_private_file(memory / "user-profile.md", old_default);
  // Four bullets under the old italic line, with CRLF line ends. The note must come through byte
  // for byte, line ends included.
  test::write_private_file(memory / "preferences.md", "_How you want Zorvik to work_\r\n- a\r\n- b\r\n- c\r\n- d\r\n");
  authority::Profile profile;
  const auto seeds = memory_seed_texts(profile);

  ::testing::internal::CaptureStderr();
  seed_memory_files(memory, profile);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::read_text_file(memory / "user-profile.md"), seeds[0].text);
  EXPECT_EQ(test::read_text_file(memory / "preferences.md"),
            "_How you want Zorvik to work_\r\n- a\r\n- b\r\n- c\r\n- d\r\n");
  EXPECT_EQ(test::read_text_file(memory / "long-term.md"), seeds[2].text);
  EXPECT_EQ(test::mode_of(memory / "long-term.md"), 0600u);
  // The whole of stderr is compared, so creating the missing long-term note and keeping the edited
  // preferences must both stay silent.
  EXPECT_EQ(err, "[memory] rebranded " + (memory / "user-profile.md").string() + " to current default seed\n");

  // Each of the three texts fails a different condition: too many bullets, no old name in the
  // italic line, and no italic line at all.
  EXPECT_FALSE(is_outdated_default_seed(four_bullets));
  EXPECT_FALSE(is_outdated_default_seed("# User profile\n\n_Things Quillmere has learned_\n"));
  EXPECT_FALSE(is_outdated_default_seed("Zorvik without the italic header\n"));
}

// The seeds of a first start, before the owner named anyone, take the profile saved afterwards;
// a note changed since it was seeded stays as it is.
TEST(MemorySeeds, ASavedProfileReachesTheUntouchedSeedsOnly) {
  test::TempDir home;
  const fs::path memory = home.path() / "memory";
  const authority::Profile before;
  seed_memory_files(memory, before);
  test::write_private_file(memory / "preferences.md", "- Likes short answers\n");
  authority::Profile after;
  after.user.name = "Ana";
  after.agent.style = "brief";

  // The earlier profile tells the function what an untouched note looks like, so it must be the
  // one the seeds were last written from. A note that differs from that text counts as edited.
  refresh_memory_seeds(memory, before, after);
  const std::string profile = test::read_text_file(memory / "user-profile.md");
  EXPECT_EQ(profile, memory_seed_texts(after)[0].text);
  // The comparison above checks the function against its own output; this one makes sure the new
  // name really reached the text.
  EXPECT_NE(profile.find("- Name: Ana\n"), std::string::npos) << profile;
  // The new style would change this seed's text too, but the note no longer matches the old seed,
  // so the edit wins.
  EXPECT_EQ(test::read_text_file(memory / "preferences.md"), "- Likes short answers\n");
  EXPECT_EQ(test::mode_of(memory / "user-profile.md"), 0600u);

  // Once the assistant has written to it, a later save leaves it be; a missing seed is made.
  test::write_private_file(memory / "user-profile.md", profile + "- Works nights\n");
  fs::remove(memory / "long-term.md");
  // The profile from the previous save now plays the earlier one, as it would on a second save.
  authority::Profile renamed = after;
  renamed.user.name = "Ana Lima";
  renamed.agent.name = "Pip";  // the long-term note names the assistant
  refresh_memory_seeds(memory, after, renamed);
  EXPECT_EQ(test::read_text_file(memory / "user-profile.md"), profile + "- Works nights\n");
  EXPECT_EQ(test::read_text_file(memory / "long-term.md"), memory_seed_texts(renamed)[2].text);
}

TEST(MemorySeeds, ALinkedMemoryFolderOrSeedIsNeverWrittenThrough) {
  test::TempDir home, outside;
  fs::create_directory_symlink(outside.path(), home.path() / "memory");
  ::testing::internal::CaptureStderr();
  seed_memory_files(home.path() / "memory", authority::Profile{});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // One line for the folder and none for the single notes: the seeder gives up once the folder is
  // refused.
  EXPECT_EQ(err, "[memory] create memory dir " + (home.path() / "memory").string() + " failed: Not a directory\n");
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A seed that is a link to a file outside: it exists, cannot be read without following, and is left.
  const fs::path memory = home.path() / "real-memory";
  fs::create_directories(memory);
  // The target looks like an outdated default, with the old name in an italic line and no bullets.
  // If the link were followed, this text would be a candidate for rewriting.
  test::write_private_file(outside.path() / "target.md", "# User profile\n_Things Zorvik knows_\n");
  fs::create_symlink(outside.path() / "target.md", memory / "user-profile.md");
  seed_memory_files(memory, authority::Profile{});
  // Writing a new file and renaming it over the note would leave the target intact but destroy the
  // link, so the link itself is checked as well.
  EXPECT_TRUE(fs::is_symlink(memory / "user-profile.md"));
  EXPECT_EQ(test::read_text_file(outside.path() / "target.md"), "# User profile\n_Things Zorvik knows_\n");
}

}  // namespace
}  // namespace zorvik::setup
