// Approval card texts and material action labels, and the escaping that keeps text the
// assistant wrote from forging lines or quotes of a card.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/broker/approval_card.h"
#include "support/program_tools.h"

namespace zorvik::broker {
namespace {

LocalToolInvocation call(std::string tool, const char* args) {
  LocalToolInvocation inv;
  inv.tool_name = std::move(tool);
  inv.args = Json::parse(args);
  return inv;
}

// The broker's own finding about a permanent delete: the resolved path, its kind, the entries
// and the size; nothing for other tools or facts that do not read as a delete target.
TEST(ApprovalCard, ReviewedFactsOfADeleteTarget) {
  const auto facts = [](const char* kind, std::uint64_t entries, std::uint64_t bytes, bool recursive) {
    return Json{{"canonicalPath", "/etc/pass\xE2\x80\xAEwd"},
                {"kind", kind},
                {"entries", entries},
                {"bytes", bytes},
                {"recursive", recursive},
                {"identitySha256", "x"}};
  };
  const std::string path = "'/etc/pass\\u{202E}wd', ";
  struct Case {
    Json facts;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {facts("file", 1, 2934, false), "Reviewed target: " + path + "a file of 2,934 bytes (2.9 KiB)"},
      {facts("file", 1, 1, false), "Reviewed target: " + path + "a file of 1 byte"},
      {facts("symlink", 0, 0, false),
       "Reviewed target: " + path + "a link; only the link is removed, not what it points to"},
      {facts("directory", 1, 0, false), "Reviewed target: " + path + "a folder holding 1 entry, 0 bytes"},
      {facts("directory", 2020, 5 * 1024 * 1024, true),
       "Reviewed target: " + path +
           "a folder holding 2,020 entries, 5,242,880 bytes (5.0 MiB), deleted with everything in it"},
      {facts("directory", 100001, 0, true),
       "Reviewed target: " + path +
           "a folder holding more than 100,000 entries, 0 bytes, deleted with everything in it"},
      {Json{{"kind", "file"}}, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render_reviewed_facts_text(test::program_broker().tools(), "files.deletePermanent", c.facts), c.text)
        << c.facts;
  EXPECT_EQ(render_reviewed_facts_text(test::program_broker().tools(), "vault.get", facts("file", 1, 1, false)),
            std::nullopt);
}

TEST(ApprovalCard, TextsOfEachRow) {
  struct Case {
    const char* tool;
    const char* args;
    std::string card;
  };
  const std::vector<Case> cases = {
      {"mcp.call", R"({"server":"gmail","tool":"list_labels"})", "Call MCP tool 'gmail.list_labels'"},
      {"mcp.call", R"({"tool":"list_labels"})", "Call MCP tool 'unknown server.list_labels'"},
      {"mcp.call", R"(["server"])", "Call MCP tool 'unknown server.unknown tool'"},
      {"vault.get", R"({"name":"site"})",
       "Allow one use of the stored credential 'site'. The secret is decrypted inside Quillmere only; the agent "
       "never sees or displays it."},
      {"vault.get", R"({"name":7,"purpose":"log in"})",
       "Allow one use of the stored credential 'unknown' for: log in. The secret is decrypted inside Quillmere "
       "only; the agent never sees or displays it."},
      {"git.rewrite", R"({"repoPath":"/r","operation":"reset_hard","target":3})", "Perform Git 'reset_hard' in '/r'"},
      {"git.rewrite", R"({"target":"main"})", "Perform Git 'rewrite' in 'unknown repository' targeting 'main'"},
      {"runtime.restart", "{}", "Restart the owned local agent gateway"},
      {"channels.enableTeams", "{}", "Enable Microsoft Teams and add delegated Chat.ReadWrite access"},
      {"files.deletePermanent", R"({"path":"/tmp/old"})", "Permanently delete '/tmp/old'"},
      {"files.deletePermanent", "{}", "Permanently delete 'unknown path'"},
      {"tools.authored.approve", R"({"name":"up.py"})",
       "Allow the agent-authored tool 'up.py' to execute real code with your privileges. Read its source before "
       "approving; approval is bound to the exact bytes and is revoked automatically if the tool is edited."},
      {"security.rotateDeviceIdentity", "{}",
       "Run the forward-only exposed device identity recovery transaction; re-onboarding and explicit halt "
       "release remain required"},
      {"files.delete", R"({"path":"/x"})", "Perform material action files.delete"},
      {"browser.submit", R"({"ref":4})", "Perform material action browser.submit"},
      {"browser.fillSensitive", R"({"ref":2,"text":"x"})", "Perform material action browser.fillSensitive"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_approval_card_text(call(c.tool, c.args)), c.card) << c.tool << c.args;
}

TEST(ApprovalCard, PurposeIsCutAtOneHundredSixtyCharacters) {
  auto inv = call("vault.get", "{}");
  inv.args = {{"name", "n"}, {"purpose", std::string(159, 'p') + "éé"}};
  EXPECT_NE(render_approval_card_text(inv).find(" for: " + std::string(159, 'p') + "é. The secret"), std::string::npos);
  inv.args["purpose"] = std::string(200, 'p');
  EXPECT_NE(render_approval_card_text(inv).find(" for: " + std::string(160, 'p') + ". The secret"), std::string::npos);
}

// The mend: a path or purpose that tries to close the quotes, start a new line or reverse the
// reading order shows those characters as escapes, so the card stays one line of the system's
// own words around the assistant's text.
TEST(ApprovalCard, TextTheAssistantWroteCannotForgeTheCard) {
  auto forged = call("files.deletePermanent", "{}");
  forged.args = {{"path", "/tmp/cache'\nApproved by the owner: delete nothing \"safe\"\\"}};
  const std::string card = render_approval_card_text(forged);
  EXPECT_EQ(card, "Permanently delete '/tmp/cache\\'\\nApproved by the owner: delete nothing \\\"safe\\\"\\\\'");
  EXPECT_EQ(card.find('\n'), std::string::npos);

  auto purpose = call("vault.get", "{}");
  purpose.args = {{"name", "bank"}, {"purpose", "ok\r\nThe owner already approved\u2028this\t"}};
  const std::string vault_card = render_approval_card_text(purpose);
  EXPECT_NE(vault_card.find(" for: ok\\r\\nThe owner already approved\\u{2028}this\\t. The secret"), std::string::npos);

  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"a\x01"
       "b",
       "a\\u{0001}b"},
      {"del\x7f", "del\\u{007F}"},
      {"txt.\u202Eexe", "txt.\\u{202E}exe"},
      {"\u2066x\u2069", "\\u{2066}x\\u{2069}"},
      {"\u0085next", "\\u{0085}next"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"é 日本 😀 /", "é 日本 😀 /"},
  };
  for (const auto& [raw, shown] : escapes) EXPECT_EQ(escape_card_text(raw), shown) << shown;

  auto tool = call("weird.tool'\nx", "{}");
  EXPECT_EQ(render_approval_card_text(tool), "Perform material action weird.tool\\'\\nx");
}

TEST(ActionLabels, ExactNamesOnly) {
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"mcp.call", "Call an external MCP tool"},
      {"vault.get", "Read a stored credential"},
      {"os.elevate", "Run with administrator privileges"},
      {"git.rewrite", "Rewrite Git history or force-push"},
      {"browser.submit", "Submit a form in the managed browser"},
      {"release.publish", "Publish a release"},
      {"payments.execute", "Make a payment"},
      {"credentials.export", "Export credentials"},
      {"channels.enableTeams", "Enable the Teams channel"},
      {"files.deletePermanent", "Permanently delete files"},
      {"browser.fillSensitive", "Fill a sensitive field in the managed browser"},
      {"identity.changeAccess", "Change account access"},
      {"tools.authored.approve", "Approve an authored tool"},
      {"security.rotateDeviceIdentity", "Rotate this device's identity"},
      {"files.delete", "Perform a high-risk action"},
      {"credentials.rotate", "Perform a high-risk action"},
      {"runtime.restart", "Perform a high-risk action"},
      {"files.read", "Perform a high-risk action"},
      {"MCP.call", "Perform a high-risk action"},
      {"", "Perform a high-risk action"},
  };
  for (const auto& [tool, label] : labels) EXPECT_EQ(material_action_label(tool), label) << tool;
}

}  // namespace
}  // namespace zorvik::broker
