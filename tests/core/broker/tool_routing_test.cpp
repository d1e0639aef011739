#include "core/broker/tool_routing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/version.h"
#include "core/agent/broker_services.h"
#include "core/broker/catalog.h"
#include "core/broker/internal/broker_run_tools.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;
using broker::ExecutorCall;
using broker::RouteInput;
using broker::SubAgentDelegation;

toolkit::HostPin fixed_pin() {
  toolkit::HostIdentity identity;
  identity.content_sha256 = std::string(64, 'a');
  identity.path_sha256 = std::string(64, 'b');
  identity.trust = std::string(toolkit::kTrustLabel);
  identity.size = 1;
  return *toolkit::establish_read_only_host_pin([identity] { return Result<toolkit::HostIdentity>(identity); });
}

// Records what each executor was handed and answers {"ran": executor}.
struct Recorder {
  std::vector<ExecutorCall> calls;
  std::vector<Json> captured;
  std::optional<Error> answer_with;
  broker::Executor executor = [this](const toolkit::HostPin&, const ExecutorCall& call) -> Result<Json> {
    calls.push_back(call);
    captured.push_back(call.captured.value_or(Json()));
    if (answer_with) return fail(*answer_with);
    return Json{{"ran", call.executor}};
  };
  broker::ExecutorLookup lookup() {
    return [this](std::string_view) { return &executor; };
  }
};

struct Call {
  toolkit::HostPin pin = fixed_pin();
  broker::LocalToolInvocation invocation;
  RouteInput input;

  Call(std::string tool, Json args) {
    invocation.tool_name = std::move(tool);
    invocation.args = std::move(args);
    invocation.sequence = 5;
    input.pin = &pin;
    input.invocation = &invocation;
    input.tenant_id = "tenant-1";
    input.actor_id = "actor-1";
    input.device_id = "device-1";
    input.now_ms = 1700000000000;
  }
  broker::RouteOutcome route(Recorder& recorder) { return broker::route_tool_call(input, recorder.lookup()); }
};

// The seven forms of reviewed facts; the rotation's is bound to the call's principal.
enum class PreflightForm {
  destructive_git,
  device_rotation,
  browser_commitment,
  mcp_call,
  deletion_target,
  credential_read,
  teams_enabling,
};

broker::CapturedHostFacts preflight(PreflightForm form) {
  switch (form) {
    case PreflightForm::destructive_git:
      return broker::GitPreflightFacts{.repo_path = "/home/u/repo"};
    case PreflightForm::device_rotation:
      return broker::DeviceRotationFacts{
          .tenant_id = "tenant-1", .principal_id = "actor-1", .old_device_id = "device-1"};
    case PreflightForm::browser_commitment:
      return broker::BrowserActionCommitment{.snapshot_nonce = "s"};
    case PreflightForm::mcp_call:
      return broker::McpCallFacts{.server = "s"};
    case PreflightForm::deletion_target:
      return broker::DeleteTargetFacts{.canonical_path = "/home/u/x", .kind = "file"};
    case PreflightForm::credential_read:
      return broker::VaultReadFacts{.name = "bank"};
    case PreflightForm::teams_enabling:
      return broker::TeamsEnableFacts{.requested_scope = "Chat.ReadWrite"};
  }
  return broker::GitPreflightFacts{};
}

// A value of the declared type for each required member of a schema, lists holding as many
// items as they must.
Json minimal_value(const Json& schema) {
  Json type = schema.value("type", Json("string"));
  if (type.is_array()) type = type[0];
  const std::string t = type.get<std::string>();
  if (t == "string") return "x";
  if (t == "integer") return 1;
  if (t == "number") return 1.5;
  if (t == "boolean") return true;
  if (t == "array") {
    Json items = Json::array();
    for (std::uint64_t i = 0; i < schema.value("minItems", std::uint64_t{0}); ++i)
      items.push_back(minimal_value(schema["items"]));
    return items;
  }
  Json object = Json::object();
  for (const auto& name : schema.value("required", Json::array()))
    object[name.get<std::string>()] = minimal_value(schema["properties"][name.get<std::string>()]);
  return object;
}

Json minimal_arguments(const broker::LocalToolDefinition& tool) {
  return minimal_value(Json::parse(tool.input_schema));
}

