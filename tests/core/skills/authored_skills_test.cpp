// Authored skills through their command bodies: creation and its refusals (no folder left),
// the strict readers of spec.json and state.json, null written back for absent state values,
// listing order and what it leaves out, previews by code point, deletion, smoke and share
// records; and skill ids that are not plain names refused before anything outside the skills
// folder is read, written or removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/skills/authored_skills.h"
#include "core/skills/commands.h"
#include "support/test_support.h"

namespace zorvik::skills {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary home, with HOME pointed at it, and calls command bodies
// directly through run(), so what a command leaves on disk can be compared with what it answers.
// Skills arrive there in two ways: create() goes through the creation command, while write_skill()
// puts hand-made spec and state text in place to reach records that creation would not produce.
// Refusals are turned into one line of text by rejection(), which lets tables of cases compare
// them by prefix or in full. The state on disk carries over between the steps of one test, so
// their order matters.
class AuthoredSkills : public ::testing::Test {
 protected:
  test::TempDir home;
  // Members are built in the order they are declared, so the temporary folder must stay above this
  // line, which reads its path.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv profile_env{"USERPROFILE", std::nullopt};

  fs::path data() const { return home.path() / ".zorvik-studio"; }
  fs::path skills() const { return data() / "skills"; }

  // The body is called with no dispatcher in between, so a refusal for missing or mistyped
  // arguments seen in these tests comes from the body itself.
  static foundation::CommandOutcome run(foundation::CommandBody body, std::string_view name, const Json& args) {
    const foundation::CommandRequest call{name, args, "main", {}, nullptr};
    return body(call);
  }
  // "kind: message" of a rejection, "ok" for an answer.
  static std::string rejection(const foundation::CommandOutcome& outcome) {
    if (outcome) return "ok";
    // Errors come in two shapes: argument errors are a bare string, while errors of the skills
    // code are an object with a kind and a message.
    if (outcome.error().is_string()) return outcome.error().get<std::string>();
    return outcome.error()["kind"].get<std::string>() + ": " + outcome.error()["message"].get<std::string>();
  }
  // A refusal is recorded as a failure that does not stop the test, and the caller then gets a
  // null value instead of a view.
  OrderedJson create(const Json& spec, const std::string& source = "print(1)") {
    auto made = run(skills_create_body, "skills_create", {{"args", {{"spec", spec}, {"source", source}}}});
    EXPECT_TRUE(made) << rejection(made);
    return made.value_or(OrderedJson());
  }
  // The optional fields id, tags, createdAt and createdBy are left out, so a test sees the
  // defaults unless it sets them itself.
  static Json spec(const std::string& name = "csv2json") {
    return {{"name", name},         {"description", "Convert CSV"},  {"problemStatement", "p"},
            {"language", "python"}, {"inputSchema", Json::object()}, {"outputSchema", {{"type", "object"}}}};
  }
  static Json id_args(const std::string& id) { return {{"args", {{"skill_id", id}}}}; }
  std::vector<std::string> skill_folders() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error code keeps a skills folder that does not exist from throwing; it reads as an empty
    // list, which the refused creations rely on. Directory order is unspecified, hence the sort
    // below.
    for (const auto& entry : fs::directory_iterator(skills(), ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A skill written by hand, as another version or a damaged disk might have left it.
  void write_skill(const std::string& id, const std::string& spec_text, const std::string& state_text,
                   const std::string& source = "") {
    // The id is used as a path as it stands, so a test can pass "../name" to place a skill beside
    // the skills folder.
    fs::create_directories(skills() / id);
    test::write_private_file(skills() / id / "spec.json", spec_text);
    test::write_private_file(skills() / id / "state.json", state_text);
    // An empty source writes no file, even though the default state text still names source.sh.
    if (!source.empty()) test::write_private_file(skills() / id / "source.sh", source);
  }
  // Both extra and created_by are raw JSON pieces that must begin with a comma; passing an empty
  // created_by drops that field. The schema lists b before a, so a reader that sorted keys would
  // be noticed, and tags are left out.
  static std::string spec_text(const std::string& id, std::uint64_t created_at, const std::string& extra = "",
                               const std::string& created_by = R"(,"createdBy":"user")") {
    return R"({"id":")" + id +
           R"(","name":"n","description":"d","problemStatement":"p","language":"bash","inputSchema":{"b":1,"a":2},)"
           R"("outputSchema":null,"createdAt":)" +
           std::to_string(created_at) + created_by + extra + "}";
  }
  // The fields for the smoke result, last run and submission are absent here, and an empty extra
  // leaves out sourcePath as well.
  static std::string state_text(const std::string& id, const std::string& status = "ready",
                                const std::string& extra = R"(,"sourcePath":"source.sh")") {
    return R"({"id":")" + id + R"(","status":")" + status +
           R"(","runCount":0,"successCount":0,"shareWithCommunity":false,"updatedAt":5)" + extra + "}";
  }
};

