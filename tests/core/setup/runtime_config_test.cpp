// The legacy runtime's configuration at start: the fresh seed and its sidecar, the heal of a file
// that points at the old state folder or runs commands on the local host, the fill of an owned
// file that never overwrites the owner's values, and the bad files (not JSON, an array, too
// large, a link out of the folder) that are left byte for byte while the start goes on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/authority/profile.h"
#include "core/foundation/state_file.h"
#include "core/model/account_commands_fixture.h"
#include "core/setup/legacy_containment.h"
#include "core/setup/runtime_config.h"
#include "core/setup/runtime_seed.h"
#include "platform/runtime.h"
#include "support/test_support.h"

namespace zorvik::setup {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_private_file;

// Runs the start-up seeding of the legacy runtime's configuration against a throwaway home folder
// and judges it by three traces: the text on standard error, the bytes of the configuration and
// the backups left beside it. A test places a file with put_config, marks it as owned with own_it
// or leaves it foreign, and calls seed_and_capture. A missing file is seeded, an owned one filled,
// a foreign one healed or left. Unsetting the variables keeps the caller's environment out of the
// results. The folder is declared first because HOME is set from its path.
class RuntimeConfig : public ::testing::Test {
 public:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv no_userprofile{"USERPROFILE", std::nullopt};
  ScopedEnv models{"ZORVIK_KELVAR_MODELS_ENABLED", std::nullopt};
  ScopedEnv no_proxy{"ZORVIK_MODEL_PROXY_URL", std::nullopt};
  ScopedEnv no_api{"ZORVIK_WEB_API_URL", std::nullopt};
  ScopedEnv context_mode{"ZORVIK_CONTEXT_MODE", std::nullopt};
  ScopedEnv rollout{"ZORVIK_CONTEXT_ROLLOUT_PERCENT", std::nullopt};

  fs::path data() const { return home.path() / ".zorvik-studio"; }
  fs::path root() const { return data() / "agent-runtime"; }
  fs::path config() const { return root() / "openclaw.json"; }
  fs::path sidecar() const { return data() / "openclaw-seed.json"; }
  std::string workspace() const { return (root() / "workspace").string(); }