const std::map<std::string, PreflightForm> kMaterialForms = {
    {"git.rewrite", PreflightForm::destructive_git},
    {"security.rotateDeviceIdentity", PreflightForm::device_rotation},
    {"browser.submit", PreflightForm::browser_commitment},
    {"browser.fillSensitive", PreflightForm::browser_commitment},
    {"mcp.call", PreflightForm::mcp_call},
    {"files.deletePermanent", PreflightForm::deletion_target},
    {"vault.get", PreflightForm::credential_read},
    {"channels.enableTeams", PreflightForm::teams_enabling},
};

// A call of the tool with everything the gates prepare for it.
Call admitted_call(const broker::LocalToolDefinition& tool) {
  Call call(std::string(tool.name), minimal_arguments(tool));
  // files.edit needs one of its two edit forms, which its schema cannot require.
  if (tool.name == "files.edit") call.invocation.args["edits"] = Json::array({{{"oldText", "a"}, {"newText", "b"}}});
  call.input.rollback_scope = broker::RollbackScopeEnvelope{"tenant-1", "device-1", "turn-1"};
  call.input.routine_push_facts = Json{{"push", 1}};
  call.input.web_fetch_preflight = Json{{"fetch", 1}};
  call.input.app_identity_preflight = Json{{"app", 1}};
  if (auto form = kMaterialForms.find(std::string(tool.name)); form != kMaterialForms.end())
    call.input.preflight = preflight(form->second);
  return call;
}

TEST(ToolRouting, EveryCatalogueToolHasExactlyOneArm) {
  std::multiset<std::string_view> routed(broker::routed_tool_names().begin(), broker::routed_tool_names().end());
  std::multiset<std::string_view> catalogue;
  for (const auto& tool : broker::local_tool_catalog()) catalogue.insert(tool.name);
  EXPECT_EQ(routed, catalogue);

  Recorder recorder;
  Call call("Files.read", Json{{"path", "/a"}});
  const auto outcome = call.route(recorder);
  EXPECT_EQ(outcome.result.error().code, "internal_error");
  EXPECT_TRUE(recorder.calls.empty());
}

// Every admitted call of every tool reaches one executor, which is either built in this program
// (by the broker or an area above it) or listed as not built; the unbuilt ones answer the one
// shared refusal.
TEST(ToolRouting, EveryExecutorIsBuiltOrAnswersNotAvailable) {
  const std::set<std::string_view> unbuilt(broker::unbuilt_executors().begin(), broker::unbuilt_executors().end());
  EXPECT_EQ(unbuilt.size(), broker::unbuilt_executors().size());
  const auto& built = agent::program_executors();
  const std::set<std::string> refusing = {"runtime.restart"};
  std::set<std::string_view> reached;
  for (const auto& tool : broker::local_tool_catalog()) {
    SCOPED_TRACE(std::string(tool.name));
    Recorder recorder;
    Call call = admitted_call(tool);
    const auto recorded = call.route(recorder);
    if (refusing.contains(std::string(tool.name))) {
      EXPECT_EQ(recorded.result.error().code, "capability_denied");
      continue;
    }
    ASSERT_TRUE(recorded.result) << recorded.result.error().message << " " << call.invocation.args.dump();
    ASSERT_EQ(recorder.calls.size(), 1u);
    const std::string_view executor = recorder.calls[0].executor;
    reached.insert(executor);
    EXPECT_NE(built(executor) != nullptr, unbuilt.contains(executor)) << executor;

    if (!unbuilt.contains(executor)) continue;
    Call again = admitted_call(tool);
    const auto real = broker::route_tool_call(again.input);
    EXPECT_EQ(real.result.error(), Error("unavailable", std::string(tool.name) + " is not available in this build"));
  }
  // The one executor reached only under owner authority.
  {
    Recorder recorder;
    Call call("jobs.create", Json{{"goal", "g"}});
    const authority::StandingGrantRecord standing;
    const authority::RequestGrant request;
    const std::string owner_text = "o";
    call.input.standing_grant = &standing;
    call.input.request_grant = &request;
    call.input.owner_source_text = &owner_text;
    ASSERT_TRUE(call.route(recorder).result);
    reached.insert(recorder.calls.at(0).executor);
  }
  for (const auto name : unbuilt) EXPECT_TRUE(reached.contains(name)) << name << " is listed but no arm names it";
}

