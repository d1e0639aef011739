// The tool catalogue: its table of 96 tools, their counts, schemas, admission numbers and
// lookups, and the loader's refusals of an inconsistent source.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "core/broker/catalog.h"
#include "core/broker/governance.h"
#include "core/broker/internal/catalog_store.h"
#include "core/broker/tool_names.h"

namespace zorvik::broker {
namespace {

// Pins the tool catalogue as data and as a loaded structure. The early tests walk
// local_tool_catalog and compare names, totals, schemas and limits with fixed numbers, so adding
// or changing a tool means updating those totals on purpose. Lookups by name are checked for exact
// matching. The last test takes the embedded JSON source, spoils one thing at a time in a copy,
// and expects the loader to refuse it with a message that names the fault.
std::vector<std::string_view> catalogue_names() {
  std::vector<std::string_view> names;
  for (const auto& d : local_tool_catalog()) names.push_back(d.name);
  return names;
}

// Takes the parse result's value directly, so the text must be valid strict JSON.
Json schema(std::string_view text) { return parse_json_strict(text).value(); }

TEST(ToolCatalogue, HoldsTheNinetySixToolsInTheirOrder) {
  // Compares whole sequences, so a tool moved to another place fails just as a missing or renamed
  // one does.
  EXPECT_EQ(catalogue_names(), kCatalogueOrder);
  std::map<ToolAccess, int> by_access;
  std::set<std::string_view> words;
  for (const auto& d : local_tool_catalog()) {
    ++by_access[d.access];
    words.insert(d.capabilities.begin(), d.capabilities.end());
    // The one tool with two capabilities; its words are checked in full below. The 96 tools thus
    // list 95 + 2 = 97 words, of which 52 are distinct.
    if (d.name != "archivon.embed") {
      EXPECT_EQ(d.capabilities.size(), 1u) << d.name;
    }
  }
  // The three access classes add up to the whole table: 32 + 53 + 11 = 96. Changing a tool's
  // access moves two of these counts.
  EXPECT_EQ(by_access[ToolAccess::read], 32);
  EXPECT_EQ(by_access[ToolAccess::write], 53);
  EXPECT_EQ(by_access[ToolAccess::material], 11);
  EXPECT_EQ(words.size(), 52u);
  const auto* embed = find_local_tool("archivon.embed");
  ASSERT_TRUE(embed);
  EXPECT_EQ(std::vector<std::string_view>(embed->capabilities.begin(), embed->capabilities.end()),
            (std::vector<std::string_view>{"archivon:write", "web:read"}));
}

// Checks the shape shared by the schemas, then two totals. An input schema must refuse unlisted
// keys, and its required names must be among its properties; otherwise a tool could demand an
// argument that its own schema forbids.
TEST(ToolCatalogue, EverySchemaParsesAsAnObjectSchema) {
  int with_user_confirmed = 0;
  int without_properties = 0;
  for (const auto& d : local_tool_catalog()) {
    const Json input = schema(d.input_schema);
    EXPECT_EQ(input["type"], "object") << d.name;
    EXPECT_EQ(input["additionalProperties"], false) << d.name;
    ASSERT_TRUE(input["properties"].is_object()) << d.name;
    if (input["properties"].contains("userConfirmed")) {
      ++with_user_confirmed;
      EXPECT_EQ(input["properties"]["userConfirmed"]["type"], "boolean");
      // A schema need not have a required list, so its presence is tested before the search. Where
      // the flag is offered, it must stay optional.
      EXPECT_FALSE(input.contains("required") && std::find(input["required"].begin(), input["required"].end(),
                                                           "userConfirmed") != input["required"].end());
    }
    if (input["properties"].empty()) ++without_properties;
    // Every required argument is one of the listed properties.
    for (const auto& name : input.value("required", Json::array()))
      EXPECT_TRUE(input["properties"].contains(name.get<std::string>())) << d.name;
    EXPECT_EQ(schema(d.output_schema)["type"], "object") << d.name;
    // The hash covers the schema's exact text, not its parsed meaning, so even a change of spacing
    // or key order gives a new value.
    EXPECT_EQ(d.schema_sha256, sha256_hex_text(d.input_schema)) << d.name;
  }
  EXPECT_EQ(with_user_confirmed, 35);
  EXPECT_EQ(without_properties, 19);
}

// Samples single schemas for details that the general walk does not look at. The scroll bounds
// match the argument validator, which accepts -10000 and refuses 10001. Comparing the whole
// property object also catches an added key.
TEST(ToolCatalogue, SchemasCarryTheirBoundsAndDescriptions) {
  const Json scroll = schema(find_local_tool("cursor.scroll")->input_schema);
  EXPECT_EQ(scroll["properties"]["vertical"], Json::parse(R"({"type":"integer","minimum":-10000,"maximum":10000})"));
  const Json adapter = schema(find_local_tool("channels.adapter.save")->input_schema)["properties"]["spec"];
  EXPECT_EQ(adapter["additionalProperties"], false);
  EXPECT_EQ(adapter["required"], Json::parse(R"(["id","displayName","send"])"));
  // A header is itself a list, and it must have at least two items.
  EXPECT_EQ(adapter["properties"]["send"]["properties"]["headers"]["items"]["minItems"], 2);
  const Json shell = schema(find_local_tool("shell.run")->input_schema);
  EXPECT_EQ(shell["properties"]["allowedHosts"]["description"], "Legacy; ignored.");
  const Json rotation = schema(find_local_tool("security.rotateDeviceIdentity")->output_schema);
  EXPECT_EQ(rotation["properties"]["transactionId"]["format"], "uuid");
  EXPECT_EQ(rotation["properties"]["globalHaltReleased"]["const"], false);
  const Json vault_list = schema(find_local_tool("vault.list")->output_schema);
  // Here a fixed false is expressed as a list of one allowed value, where the rotation schema
  // above uses const; the two forms are not interchangeable in these checks.
  EXPECT_EQ(vault_list["properties"]["decrypted"]["enum"], Json::array({false}));
  const Json review = schema(find_local_tool("tools.authored.review")->output_schema);
  // The ban on additional properties is checked for input schemas in general, but this output
  // schema leaves the key out.
  EXPECT_FALSE(review.contains("additionalProperties"));
}

// The model plans from these words: an authored tool runs only once the owner has approved its
// exact source, and the run's refusal code is named so that the planner asks for the review.
TEST(ToolCatalogue, AuthoredToolDescriptionsSayTheOwnerApprovesTheSourceFirst) {
  for (const char* name : {"tools.authored.save", "tools.authored.run"}) {
    const auto d = tool_catalog_descriptions(name);
    ASSERT_TRUE(d) << name;
    const std::string text(d->description);
    // Bans the word wherever it stands, so even a harmless sentence containing it fails and has to
    // be reworded.
    EXPECT_EQ(text.find("without"), std::string::npos) << name << ": " << text;
    EXPECT_NE(text.find("reviewed and approved"), std::string::npos) << name << ": " << text;
    EXPECT_NE(text.find("tools.authored.review"), std::string::npos) << name << ": " << text;
  }
  const std::string run(tool_catalog_descriptions("tools.authored.run")->description);
  EXPECT_NE(run.find("approval_required"), std::string::npos) << run;
}

TEST(ToolCatalogue, AuditNamesAndAdmissionNumbers) {
  // The event name does not follow from the tool name by one rule: enableTeams becomes
  // enable_teams, while moveRelative and closePage keep their capitals. Both kinds are listed, so
  // a uniform conversion would fail.
  const std::map<std::string_view, std::string_view> audit = {
      {"channels.enableTeams", "agent.tool.channels.enable_teams"},
      {"files.deletePermanent", "agent.tool.files.delete_permanent"},
      {"browser.fillSensitive", "agent.tool.browser.fill_sensitive"},
      {"security.rotateDeviceIdentity", "agent.tool.security.rotate_device_identity"},
      {"cursor.moveRelative", "agent.tool.cursor.moveRelative"},
      {"browser.closePage", "agent.tool.browser.closePage"},
      {"files.read", "agent.tool.files.read"},
  };
  for (const auto& [name, event] : audit) EXPECT_EQ(find_local_tool(name)->audit_event, event);

  std::set<std::string_view> with_unresolved_limit;
  for (const auto& d : local_tool_catalog()) {
    EXPECT_GT(d.rate_limit, 0u);
    EXPECT_GT(d.rate_window_ms, 0u);
    // The limit is optional. Where a tool has one it must be 1, and the set compared below fixes
    // which ten tools have it, so gaining or losing the limit fails either way.
    if (d.unresolved_limit) {
      EXPECT_EQ(*d.unresolved_limit, 1u) << d.name;
      with_unresolved_limit.insert(d.name);
    }
  }
  EXPECT_EQ(with_unresolved_limit,
            (std::set<std::string_view>{"channels.enableTeams", "mcp.call", "files.delete", "files.deletePermanent",
                                        "git.rewrite", "vault.get", "browser.submit", "browser.fillSensitive",
                                        "runtime.restart", "security.rotateDeviceIdentity"}));
  const auto* rotate = find_local_tool("security.rotateDeviceIdentity");
  EXPECT_EQ(rotate->rate_limit, 1u);
  // 86400000 ms is 24 hours, so with a rate of 1 this tool is admitted once a day. The 600000 ms
  // below are ten minutes.
  EXPECT_EQ(rotate->rate_window_ms, 86400000u);
  EXPECT_EQ(find_local_tool("files.read")->rate_limit, 180u);
  EXPECT_EQ(find_local_tool("archivon.index")->rate_window_ms, 600000u);
}

TEST(ToolCatalogue, LookupIsExactByteForByte) {
  EXPECT_TRUE(find_local_tool("files.read"));
  EXPECT_TRUE(find_local_tool("files.delete"));
  EXPECT_TRUE(find_local_tool("tools.authored.approve"));
  EXPECT_TRUE(find_local_tool("runtime.restart"));
  // The near misses differ from a real name by one capital, a space at either end or a lost last
  // letter, so a lookup that trims, folds case or matches prefixes would fail here.
  for (const char* miss :
       {"Files.read", " files.read", "files.read ", "files.rea", "", "payments.execute", "credentials.export",
        "credentials.rotate", "identity.changeAccess", "os.elevate", "release.publish"})
    EXPECT_FALSE(find_local_tool(miss)) << miss;
  EXPECT_EQ(tool_schema_sha256("files.read"), std::string(find_local_tool("files.read")->schema_sha256));
  EXPECT_FALSE(tool_schema_sha256("os.elevate"));
}

// The loader is what keeps the source consistent: each fault below is refused by name.
TEST(ToolCatalogue, LoaderRefusesAnInconsistentSource) {
  const Json source = parse_json_strict(detail::kToolCatalogJson).value();
  // Finds a tool's position by name, so the cases survive a reordering of the source. A name that
  // is not found gives 0, the first tool, so a case must use a name that exists. The position also
  // holds in the copies, which keep the order of the source.
  const auto tool_index = [&](std::string_view name) {
    for (std::size_t i = 0; i < source["tools"].size(); ++i)
      if (source["tools"][i]["name"] == name) return i;
    return std::size_t{0};
  };
  // Holds a label for failure output, the change made to a fresh copy, and a fragment expected in
  // the loader's message. A fragment leaves the rest of the wording free.
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"material access with a routine class",
       [&](Json& s) { s["tools"][tool_index("files.read")]["access"] = "material"; }, "disagree"},
      {"a name listed twice", [&](Json& s) { s["tools"].push_back(s["tools"][0]); }, "listed twice"},
      {"an offered tool without a description",
       [&](Json& s) {
         auto& t = s["tools"][tool_index("time.now")];
         t.erase("description");
         t.erase("examples");
         t.erase("platforms");
       },
       "no description"},
      {"a zero rate", [&](Json& s) { s["tools"][0]["rateLimit"] = 0; }, "out of range"},
      {"a capability without a verb", [&](Json& s) { s["tools"][0]["capabilities"] = {"runtime"}; }, "area:verb"},
      {"an unknown kind", [&](Json& s) { s["classifiedOnly"][0]["kind"] = "payments"; }, "unknown governance kind"},
      {"an unknown key", [&](Json& s) { s["tools"][0]["timeoutMs"] = 5; }, "unknown field"},
  };
  // The untouched source must load after the same dump and reload, so a refusal below comes from
  // the change and not from the round trip.
  ASSERT_TRUE(detail::load_catalog(source.dump()));
  for (const auto& c : cases) {
    // Each case starts from its own copy, so faults do not pile up and the message belongs to a
    // single change.
    Json changed = source;
    c.change(changed);
    auto loaded = detail::load_catalog(changed.dump());
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_NE(loaded.error().message.find(c.fault), std::string::npos) << c.what << ": " << loaded.error().message;
  }
}

}  // namespace
}  // namespace zorvik::broker
