// The conventions scanner: walks the C++ files under a tree's src/ and names each line that
// breaks one of the code's rules (one error type, state files through their helper, tool names
// only as data, error codes by their constants, environment reads in the configuration module),
// and the allow lists that let a named line keep its pattern for a reason. Used by the
// conventions test, over the source tree and over the bad examples of its fixtures folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorvik::conventions {

enum class Rule {
  // std::expected<..., std::string> or an error struct of its own, in a header outside src/platform/.
  error_type,
  // A rename, unlink or sync outside src/platform/ and the state-file helper.
  file_sequence,
  // A tool's name (or the family before its last dot) as a string literal outside an area's tools.cpp.
  tool_name,
  // An error code compared with a string literal.
  error_code,
  // An environment read outside src/platform/ and the configuration module.
  environment,
};

inline constexpr Rule kRules[] = {Rule::error_type, Rule::file_sequence, Rule::tool_name, Rule::error_code,
                                  Rule::environment};

// "error-type", "file-sequence", "tool-name", "error-code", "environment": the allow list's
// section names and the fixtures' markers.
std::string_view rule_name(Rule rule);
std::optional<Rule> rule_from_name(std::string_view name);

struct Finding {
  Rule rule = Rule::error_type;
  std::string path;  // relative to the scanned tree, "src/core/files/move.cpp"
  std::size_t line = 0;
  std::string text;  // the line as written, without its surrounding white space
  std::string what;  // what matched
  bool operator==(const Finding&) const = default;
};

// Every finding in `root`/src, in path and line order. The tool names are those of
// `root`/src/core/broker/tool_catalog.json; a tree without that file has none.
Result<std::vector<Finding>> scan_tree(const std::filesystem::path& root);

// The catalogue's tool names, and their families up to each dot ("browser.", "channels.adapter."),
// which a literal may not name either.
struct ToolNames {
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> families;
};
ToolNames tool_names_of(const std::vector<std::string>& names);

// The findings of one file's text, `path` being its name relative to the tree.
std::vector<Finding> scan_text(std::string_view path, std::string_view text, const ToolNames& tools);

// One entry of an allow list: the findings of `rule` in the file `path` on a line that contains
// `fragment` (every line of the file when the fragment is "*"), with the reason they stay.
struct Allowance {
  Rule rule = Rule::error_type;
  std::string path;
  std::string fragment;
  std::string reason;
  std::size_t list_line = 0;  // where the entry is written
};

// The text of an allow list: sections "[rule-name]", entries "path | fragment | reason" (the
// fragment may itself hold " | ": the path ends at the first, the reason starts after the last),
// '#' starting a comment line. "parse" errors name the line that is wrong.
Result<std::vector<Allowance>> parse_allow_list(std::string_view text);
Result<std::vector<Allowance>> read_allow_list(const std::filesystem::path& file);

bool allows(const Allowance& allowance, const Finding& finding);

struct Judgement {
  std::vector<Finding> refused;   // matched by no entry
  std::vector<Allowance> unused;  // matching no finding: the code was fixed, the entry goes
};
Judgement judge(const std::vector<Finding>& findings, const std::vector<Allowance>& allowances);

// "src/x.cpp:12: [tool-name] "files.read": <why the rule stands>\n    <the line>"
std::string describe(const Finding& finding);
// "allowed.txt:7: [tool-name] src/x.cpp | fragment"
std::string describe(const Allowance& allowance);

}  // namespace zorvik::conventions