// Another area's rows join the broker's: a tool whose executor an area registers runs it, and
// a name two areas both register stops the process at start instead of picking one.
TEST(ToolRouting, AreasRegisterTheirExecutorsInOneLookup) {
  constexpr auto kAcme = std::to_array<broker::ExecutorRow>({
      {"execute_mcp_servers",
       [](const toolkit::HostPin&, const ExecutorCall& call) -> Result<Json> {
         return Json{{"listed", call.arguments}};
       }},
  });
  const auto joined = broker::join_executors({broker::broker_executors(), kAcme});
  EXPECT_TRUE(joined("execute_time_now"));
  EXPECT_FALSE(broker::built_in_executors()("execute_mcp_servers"));
  Call call("mcp.servers", Json::object());
  const auto outcome = broker::route_tool_call(call.input, joined);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(*outcome.result, (Json{{"listed", Json::object()}}));

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)broker::join_executors({kAcme, kAcme}), "the executor execute_mcp_servers is registered twice");
}

struct ArgumentCase {
  std::string name;
  std::string tool;
  Json args;
  std::string executor;
  Json passed;
};
void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.name; }

class ToolRoutingArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ToolRoutingArguments, HandsTheExecutorWhatTheArmRead) {
  const ArgumentCase& c = GetParam();
  Recorder recorder;
  Call call(c.tool, c.args);
  call.input.rollback_scope = broker::RollbackScopeEnvelope{"tenant-1", "device-1", "turn-1"};
  const auto outcome = call.route(recorder);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].executor, c.executor);
  EXPECT_EQ(recorder.calls[0].arguments, c.passed) << recorder.calls[0].arguments.dump();
}

