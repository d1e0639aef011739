// The catalogue's tool traits decide the gates and the masking, not the tool's name: a made-up
// tool given a trait in a catalogue of its own is treated as the built-in tool with that trait,
// and every secret argument is masked wherever a call is shown.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/tool_table.h"
#include "base/json.h"
#include "core/broker/catalog.h"
#include "core/broker/internal/catalog_store.h"
#include "core/broker/internal/gate_checks.h"
#include "core/broker/internal/tool_texts.h"
#include "support/test_support.h"

namespace zorvik::broker {
namespace {

namespace fs = std::filesystem;

const std::string kMasked(kMaskedArgument);

// The compiled-in catalogue with one more tool that no code names.
std::unique_ptr<detail::CatalogStore> catalogue_with(const Json& extra) {
  Json source = parse_json_strict(detail::kToolCatalogJson).value();
  source["tools"].push_back(extra);
  auto loaded = detail::load_catalog(source.dump());
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message);
  return loaded ? std::move(*loaded) : nullptr;
}

const LocalToolDefinition* defined(const detail::CatalogStore& store, std::string_view name) {
  for (const auto& definition : store.definitions)
    if (definition.name == name) return &definition;
  return nullptr;
}

Json made_up_tool(const Json& traits) {
  return Json{{"name", "acme.typeInto"},
              {"access", "write"},
              {"capabilities", {"keyboard:write"}},
              {"rateLimit", 10},
              {"rateWindowMs", 60000},
              {"governance", {{"class", "desktop_input"}, {"kind", "routine"}}},
              {"traits", traits},
              {"description", "Type into a window."},
              {"examples", {Json{{"target", "~/notes.txt"}}}},
              {"platforms", {"linux"}},
              {"inputSchema", {{"type", "object"}, {"properties", Json::object()}}},
              {"outputSchema", {{"type", "object"}}}};
}

TEST(ToolTraits, AMadeUpToolGetsTheGatesOfItsTraits) {
  const auto store =
      catalogue_with(made_up_tool(Json{{"foregroundSurface", true},
                                       {"eventWindow", true},
                                       {"secretArguments", {"privateKey"}},
                                       {"pathArguments", {{{"key", "target"}, {"destination", true}}}}}));
  ASSERT_TRUE(store);
  const LocalToolDefinition* made_up = defined(*store, "acme.typeInto");
  const LocalToolDefinition* keyboard = defined(*store, "keyboard.type");
  ASSERT_TRUE(made_up && keyboard);

  // The window in front: probed as for the built-in tool, and refused alike without an X session.
  const test::ScopedEnv no_display{"DISPLAY", std::nullopt};
  // The trait asks the tool's own check of the window in front (here the keyboard's, for both).
  const toolkit::ToolSpec* keyboard_spec = app::program_tool_table().find("keyboard.type");
  ASSERT_NE(keyboard_spec, nullptr);
  const Json no_args = Json::object();
  const Json typed{{"text", "x"}};
  toolkit::PreflightCall made_up_call;
  made_up_call.tool_name = "acme.typeInto";
  made_up_call.args = &no_args;
  toolkit::PreflightCall keyboard_call;
  keyboard_call.tool_name = "keyboard.type";
  keyboard_call.args = &typed;
  auto surface = precheck_routine_effect(*made_up, keyboard_spec, made_up_call, 0);
  auto built_in = precheck_routine_effect(*keyboard, keyboard_spec, keyboard_call, 0);
  EXPECT_EQ(precheck_routine_effect(*made_up, nullptr, made_up_call, 0).error().message,
            "acme.typeInto is not available in this build")
      << "a tool acting on the window in front without its own check is refused";
  ASSERT_FALSE(surface);
  ASSERT_FALSE(built_in);
  EXPECT_EQ(surface.error(), built_in.error());

  // The path gate reads the argument the trait names, as a destination.
  test::TempDir home;
  const test::ScopedEnv home_env{"HOME", home.path().string()};
  fs::create_directories(home.path() / ".cargo" / "bin");
  auto guarded = check_protected_paths(*made_up, Json{{"target", "~/.cargo/bin/tool"}});
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().code, "protected_path");
  EXPECT_NE(guarded.error().message.find("acme.typeInto cannot modify target"), std::string::npos);
  EXPECT_TRUE(check_protected_paths(*made_up, Json{{"other", "~/.cargo/bin/tool"}}));