TEST_F(AuthoredSkills, CreationWritesTheThreeFilesAndAnswersTheView) {
  const std::uint64_t before = unix_now_secs();
  Json with_id = spec();
  // The caller's own id must be ignored: the checks below expect a generated one.
  with_id["id"] = "mine";
  const OrderedJson view = create(with_id);
  const std::string id = view["spec"]["id"];
  // Three characters of "sk_" and twelve lowercase hex digits make 15; the digit search below
  // starts at index 3 to step over the prefix.
  ASSERT_EQ(id.size(), 15u);
  EXPECT_TRUE(id.starts_with("sk_"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_EQ(skill_folders(), std::vector<std::string>{id});
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(skills() / id)) files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"source.py", "spec.json", "state.json"}));
  EXPECT_EQ(test::read_text_file(skills() / id / "source.py"), "print(1)");

  const std::uint64_t created_at = view["spec"]["createdAt"];
  EXPECT_GE(created_at, before);
  // The whole text is compared, so key order, two-space indentation and the lack of a final
  // newline are all fixed. It also shows the defaults: empty tags and createdBy "agent".
  EXPECT_EQ(test::read_text_file(skills() / id / "spec.json"),
            "{\n  \"id\": \"" + id +
                "\",\n  \"name\": \"csv2json\",\n  \"description\": \"Convert CSV\",\n  \"problemStatement\": \"p\",\n"
                "  \"language\": \"python\",\n  \"inputSchema\": {},\n  \"outputSchema\": {\n    \"type\": \"object\"\n"
                "  },\n  \"tags\": [],\n  \"createdAt\": " +
                std::to_string(created_at) + ",\n  \"createdBy\": \"agent\"\n}");
  // The time comes from the clock, so it is taken from the answer and put into the expected text.
  const std::uint64_t updated_at = view["state"]["updatedAt"];
  EXPECT_EQ(test::read_text_file(skills() / id / "state.json"),
            "{\n  \"id\": \"" + id +
                "\",\n  \"status\": \"generated\",\n  \"sourcePath\": \"source.py\",\n  \"smokePassed\": null,\n"
                "  \"smokeError\": null,\n  \"runCount\": 0,\n  \"successCount\": 0,\n  \"lastRunAt\": null,\n"
                "  \"shareWithCommunity\": false,\n  \"submittedAt\": null,\n  \"updatedAt\": " +
                std::to_string(updated_at) + "\n}");
  EXPECT_EQ(view["sourcePreview"], "print(1)");
  EXPECT_EQ(view["state"]["id"], id);
  auto got = run(skills_get_body, "skills_get", id_args(id));
  ASSERT_TRUE(got);
  // Creation and a later read must agree in full, which shows that the answer matches what was
  // stored.
  EXPECT_EQ(*got, view);

  Json by_user = spec("other");
  by_user["createdBy"] = "user";
  // A creator and a creation time that the caller supplies are kept, unlike the id. The language
  // decides the file extension, so type_script gives source.ts.
  by_user["createdAt"] = 7;
  by_user["language"] = "type_script";
  const OrderedJson user_view = create(by_user, "console.log(1)");
  EXPECT_EQ(user_view["spec"]["createdBy"], "user");
  EXPECT_EQ(user_view["spec"]["createdAt"], 7);
  EXPECT_EQ(user_view["state"]["sourcePath"], "source.ts");
}