const Json null = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Arms, ToolRoutingArguments,
    ::testing::Values(
        // Files and documents: counts stay none when absent, documents.read takes its defaults.
        ArgumentCase{"files_read_counts",
                     "files.read",
                     {{"path", "/a"}, {"offset", 3}, {"limit", -1}},
                     "execute_files_read",
                     {{"path", "/a"}, {"offset", 3}, {"limit", null}}},
        ArgumentCase{"files_search_record",
                     "files.search",
                     {{"query", "q"}, {"path", "/p"}, {"caseSensitive", true}},
                     "execute_files_search",
                     {{"query", "q"},
                      {"path", "/p"},
                      {"suffix", null},
                      {"caseSensitive", true},
                      {"maxResults", null},
                      {"includeIgnored", false}}},
        ArgumentCase{"documents_read_defaults",
                     "documents.read",
                     {{"path", "/d"}},
                     "execute_documents_read",
                     {{"path", "/d"}, {"offsetChars", 0}, {"maxChars", 40000}}},
        ArgumentCase{"files_edit_edits",
                     "files.edit",
                     {{"path", "/e"}, {"edits", {{{"oldText", "a"}, {"newText", "b"}, {"replaceAll", "yes"}}}}},
                     "execute_files_edit",
                     {{"path", "/e"}, {"edits", {{{"oldText", "a"}, {"newText", "b"}, {"replaceAll", false}}}}}},
        ArgumentCase{"files_edit_single",
                     "files.edit",
                     {{"path", "/e"}, {"oldText", "a"}, {"newText", "b"}, {"replaceAll", true}},
                     "execute_files_edit",
                     {{"path", "/e"}, {"edits", {{{"oldText", "a"}, {"newText", "b"}, {"replaceAll", true}}}}}},
        ArgumentCase{"files_delete_direct",
                     "files.delete",
                     {{"path", "/x"}, {"recursive", true}},
                     "execute_files_delete_direct",
                     {{"path", "/x"}, {"recursive", true}}},
        // Git and shell: git.diff lists, git.commit tells an absent list from an empty one.
        ArgumentCase{"git_diff_no_paths",
                     "git.diff",
                     {{"repoPath", "/r"}},
                     "execute_git_diff",
                     {{"repoPath", "/r"}, {"staged", false}, {"paths", Json::array()}}},
        ArgumentCase{"git_commit_no_paths",
                     "git.commit",
                     {{"repoPath", "/r"}, {"message", "m"}},
                     "execute_git_commit",
                     {{"repoPath", "/r"}, {"message", "m"}, {"paths", null}, {"all", false}}},
        ArgumentCase{"git_commit_paths",
                     "git.commit",
                     {{"repoPath", "/r"}, {"message", "m"}, {"paths", {"a", "b"}}, {"all", true}},
                     "execute_git_commit",
                     {{"repoPath", "/r"}, {"message", "m"}, {"paths", {"a", "b"}}, {"all", true}}},
        ArgumentCase{"shell_run_text_args",
                     "shell.run",
                     {{"command", "ls"}, {"args", {"-l", 3, "/tmp"}}},
                     "execute_shell_run",
                     {{"command", "ls"},
                      {"args", {"-l", "/tmp"}},
                      {"cwd", null},
                      {"timeoutMs", null},
                      {"stdin", null},
                      {"loginShell", false}}},
        // Browser references.
        ArgumentCase{"browser_fill_ref",
                     "browser.fill",
                     {{"ref", 7}, {"text", "hi"}},
                     "execute_browser_fill",
                     {{"ref", 7}, {"text", "hi"}}},
        // Desktop: clamped scrolls, modifiers present or none, numbers as floats, image operations.
        ArgumentCase{"cursor_scroll_clamped",
                     "cursor.scroll",
                     {{"horizontal", 3000000000LL}, {"vertical", -3000000000LL}},
                     "execute_cursor_scroll",
                     {{"horizontal", 2147483647}, {"vertical", -2147483648LL}}},
        ArgumentCase{"cursor_scroll_fraction",
                     "cursor.scroll",
                     {{"horizontal", 3.0}},
                     "execute_cursor_scroll",
                     {{"horizontal", 0}, {"vertical", 0}}},
        ArgumentCase{"keyboard_press_shift",
                     "keyboard.press",
                     {{"key", "a"}, {"modifiers", {{"shift", true}}}},
                     "execute_keyboard_press",
                     {{"key", "a"},
                      {"modifiers", {{"command", false}, {"shift", true}, {"option", false}, {"control", false}}}}},
        ArgumentCase{"keyboard_press_none",
                     "keyboard.press",
                     {{"key", "a"}},
                     "execute_keyboard_press",
                     {{"key", "a"}, {"modifiers", null}}},
        ArgumentCase{"cursor_move_floats",
                     "cursor.move",
                     {{"x", 4}, {"y", -2.5}},
                     "execute_cursor_move",
                     {{"x", 4.0}, {"y", -2.5}}},
        ArgumentCase{"image_remix",
                     "image.remix",
                     {{"prompt", "p"}},
                     "execute_image_generate",
                     {{"operation", "remix"}, {"arguments", {{"prompt", "p"}}}}},
        // Document index and memory.
        ArgumentCase{"archivon_search_default",
                     "archivon.search",
                     {{"query", "q"}},
                     "run_archivon_search",
                     {{"query", "q"}, {"limit", 20}}},
        ArgumentCase{"archivon_index_options",
                     "archivon.index",
                     {{"root", "/r"}, {"maxDepth", 2}},
                     "run_archivon_index",
                     {{"root", "/r"}, {"maxFiles", null}, {"maxDepth", 2}, {"skipDirNames", null}}},
        ArgumentCase{
            "memory_append", "memory.append", {{"text", "t"}}, "append_memory_note", {{"text", "t"}, {"name", null}}},
        // Skills, authored tools and sub-agents.
        ArgumentCase{"authored_run_no_args",
                     "tools.authored.run",
                     {{"name", "n"}},
                     "run_authored_tool_tool",
                     {{"name", "n"}, {"args", Json::array()}}},
        ArgumentCase{"agents_save",
                     "agents.save",
                     {{"name", "n"}, {"content", "c"}, {"allowedTools", {"time.now"}}},
                     "save_sub_agent_tool",
                     {{"name", "n"}, {"content", "c"}, {"allowedTools", {"time.now"}}, {"purposeTag", null}}},
        // Jobs: the status limit's default and bounds; a job without owner authority.
        ArgumentCase{
            "jobs_status_absent", "jobs.status", Json::object(), "jobs_status_tool", {{"jobId", null}, {"limit", 20}}},
        ArgumentCase{
            "jobs_status_zero", "jobs.status", {{"limit", 0}}, "jobs_status_tool", {{"jobId", null}, {"limit", 1}}},
        ArgumentCase{
            "jobs_status_seven", "jobs.status", {{"limit", 7}}, "jobs_status_tool", {{"jobId", null}, {"limit", 7}}},
        ArgumentCase{"jobs_status_capped",
                     "jobs.status",
                     {{"limit", 500}},
                     "jobs_status_tool",
                     {{"jobId", null}, {"limit", 20}}},
        ArgumentCase{"jobs_create_plain",
                     "jobs.create",
                     {{"goal", "g"}, {"dependsOn", {"j1"}}},
                     "execute_jobs_create",
                     {{"goal", "g"},
                      {"dependsOn", {"j1"}},
                      {"classification", null},
                      {"origin", null},
                      {"chatId", null},
                      {"label", null},
                      {"parentTaskId", null},
                      {"authorized", false}}},
        // Channels.
        ArgumentCase{"channels_connect",
                     "channels.connect",
                     {{"channelId", "slack"}},
                     "execute_channels_connect",
                     {{"channelId", "slack"}, {"secret", null}}},
        ArgumentCase{"adapter_save_spec",
                     "channels.adapter.save",
                     {{"spec", {{"id", "x"}}}},
                     "channels_adapter_save",
                     {{"spec", {{"id", "x"}}}}},
        // Mail and calendar: the calendar limit's default and bounds, the mail kind.
        ArgumentCase{"calendar_list_absent", "calendar.list", Json::object(), "execute_calendar_list", {{"limit", 1}}},
        ArgumentCase{"calendar_list_zero", "calendar.list", {{"limit", 0}}, "execute_calendar_list", {{"limit", 1}}},
        ArgumentCase{
            "calendar_list_twelve", "calendar.list", {{"limit", 12}}, "execute_calendar_list", {{"limit", 12}}},
        ArgumentCase{
            "calendar_list_capped", "calendar.list", {{"limit", 45}}, "execute_calendar_list", {{"limit", 30}}},
        ArgumentCase{"mail_list_default",
                     "mail.list",
                     Json::object(),
                     "execute_mail_list",
                     {{"limit", 20}, {"unreadOnly", false}}},
        ArgumentCase{"mail_draft",
                     "mail.draft",
                     {{"to", "a@b"}, {"subject", "s"}, {"body", "b"}, {"cc", "c@d"}},
                     "execute_mail_draft",
                     {{"to", "a@b"},
                      {"subject", "s"},
                      {"body", "b"},
                      {"cc", "c@d"},
                      {"bcc", null},
                      {"account", null},
                      {"kind", "draft"}}},
        // MCP.
        ArgumentCase{"mcp_add",
                     "mcp.add",
                     {{"name", "n"}, {"url", "https://e"}},
                     "execute_mcp_add",
                     {{"name", "n"}, {"url", "https://e"}, {"description", null}, {"bearerToken", null}}},
        // Vault and runtime.
        ArgumentCase{"vault_save_whole",
                     "vault.save",
                     {{"name", "n"}, {"password", "p"}},
                     "execute_vault_save",
                     {{"name", "n"}, {"password", "p"}}},
        ArgumentCase{"vault_list_tag", "vault.list", {{"tag", 3}}, "execute_vault_list", {{"tag", null}}}),
    [](const ::testing::TestParamInfo<ArgumentCase>& param) { return param.param.name; });

