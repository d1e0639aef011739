// The README against the code it describes: the configuration table names exactly the variables
// the configuration module reads (the program's one reader of its settings, as
// tests/core/foundation/service_config_test.cpp holds it), the command-line section exactly the
// allowed flags, and the list of what this build does not do exactly the page commands and tools
// that answer "not available".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_router.h"
#include "app/tool_table.h"
#include "cli/cli.h"

namespace zorvik::cli {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const fs::path kSource = ZORVIK_SOURCE_DIR;

// The text of the README section whose heading is `title`, up to the next heading.
std::string section(const std::string& readme, const std::string& title) {
  const std::string heading = "\n## " + title + "\n";
  const auto start = readme.find(heading);
  if (start == std::string::npos) return {};
  const auto end = readme.find("\n## ", start + heading.size());
  return readme.substr(start + heading.size(),
                       end == std::string::npos ? std::string::npos : end - start - heading.size());
}

// Every `code span` of `text`, in order.
std::vector<std::string> code_spans(const std::string& text) {
  std::vector<std::string> spans;
  static const std::regex span("`([^`]+)`");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), span); it != std::sregex_iterator(); ++it)
    spans.push_back((*it)[1]);
  return spans;
}

// Names of the program's own variables written as string literals in the configuration module.
std::set<std::string> variables_in_source() {
  static const std::regex literal("\"((?:ZORVIK|QUILLMERE)_[A-Z0-9_]+)\"");
  std::set<std::string> names;
  for (const char* file : {"service_config.h", "service_config.cpp"}) {
    const std::string text = read_all(kSource / "src/core/foundation" / file);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), literal); it != std::sregex_iterator(); ++it)
      names.insert((*it)[1]);
  }
  return names;
}

TEST(Readme, TheConfigurationTableNamesExactlyTheVariablesTheProgramReads) {
  const std::string config = section(read_all(kSource / "README.md"), "Configuration");
  ASSERT_FALSE(config.empty());
  std::set<std::string> in_table;
  std::istringstream lines(config);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `")) continue;
    const std::string first_column = line.substr(0, line.find('|', 1));
    for (const auto& name : code_spans(first_column)) in_table.insert(name);
  }
  const auto in_source = variables_in_source();
  ASSERT_GT(in_source.size(), 10u);
  std::vector<std::string> unlisted, not_read;
  std::ranges::set_difference(in_source, in_table, std::back_inserter(unlisted));
  std::ranges::set_difference(in_table, in_source, std::back_inserter(not_read));
  EXPECT_TRUE(unlisted.empty()) << "read by the program, missing from the README's table: "
                                << testing::PrintToString(unlisted);
  EXPECT_TRUE(not_read.empty()) << "in the README's table, read nowhere: " << testing::PrintToString(not_read);
}

TEST(Readme, TheCommandLineSectionNamesTheAllowedFlagsAndThenTheRefusedOnes) {
  const std::string cli = section(read_all(kSource / "README.md"), "Command line");
  const auto split = cli.find("Any other");
  ASSERT_NE(split, std::string::npos);
  auto flags_in = [](const std::string& text) {
    std::set<std::string> flags;
    for (const auto& span : code_spans(text)) {
      const std::string word = span.substr(0, span.find(' '));
      if (word.starts_with("--") && !word.ends_with('-')) flags.insert(word);
    }
    return flags;
  };
  const auto listed = flags_in(cli.substr(0, split));
  const auto allowed_list = allowed_flags();
  const std::set<std::string> allowed(allowed_list.begin(), allowed_list.end());
  EXPECT_EQ(listed, allowed);
  for (const auto& refused : flags_in(cli.substr(split))) {
    EXPECT_FALSE(allowed.contains(refused)) << refused << " is named as refused but is allowed";
  }
}

// A page command or tool the README says is not built matches one of its patterns: `chats_*`,
// `mail.*` or an exact name.
bool matches(const std::string& pattern, const std::string& name) {
  if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return name == pattern;
}

// The area pattern of a tool's name: "mail.*" of "mail.send".
std::string tool_area_of(std::string_view name) { return std::string(name.substr(0, name.find('.'))) + ".*"; }

TEST(Readme, TheListOfWhatIsNotBuiltMatchesTheCommandsAndToolsThatAnswerUnavailable) {
  const std::string unbuilt = section(read_all(kSource / "README.md"), "What this build does not do");
  ASSERT_FALSE(unbuilt.empty());
  std::vector<std::string> command_patterns;
  std::set<std::string> tool_patterns;
  for (const auto& span : code_spans(unbuilt)) {
    if (span.ends_with(".*"))
      tool_patterns.insert(span);
    else if (std::regex_match(span, std::regex("[a-z]+(_[a-z]+)*_?\\*?")))
      command_patterns.push_back(span);
  }

  std::vector<std::string> unbuilt_commands;
  for (const auto& row : app::command_table())
    if (row.body == nullptr) unbuilt_commands.emplace_back(row.name);
  for (const auto& name : unbuilt_commands) {
    EXPECT_TRUE(std::ranges::any_of(command_patterns, [&](const auto& p) { return matches(p, name); }))
        << "the page command " << name << " is not built but the README does not say so";
  }
  for (const auto& pattern : command_patterns) {
    EXPECT_TRUE(std::ranges::any_of(unbuilt_commands, [&](const auto& n) { return matches(pattern, n); }))
        << "the README says `" << pattern << "` is not built, but every command it names is";
  }

  std::set<std::string> unbuilt_tool_areas;
  for (const std::string_view tool : app::tools_not_built()) unbuilt_tool_areas.insert(tool_area_of(tool));
  EXPECT_EQ(tool_patterns, unbuilt_tool_areas);
}

}  // namespace
}  // namespace zorvik::cli
