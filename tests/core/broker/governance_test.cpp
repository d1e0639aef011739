// Governance classes, the model-facing catalogue with its descriptor digests, and the
// receipt projection of tool traces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "core/broker/catalog.h"
#include "core/broker/governance.h"
#include "core/broker/tool_names.h"
#include "support/test_support.h"

namespace zorvik::broker {
namespace {

// The catalogue's order without the three tools the model is never offered.
std::vector<std::string_view> offered_order() {
  // Derived from the catalogue's order instead of written out, so a tool added there is expected
  // here too; just the three exclusions are fixed.
  std::vector<std::string_view> names;
  for (const auto name : kCatalogueOrder)
    if (name != "files.delete" && name != "tools.authored.approve" && name != "runtime.restart") names.push_back(name);
  return names;
}

// A name has to match exactly. A different case, an empty name or a "host." prefix falls to
// unclassified_effect, whose kind is material, so an unknown tool is not treated as routine.
TEST(Governance, ClassesAndKindsOfNames) {
  struct Case {
    std::string_view name;
    // The word is finer than the kind: private_read and diagnostic_read are different words of the
    // one kind routine.
    std::string_view word;
    GovernanceKind kind;
  };
  const std::vector<Case> cases = {
      {"files.read", "private_read", GovernanceKind::routine},
      {"runtime.status", "diagnostic_read", GovernanceKind::routine},
      {"archivon.embed", "semantic_embedding_egress", GovernanceKind::routine},
      {"browser.closePage", "managed_browser", GovernanceKind::routine},
      {"files.delete", "permanent_delete", GovernanceKind::permanent_delete},
      {"mcp.call", "opaque_external_effect", GovernanceKind::opaque_external_effect},
      {"security.rotateDeviceIdentity", "device_identity_rotation", GovernanceKind::account_or_access_change},
      {"runtime.restart", "runtime_repair", GovernanceKind::host_shell},
      {"vault.get", "credential_read", GovernanceKind::credential_read},
      {"payments.execute", "payment", GovernanceKind::payment},
      {"credentials.rotate", "credential_mutation", GovernanceKind::credential_mutation},
      {"os.elevate", "elevation", GovernanceKind::elevation},
      {"Files.read", "unclassified_effect", GovernanceKind::opaque_external_effect},
      {"", "unclassified_effect", GovernanceKind::opaque_external_effect},
      {"host.files.read", "unclassified_effect", GovernanceKind::opaque_external_effect},
  };
  for (const auto& c : cases) EXPECT_EQ(governance_class_of_tool(c.name), (GovernanceClass{c.word, c.kind})) << c.name;
  EXPECT_EQ(material_kind_name(GovernanceKind::permanent_delete), "permanent_delete");
  EXPECT_EQ(material_kind_name(GovernanceKind::credential_read), "credential_read");
  // Routine is not a material kind, so it has no name and gives the empty string.
  EXPECT_EQ(material_kind_name(GovernanceKind::routine), "");
}

TEST(Governance, MaterialAccessAndMaterialClassAgreeForEveryTool) {
  std::vector<std::string_view> step_up;
  for (const auto& d : local_tool_catalog()) {
    // Checked in both directions: a tool with material access but a routine class fails, and so
    // does a routine one with a material class.
    EXPECT_EQ(d.access == ToolAccess::material, governance_class_of_tool(d.name).is_material()) << d.name;
    if (is_step_up_material_tool(d.name)) step_up.push_back(d.name);
  }
  // The names are gathered while walking the catalogue, so this list also depends on its order.
  EXPECT_EQ(step_up, (std::vector<std::string_view>{"channels.enableTeams", "mcp.call", "files.deletePermanent",
                                                    "git.rewrite", "vault.get", "browser.submit",
                                                    "browser.fillSensitive", "security.rotateDeviceIdentity"}));
  // Both names have a material class in the table above and still are not step-up tools: the
  // step-up set is narrower than the material one.
  EXPECT_FALSE(is_step_up_material_tool("files.delete"));
  EXPECT_FALSE(is_step_up_material_tool("payments.execute"));
}

TEST(AgentCatalogue, OffersNinetyThreeToolsInCatalogueOrder) {
  // The list of names and the entries built below are two routes to the same catalogue, and both
  // must give the same names in the same order.
  EXPECT_EQ(agent_catalog_tool_names(), offered_order());
  const auto entries = build_agent_tool_catalog();
  std::vector<std::string_view> built;
  for (const auto& e : entries) built.push_back(e.name);
  EXPECT_EQ(built, offered_order());
  // os.elevate is not among the three names that offered_order filters out, yet it has no
  // description either.
  for (const char* hidden : {"files.delete", "tools.authored.approve", "runtime.restart", "os.elevate"})
    EXPECT_FALSE(tool_catalog_descriptions(hidden)) << hidden;
  // The tool must be in the local catalogue for the dereference to hold; what it lacks is an entry
  // for the model.
  EXPECT_FALSE(build_agent_tool_entry(*find_local_tool("runtime.restart")));
}

TEST(AgentCatalogue, EntriesCarryAuthorizationPlatformsAndEveryExample) {
  for (const auto& e : build_agent_tool_catalog()) {
    const auto description = tool_catalog_descriptions(e.name);
    ASSERT_TRUE(description) << e.name;
    // Every stored example parses: none is dropped.
    EXPECT_EQ(e.examples.size(), description->examples.size()) << e.name;
    for (const auto& example : e.examples) EXPECT_TRUE(example.is_object()) << e.name;
    // The catalogue stores the schema as text. Parsing it again strictly shows that the entry
    // carries the same schema as JSON.
    EXPECT_EQ(e.input_schema, parse_json_strict(find_local_tool(e.name)->input_schema).value());
    // A SHA-256 digest written in hexadecimal has 64 digits.
    EXPECT_EQ(e.descriptor_sha256.size(), 64u);
  }
  // For names known to be offered: an unknown tool would break the dereference, and a tool without
  // an entry would make value() fail.
  const auto entry = [](std::string_view name) { return build_agent_tool_entry(*find_local_tool(name)).value(); };
  // A routine tool gets "standing:" and its class word. A material one gets "exact_step_up:" and
  // its kind, which is why security.rotateDeviceIdentity below shows account_or_access_change and
  // not device_identity_rotation.
  EXPECT_EQ(entry("files.read").authorization, "standing:private_read");
  EXPECT_EQ(entry("files.read").governance, "read");
  EXPECT_EQ(entry("files.read").examples.size(), 2u);
  EXPECT_EQ(entry("shell.run").examples.size(), 3u);
  EXPECT_EQ(entry("mcp.call").authorization, "exact_step_up:opaque_external_effect");
  EXPECT_EQ(entry("mcp.call").governance, "material");
  EXPECT_EQ(entry("security.rotateDeviceIdentity").authorization, "exact_step_up:account_or_access_change");
  EXPECT_EQ(entry("channels.enableTeams").authorization, "exact_step_up:account_or_access_change");
  EXPECT_EQ(entry("mail.send").platforms, (std::vector<std::string>{"macos", "windows"}));
  EXPECT_EQ(entry("time.now").platforms, (std::vector<std::string>{"macos", "windows", "linux"}));
  // The two digests come from two separate builds of the entry, so the digest may not depend on
  // anything that changes between them.
  EXPECT_EQ(entry("files.read").descriptor_sha256, entry("files.read").descriptor_sha256);
  EXPECT_EQ(parse_catalog_example(R"({"a":1})").value(), Json::parse(R"({"a":1})"));
  EXPECT_FALSE(parse_catalog_example("{\"a\":"));
}

// Each descriptor digest recomputed by Python from the entry's seven fields, written here by
// the plain JSON writer: the canonical form and the hash are both Python's own.
TEST(AgentCatalogue, DescriptorDigestsMatchAnIndependentComputation) {
  // Starts as an array so that Python reads a list, in the order in which the digests are
  // gathered.
  Json descriptors = Json::array();
  std::string ours;
  for (const auto& e : build_agent_tool_catalog()) {
    descriptors.push_back({{"name", e.name},
                           {"description", e.description},
                           {"inputSchema", e.input_schema},
                           {"outputSchema", e.output_schema},
                           {"governance", e.governance},
                           {"authorization", e.authorization},
                           {"platforms", e.platforms}});
    // One digest per line, which is the form in which the script prints its own.
    ours += e.descriptor_sha256 + "\n";
  }
  // The canonical form has sorted keys, no blanks between tokens, and characters outside ASCII
  // kept as UTF-8 instead of escaped. A change to any of these in the descriptor's encoding
  // changes the digest.
  const std::string script =
      "import hashlib,json,sys\n"
      "for d in json.load(sys.stdin):\n"
      "    t=json.dumps(d,sort_keys=True,separators=(',',':'),ensure_ascii=False)\n"
      "    print(hashlib.sha256(t.encode()).hexdigest())\n";
  // The indented dump is deliberately not the canonical form, so Python has to produce that form
  // itself.
  auto python = test::run_process({"/usr/bin/python3", "-c", script}, {.stdin_text = descriptors.dump(2)});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(ours, python.out);
}

TEST(Receipts, ProjectEventsAndSkipHostEvents) {
  // The events cover what a receipt leaves out: null members, the output, an error that is an
  // object, and names that begin with "host.". The bare name "host" is kept.
  const std::vector<Json> trace = {
      Json::parse(R"({"sequence":3,"toolName":"files.read","status":"failed","errorKind":null,"error":"  denied  ",
                      "output":{"secret":1},"contractSha256":"abc"})"),
      Json::parse(R"({"toolName":"host.","status":"ok"})"),
      Json::parse(R"({"toolName":"host","status":"ok"})"),
      Json::parse(R"({"toolName":"web.fetch","error":{"code":"x"}})"),
      Json::parse(R"({"error":"   "})"),
      Json::parse(R"(["not","an","object"])"),
      Json::parse(R"({"toolName":"host.shell","status":"ok"})"),
  };
  // The projection moves this span past what it has read, so the loop ends by itself; trace must
  // outlive it.
  std::span<const Json> remaining(trace);
  std::vector<std::string> receipts;
  while (auto receipt = project_tool_receipt(remaining)) receipts.push_back(receipt->dump());
  // Seven events give five receipts, as the two "host." names are skipped. A blank error becomes
  // the general reason, and the event that is an array gives an empty receipt.
  EXPECT_EQ(receipts,
            (std::vector<std::string>{
                R"({"contractSha256":"abc","reason":"denied","sequence":3,"status":"failed","toolName":"files.read"})",
                R"({"status":"ok","toolName":"host"})",
                R"({"toolName":"web.fetch"})",
                R"({"reason":"Typed local-tool dispatch failed."})",
                "{}",
            }));
  // The last event is a skipped one, and it too has been consumed when the projection reports the
  // end.
  EXPECT_TRUE(remaining.empty());
  EXPECT_EQ(receipt_reason(std::string(500, 'x')), std::string(400, 'x'));
  // Blanks outside ASCII are trimmed before the length is limited. What remains is 400 characters
  // in 401 bytes and is kept whole, so the limit counts characters.
  EXPECT_EQ(receipt_reason("\u00a0" + std::string(399, 'x') + "é\u2003"), std::string(399, 'x') + "é");
  // Of 401 characters the last is cut, and the cut does not split the two bytes of the remaining
  // é.
  EXPECT_EQ(receipt_reason(std::string(399, 'x') + "éé"), std::string(399, 'x') + "é");
}

}  // namespace
}  // namespace zorvik::broker