TEST(ToolRouting, UndoableToolsTakeTheRollbackScopeAndBudgetOrNeverRun) {
  for (const std::string tool : {"files.write", "files.move", "documents.append"}) {
    SCOPED_TRACE(tool);
    Recorder recorder;
    Call call = admitted_call(*broker::find_local_tool(tool));
    call.input.time_budget = std::chrono::milliseconds(1500);
    ASSERT_TRUE(call.route(recorder).result);
    ASSERT_EQ(recorder.calls.size(), 1u);
    ASSERT_NE(recorder.calls[0].rollback_scope, nullptr);
    EXPECT_EQ(recorder.calls[0].rollback_scope->turn_id, "turn-1");
    EXPECT_EQ(recorder.calls[0].time_budget, std::chrono::milliseconds(1500));

    Recorder unscoped;
    Call without = admitted_call(*broker::find_local_tool(tool));
    without.input.rollback_scope.reset();
    EXPECT_EQ(without.route(unscoped).result.error().code, "internal_error");
    EXPECT_TRUE(unscoped.calls.empty());
  }
}

TEST(ToolRouting, CapturedFactsAreMovedInAndTheirAbsenceRunsNothing) {
  for (const std::string tool : {"git.push", "web.fetch"}) {
    SCOPED_TRACE(tool);
    Recorder recorder;
    Call call = admitted_call(*broker::find_local_tool(tool));
    const Json facts = tool == "git.push" ? *call.input.routine_push_facts : *call.input.web_fetch_preflight;
    ASSERT_TRUE(call.route(recorder).result);
    EXPECT_EQ(recorder.captured.at(0), facts);
    EXPECT_FALSE(tool == "git.push" ? call.input.routine_push_facts.has_value()
                                    : call.input.web_fetch_preflight.has_value());
    // A second routing of the same call finds the facts gone: a defect, and nothing runs.
    EXPECT_EQ(call.route(recorder).result.error().code, "internal_error");
    EXPECT_EQ(recorder.calls.size(), 1u);
  }
}

