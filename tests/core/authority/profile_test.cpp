// The profile file: its form, the reader that never fails, the legacy assistant name, and a
// writer that never leaves a missing or partial profile, even when the process dies mid-write.
#include "core/authority/profile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "core/authority/profile_home.h"
#include "support/test_support.h"

namespace zorvik::authority {
namespace {

namespace fs = std::filesystem;

class ProfileFile : public ProfileHome {
 protected:
  void store(const std::string& text) {
    fs::create_directories(folder());
    test::write_private_file(file(), text);
  }
  // Everything in the data folder but the profile itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder()))
      if (entry.path().filename() != "profile.json") names.push_back(entry.path().filename().string());
    return names;
  }
};

Profile sample(std::string name) {
  Profile p = default_profile();
  p.user = {std::move(name), "they/them"};
  p.agent = {"Juniper", "brief"};
  p.savedAt = "2024-05-06T07:08:09.010Z";
  p.fullControlGranted = true;
  p.fullControlGrantedAt = "2024-05-06T07:00:00.000Z";
  return p;
}

TEST_F(ProfileFile, RoundTripsInItsFileForm) {
  Profile p = sample("Ada");
  p.fullControlGranted.reset();
  ASSERT_TRUE(write_profile_file(p).has_value());
  EXPECT_EQ(test::read_text_file(file()),
            "{\n"
            "  \"user\": {\n    \"name\": \"Ada\",\n    \"pronouns\": \"they/them\"\n  },\n"
            "  \"agent\": {\n    \"name\": \"Juniper\",\n    \"style\": \"brief\"\n  },\n"
            "  \"savedAt\": \"2024-05-06T07:08:09.010Z\",\n"
            "  \"fullControlGranted\": null,\n"
            "  \"fullControlGrantedAt\": \"2024-05-06T07:00:00.000Z\",\n"
            "  \"version\": 1\n"
            "}");
  EXPECT_EQ(test::mode_of(file()), 0600u);
  EXPECT_EQ(load_profile(), p);
  EXPECT_EQ(serialize_profile(default_profile()),
            R"({"user":{"name":"","pronouns":""},"agent":{"name":"Quillmere","style":""},)"
            R"("savedAt":null,"fullControlGranted":null,"fullControlGrantedAt":null,"version":1})");

  // A second write replaces the first and leaves neither a backup nor a temporary file.
  ASSERT_TRUE(write_profile_file(sample("Grace")).has_value());
  EXPECT_EQ(load_profile(), sample("Grace"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ProfileFile, WithoutAProfileTheDefaultIsReadAndNothingIsCreated) {
  const Profile p = load_profile();
  EXPECT_EQ(p.version, 1u);
  EXPECT_EQ(p.user, (UserProfile{"", ""}));
  EXPECT_EQ(p.agent, (AgentProfile{"Quillmere", ""}));
  EXPECT_FALSE(p.fullControlGranted || p.fullControlGrantedAt || p.savedAt);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ProfileFile, ReadingRules) {
  const std::string agent = R"("agent":{"name":"Q"})";
  // What reads, and how.
  Profile minimal = default_profile();
  minimal.user.name = "Ada";
  minimal.agent.name = "Q";
  minimal.version = 7;
  const std::pair<std::string, Profile> readable[] = {
      {R"({"user":{"name":"Ada"},)" + agent + R"(,"version":7})", minimal},
      {R"({"user":{"name":"Ada","x":1},)" + agent +
           R"(,"version":7,"savedAt":null,"fullControlGranted":null,"fullControlGrantedAt":null,"extra":[]})",
       minimal},
  };
  for (const auto& [text, expected] : readable) {
    store(text);
    EXPECT_EQ(load_profile(), expected) << text;
    EXPECT_EQ(read_profile(text).value(), expected) << text;
  }
  // What does not: the default profile, and the file left as it was.
  const std::pair<std::string, std::string> unreadable[] = {
      {"not json", ""},
      {R"({"user":{"name":"Ada"},)" + agent + "}", "missing field `version`"},
      {R"({"user":{"pronouns":"x"},)" + agent + R"(,"version":1})", "missing field `name`"},
      {R"({)" + agent + R"(,"version":1})", "missing field `user`"},
      {R"({"user":{"name":"Ada"},"version":1})", "missing field `agent`"},
      {R"({"user":{"name":"Ada","pronouns":null},)" + agent + R"(,"version":1})", "pronouns"},
      {R"({"user":{"name":"Ada"},)" + agent + R"(,"version":1,"version":1})", "duplicate"},
      {R"({"user":{"name":"Ada"},)" + agent + R"(,"version":4294967296})", "version"},
      {R"({"user":{"name":"Ada"},)" + agent + R"(,"version":-1})", "version"},
      {R"({"user":{"name":"Ada"},)" + agent + R"(,"version":1,"fullControlGranted":"yes"})", "fullControlGranted"},
      {R"({"user":"Ada",)" + agent + R"(,"version":1})", "user"},
      {"[]", ""},
  };
  for (const auto& [text, reason] : unreadable) {
    store(text);
    EXPECT_EQ(load_profile(), default_profile()) << text;
    EXPECT_EQ(test::read_text_file(file()), text);
    auto read = read_profile(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().code, "parse");
    EXPECT_NE(read.error().message.find(reason), std::string::npos) << read.error().message;
  }
  store("{\"user\":{\"name\":\"\xFF\"}," + agent + ",\"version\":1}");
  EXPECT_EQ(load_profile(), default_profile());
}

TEST_F(ProfileFile, MissingPronounsReadEmptyAndAreWrittenBack) {
  store(R"({"user":{"name":"Ada"},"agent":{"name":"Q","style":"s"},"version":1,"fullControlGranted":false})");
  Profile p = load_profile();
  EXPECT_EQ(p.user.pronouns, "");
  EXPECT_EQ(p.fullControlGranted, false);
  ASSERT_TRUE(write_profile_file(p).has_value());
  EXPECT_NE(test::read_text_file(file()).find("\"pronouns\": \"\""), std::string::npos);
}

TEST_F(ProfileFile, TheLegacyAssistantNameIsReplacedAndWrittenBack) {
  Profile stored = sample("Ada");
  stored.agent.name = " zorvik ";
  ASSERT_TRUE(write_profile_file(stored).has_value());
  Profile expected = stored;
  expected.agent.name = "Quillmere";
  EXPECT_EQ(load_profile(), expected);
  EXPECT_EQ(read_profile(test::read_text_file(file())).value(), expected);  // only the name changed

  for (const char* kept : {"ZoRvik", "Zorvik the Great", "zorvikk"}) {
    Profile p = sample("Ada");
    p.agent.name = kept;
    EXPECT_FALSE(apply_legacy_agent_rename(p)) << kept;
    EXPECT_EQ(p.agent.name, kept);
  }
  for (const char* replaced : {"Zorvik", "\tZORVIK\n"}) {
    Profile p = sample("Ada");
    p.agent.name = replaced;
    EXPECT_TRUE(apply_legacy_agent_rename(p)) << replaced;
    EXPECT_EQ(p.agent.name, "Quillmere");
  }
}

TEST_F(ProfileFile, ALeftoverBackupIsRemovedFirst) {
  ASSERT_TRUE(write_profile_file(sample("Ada")).has_value());
  std::ofstream(folder() / "profile.json.backup") << "an interrupted write's backup";
  ASSERT_TRUE(write_profile_file(sample("Grace")).has_value());
  EXPECT_EQ(load_profile(), sample("Grace"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ProfileFile, AFailedWriteKeepsTheOldProfileAndNoTemporaryFile) {
  ASSERT_TRUE(write_profile_file(sample("Ada")).has_value());
  // A folder where the backup goes cannot be removed as a stale backup.
  fs::create_directories(folder() / "profile.json.backup" / "inside");
  auto written = write_profile_file(sample("Grace"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "io");
  EXPECT_TRUE(written.error().message.starts_with("remove stale profile backup: ")) << written.error().message;
  EXPECT_EQ(load_profile(), sample("Ada"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{"profile.json.backup"});
}

TEST_F(ProfileFile, WithoutAHomeThereIsNoPath) {
  test::ScopedEnv no_home("HOME", "  ");
  EXPECT_EQ(profile_path().error(), tool_error_new("io", "neither HOME nor USERPROFILE is set"));
  EXPECT_EQ(write_profile_file(sample("Ada")).error().message, "neither HOME nor USERPROFILE is set");
  EXPECT_EQ(load_profile(), default_profile());
}

#ifdef ZORVIK_TEST_SEAMS
// The process is killed between two steps of a write: afterwards the profile is complete,
// the old one before the rename and the new one from then on, and the next write succeeds.
using ProfileWriteCrashTest = ProfileFile;

TEST_F(ProfileWriteCrashTest, AKillBetweenAnyTwoStepsLeavesACompleteProfile) {
  using test_seams::ProfileWriteStep;
  // The steps of the new file itself are the state file's, whose own test kills between them.
  const std::pair<ProfileWriteStep, bool> steps[] = {
      {ProfileWriteStep::backup_made, false},
      {ProfileWriteStep::published, true},
      {ProfileWriteStep::backup_removed, true},
  };
  for (const auto& [step, is_new] : steps) {
    fs::remove_all(folder());
    ASSERT_TRUE(write_profile_file(sample("Old")).has_value());
    EXPECT_EXIT(
        {
          test_seams::set_profile_write_observer([at = step](ProfileWriteStep now) {
            if (now == at) std::raise(SIGKILL);
          });
          (void)write_profile_file(sample("New"));
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    const auto text = test::read_text_file(file());
    ASSERT_TRUE(read_profile(text).has_value()) << static_cast<int>(step) << ": " << text;
    EXPECT_EQ(read_profile(text).value(), sample(is_new ? "New" : "Old")) << static_cast<int>(step);
    EXPECT_EQ(test::mode_of(file()), 0600u);

    ASSERT_TRUE(write_profile_file(sample("After")).has_value()) << static_cast<int>(step);
    EXPECT_EQ(load_profile(), sample("After"));
    EXPECT_FALSE(fs::exists(folder() / "profile.json.backup"));
  }
}
#endif

}  // namespace
}  // namespace zorvik::authority