  // Writes no sidecar, so a file put here counts as foreign until own_it is called. It creates the
  // folders itself, since several tests remove the whole data folder between cases.
  void put_config(std::string_view text) {
    fs::create_directories(root());
    write_private_file(config(), text);
  }
  // Ownership rests on the sidecar next to the agent-runtime folder, not on anything inside the
  // configuration. The single seededBy member is enough, although a real seed writes three
  // members.
  void own_it() {
    fs::create_directories(data());
    write_private_file(sidecar(), R"({"seededBy":"zorvik-studio"})");
  }
  // Dereferences the parse unchecked, so the file must hold strict JSON by now. Tests with
  // malformed files compare the raw text instead.
  Json config_json() const { return *parse_json_strict(read_text_file(config())); }
  // Every entry of the agent-runtime folder but the configuration.
  std::set<std::string> others() const {
    // The backups of a heal or a fill show up here, so an empty set means that nothing was backed
    // up. The sidecar lies one level higher and is never counted. The folder must exist, because
    // directory_iterator throws otherwise.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root()))
      if (entry.path().filename() != "openclaw.json") names.insert(entry.path().filename().string());
    return names;
  }
  // GoogleTest allows one stderr capture at a time, so this must not be called while a test holds
  // a capture of its own.
  std::string seed_and_capture() {
    ::testing::internal::CaptureStderr();
    seed_runtime_config();
    return ::testing::internal::GetCapturedStderr();
  }
};

// Only an explicit refusal of full control restricts the seed: unset and true both give
// workspaceOnly false and ask "off", while false gives true and "on". The model switch is read
// without regard to case but not trimmed: "FALSE" selects the nano model, whereas " false" with
// its leading space does not count as off and keeps the default.
TEST_F(RuntimeConfig, AFreshSeedFollowsTheProfileAndTheModelSwitchAndIsWrittenSortedWithoutATrailingNewline) {
  const struct {
    std::optional<bool> full_control;
    std::optional<std::string> models_flag;
    bool workspace_only;
    std::string ask;
    std::string primary;
  } cases[] = {
      {std::nullopt, std::nullopt, false, "off", "openai/gpt-5.6-dovan"},
      {true, "FALSE", false, "off", "openai/gpt-5.4-nano"},
      {false, " false", true, "on", "openai/gpt-5.6-dovan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.models_flag.value_or("unset"));
    // Removes the configuration and the sidecar of the case before; with them in place the start
    // would fill an owned file instead of writing a fresh seed.
    fs::remove_all(data());
    fs::create_directories(data());
    auto profile = authority::default_profile();
    profile.fullControlGranted = c.full_control;
    profile.agent.name = "Wren";
    ASSERT_TRUE(authority::write_profile_file(profile));
    // Lasts for one turn of the loop and overrides the unset value from the fixture.
    ScopedEnv flag("ZORVIK_KELVAR_MODELS_ENABLED", c.models_flag);

    const std::string err = seed_and_capture();
    // Compares the whole output, so an additional warning or a heal during a fresh seed would fail
    // here too.
    EXPECT_EQ(err, "[runtime-config] writing fresh seed at " + config().string() +
                       "\n[runtime-config] seeded openclaw.json + sidecar\n");
    const std::string text = read_text_file(config());
    ASSERT_TRUE(text.starts_with("{\n  \"agents\": {\n    \"defaults\": {\n")) << text.substr(0, 80);
    EXPECT_FALSE(text.ends_with("\n"));
    Json seed = config_json();
    EXPECT_EQ(json_text(seed, JsonStyle::pretty), text);  // keys in byte order at every depth
    EXPECT_EQ(seed["tools"]["fs"]["workspaceOnly"], c.workspace_only);
    EXPECT_EQ(seed["tools"]["exec"]["ask"], c.ask);
    EXPECT_EQ(seed["agents"]["defaults"]["model"]["primary"], c.primary);
    // The main agent carries its own copy of the model choice, so a change to the default must
    // reach both places.
    EXPECT_EQ(seed["agents"]["list"][0]["model"], seed["agents"]["defaults"]["model"]);
    EXPECT_EQ(seed["agents"]["list"][0]["name"], "Wren (main)");
    EXPECT_EQ(seed["agents"]["defaults"]["workspace"], workspace());
    // The start-up containment takes the context plugin away: the seed never registers it.
    EXPECT_FALSE(seed["plugins"].contains("load"));
    EXPECT_FALSE(seed["plugins"]["entries"].contains("kelvar-context"));
    EXPECT_EQ(seed["plugins"]["entries"]["telegram"], (Json{{"enabled", false}}));
    // No proxy is configured, so the outside runtime is given no address to call.
    EXPECT_FALSE(seed["models"]["providers"]["openai"].contains("baseUrl"));

    Json side = *parse_json_strict(read_text_file(sidecar()));
    EXPECT_EQ(side["seededBy"], "zorvik-studio");
    EXPECT_EQ(side.size(), 3u);
    EXPECT_EQ(test::mode_of(config()), 0600u);
  }
}

// Every start seeds or fills the configuration and then contains the legacy runtime: the two must
// agree, or each start would rewrite the file twice, back it up twice and log a warning.
TEST_F(RuntimeConfig, ASeededConfigurationGivesTheContainmentNothingToUndoAndTheNextStartChangesNothing) {
  // This first call writes the seed, and its output is of no interest here. The text and the
  // folder listing taken next are the baseline for both rounds.
  seed_and_capture();
  const std::string seeded = read_text_file(config());
  const auto files = others();
  // The first round contains a fresh seed and starts again; the second repeats both steps on the
  // result, which would expose a change that shows up only after one full start.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    const ContextPluginCullReport cull = cull_context_plugin(home.path());
    EXPECT_TRUE(cull.removedDirectories.empty() && cull.deregisteredPaths.empty() && cull.clearedPins.empty());
    EXPECT_FALSE(cull.removedConfigEntry);
    EXPECT_EQ(cull.configError, std::nullopt);
    // An owned and complete file is passed over in silence, so the output must be empty and not
    // merely free of warnings.
    EXPECT_EQ(seed_and_capture(), "");
    EXPECT_EQ(read_text_file(config()), seeded);
    EXPECT_EQ(others(), files);
  }
}

// No sidecar exists, so the file is foreign, and two things call for a heal: workspace paths that
// contain openclaw-state and an exec host of "local". The rest is the owner's and must survive,
// including awkward values such as a number in the agent list and a text where an object is
// expected under secrets.
TEST_F(RuntimeConfig, AForeignFileThatRunsOnTheLocalHostIsHealedKeepingTheOwnersValuesAndThenOwned) {
  // The trailing slash is deliberate: the address is expected in the healed file without it.
  ScopedEnv proxy("ZORVIK_MODEL_PROXY_URL", "https://proxy.example/v1/");
  const std::string original = R"({"agents":{"defaults":{"workspace":"/old/openclaw-state/ws","model":"mine"},)"
                               R"("list":[7,{"workspace":"/x/openclaw-state"},{"workspace":"/kept"}]},)"
                               R"("tools":{"exec":{"host":"local","ask":"on"}},"secrets":"vault","zeta":[1]})";
  put_config(original);
  const std::string err = seed_and_capture();

  const auto backups = others();
  // Exactly one backup, and it must hold the text from before the heal, so the owner can get back
  // every value that was replaced.
  ASSERT_EQ(backups.size(), 1u);
  const std::string backup = *backups.begin();
  EXPECT_TRUE(backup.starts_with("openclaw.json.pre-heal.")) << backup;
  EXPECT_EQ(read_text_file(root() / backup), original);
  EXPECT_NE(err.find("[agent-runtime] config workspace points at legacy openclaw-state; healing in place\n"),
            std::string::npos)
      << err;
  // The index in the label counts from zero over all the entries: the 7 is entry 0 and is skipped,
  // entry 1 is healed, and entry 2 with "/kept" is not named. The host label also records the
  // value that was replaced.
  EXPECT_NE(err.find("[runtime-config] heal: merged template into existing config; healed=[agents.defaults.workspace, "
                     "agents.list[1].workspace, tools.exec.host (was 'local')], added_missing=["),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("]; pre-heal snapshot at " + (root() / backup).string() + "\n"), std::string::npos) << err;

  Json healed = config_json();
  EXPECT_EQ(healed["agents"]["defaults"]["workspace"], workspace());
  EXPECT_EQ(healed["agents"]["defaults"]["model"], "mine");
  EXPECT_EQ(healed["agents"]["list"],
            Json::parse(R"([7,{"workspace":")" + workspace() + R"("},{"workspace":"/kept"}])"));
  // Three rules meet in this object: host is replaced, ask keeps the owner's "on" although the
  // seed would say "off", and the missing security is added.
  EXPECT_EQ(healed["tools"]["exec"], (Json{{"host", "auto"}, {"ask", "on"}, {"security", "full"}}));
  EXPECT_EQ(healed["secrets"], "vault");  // a text in the way: nothing appended
  EXPECT_EQ(healed["zeta"], Json::array({1}));
  EXPECT_EQ(healed["models"]["providers"]["openai"]["baseUrl"], "https://proxy.example/v1");
  // The heal leaves a sidecar behind, which moves the file from the foreign path to the owned one
  // for later starts.
  EXPECT_TRUE(runtime_config_is_owned());

  // Owned now: the next start fills it and no longer heals.
  const std::string next = seed_and_capture();
  EXPECT_EQ(next.find("heal"), std::string::npos) << next;
  EXPECT_EQ(next.find("not a Quillmere-owned seed"), std::string::npos) << next;
}

// Merging comes before appending. ["A"] is already present, so the merge leaves it alone and the
// key is appended and labelled. A missing allowlist arrives from the template with the key in it,
// so no label appears. The text "A" is no array and stays as it is.
TEST_F(RuntimeConfig, TheHealAppendsTheKeyOnlyToAnAllowlistThatLacksIt) {
  const struct {
    std::string secrets;
    Json allowlist;
    bool labelled;
  } cases[] = {
      {R"({"providers":{"default":{"source":"file","allowlist":["A"]}}})", Json::array({"A", "OPENAI_API_KEY"}), true},
      // The template's allowlist is merged in first, so there is nothing left to append.
      {R"({"providers":{"default":{"source":"file"}}})", Json::array({"OPENAI_API_KEY"}), false},
      {R"({"providers":{"default":{"allowlist":"A"}}})", "A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secrets);
    // Each heal makes its file owned, so without this the second case would be filled rather than
    // healed.
    fs::remove_all(data());
    put_config(R"({"tools":{"exec":{"host":"local"}},"secrets":)" + c.secrets + "}");
    const std::string err = seed_and_capture();
    EXPECT_EQ(config_json()["secrets"]["providers"]["default"]["allowlist"], c.allowlist);
    EXPECT_EQ(err.find("secrets.providers.default.allowlist += OPENAI_API_KEY") != std::string::npos, c.labelled)
        << err;
  }
}

// Several of these contents hold a "local" host on purpose: in a readable foreign object it would
// trigger a heal, so a missing heal shows that the array root or the link stopped it. No case may
// leave a backup either.
TEST_F(RuntimeConfig, BadOrForeignFilesAreLeftByteForByteAndTheStartGoesOn) {
  TempDir outside;
  write_private_file(outside.path() / "theirs.json", R"({"tools":{"exec":{"host":"local"}}})");
  // Valid JSON throughout, so only its size can rule it out: about 10485760 bytes against the
  // limit of 4194304 named in the expected line.
  const std::string big = "{\"pad\":\"" + std::string(10 * 1024 * 1024, 'x') + "\"}";
  const struct {
    std::string name;
    std::optional<std::string> content;  // none: a link to a file outside the folder
    bool owned;
    std::string line;
  } cases[] = {
      {"foreign, nothing to heal", R"({"tools":{"exec":{"host":"auto"}}})", false,
       " already exists and is not a Quillmere-owned seed \u2014 leaving as-is\n"},
      {"malformed", R"({"tools":)", false, "not a Quillmere-owned seed"},
      {"malformed, owned", R"({"tools":)", true, "[runtime-config] fill: could not parse "},
      {"array root, owned", R"([{"tools":{"exec":{"host":"local"}}}])", true, ""},
      {"ten mebibytes, owned", big, true, ": larger than 4194304 bytes\n"},
      {"link out, owned", std::nullopt, true, "[runtime-config] fill: could not read "},
      {"link out", std::nullopt, false, "not a Quillmere-owned seed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symbolic link itself and does not follow it, so the file outside
    // survives from one link case to the next.
    fs::remove_all(data());
    if (c.content) {
      put_config(*c.content);
    } else {
      fs::create_directories(root());
      // Made by hand because put_config would write an ordinary file here.
      fs::create_symlink(outside.path() / "theirs.json", config());
    }
    if (c.owned) own_it();
    const std::string err = seed_and_capture();
    // An empty line means that the case expects no particular message; the checks on the files
    // below still apply.
    if (!c.line.empty()) {
      EXPECT_NE(err.find(c.line), std::string::npos) << err.substr(0, 300);
    }
    EXPECT_EQ(err.find("heal"), std::string::npos) << err.substr(0, 300);
    EXPECT_TRUE(others().empty());
    if (c.content) {
      EXPECT_EQ(read_text_file(config()), *c.content);
    } else {
      // Both checks are needed: replacing the configuration by a rename would turn the link into
      // an ordinary file, while writing through it would change the file outside.
      EXPECT_TRUE(fs::is_symlink(config()));
      EXPECT_EQ(read_text_file(outside.path() / "theirs.json"), R"({"tools":{"exec":{"host":"local"}}})");
    }
  }
}

// Covers the exceptions to the rule that a fill only adds. A managed model such as
// "openai/gpt-5.4" is repointed, together with its empty fallbacks, while "vendor/own-model"
// stays. The empty skills list is rolled back, and the context plugin moves from deny to allow. An
// enabled channel suppresses the template's disabled plugin entry, but a disabled one does not.
TEST_F(RuntimeConfig, TheFillAddsWhatIsMissingRepointsManagedModelsAndRespectsEnabledChannels) {
  ScopedEnv shadow("ZORVIK_CONTEXT_MODE", "shadow");
  own_it();
  const std::string original =
      R"({"agents":{"defaults":{"model":{"primary":"openai/gpt-5.4","fallbacks":[]},"skills":[],)"
      R"("imageGenerationModel":{"primary":"other/route"}},)"
      R"("list":[{"id":"main","model":{"primary":"vendor/own-model"}}]},)"
      R"("channels":{"telegram":{"enabled":true},"slack":{"enabled":false}},)"
      R"("plugins":{"allow":["x"],"deny":["kelvar-context","y","kelvar-context"]},)"
      R"("tools":{"exec":{"ask":"on","host":"auto"}}})";
  put_config(original);
  const std::string err = seed_and_capture();
  EXPECT_NE(err.find("[runtime-config] respecting user-enabled channels.telegram \u2192 dropping disabled-by-default "
                     "plugins.entries.telegram from template (v0.1.114 guardrail)\n"),
            std::string::npos)
      << err;
  Json filled = config_json();
  EXPECT_FALSE(filled["plugins"]["entries"].contains("telegram"));
  EXPECT_EQ(filled["plugins"]["entries"]["slack"], (Json{{"enabled", false}}));
  EXPECT_EQ(filled["plugins"]["allow"], Json::array({"x", "kelvar-context"}));
  // The plugin stands twice in the original list, before and after "y", and both copies must go.
  EXPECT_EQ(filled["plugins"]["deny"], Json::array({"y"}));
  EXPECT_EQ(filled["agents"]["defaults"]["model"],
            (Json{{"primary", "openai/gpt-5.6-dovan"}, {"fallbacks", {"openai/gpt-5.6-brenn"}}}));
  EXPECT_EQ(filled["agents"]["list"][0]["model"], (Json{{"primary", "vendor/own-model"}}));
  EXPECT_EQ(filled["tools"]["exec"]["ask"], "on");  // the owner's value, though the seed says "off"
  EXPECT_EQ(filled["tools"]["exec"]["security"], "full");
  EXPECT_EQ(filled["agents"]["list"][0]["id"], "main");
  EXPECT_FALSE(filled["agents"]["list"][0].contains("workspace"));  // arrays are never merged

  const auto backups = others();
  ASSERT_EQ(backups.size(), 1u);
  const std::string backup = *backups.begin();
  EXPECT_TRUE(backup.starts_with("openclaw.json.pre-fill.")) << backup;
  EXPECT_EQ(read_text_file(root() / backup), original);
  EXPECT_NE(err.find("[runtime-config] fill: added "), std::string::npos) << err;
  // The labels come in two forms: slash paths, as merge_missing records them for added members,
  // and dotted names for values that the fill rewrote.
  for (const char* label :
       {"/agents/defaults/workspace", "plugins.allow += kelvar-context", "plugins.deny -= kelvar-context",
        "agents.defaults.skills (rollback)", "agents.defaults.model (kelvar)",
        "agents.defaults.imageGenerationModel (managed Reve route)",
        "/agents/defaults/mediaGenerationAutoProviderFallback"})
    EXPECT_NE(err.find(label), std::string::npos) << label << "\n" << err;
  // The owner's model for the main agent was kept, so it must not be reported as changed either.
  EXPECT_EQ(err.find("agents.list[0].model"), std::string::npos) << err;
  EXPECT_NE(err.find("]; pre-fill snapshot at " + (root() / backup).string() + "\n"), std::string::npos);

  // Complete now: a second start writes nothing and backs nothing up; only the guardrail speaks.
  const std::string filled_text = read_text_file(config());
  // The guardrail line returns at each start because the channel is still enabled and the template
  // still offers the entry; it does not mean that the file was written.
  EXPECT_EQ(seed_and_capture(),
            "[runtime-config] respecting user-enabled channels.telegram \u2192 dropping "
            "disabled-by-default plugins.entries.telegram from template (v0.1.114 guardrail)\n");
  EXPECT_EQ(read_text_file(config()), filled_text);
  EXPECT_EQ(others().size(), 1u);
}

// A child process runs the fill and ends abruptly at a chosen step of the write; the parent then
// reads what is on disk. Up to the sync of the temporary file the old text must be there to the
// byte, and from publishing on the complete new one.
TEST_F(RuntimeConfig, AKillDuringTheFillLeavesTheOldOrTheNewConfigurationWhole) {
  own_it();
  const std::string original = R"({"agents":{"defaults":{}},"keep":"mine"})";
  using Step = foundation::test_seams::Step;
  for (Step stop_at : {Step::temporary_created, Step::piece_written, Step::temporary_synced, Step::published}) {
    SCOPED_TRACE(static_cast<int>(stop_at));
    // Clears only the agent-runtime folder, so the sidecar from the single own_it call above still
    // marks the file as owned in each round.
    fs::remove_all(root());
    put_config(original);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit on every path: a normal return would run the destructors
    // of the fixture and the rest of the test program a second time, in the parent's own temporary
    // folder.
    if (child == 0) {
      // The fill's backup is the first write; the configuration's own replace is the second.
      int writes = 0;
      foundation::test_seams::set_step_observer([&](Step step) {
        // Counting comes before the comparison. The backup raises the count to 1 and runs through
        // all its steps; the configuration raises it to 2, so even a stop at temporary_created
        // hits the second write.
        if (step == Step::temporary_created) ++writes;
        if (writes == 2 && step == stop_at) _exit(9);
      });
      fill_runtime_config(root(), config());
      // Reached only if the chosen step never came. The parent expects 9, so a fill that wrote
      // nothing cannot pass as a survived kill.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 9);
    const std::string now = read_text_file(config());
    if (stop_at == Step::published) {
      const auto parsed = parse_json_strict(now);
      ASSERT_TRUE(parsed) << now.substr(0, 200);
      EXPECT_EQ((*parsed)["keep"], "mine");
      // This value comes from the template, while "keep" comes from the owner: together they show
      // that the published file is the merged one.
      EXPECT_EQ((*parsed)["tools"]["exec"]["host"], "auto");
    } else {
      EXPECT_EQ(now, original);
    }
  }
}

// A member counts as present whatever its value, so 1, null and an array each block the template's
// object. An added subtree is listed once, at its top: adding {"b":{"c":1}} under "a" reports
// "/a/b" and not "/a/b/c".
TEST(RuntimeConfigMerge, OnlyMissingMembersAreAddedAndTheirPathsListed) {
  const struct {
    std::string target;
    std::string templ;
    std::string merged;
    std::vector<std::string> added;
  } cases[] = {
      {R"({"a":1})", R"({"a":{"b":2},"c":{"d":3}})", R"({"a":1,"c":{"d":3}})", {"/c"}},
      {R"({"a":{"x":0}})", R"({"a":{"b":{"c":1},"x":9}})", R"({"a":{"b":{"c":1},"x":0}})", {"/a/b"}},
      {R"({"l":[1]})", R"({"l":[1,2,3]})", R"({"l":[1]})", {}},
      {R"([1])", R"({"a":1})", R"([1])", {}},
      {R"({"a":null})", R"({"a":{"b":1}})", R"({"a":null})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Json target = Json::parse(c.target);
    // Starts with an entry to show that the paths are appended and the caller's list is not
    // cleared.
    std::vector<std::string> added{"earlier"};
    merge_missing(target, Json::parse(c.templ), "", added);
    EXPECT_EQ(target, Json::parse(c.merged));
    std::vector<std::string> expected{"earlier"};
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(added, expected);
  }
}

// Times before 1970 are clamped to the epoch, so 48 hours earlier gives the same text as the epoch
// itself, and fractions are cut rather than rounded: 56.9 seconds prints as 56.
TEST(RuntimeConfigFiles, TimestampsReadersAndPaths) {
  using namespace std::chrono;
  const struct {
    system_clock::time_point at;
    std::string text;
  } stamps[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{} - hours(48), "1970-01-01T00:00:00Z"},
      {sys_days{2025y / 1 / 31} + 12h + 34min + 56s + 900ms, "2025-01-31T12:34:56Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
  };
  for (const auto& s : stamps) EXPECT_EQ(backup_timestamp_at(s.at), s.text);
  // Only the colons become hyphens; the T and the Z stay.
  EXPECT_EQ(backup_stamp("2025-01-31T12:34:56Z"), "2025-01-31T12-34-56Z");

  TempDir dir;
  const fs::path p = dir.path();
  write_private_file(p / "bad.json", "{nope");
  write_private_file(p / "array.json", R"([1,2])");
  write_private_file(p / "chat.json", R"({"messages":[{},{},{}]})");
  write_private_file(p / "nomsg.json", R"({"messages":{}})");
  fs::create_directory(p / "folder");
  // The target is a valid file in the same folder, so only its being a link can make the reader
  // treat it as absent.
  fs::create_symlink(p / "chat.json", p / "link.json");

  // The result has two layers: the outer one tells failure, the inner one absence. A missing file,
  // a folder and a link are all a successful read of nothing, whereas malformed text below is an
  // error.
  for (const char* absent : {"missing.json", "folder", "link.json"}) {
    const auto read = read_runtime_config(p / absent);
    ASSERT_TRUE(read) << absent;
    EXPECT_FALSE(read->has_value()) << absent;
  }
  // The reader accepts any JSON root, so callers that need an object must check for it themselves.
  const auto array = read_runtime_config(p / "array.json");
  ASSERT_TRUE(array && array->has_value());
  EXPECT_EQ(**array, Json::array({1, 2}));
  const auto bad = read_runtime_config(p / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("openclaw.json is not JSON: ")) << bad.error().message;

  // Counts the entries of "messages" and has no way to report an error: an object in its place,
  // another root, bad text and a missing file all give 0.
  EXPECT_EQ(read_messages_array(p / "chat.json"), 3u);
  for (const char* none : {"nomsg.json", "array.json", "bad.json", "missing.json", "folder"})
    EXPECT_EQ(read_messages_array(p / none), 0u) << none;

  EXPECT_EQ(agent_runtime_config_path("/h"), fs::path("/h/.zorvik-studio/agent-runtime/openclaw.json"));
  EXPECT_EQ(legacy_home_config_path("/h"), fs::path("/h/.openclaw/openclaw.json"));
}

TEST(RuntimeConfigHome, WithoutAHomeTheSeedSaysSoAndTheFolderResolvesToTheBootstrapError) {
  ScopedEnv home("HOME", std::nullopt);
  // Two spaces, not unset: a blank value must count as no home at all.
  ScopedEnv profile("USERPROFILE", "  ");
  ScopedEnv api("ZORVIK_WEB_API_URL", std::nullopt);
  ::testing::internal::CaptureStderr();
  // Neither call throws or returns an error here; each reports its failure as one line on standard
  // error, which lets the start go on.
  seed_runtime_config();
  write_runtime_sidecar();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string message =
      "Quillmere couldn't finish setting up its local runtime automatically. We've logged the details and are "
      "looking into it. You can retry from Settings \u2192 Troubleshooting \u2192 Repair install, or reinstall from "
      "the Zorvik Studio web site.";
  EXPECT_EQ(err, "[runtime-config] resolve state dir failed: " + message +
                     " (runtime_bootstrap_failed)\n[runtime-config] sidecar: no HOME / USERPROFILE\n");
  const auto root = agent_runtime_root();
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().code, "runtime_bootstrap_failed");
  EXPECT_EQ(root.error().message, message);
  // The detail text is far shorter than 200 characters, so the shortened member equals the full
  // one.
  EXPECT_EQ(root.error().details, (Json{{"detected_pattern", "runtime_bootstrap_failed"},
                                        {"stderr_first_200", "neither HOME nor USERPROFILE is set"},
                                        {"stderr_prefix", "neither HOME nor USERPROFILE is set"}}));
}

// The file has a single fault, the local host, which makes healedCount exactly 1. The added
// members depend on the template, so their count has only a lower bound.
TEST_F(RuntimeConfig, AHealInsideTheAsyncRuntimeReportsItsCountsToTheErrorReportAddress) {
  test::WebApiStandIn api;
  put_config(R"({"tools":{"exec":{"host":"local"}}})");
  ::testing::internal::CaptureStderr();
  // The heal runs inside a task of the platform runtime instead of on the test's own thread; the
  // stderr capture still sees it because it covers the whole process.
  auto task = platform::spawn("heal", [](std::stop_token) { seed_runtime_config(); });
  ASSERT_TRUE(task.join(platform::Clock::now() + std::chrono::seconds(30)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The join proves only that the heal has returned. The report may arrive later, so it is polled
  // for, and the captured log is shown if it never comes.
  ASSERT_TRUE(test::wait_until([&] { return api.requests().size() == 1; }, 30)) << err;
  const auto request = api.requests()[0];
  EXPECT_EQ(request.target, "/api/zorvik/error-reports");
  Json body = *parse_json_strict(request.body);
  EXPECT_EQ(body["kind"], "config_heal_executed");
  EXPECT_EQ(body["category"], "config_repair");
  EXPECT_EQ(body["schemaVersion"], 2);
  EXPECT_EQ(body["diagnostics"]["healedCount"], 1);
  EXPECT_GT(body["diagnostics"]["addedCount"].get<int>(), 5);
  EXPECT_EQ(request.body, json_text(body));  // compact, keys sorted
}

}  // namespace
}  // namespace zorvik::setup