TEST(ToolRouting, FixedRefusalsRunNothing) {
  Recorder recorder;
  Call launch("apps.launch", Json{{"name", "Terminal"}});
  EXPECT_EQ(launch.route(recorder).result.error(), Error("capability_denied", "host does not implement apps.launch"));
  Call restart("runtime.restart", Json{{"reason", "stuck"}});
  EXPECT_EQ(restart.route(recorder).result.error(),
            Error("capability_denied", "read-only host cannot restart the gateway"));
  EXPECT_TRUE(recorder.calls.empty());

  Call identified("apps.launch", Json{{"name", "Terminal"}});
  identified.input.app_identity_preflight = Json{{"bundle", "t"}};
  ASSERT_TRUE(identified.route(recorder).result);
  EXPECT_EQ(recorder.calls.at(0).executor, "execute_apps_launch");
  EXPECT_EQ(recorder.captured.at(0), (Json{{"bundle", "t"}}));

  // The approval refusal is this build's own executor, not the missing-subsystem answer.
  Call approve("tools.authored.approve", Json{{"name", "t"}});
  EXPECT_EQ(broker::route_tool_call(approve.input).result.error().code, "approval_required");
}

// Material arms run only from their reviewed preflight: absent, or of another form, they refuse
// and nothing runs, also for the three that could once run directly.
TEST(ToolRouting, MaterialArmsRunOnlyFromTheirReviewedPreflight) {
  const std::vector<std::pair<std::string, Json>> tools = {
      {"files.deletePermanent", {{"path", "/home/u/x"}, {"recursive", true}}},
      {"mcp.call", {{"server", "s"}, {"tool", "t"}}},
      {"channels.enableTeams", Json::object()},
      {"vault.get", {{"name", "bank"}}},
  };
  for (const auto& [tool, args] : tools) {
    SCOPED_TRACE(tool);
    for (const std::optional<PreflightForm> wrong :
         {std::optional<PreflightForm>(), std::optional(PreflightForm::destructive_git)}) {
      Recorder recorder;
      Call call(tool, args);
      if (wrong) call.input.preflight = preflight(*wrong);
      const auto outcome = call.route(recorder);
      EXPECT_EQ(outcome.result.error().code, "material_preflight_unavailable");
      EXPECT_FALSE(outcome.ends_dispatch);
      EXPECT_TRUE(recorder.calls.empty());
    }
    Recorder recorder;
    Call call(tool, args);
    call.input.preflight = preflight(kMaterialForms.at(tool));
    ASSERT_TRUE(call.route(recorder).result);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].preflight, &*call.input.preflight);
  }
  Call vault("vault.get", Json{{"name", "bank"}});
  Recorder recorder;
  EXPECT_EQ(vault.route(recorder).result.error().message,
            "a credential read executes only from its reviewed preflight");
}

TEST(ToolRouting, McpCallPassesItsArgumentsMemberAsItIs) {
  const std::vector<std::pair<Json, Json>> cases = {
      {{{"server", "s"}, {"tool", "t"}}, Json::object()},
      {{{"server", "s"}, {"tool", "t"}, {"arguments", nullptr}}, nullptr},
      {{{"server", "s"}, {"tool", "t"}, {"arguments", {1, "two"}}}, {1, "two"}},
  };
  for (const auto& [args, passed] : cases) {
    Recorder recorder;
    Call call("mcp.call", args);
    call.input.preflight = preflight(PreflightForm::mcp_call);
    ASSERT_TRUE(call.route(recorder).result);
    EXPECT_EQ(recorder.calls.at(0).executor, "check_mcp_call_unchanged");
    EXPECT_EQ(recorder.calls.at(0).arguments, (Json{{"arguments", passed}})) << args.dump();
  }
}

