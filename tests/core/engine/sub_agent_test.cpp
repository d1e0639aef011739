// Saved sub-agents in the engine: the tool set a sub-agent's turn is confined to, read from its
// manifest; a whole child turn of agents.run without delegated authority against the scripted
// model proxy; the run's refusals; and agents.run with the calling turn's authority, whole and
// with the child's grant inspected.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "core/agent/broker_services.h"
#include "core/agent/sub_agents.h"
#include "core/authority/call_grants.h"
#include "core/broker/catalog.h"
#include "core/engine/commitment.h"
#include "core/engine/whole_turn_home.h"
#include "core/toolkit/host_pin.h"
#include "support/program_tools.h"

namespace zorvik::engine {
namespace {

namespace fs = std::filesystem;

using test::answer;
using test::kRespond;

// Adds saved personas to the whole-turn home, whose scripted proxy stands for the model and whose
// audit lines show which session a turn ran in.
class SubAgents : public test::WholeTurnHome {
 protected:
  // Writes both files of a persona below the home's data directory. An existing directory is fine,
  // which lets the manifest table save the same agent once per case.
  void save_agent(const std::string& name, const std::string& persona, const std::string& manifest) const {
    fs::create_directories(data() / "agents" / name);
    zorvik::test::write_private_file(data() / "agents" / name / "AGENT.md", persona);
    zorvik::test::write_private_file(data() / "agents" / name / "manifest.json", manifest);
  }
  // The allowed tool names the plan request of `request` offered.
  static std::string offered_tools(const zorvik::test::ProxiedModelRequest& request) {
    const std::string marker = "Allowed tool names: ";
    const auto at = request.system.find(marker);
    // A prompt without the marker gives an empty string, in which every search for an absent tool
    // succeeds; callers should therefore also check that some expected tool is present.
    if (at == std::string::npos) return {};
    const auto end = request.system.find(". Build args", at);
    // The added ends give each name a space before it and a comma after it, the first and last
    // included. For example "time.now, files.read" becomes ", time.now, files.read,", so a search
    // for " files.read," matches that whole name and not a longer one containing it.
    return ", " + request.system.substr(at + marker.size(), end - at - marker.size()) + ",";
  }
};

TEST_F(SubAgents, TheManifestCanOnlyAddRoutineOfferedToolsToTheReadOnlyOnes) {
  // No value means the turn is not a sub-agent's and has no manifest, which differs from an empty
  // manifest. The second id contains "agent-run:" but does not begin with it, so it does not
  // count.
  EXPECT_FALSE(load_sub_agent_manifest(std::nullopt).has_value());
  EXPECT_FALSE(load_sub_agent_manifest("job-agent-run:sorter").has_value());

  // "agent-run:" alone: the empty name fails the name rule, so the manifest counts as empty.
  const auto base = load_sub_agent_manifest("agent-run:");
  ASSERT_TRUE(base.has_value());
  for (const char* present : {"time.now", "files.read", "skills.list"}) EXPECT_TRUE(base->contains(present)) << present;
  for (const char* absent : {"agents.list", "agents.run", "files.write", "files.delete"})
    EXPECT_FALSE(base->contains(absent)) << absent;
  // Whatever the base set holds must be a known local tool with read access, so a tool that writes
  // cannot slip in unnoticed when the catalogue grows. The null check has to stop the test because
  // the next line dereferences the result.
  for (const auto& name : *base) {
    ASSERT_NE(broker::find_local_tool(name), nullptr) << name;
    EXPECT_EQ(broker::find_local_tool(name)->access, broker::ToolAccess::read) << name;
  }

  // The expected set is built from the base set, so the cases keep holding when read-only tools
  // are added to it.
  ManifestTools with_write = *base;
  with_write.insert("files.write");
  struct Case {
    std::string agent_id;
    std::string manifest;  // written for the agent "sorter"
    ManifestTools expected;
  };
  // The id works with or without a run suffix. "../sorter" fails the name rule and gets the base
  // set although sorter's manifest is valid. A repeated key, text after the object or a list that
  // is not an array voids the whole manifest, so the files.write it names is not added; in a
  // well-formed manifest, names that may not be granted add nothing.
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
  // A missing manifest ends the same way as an unusable one: the run stays confined to the base
  // set instead of becoming unconfined.
  fs::remove_all(data() / "agents" / "sorter");
  EXPECT_EQ(load_sub_agent_manifest("agent-run:sorter:1"), *base) << "no manifest at all";
}

// Routing hands agents.run no delegated authority when the call carries no standing grant; the
// executor then runs the persona as a child turn from a deep link.
TEST_F(SubAgents, AgentsRunWithoutDelegatedAuthorityRunsOneConfinedChildTurnAndAnswersItsReply) {
  // The manifest asks for agents.run as well, so that its absence from the offered tools below
  // shows the rule at work and not just a name nobody requested.
  save_agent("clock", "You read the clock.", R"({"allowedTools":["time.now","agents.run","files.write"]})");
  // The replies are used up in order by the child's plan, its reflection and its answer. There is
  // no parent turn here, because the tool is executed directly.
  proxy.script({{test::kPlanTimeNow}, {kRespond}, {answer("It is noon.")}});
  auto pin = toolkit::establish_read_only_host_pin();
  ASSERT_TRUE(pin.has_value()) << pin.error().message;
  // The call's authority is left unset, and that selects the run without delegation. The call
  // holds only a pointer to the pin, so the pin must outlive it.
  toolkit::ToolCall call;
  call.tool_name = "agents.run";
  call.pin = &*pin;
  call.arguments = agent::AgentsRunArgs{"clock", "What time is it?"};
  auto answered = agent::execute_agents_run(call, agent::session_engine_runner(test::program_broker()));
  ASSERT_TRUE(answered.has_value()) << answered.error().code << ": " << answered.error().message;
  // The parentheses around the expected value are needed because the macro would otherwise split
  // it at the commas inside the braces.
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
  // The closing quote is part of the search, so only the session id without a suffix matches. A
  // delegated run uses "agent:clock:" followed by 32 hex digits and would not be found here.
  for (const auto& line : audit_lines())
    if (line.dump().find("\"agent:clock\"") != std::string::npos) child_session = true;
  EXPECT_TRUE(child_session);
}

TEST_F(SubAgents, DirectRunsPassAnEmptyReplyAndRefuseBlankRequestsAndMissingPersonas) {
  save_agent("quiet", "Say nothing.", "{}");
  std::vector<AgentSessionTurn> started;
  // Stands in for the engine: it records the turn it is given and answers a default result, whose
  // text is empty. What the run prepared can then be inspected without a model.
  const agent::SessionTurnRunner empty_reply = [&](AgentSessionTurn turn) -> Result<TurnResult> {
    started.push_back(std::move(turn));
    return TurnResult{};
  };
  auto reply = agent::run_saved_subagent("quiet", "Anything?", empty_reply);
  ASSERT_TRUE(reply.has_value()) << reply.error().code << ": " << reply.error().message;
  // An empty reply is a success and is passed on as an empty string, not turned into an error.
  EXPECT_EQ(*reply, "");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].session_id, "agent:quiet");
  EXPECT_EQ(started[0].provenance.ingress, RequestIngress::deep_link);
  // The run id travels in sub_agent_run and not as a job id, since this run carries no grant that
  // would have to be bound to a job.
  EXPECT_FALSE(started[0].provenance.job_id.has_value());
  ASSERT_TRUE(started[0].sub_agent_run.has_value());
  EXPECT_TRUE(started[0].sub_agent_run->starts_with("agent-run:quiet:")) << *started[0].sub_agent_run;
  // Without delegation the owner's message is the full prompt, persona text included. A run under
  // a request grant keeps the owner's original words there instead.
  EXPECT_EQ(started[0].provenance.current_owner_message, started[0].prompt);