TEST_F(AuthoredSkills, RefusedCreationsLeaveNoFolder) {
  struct Case {
    Json args;
    std::string error;
  };
  // Changes one field of an otherwise valid spec, so each refusal has a single cause.
  auto with = [](const std::string& key, const Json& value) {
    Json s = spec();
    s[key] = value;
    return s;
  };
  // Some expected errors stop after "invalid spec: " or after the command name because the rest is
  // the parser's own wording. Names, descriptions and sources made only of white space count as
  // missing.
  const std::vector<Case> cases = {
      {{{"spec", with("language", "pseudo")}, {"source", "x"}},
       "parse: invalid spec: unknown variant `pseudo`, expected one of `type_script`, `python`, `bash`"},
      {{{"spec", with("name", "   ")}, {"source", "x"}}, "invalid: name required"},
      {{{"spec", with("description", "\t")}, {"source", "x"}}, "invalid: description required"},
      {{{"spec", spec()}, {"source", ""}}, "invalid: source required"},
      {{{"spec", spec()}, {"source", "\n"}}, "invalid: source required"},
      {{{"spec", "not an object"}, {"source", "x"}}, "parse: invalid spec: "},
      {{{"spec", with("createdAt", "yesterday")}, {"source", "x"}}, "parse: invalid spec: "},
      {{{"source", "x"}}, "invalid args `args` for command `skills_create`: missing field `spec`"},
      {{{"spec", spec()}, {"source", 5}}, "invalid args `args` for command `skills_create`: "},
  };
  for (const Case& c : cases) {
    const std::string got = rejection(run(skills_create_body, "skills_create", {{"args", c.args}}));
    EXPECT_TRUE(got.starts_with(c.error)) << got;
    // The cases share one home, so a folder left behind by one of them would also fail those after
    // it.
    EXPECT_TRUE(skill_folders().empty()) << c.error;
  }
  // Leaving out the args wrapper altogether gives a different message from an args object that
  // lacks a field.
  EXPECT_EQ(rejection(run(skills_create_body, "skills_create", Json::object())),
            "command skills_create missing required key args");
}

TEST_F(AuthoredSkills, StoredRecordsAreReadStrictlyAndAbsentStateValuesAreWrittenBackAsNull) {
  // This state has no sourcePath and the spec has no tags: the first reads as no preview, the
  // second as an empty list.
  write_skill("sk_00000000000a", spec_text("sk_00000000000a", 1), state_text("sk_00000000000a", "drafted", ""));
  auto view = run(skills_get_body, "skills_get", id_args("sk_00000000000a"));
  ASSERT_TRUE(view) << rejection(view);
  EXPECT_EQ((*view)["spec"]["tags"], OrderedJson::array());
  // Key order inside a schema must survive the read, which comparing text shows and comparing
  // values might not.
  EXPECT_EQ(json_text((*view)["spec"]["inputSchema"]), R"({"b":1,"a":2})");
  EXPECT_TRUE((*view)["sourcePreview"].is_null());
  // Recording a smoke result rewrites state.json, which is what turns the absent fields into
  // explicit nulls. A failed result without an error text sets the status to failed and leaves
  // smokeError null.
  ASSERT_TRUE(run(skills_record_smoke_body, "skills_record_smoke",
                  {{"args", {{"skill_id", "sk_00000000000a"}, {"passed", false}}}}));
  const OrderedJson state = OrderedJson::parse(test::read_text_file(skills() / "sk_00000000000a" / "state.json"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "status", "sourcePath", "smokePassed", "smokeError", "runCount",
                                      "successCount", "lastRunAt", "shareWithCommunity", "submittedAt", "updatedAt"}));
  EXPECT_EQ(state["status"], "failed");
  EXPECT_EQ(state["smokePassed"], false);
  EXPECT_TRUE(state["smokeError"].is_null());
  EXPECT_TRUE(state["sourcePath"].is_null());

  struct Case {
    std::string spec, state, error;
  };
  // Each case breaks one of the two records and leaves the other valid, so the prefix also shows
  // which file was blamed.
  const std::vector<Case> cases = {
      {spec_text("x", 1), state_text("x", "pseudo"), "parse: parse state: unknown variant `pseudo`"},
      {spec_text("x", 1), R"({"id":"x","status":"ready","successCount":0,"shareWithCommunity":false,"updatedAt":5})",
       "parse: parse state: missing field `runCount`"},
      {spec_text("x", 1, "", ""), state_text("x"), "parse: parse spec: missing field `createdBy`"},
      {"{", state_text("x"), "parse: parse spec: "},
  };
  for (const Case& c : cases) {
    // Removes the folder of the case before, so no file of it can affect this one.
    fs::remove_all(skills() / "sk_00000000000b");
    write_skill("sk_00000000000b", c.spec, c.state);
    const std::string got = rejection(run(skills_get_body, "skills_get", id_args("sk_00000000000b")));
    EXPECT_TRUE(got.starts_with(c.error)) << got;
  }
}