TEST(ToolRouting, RotationChecksItsIdentityBindingAndEndsTheDispatchOnRefusal) {
  const auto differ = std::to_array<void (*)(broker::DeviceRotationFacts&)>({
      [](broker::DeviceRotationFacts& p) { p.tenant_id = "tenant-2"; },
      [](broker::DeviceRotationFacts& p) { p.principal_id = "actor-2"; },
      [](broker::DeviceRotationFacts& p) { p.old_device_id = "Device-1"; },
  });
  for (const auto& change : differ) {
    Recorder recorder;
    Call call("security.rotateDeviceIdentity", Json::object());
    call.input.preflight = preflight(PreflightForm::device_rotation);
    change(std::get<broker::DeviceRotationFacts>(*call.input.preflight));
    const auto outcome = call.route(recorder);
    EXPECT_EQ(outcome.result.error(), Error("rotation_preflight_changed",
                                            "device rotation identity binding changed after exact-action approval"));
    EXPECT_TRUE(outcome.ends_dispatch);
    EXPECT_TRUE(recorder.calls.empty());
  }

  Recorder recorder;
  Call call("security.rotateDeviceIdentity", Json::object());
  call.input.preflight = preflight(PreflightForm::device_rotation);
  const auto rotated = call.route(recorder);
  ASSERT_TRUE(rotated.result);
  EXPECT_FALSE(rotated.ends_dispatch);
  EXPECT_EQ(recorder.calls.at(0).preflight, &*call.input.preflight);

  recorder.answer_with = Error{"rotation_failed", "latch lost"};
  const auto failed = call.route(recorder);
  EXPECT_EQ(failed.result.error(), (Error{"rotation_failed", "latch lost"}));
  EXPECT_TRUE(failed.ends_dispatch);
  // Other executors' failures go on to the code after the effect.
  Call other("time.now", Json::object());
  EXPECT_FALSE(other.route(recorder).ends_dispatch);
}

authority::StandingGrantRecord standing_grant() {
  authority::StandingGrantRecord grant;
  grant.grantId = "grant-1";
  return grant;
}

authority::RequestGrant request_grant(std::optional<std::string> job_id) {
  authority::RequestGrant grant;
  grant.requestGrantId = "request-1";
  grant.jobId = std::move(job_id);
  return grant;
}

TEST(ToolRouting, SubAgentDelegationRefusesRecursionUnderAStandingGrant) {
  const auto standing = standing_grant();
  const std::string owner_text = "please summarise";
  struct Case {
    bool standing;
    std::optional<std::string> job_id;
    SubAgentDelegation::Kind kind;
  };
  const std::vector<Case> cases = {
      {false, "agent-run:abc", SubAgentDelegation::Kind::none},
      {true, "agent-run:abc", SubAgentDelegation::Kind::refused},
      {true, "agent-run", SubAgentDelegation::Kind::delegated},
      {true, "job-agent-run:1", SubAgentDelegation::Kind::delegated},
      {true, std::nullopt, SubAgentDelegation::Kind::delegated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job_id.value_or("no job"));
    const auto request = request_grant(c.job_id);
    Recorder recorder;
    Call call("agents.run", Json{{"name", "helper"}, {"request", "go"}});
    call.input.standing_grant = c.standing ? &standing : nullptr;
    call.input.request_grant = &request;
    call.input.owner_source_text = &owner_text;
    const std::string principal = "desktop:owner";
    const std::string binding = "binding-gen-00000001";
    call.input.request_owner_principal = &principal;
    call.input.request_binding_generation = &binding;
    call.input.request_use_offset = 3;
    call.input.request_use_base_sequence = 2;
    const auto outcome = call.route(recorder);
    if (c.kind == SubAgentDelegation::Kind::refused) {
      EXPECT_EQ(outcome.result.error(),
                Error("subagent_recursion_denied", "a sub-agent cannot delegate to another sub-agent"));
      EXPECT_TRUE(recorder.calls.empty());
      continue;
    }
    ASSERT_EQ(recorder.calls.size(), 1u);
    const SubAgentDelegation& delegation = *recorder.calls[0].delegation;
    EXPECT_EQ(delegation.kind, c.kind);
    EXPECT_EQ(recorder.calls[0].call, &call.input);
    if (c.kind == SubAgentDelegation::Kind::delegated) {
      EXPECT_EQ(delegation.standing_grant, standing);
      EXPECT_EQ(delegation.request_grant, request);
      EXPECT_EQ(delegation.owner_source_text, owner_text);
      EXPECT_EQ(delegation.tenant_id, "tenant-1");
      EXPECT_EQ(delegation.owner_principal, principal);
      EXPECT_EQ(delegation.binding_generation, binding);
      EXPECT_EQ(delegation.request_uses_spent, 6u) << "the offset and this call's distance above the base";
    } else {
      EXPECT_FALSE(delegation.standing_grant || delegation.request_grant || delegation.owner_source_text);
    }
  }
}