  const agent::SessionTurnRunner failing = [](AgentSessionTurn) -> Result<TurnResult> {
    return fail(Error{"model_upstream", "no model"});
  };
  auto failed = agent::run_saved_subagent("quiet", "Anything?", failing);
  ASSERT_FALSE(failed.has_value());
  // A direct run wraps the runner's failure: the code becomes io_failed and the original code
  // moves into the message. The delegated path keeps the original code.
  EXPECT_EQ(failed.error().code + ": " + failed.error().message, "io_failed: model_upstream: no model");

  struct Case {
    std::string name;
    std::string request;
    std::string error;
  };
  // Each case has one cause. The persona quiet exists, so only the blank request can be at fault;
  // ghost is a valid name with nothing saved; ".." is refused by the name rule and not reported as
  // a missing persona.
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

// A turn holding the owner's request grant runs the persona with that authority: the child turn
// is admitted under a grant derived for its run, from the scheduler, and its reply comes back.
TEST_F(SubAgents, AgentsRunWithAStandingGrantRunsTheChildUnderADerivedGrant) {
  save_agent("clock", "You read the clock.", R"({"allowedTools":["time.now"]})");
  // The child runs inside the parent's tool call, so its three replies sit between the parent's
  // plan and the parent's reflection. Changing the number of model calls in either turn shifts
  // every later reply and the request indexes below.
  proxy.script({
      {R"({"disposition":"requires_tools","toolCalls":[{"tool":"agents.run",)"
       R"("args":{"name":"clock","request":"What time is it?"},"why":"Ask the clock persona."}]})"},
      {test::kPlanTimeNow},
      {kRespond},
      {answer("It is noon.")},
      {kRespond},
      {answer("The persona says it is noon.")},
  });
  static const TurnLoopServices services = agent::broker_turn_services(test::program_broker());
  auto result = execute_agent_session_turn(desktop_turn("Ask the clock persona.", "turn-granted"), services);
  ASSERT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
  EXPECT_EQ(result->text, "The persona says it is noon.");
  const auto requests = proxy.model_requests();
  ASSERT_EQ(requests.size(), 6u) << "the parent's plan, the child's three calls, the parent's reflection and answer";
  EXPECT_TRUE(
      requests[1].contains("What time is it?\n\nComplete the request as this sub-agent. You cannot delegate "
                           "further. When done, summarize what you produced in one sentence."));
  // Request 4 is the parent's reflection, and finding the child's reply there shows that it came
  // back as the result of the parent's tool call.
  EXPECT_TRUE(requests[4].contains("It is noon.")) << requests[4].user;

  // One check for each turn, the parent's first, since the child is admitted only while the
  // parent's call is running.
  const auto mandates = audit_of("agent.mandate.checked");
  ASSERT_EQ(mandates.size(), 2u);
  const Json& parent = mandates[0]["details"];
  const Json& child = mandates[1]["details"];
  EXPECT_EQ(parent["requestIngress"], "desktop_composer");
  EXPECT_EQ(child["requestIngress"], "scheduled");
  EXPECT_EQ(child["requestGrantPresent"], true);
  EXPECT_EQ(child["requestUseOffset"], 0);
  EXPECT_EQ(child["requestUseLimit"], 8) << "what is left of the parent's 128 uses, at most 8";
  // The child's grant ends when the parent's does; delegation never buys extra time.
  EXPECT_EQ(child["requestExpiresAtMs"], parent["requestExpiresAtMs"]);
  bool child_session = false;
  const std::regex session(R"("agent:clock:[0-9a-f]{32}")");
  for (const auto& line : audit_lines())
    if (std::regex_search(line.dump(), session)) child_session = true;
  EXPECT_TRUE(child_session);
}

// Tests delegation without a model: a signed standing grant is published, and the recorder takes
// the place of the engine so that each child turn can be read field by field.
class DelegatedSubAgents : public SubAgents {
 protected:
  authority::StandingGrantRecord standing;
  const std::string owner_text = "Ask the clock persona.";
  std::vector<AgentSessionTurn> started;
  // Keeps each child turn in started and answers a fixed text. It appends, so references into
  // started may dangle after the next run.
  agent::SessionTurnRunner recorder = [this](AgentSessionTurn turn) -> Result<TurnResult> {
    started.push_back(std::move(turn));
    TurnResult done;
    done.text = "It is noon.";
    return done;
  };

