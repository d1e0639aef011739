// Saved sub-agents in the engine: the tool set a sub-agent's turn is confined to, read from its
// manifest; a whole child turn of agents.run without delegated authority against the scripted
// model proxy; the run's refusals; and agents.run from a turn with a standing grant.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/agent/broker_services.h"
#include "core/agent/sub_agents.h"
#include "core/broker/catalog.h"
#include "core/broker/host_pin.h"
#include "core/engine/commitment.h"
#include "core/engine/whole_turn_home.h"

namespace zorvik::engine {
namespace {

namespace fs = std::filesystem;

using test::answer;
using test::kRespond;

class SubAgents : public test::WholeTurnHome {
 protected:
  void save_agent(const std::string& name, const std::string& persona, const std::string& manifest) const {
    fs::create_directories(data() / "agents" / name);
    zorvik::test::write_private_file(data() / "agents" / name / "AGENT.md", persona);
    zorvik::test::write_private_file(data() / "agents" / name / "manifest.json", manifest);
  }
  // The allowed tool names the plan request of `request` offered.
  static std::string offered_tools(const zorvik::test::ProxiedModelRequest& request) {
    const std::string marker = "Allowed tool names: ";
    const auto at = request.system.find(marker);
    if (at == std::string::npos) return {};
    const auto end = request.system.find(". Build args", at);
    return ", " + request.system.substr(at + marker.size(), end - at - marker.size()) + ",";
  }
};

TEST_F(SubAgents, TheManifestCanOnlyAddRoutineOfferedToolsToTheReadOnlyOnes) {
  EXPECT_FALSE(load_sub_agent_manifest(std::nullopt).has_value());
  EXPECT_FALSE(load_sub_agent_manifest("job-agent-run:sorter").has_value());

  // "agent-run:" alone: the empty name fails the name rule, so the manifest counts as empty.
  const auto base = load_sub_agent_manifest("agent-run:");
  ASSERT_TRUE(base.has_value());
  for (const char* present : {"time.now", "files.read", "skills.list"}) EXPECT_TRUE(base->contains(present)) << present;
  for (const char* absent : {"agents.list", "agents.run", "files.write", "files.delete"})
    EXPECT_FALSE(base->contains(absent)) << absent;
  for (const auto& name : *base) {
    ASSERT_NE(broker::find_local_tool(name), nullptr) << name;
    EXPECT_EQ(broker::find_local_tool(name)->access, broker::ToolAccess::read) << name;
  }

  ManifestTools with_write = *base;
  with_write.insert("files.write");
  struct Case {
    std::string agent_id;
    std::string manifest;  // written for the agent "sorter"
    ManifestTools expected;
  };
  const std::vector<Case> cases = {
      {"agent-run:sorter:1f", R"({"allowedTools":["files.write"]})", with_write},
      {"agent-run:sorter", R"({"allowedTools":["files.write"],"purposeTag":"tidy"})", with_write},
      {"agent-run:../sorter:1", R"({"allowedTools":["files.write"]})", *base},
      {"agent-run:sorter:1",
       R"({"allowedTools":["agents.run","agents.save","files.delete","files.deletePermanent","no.such.tool"]})", *base},
      {"agent-run:sorter:1", R"({"allowedTools":["files.write"],"allowedTools":["files.write"]})", *base},
      {"agent-run:sorter:1", R"({"purposeTag":"only a tag"})", *base},
      {"agent-run:sorter:1", R"({"allowedTools":"files.write"})", *base},
      {"agent-run:sorter:1", R"({"allowedTools":["files.write"]} trailing)", *base},
  };
  for (const Case& c : cases) {
    save_agent("sorter", "Sort.", c.manifest);
    EXPECT_EQ(load_sub_agent_manifest(c.agent_id), c.expected) << c.agent_id << " " << c.manifest;
  }
  fs::remove_all(data() / "agents" / "sorter");
  EXPECT_EQ(load_sub_agent_manifest("agent-run:sorter:1"), *base) << "no manifest at all";
}

// Routing hands agents.run no delegated authority when the call carries no standing grant; the
// executor then runs the persona as a child turn from a deep link.
TEST_F(SubAgents, AgentsRunWithoutDelegatedAuthorityRunsOneConfinedChildTurnAndAnswersItsReply) {
  save_agent("clock", "You read the clock.", R"({"allowedTools":["time.now","agents.run","files.write"]})");
  proxy.script({{test::kPlanTimeNow}, {kRespond}, {answer("It is noon.")}});
  auto pin = broker::establish_read_only_host_pin();
  ASSERT_TRUE(pin.has_value()) << pin.error().message;
  broker::ExecutorCall call;
  call.tool_name = "agents.run";
  call.executor = "execute_agents_run";
  call.arguments = {{"name", "clock"}, {"request", "What time is it?"}};
  call.delegation = broker::SubAgentDelegation{};
  auto answered = agent::execute_agents_run(*pin, call);
  ASSERT_TRUE(answered.has_value()) << answered.error().code << ": " << answered.error().message;
  EXPECT_EQ(*answered, (Json{{"agent", "clock"}, {"response", "It is noon."}}));

  const auto requests = proxy.model_requests();
  ASSERT_EQ(requests.size(), 3u) << "one child turn: plan, reflection, answer";
  const std::string child_tools = offered_tools(requests[0]);
  EXPECT_NE(child_tools.find(" time.now,"), std::string::npos) << child_tools;
  EXPECT_NE(child_tools.find(" files.read,"), std::string::npos) << child_tools;
  EXPECT_EQ(child_tools.find(" agents.run,"), std::string::npos) << child_tools;
  EXPECT_EQ(child_tools.find(" agents.list,"), std::string::npos) << child_tools;
  EXPECT_NE(child_tools.find(" files.write,"), std::string::npos) << "a routine tool the manifest names";
  EXPECT_TRUE(
      requests[0].contains("[You are operating as the saved sub-agent 'clock'. Follow this persona "
                           "definition strictly \xE2\x80\x94 its role, scope, and constraints:]\nYou read the "
                           "clock.\n\n[request]\nWhat time is it?\n\nComplete the request as this sub-agent. "
                           "When done, summarize what you produced in one sentence."))
      << requests[0].user;

  // The child turn ran in the persona's own session.
  bool child_session = false;
  for (const auto& line : audit_lines())
    if (line.dump().find("\"agent:clock\"") != std::string::npos) child_session = true;
  EXPECT_TRUE(child_session);
}

TEST_F(SubAgents, DirectRunsPassAnEmptyReplyAndRefuseBlankRequestsAndMissingPersonas) {
  save_agent("quiet", "Say nothing.", "{}");
  std::vector<AgentSessionTurn> started;
  const agent::SessionTurnRunner empty_reply = [&](AgentSessionTurn turn) -> Result<TurnResult> {
    started.push_back(std::move(turn));
    return TurnResult{};
  };
  auto reply = agent::run_saved_subagent("quiet", "Anything?", empty_reply);
  ASSERT_TRUE(reply.has_value()) << reply.error().code << ": " << reply.error().message;
  EXPECT_EQ(*reply, "");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].session_id, "agent:quiet");
  EXPECT_EQ(started[0].provenance.ingress, RequestIngress::deep_link);
  EXPECT_FALSE(started[0].provenance.job_id.has_value());
  ASSERT_TRUE(started[0].sub_agent_run.has_value());
  EXPECT_TRUE(started[0].sub_agent_run->starts_with("agent-run:quiet:")) << *started[0].sub_agent_run;
  EXPECT_EQ(started[0].provenance.current_owner_message, started[0].prompt);