TEST_F(AuthoredSkills, ListingShowsAuthoredSkillsOnlyNewestFirstWithTiesInFolderOrder) {
  // Listing before any skill exists answers an empty array and creates the skills folder as a side
  // effect.
  EXPECT_EQ(json_text(*run(skills_list_body, "skills_list", Json::object())), "[]");
  EXPECT_TRUE(fs::is_directory(skills()));
  // Folder b1 is written before a1 with the same creation time of 10, so writing order cannot
  // explain the expected a1, b1. The ids in the specs differ from the folder names, and the
  // listing reports those of the specs.
  write_skill("sk_0000000000b1", spec_text("b1", 10), state_text("b1"));
  write_skill("sk_0000000000a1", spec_text("a1", 10), state_text("a1"));
  write_skill("sk_0000000000c1", spec_text("c1", 20), state_text("c1"));
  // With time 30 this skill would come first; its unknown status must drop it alone and not fail
  // the whole listing.
  write_skill("sk_0000000000d1", spec_text("d1", 30), state_text("d1", "pseudo"));  // broken
  fs::create_directories(skills() / "saved-skill");
  test::write_private_file(skills() / "saved-skill" / "SKILL.md", "# saved");
  test::write_private_file(skills() / "settings.json", "{}");
  // A link to a valid skill would make c1 appear twice if the listing followed it.
  fs::create_directory_symlink(skills() / "sk_0000000000c1", skills() / "sk_0000000000e1");
  auto list = run(skills_list_body, "skills_list", Json::object());
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& view : *list) ids.push_back(view["spec"]["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "a1", "b1"}));
}

TEST_F(AuthoredSkills, PreviewsCountCodePoints) {
  struct Case {
    std::string source, preview;
  };
  const std::string a600(600, 'a');
  std::string e600, e601;
  // This character takes two bytes in UTF-8, so e600 is 1200 bytes long yet must be shown whole. A
  // limit counted in bytes would cut it.
  for (int i = 0; i < 600; ++i) e600 += "\u00e9";
  e601 = e600 + "\u00e9";
  // 600 code points fit exactly; the 601st is dropped and replaced by a line break and an
  // ellipsis.
  const std::vector<Case> cases = {
      {a600, a600},
      {a600 + "b", a600 + "\n\u2026"},
      {e600, e600},
      {e601, e600 + "\n\u2026"},
  };
  for (const Case& c : cases) {
    const OrderedJson view = create(spec(), c.source);
    EXPECT_EQ(view["sourcePreview"], c.preview) << c.source.size();
    auto listed = run(skills_get_body, "skills_get", id_args(view["spec"]["id"]));
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["sourcePreview"], c.preview);
  }
}

TEST_F(AuthoredSkills, DeletionSmokeAndShareAndTheErrorsOfAMissingSkill) {
  const std::string id = create(spec())["spec"]["id"];
  auto shared = run(skills_set_share_body, "skills_set_share", {{"args", {{"skill_id", id}, {"share", true}}}});
  ASSERT_TRUE(shared);
  EXPECT_EQ((*shared)["shareWithCommunity"], true);
  EXPECT_EQ((*shared)["status"], "generated");
  // The answer is the complete state record with its eleven keys, not the view that holds spec,
  // state and preview.
  EXPECT_EQ(shared->size(), 11u);
  // An error text given with a passing result is kept, and the status still becomes ready.
  auto smoke = run(skills_record_smoke_body, "skills_record_smoke",
                   {{"args", {{"skill_id", id}, {"passed", true}, {"error", "slow"}}}});
  ASSERT_TRUE(smoke);
  EXPECT_EQ(*smoke, true);
  const OrderedJson state = (*run(skills_get_body, "skills_get", id_args(id)))["state"];
  EXPECT_EQ(state["status"], "ready");
  EXPECT_EQ(state["smokeError"], "slow");
  // The share flag set earlier must survive the smoke record's rewrite of the same file.
  EXPECT_EQ(state["shareWithCommunity"], true);
  EXPECT_EQ(*run(skills_get_source_body, "skills_get_source", id_args(id)), "print(1)");
  EXPECT_EQ(rejection(run(skills_record_smoke_body, "skills_record_smoke", {{"args", {{"skill_id", id}}}})),
            "invalid args `args` for command `skills_record_smoke`: missing field `passed`");

  EXPECT_EQ(*run(skills_delete_body, "skills_delete", id_args(id)), true);
  // Deleting a skill that is already gone answers false and is not an error.
  EXPECT_EQ(*run(skills_delete_body, "skills_delete", id_args(id)), false);
  EXPECT_EQ(rejection(run(skills_get_body, "skills_get", id_args(id))), "not_found: skill " + id);
  // The source command reports the failed read of state.json, where the other commands here answer
  // not_found.
  EXPECT_TRUE(rejection(run(skills_get_source_body, "skills_get_source", id_args(id))).starts_with("io: read state: "));
  EXPECT_EQ(rejection(run(skills_set_share_body, "skills_set_share", {{"args", {{"skill_id", id}, {"share", false}}}})),
            "not_found: skill " + id);
}