  void SetUp() override {
    SubAgents::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the lines below would run on a home that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    save_agent("clock", "You read the clock.", R"({"allowedTools":["time.now"]})");
    standing = active_grant();
    // The issue time is set before signing, so the signature is made over the record as it is
    // published. Any further change to the record belongs above the signing line.
    standing.issuedAtMs = now_unix_ms() - 1000;
    authority::sign_standing_grant(standing, identity);
    publish(standing);
  }
  // Mints a request grant for the owner's message under the standing grant. The function returns a
  // value, so it cannot use a fatal assertion; on failure it reports and gives back an empty
  // grant.
  authority::RequestGrant parent_grant(std::uint32_t use_limit, std::uint64_t lifetime_ms = 300'000) const {
    authority::RequestGrantIssue issue;
    issue.owner_principal = "desktop:owner";
    issue.binding_generation = standing.grantId;
    issue.turn_id = "turn-parent";
    // The digest must come from the same owner_text that delegation passes on as the source text,
    // because the child's provenance is later compared with it.
    issue.source_message_digest = sha256_hex_text(owner_text);
    issue.requested_scopes = {"routine.local"};
    issue.requested_targets = {"word:clock"};
    // The clock is read once, so the expiry lies exactly lifetime_ms after the time of issue.
    const std::uint64_t now = now_unix_ms();
    issue.expiry_ms = now + lifetime_ms;
    issue.use_limit = use_limit;
    auto minted = authority::issue_request_grant(standing, issue, now);
    EXPECT_TRUE(minted.has_value()) << minted.error().code << ": " << minted.error().message;
    return minted.value_or(authority::RequestGrant{});
  }
  agent::SubAgentDelegation delegation(std::optional<authority::RequestGrant> grant, std::uint32_t spent) const {
    agent::SubAgentDelegation d;
    d.kind = agent::SubAgentDelegation::Kind::delegated;
    d.tenant_id = std::string(authority::kTenant);
    d.standing_grant = standing;
    // Principal, binding and spent uses belong to the request grant and are set only with it;
    // without one the delegation rests on the standing grant alone and spent is ignored.
    if (grant) {
      d.request_grant = std::move(grant);
      d.owner_principal = "desktop:owner";
      d.binding_generation = standing.grantId;
      d.request_uses_spent = spent;
    }
    d.owner_source_text = owner_text;
    return d;
  }
};

TEST_F(DelegatedSubAgents, TheChildGrantIsBoundToItsRunWithWhatIsLeftOfTheParentsUses) {
  struct Case {
    std::uint32_t parent_limit;
    std::uint32_t spent;
    std::uint32_t child_limit;
  };
  // The child gets what is left of the parent's uses, held between 1 and 8: 20 less 3 leaves 17
  // and is cut to 8, 5 less 3 gives 2, and 5 less 5 is raised to 1. With 9 spent of 5 the unsigned
  // difference must not wrap round, or the result would be a huge number cut to 8 instead of 1.
  const std::vector<Case> cases = {{20, 3, 8}, {5, 3, 2}, {5, 5, 1}, {5, 9, 1}, {1, 0, 1}};
  std::set<std::string> run_ids;
  std::set<std::string> session_ids;
  const std::regex run_form("agent-run:clock:[0-9a-f]{32}");
  const std::regex session_form("agent:clock:[0-9a-f]{32}");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.parent_limit) + " uses, " + std::to_string(c.spent) + " spent");
    EXPECT_EQ(agent::subagent_use_limit(c.parent_limit, c.spent), c.child_limit);
    const authority::RequestGrant parent = parent_grant(c.parent_limit);
    auto reply = agent::run_subagent_tool("clock", "What time is it?", delegation(parent, c.spent), recorder);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(*reply, "It is noon.");
    // The reference holds for the rest of this pass, because started grows again only with the
    // next case's run.
    const AgentSessionTurn& child = started.back();
    const OwnerRequestProvenance& p = child.provenance;
    ASSERT_TRUE(p.job_id.has_value() && p.carried_grant.has_value());
    EXPECT_TRUE(std::regex_match(*p.job_id, run_form)) << *p.job_id;
    EXPECT_TRUE(std::regex_match(child.session_id, session_form)) << child.session_id;
    run_ids.insert(*p.job_id);
    session_ids.insert(child.session_id);
    // The grant names the same job id as the turn's provenance, which ties it to this one run.
    EXPECT_EQ(p.carried_grant->jobId, p.job_id);
    EXPECT_EQ(p.carried_grant->useLimit, c.child_limit);
    EXPECT_EQ(p.carried_grant->expiresAtMs, parent.expiresAtMs);
    EXPECT_EQ(p.carried_grant->rootGrantId, parent.rootGrantId);
    EXPECT_EQ(p.ingress, RequestIngress::scheduled);
    EXPECT_EQ(p.use_offset, 0u);
    EXPECT_EQ(p.owner_principal_claim, "desktop:owner");
    EXPECT_EQ(p.binding_generation, standing.grantId);
    EXPECT_EQ(p.current_owner_message, owner_text);
    EXPECT_EQ(p.source_message_sha256, parent.sourceMessageSha256);
    EXPECT_TRUE(
        child.prompt.ends_with("You cannot delegate further. When done, summarize what you produced in one "
                               "sentence."));
    // The use is described as the child makes it: its own turn id, not the parent's "turn-parent",
    // with the run's job id, the owner's message digest and use 0. The derived grant has to verify
    // on these terms against the published standing grant.
    const authority::RequestGrantUse use{
        "desktop:owner", standing.grantId, "turn-child", std::string_view(*p.job_id), parent.sourceMessageSha256, 0};
    auto verified = authority::verify_request_grant(*p.carried_grant, standing, use, now_unix_ms());
    EXPECT_TRUE(verified.has_value()) << verified.error().code << ": " << verified.error().message;
  }
  EXPECT_EQ(run_ids.size(), cases.size()) << "every run its own id";
  EXPECT_EQ(session_ids.size(), cases.size()) << "every run its own session";

  // Under the standing grant alone the child carries no grant: its source is its own prompt.
  ASSERT_TRUE(agent::run_subagent_tool("clock", "What time is it?", delegation(std::nullopt, 0), recorder));
  // No further run follows in this test, so the reference into started stays valid to the end.
  const OwnerRequestProvenance& bare = started.back().provenance;
  EXPECT_FALSE(bare.carried_grant.has_value() || bare.owner_principal_claim.has_value());
  EXPECT_EQ(bare.current_owner_message, started.back().prompt);
  EXPECT_EQ(bare.source_message_sha256, sha256_hex_text(started.back().prompt));
  EXPECT_TRUE(bare.job_id->starts_with("agent-run:clock:"));
}