  // Credentials where the trait says, at any depth.
  const auto credentialed = catalogue_with(made_up_tool(Json{{"credentialArguments", {"keys.*.value", "pin"}}}));
  ASSERT_TRUE(credentialed);
  EXPECT_EQ(
      collect_credential_texts(*defined(*credentialed, "acme.typeInto"),
                               Json{{"keys", {{{"value", "k1"}}, {{"value", 3}}, {{"value", "k2"}}}}, {"pin", "p"}}),
      (std::vector<std::string>{"k1", "k2", "p"}));

  // A secret argument no word in its name gives away.
  const Json shown = masked_arguments(made_up, Json{{"privateKey", "k-123"}, {"note", "n"}});
  EXPECT_EQ(shown, (Json{{"privateKey", kMasked}, {"note", "n"}}));

  // The same tool without traits passes both checks.
  const auto plain = catalogue_with(made_up_tool(Json::object()));
  ASSERT_TRUE(plain);
  const LocalToolDefinition* bare = defined(*plain, "acme.typeInto");
  EXPECT_TRUE(precheck_routine_effect(*bare, nullptr, made_up_call, 0));
  EXPECT_TRUE(check_protected_paths(*bare, Json{{"target", "~/.cargo/bin/tool"}}));
  EXPECT_EQ(masked_arguments(bare, Json{{"privateKey", "k-123"}})["privateKey"], "k-123");
}

TEST(ToolTraits, TheLoaderRefusesMalformedTraits) {
  for (const auto& [traits, fault] : std::vector<std::pair<Json, std::string>>{
           {Json{{"secretArguments", Json::array()}}, "list of argument names"},
           {Json{{"secretArguments", {3}}}, "other than an argument name"},
           {Json{{"pathArguments", {{{"list", true}}}}}, "no key"},
           {Json{{"rollbackScope", "yes"}}, "rollbackScope"},
           {Json{{"undo", true}}, "unknown field"},
           {Json{{"materialPreflight", "telepathy"}}, "unknown `materialPreflight` word"},
           {Json{{"evidenceReference", "hunch"}}, "unknown `evidenceReference` word"},
           {Json{{"note", "Typed {text:target"}}, "without `}`"},
           {Json{{"note", "Typed into {window:target}"}}, "unknown field kind `window`"},
           {Json{{"note", "Typed [ into a window]"}}, "a section without a field"},
           {Json{{"note", "Typed [{text:a} [{text:b}]]"}}, "unbalanced `[`"},
           {Json{{"note", "Typed {count:keys|none}"}}, "takes no fallback"},
           {Json{{"card", "Type into {path:target}"}}, "a card shows no audit path or digest"},
       }) {
    Json source = parse_json_strict(detail::kToolCatalogJson).value();
    source["tools"].push_back(made_up_tool(traits));
    auto loaded = detail::load_catalog(source.dump());
    ASSERT_FALSE(loaded) << traits.dump();
    EXPECT_NE(loaded.error().message.find(fault), std::string::npos) << loaded.error().message;
  }
}