TEST_F(AuthoredSkills, IdsThatAreNotPlainNamesReachNothingOutsideTheSkillsFolder) {
  // A complete skill beside the skills folder: any command that followed the id there would
  // read, rewrite or remove it.
  fs::create_directories(skills());
  // The skills folder has to exist first, because the path goes through it and back up with "..".
  write_skill("../sentinel", spec_text("sentinel", 1), state_text("sentinel"), "echo hi");
  // Recording smoke or a share flag would change this text, so comparing it at the end reveals a
  // rewrite as well as a removal.
  const std::string sentinel_state = test::read_text_file(data() / "sentinel" / "state.json");
  const std::vector<std::pair<foundation::CommandBody, std::string>> commands = {
      {skills_get_body, "skills_get"},
      {skills_get_source_body, "skills_get_source"},
      {skills_delete_body, "skills_delete"},
      {skills_record_smoke_body, "skills_record_smoke"},
      {skills_set_share_body, "skills_set_share"},
      {skills_submit_to_community_body, "skills_submit_to_community"},
  };
  // The last id is a plain name with no skill behind it. It is the control: it must get past the
  // name check and end in each command's usual answer for a missing skill.
  for (const std::string id : {"..", "../sentinel", "a/b", "", ".", "sk_0123456789ab"}) {
    for (const auto& [body, name] : commands) {
      // One argument object serves all six commands, so some of them receive fields they have no
      // use for.
      const Json args = {{"args", {{"skill_id", id}, {"passed", true}, {"share", true}}}};
      const std::string got = rejection(run(body, name, args));
      if (id == "sk_0123456789ab") {
        // "ok" covers deletion, which answers false for a missing skill without an error.
        EXPECT_TRUE(got.starts_with("not_found: skill ") || got.starts_with("io: read state: ") || got == "ok")
            << name << ": " << got;
      } else {
        EXPECT_EQ(got, "invalid: skill id " + id + " is not a plain name") << name;
      }
    }
  }
  // A link named like a skill is not the skill's folder: it is neither read nor followed, and
  // deleting it removes the link alone.
  fs::create_directory_symlink(data() / "sentinel", skills() / "linked");
  EXPECT_EQ(rejection(run(skills_get_body, "skills_get", id_args("linked"))), "not_found: skill linked");
  EXPECT_TRUE(rejection(run(skills_get_source_body, "skills_get_source", id_args("linked"))).starts_with("io: "));
  EXPECT_EQ(*run(skills_delete_body, "skills_delete", id_args("linked")), true);
  // symlink_status looks at the link itself; a plain exists() would follow it and report on the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills() / "linked")));
  EXPECT_EQ(test::read_text_file(data() / "sentinel" / "state.json"), sentinel_state);
  EXPECT_EQ(test::read_text_file(data() / "sentinel" / "source.sh"), "echo hi");
}

TEST_F(AuthoredSkills, AStoredSourcePathThatIsNotAPlainFileNameReadsAsNoSource) {
  // Two steps up from the skill's folder is the data folder, where secret.txt is written next, so
  // a reader that followed the path would find a real file.
  write_skill("sk_0000000000f1", spec_text("f1", 1), state_text("f1", "ready", R"(,"sourcePath":"../../secret.txt")"));
  test::write_private_file(data() / "secret.txt", "owner's secret");
  auto view = run(skills_get_body, "skills_get", id_args("sk_0000000000f1"));
  ASSERT_TRUE(view);
  // A bad source path does not spoil the skill: the view is still answered, with a null preview,
  // while asking for the source is refused.
  EXPECT_TRUE((*view)["sourcePreview"].is_null());
  EXPECT_EQ(rejection(run(skills_get_source_body, "skills_get_source", id_args("sk_0000000000f1"))),
            "not_found: no source for skill");
}

}  // namespace
}  // namespace zorvik::skills
