// The notes of completed calls: every tool that can complete has one, and the composed notes
// read their arguments with the bounds and fallbacks the turn sees.
#include "core/broker/internal/tool_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/broker/catalog.h"

namespace zorvik::broker {
namespace {

std::string note(const std::string& tool, Json args, std::string_view args_sha256 = "") {
  broker::LocalToolInvocation invocation;
  invocation.tool_name = tool;
  invocation.args = std::move(args);
  return tool_call_note(invocation, args_sha256);
}

TEST(ToolNotes, EveryToolThatCanCompleteHasANote) {
  for (const auto& tool : broker::local_tool_catalog()) {
    const bool never_completes = tool.name == "runtime.restart" || tool.name == "tools.authored.approve";
    EXPECT_EQ(note(std::string(tool.name), Json::object()).empty(), never_completes) << tool.name;
  }
}

TEST(ToolNotes, ComposedNotesReadTheirArgumentsWithBoundsAndFallbacks) {
  const std::string long_path(301, 'p');
  const std::string long_command(200, 'c');
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string tool;
    Json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"files.write", {{"path", "~/a.txt"}, {"content", "caf\xC3\xA9s"}}, "Wrote ~/a.txt (6 bytes)"},
      {"files.write", {{"path", long_path}}, "Wrote " + long_path.substr(0, 300) + ellipsis + " (0 bytes)"},
      {"files.read", Json::array(), "Read an unnamed path"},
      {"files.deletePermanent", {{"path", "~/d"}, {"recursive", true}}, "Permanently deleted ~/d and everything in it"},
      {"files.deletePermanent", {{"path", "~/d"}, {"recursive", "true"}}, "Permanently deleted ~/d"},
      {"files.move", {{"from", "~/a"}, {"to", "~/b"}}, "Moved ~/a to ~/b"},
      {"documents.replace",
       {{"sourcePath", "~/s.docx"}, {"outputPath", "~/o.docx"}},
       "Created revised Word document ~/o.docx from ~/s.docx"},
      {"git.rewrite", {{"repoPath", "~/r"}}, "Performed stepped-up Git rewrite in ~/r"},
      {"git.rewrite", {{"repoPath", "~/r"}, {"operation", "reset_hard"}}, "Performed stepped-up Git reset_hard in ~/r"},
      {"mcp.add", {{"name", "srv"}}, "Registered MCP server srv at unknown"},
      {"channels.adapter.save", {{"spec", {{"id", "matrix"}}}}, "Authored comms channel adapter matrix"},
      {"channels.adapter.save", {{"spec", "matrix"}}, "Authored comms channel adapter unknown"},
      {"tools.authored.run", {{"name", "t"}, {"args", {"a", "b", "c"}}}, "Executed authored tool t with 3 argument(s)"},
      {"shell.run",
       {{"command", long_command}, {"args", {"-l", "-a"}}},
       "Ran " + long_command.substr(0, 160) + ellipsis +
           " with 2 argument(s); exact values bound by args digest 0123456789ab"},
      {"time.now", Json::object(), "Read local system time"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(note(c.tool, c.args, "0123456789abcdef"), c.expected) << c.tool << " " << c.args.dump();
  }
}

}  // namespace
}  // namespace zorvik::broker