  const agent::SessionTurnRunner failing = [](AgentSessionTurn) -> Result<TurnResult> {
    return fail(Error{"model_upstream", "no model"});
  };
  auto failed = agent::run_saved_subagent("quiet", "Anything?", failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code + ": " + failed.error().message, "io_failed: model_upstream: no model");

  struct Case {
    std::string name;
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"quiet", " \n\t", "invalid_request: request is empty"},
      {"ghost", "Hello?", "invalid_request: no saved sub-agent named 'ghost' (save one with --cli-agent-save first)"},
      {"..", "Hello?", "invalid_request: name must not start with a dot (no hidden artifacts)"},
  };
  for (const Case& c : cases) {
    auto refused = agent::run_saved_subagent(c.name, c.request, empty_reply);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().code + ": " + refused.error().message, c.error);
  }
  EXPECT_EQ(started.size(), 1u) << "no refused run started a turn";
}

TEST_F(SubAgents, AgentsRunCarryingTheCallersAuthorityIsUnavailableAndStartsNoChild) {
  save_agent("clock", "You read the clock.", R"({"allowedTools":["time.now"]})");
  proxy.script({
      {R"({"disposition":"requires_tools","toolCalls":[{"tool":"agents.run",)"
       R"("args":{"name":"clock","request":"What time is it?"},"why":"Ask the clock persona."}]})"},
      {kRespond},
      {answer("The persona could not run.")},
  });
  static const TurnLoopServices services = agent::broker_turn_services();
  auto result = execute_agent_session_turn(desktop_turn("Ask the clock persona.", "turn-granted"), services);
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  const auto requests = proxy.model_requests();
  ASSERT_EQ(requests.size(), 3u) << "no child turn asked the model";
  EXPECT_FALSE(requests[1].contains("saved sub-agent 'clock'"));
  EXPECT_TRUE(requests[1].contains("agents.run with the caller's authority is not available in this build"))
      << requests[1].user;
}

}  // namespace
}  // namespace zorvik::engine