// A made-up tool's note and card come from its own templates: fallbacks, sections that show
// only when their argument is there, and argument values escaped on a card but not its words.
TEST(ToolTraits, AMadeUpToolsNoteAndCardComeFromItsTemplates) {
  const auto store = catalogue_with(made_up_tool(
      Json{{"note", "Typed {bytes:text} bytes into {path:target}[{flag:submit} and pressed Enter] ({count:keys} keys)"},
           {"card", "Type into '{text:window|the front window}'[ after {clip:reason}]"}}));
  ASSERT_TRUE(store);
  const LocalToolDefinition* tool = defined(*store, "acme.typeInto");
  ASSERT_TRUE(tool);
  struct Case {
    Json args;
    std::string note;
    std::string card;
  };
  const std::string long_reason(200, 'r');
  const std::vector<Case> cases = {
      {Json{{"text", "abc"}, {"target", "~/n.txt"}, {"submit", true}, {"keys", {1, 2}}, {"window", "Notes"}},
       "Typed 3 bytes into ~/n.txt and pressed Enter (2 keys)", "Type into 'Notes'"},
      {Json{{"submit", "yes"}, {"reason", "the owner's 'draft'\n"}}, "Typed 0 bytes into an unnamed path (0 keys)",
       "Type into 'the front window' after the owner\\'s \\'draft\\'\\n"},
      {Json{{"window", "a\u202Eb"}, {"reason", long_reason}}, "Typed 0 bytes into an unnamed path (0 keys)",
       "Type into 'a\\u{202E}b' after " + long_reason.substr(0, 160)},
  };
  for (const auto& c : cases) {
    LocalToolInvocation invocation;
    invocation.tool_name = "acme.typeInto";
    invocation.args = c.args;
    EXPECT_EQ(detail::render_tool_text(tool->traits.note, detail::TextUse::note, invocation), c.note) << c.args.dump();
    EXPECT_EQ(detail::render_tool_text(tool->traits.card, detail::TextUse::card, invocation), c.card) << c.args.dump();
  }
}

TEST(ToolTraits, SecretArgumentsAreMaskedByTraitAndByName) {
  struct Case {
    const char* tool;
    Json args;
    std::vector<std::string> masked;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"keyboard.type", Json{{"text", "hunter2"}, {"userConfirmed", true}}, {"text"}, {"userConfirmed"}},
      {"browser.fillSensitive", Json{{"ref", 4}, {"text", "4111 1111"}}, {"text"}, {"ref"}},
      {"vault.save",
       Json{{"name", "bank"}, {"password", "pw"}, {"totpSecretBase32", "JBSW"}, {"notes", "pin 1234"}},
       {"password", "totpSecretBase32", "notes"},
       {"name"}},
      {"channels.connect", Json{{"channelId", "slack"}, {"secret", "xoxb"}}, {"secret"}, {"channelId"}},
      {"mcp.add", Json{{"name", "n"}, {"url", "https://x"}, {"bearerToken", "t"}}, {"bearerToken"}, {"name", "url"}},
      // Typing into a normal field is not secret, and an unknown tool is masked by names alone.
      {"browser.fill", Json{{"ref", 1}, {"text", "hello"}}, {}, {"text"}},
      {"no.such.tool", Json{{"apiKey", "k"}, {"value", "v"}}, {"apiKey"}, {"value"}},
  };
  for (const auto& c : cases) {
    const Json shown = masked_arguments(c.tool, c.args);
    for (const auto& key : c.masked) EXPECT_EQ(shown[key], kMasked) << c.tool << " " << key;
    for (const auto& key : c.kept) EXPECT_EQ(shown[key], c.args[key]) << c.tool << " " << key;
  }

  // Names that say secret are masked at any depth, whatever the tool.
  const Json nested = {{"path", "/x"},
                       {"options", {{"Bearer_Token", "t"}, {"depth", 2}, {"inner", {{"PASSWORD_hint", "p"}}}}},
                       {"list", Json::array({Json{{"client_secret", "s"}, {"name", "n"}}, "token"})},
                       {"Authorization", Json{{"kept", "no"}}},
                       {"api-key", "d"}};
  const Json copy = masked_arguments("files.read", nested);
  EXPECT_EQ(copy["path"], "/x");
  EXPECT_EQ(copy["options"]["Bearer_Token"], kMasked);
  EXPECT_EQ(copy["options"]["depth"], 2);
  EXPECT_EQ(copy["options"]["inner"]["PASSWORD_hint"], kMasked);
  EXPECT_EQ(copy["list"][0]["client_secret"], kMasked);
  EXPECT_EQ(copy["list"][0]["name"], "n");
  EXPECT_EQ(copy["list"][1], "token");
  EXPECT_EQ(copy["Authorization"], kMasked);
  EXPECT_EQ(copy["api-key"], "d");
}

}  // namespace
}  // namespace zorvik::broker