TEST_F(DelegatedSubAgents, AChildOfARunCannotDelegateAndFailuresKeepTheirCodes) {
  ASSERT_TRUE(agent::run_subagent_tool("clock", "What time is it?", delegation(parent_grant(20), 0), recorder));
  // Copied, not referenced, because later runs append to started and may move its elements.
  const authority::RequestGrant child_grant = *started.back().provenance.carried_grant;
  const std::size_t turns = started.size();

  auto pin = toolkit::establish_read_only_host_pin();
  ASSERT_TRUE(pin.has_value()) << pin.error().message;
  // The lambda below captures this variable by reference, so assigning another runner near the end
  // changes what route calls without building a second lambda.
  agent::SessionTurnRunner runner = recorder;
  // The call as routing hands it to agents.run: the first call of its turn, with the call's grants.
  auto route = [&](const authority::RequestGrant* grant, const std::string& name) {
    const std::string principal = "desktop:owner";
    toolkit::CallAuthority call_authority;
    call_authority.tenant_id = std::string(authority::kTenant);
    // The grants are passed as pointers, so everything they point to, the local principal
    // included, must live until the call returns. A null grant pointer would stand for a call with
    // no request grant.
    call_authority.grants = authority::CallGrants{&standing, grant, &principal, &standing.grantId, &owner_text};
    call_authority.sequence = 1;
    toolkit::ToolCall call;
    call.tool_name = "agents.run";
    call.pin = &*pin;
    call.arguments = agent::AgentsRunArgs{name, "What time is it?"};
    call.authority = &call_authority;
    return agent::execute_agents_run(call, runner);
  };
  // The same name and request succeed further down under the parent's grant, so it is the child's
  // grant that causes this refusal.
  auto recursion = route(&child_grant, "clock");
  ASSERT_FALSE(recursion.has_value());
  EXPECT_EQ(recursion.error(), Error("subagent_recursion_denied", "a sub-agent cannot delegate to another sub-agent"));
  EXPECT_EQ(started.size(), turns) << "no grandchild started";

  const authority::RequestGrant parent = parent_grant(20);
  // The delegated path words a missing persona for a model, pointing it to agents.list and
  // agents.save, where the direct run mentions the command line.
  auto ghost = route(&parent, "ghost");
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error(), Error("invalid_request",
                                 "no saved sub-agent named 'ghost'; call agents.list to see saved "
                                 "personas or agents.save to create one"));
  auto answered = route(&parent, "clock");
  ASSERT_TRUE(answered.has_value()) << answered.error().code << ": " << answered.error().message;
  EXPECT_EQ(*answered, (Json{{"agent", "clock"}, {"response", "It is noon."}}));
  // Sequence 1 means that no use was spent before this call, so 20 uses are left and the cap of 8
  // applies.
  EXPECT_EQ(started.back().provenance.carried_grant->useLimit, 8u) << "this call is the parent's first use";

  // A refused derivation and a failed child turn answer with their own codes.
  const authority::RequestGrant short_lived = parent_grant(20, 1);
  // The grant lives for 1 ms and the wait is 5 ms, so it has surely expired and has no lifetime
  // left to hand to a child.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto expired = agent::run_subagent_tool("clock", "x", delegation(short_lived, 0), recorder);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error(),
            Error("request_derivation_invalid", "derived request grant must narrow the parent's uses and lifetime"));
  const agent::SessionTurnRunner failing = [](AgentSessionTurn) -> Result<TurnResult> {
    return fail(Error{"model_upstream", "no model: try later"});
  };
  runner = failing;
  // The code and the message arrive unchanged, colon included, so the calling turn sees the
  // child's own failure.
  auto failed = route(&parent, "clock");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Error("model_upstream", "no model: try later"));
}

}  // namespace
}  // namespace zorvik::engine