TEST(ToolRouting, JobsCreateUnderOwnerAuthorityCarriesTheRequestUseIndex) {
  const auto standing = standing_grant();
  const auto request = request_grant(std::nullopt);
  const std::string owner_text = "remind me";
  struct Case {
    std::uint32_t offset, base, sequence, index;
  };
  for (const auto& c : std::vector<Case>{{2, 3, 7, 6}, {2, 9, 7, 2}, {2, 7, 7, 2}, {4294967290u, 0, 9, 4294967295u}}) {
    Recorder recorder;
    Call call("jobs.create", Json{{"goal", "g"}});
    call.invocation.sequence = c.sequence;
    call.input.standing_grant = &standing;
    call.input.request_grant = &request;
    call.input.owner_source_text = &owner_text;
    call.input.request_use_offset = c.offset;
    call.input.request_use_base_sequence = c.base;
    ASSERT_TRUE(call.route(recorder).result);
    EXPECT_EQ(recorder.calls.at(0).executor, "jobs_create_authorized_tool");
    EXPECT_EQ(recorder.calls.at(0).arguments["useIndex"], c.index) << c.offset << "+" << c.sequence << "-" << c.base;
    EXPECT_EQ(recorder.calls.at(0).arguments["nowMs"], call.input.now_ms);
    EXPECT_EQ(recorder.calls.at(0).call, &call.input);
  }
  // Any of the three missing: a job without owner authority of its own.
  for (int missing = 0; missing < 3; ++missing) {
    Recorder recorder;
    Call call("jobs.create", Json{{"goal", "g"}});
    call.input.standing_grant = missing == 0 ? nullptr : &standing;
    call.input.request_grant = missing == 1 ? nullptr : &request;
    call.input.owner_source_text = missing == 2 ? nullptr : &owner_text;
    ASSERT_TRUE(call.route(recorder).result);
    EXPECT_EQ(recorder.calls.at(0).executor, "execute_jobs_create");
    EXPECT_FALSE(recorder.calls.at(0).arguments.contains("useIndex"));
    EXPECT_EQ(recorder.calls.at(0).call, nullptr);
  }
}

TEST(ToolRoutingBuiltIn, RuntimeStatusAndTimeNowAnswerForReal) {
  Call status("runtime.status", Json::object());
  const auto answered = broker::route_tool_call(status.input);
  ASSERT_TRUE(answered.result);
  EXPECT_EQ(answered.result->at("os"), "linux");
  EXPECT_EQ(answered.result->at("appVersion"), kAppVersion);

  Call now("time.now", Json::object());
  const auto time = broker::route_tool_call(now.input);
  ASSERT_TRUE(time.result);
  const auto seconds = time.result->at("epoch_seconds").get<std::uint64_t>();
  const auto wall = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LE(wall - seconds, 5u);
}

void write_file(const fs::path& path, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// PATH is read once per process; this test sets it before the first lookup.
TEST(ToolRoutingBuiltIn, ToolchainsListTheExecutablesOnPathInCandidateOrder) {
  TempDir dir;
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  write_file(first / "rg", 0700);
  write_file(first / "jq", 0600);          // not executable
  fs::create_directories(first / "node");  // a folder, not a file
  write_file(second / "git", 0755);
  write_file(second / "rg", 0755);  // shadowed by the first folder's
  write_file(dir.path() / "real-python", 0755);
  fs::create_symlink(dir.path() / "real-python", second / "python3");
  ScopedEnv path("PATH", "::" + first.string() + ":" + second.string() + ":");

  Call call("toolchains.list", Json::object());
  const auto listed = broker::route_tool_call(call.input);
  ASSERT_TRUE(listed.result) << listed.result.error().message;
  const Json expected = {{"toolchains",
                          {{{"name", "python3"}, {"path", (second / "python3").string()}, {"source", "path"}},
                           {{"name", "git"}, {"path", (second / "git").string()}, {"source", "path"}},
                           {{"name", "rg"}, {"path", (first / "rg").string()}, {"source", "path"}}}}};
  EXPECT_EQ(*listed.result, expected);
}

TEST(ToolRoutingBuiltIn, ToolchainsAnswerEmptyWithNothingOnPathAndRefuseAChangedHost) {
  TempDir dir;
  ScopedEnv path("PATH", dir.path().string());
  Call call("toolchains.list", Json::object());
  EXPECT_EQ(*broker::route_tool_call(call.input).result, (Json{{"toolchains", Json::array()}}));

  const auto exe = dir.path() / "program";
  std::ofstream(exe) << "build one";
  call.pin = *toolkit::establish_read_only_host_pin([exe] { return toolkit::compute_file_identity(exe); });
  std::ofstream(exe) << "build two!";
  EXPECT_EQ(broker::route_tool_call(call.input).result.error(),
            Error("host_integrity_failed", "read-only host executable identity changed"));
}

}  // namespace
}  // namespace zorvik::test
