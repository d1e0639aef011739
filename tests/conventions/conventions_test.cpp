// The code's conventions held as a test: the scanner over src/ finds nothing its allow lists do
// not name, every allow-list entry still names a line, and over the fixtures' bad examples each
// rule finds exactly the lines marked "// expect: <rule>", so that no rule silently stops matching.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "conventions/scanner_fixture.h"

namespace zorvik::conventions {
namespace {

namespace fs = std::filesystem;

// The path is built from the source folder given at compile time, so the test does not depend on
// the directory it is started in.
const fs::path kConventions = fs::path(ZORVIK_SOURCE_DIR) / "tests/conventions";
// Built from `kConventions`, which has to stay defined above it: within one file such constants
// are initialised in order of definition.
const fs::path kFixtures = kConventions / "fixtures";

std::string described(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& finding : findings) out += describe(finding) + "\n";
  return out;
}

std::string described(const std::vector<Allowance>& allowances) {
  std::string out;
  for (const Allowance& allowance : allowances) out += describe(allowance) + "\n";
  return out;
}

// Uses EXPECT because ASSERT needs a function returning void. When the scan or the list fails, the
// test is already marked as failed, and the empty judgement keeps the callers from adding
// misleading messages.
Judgement judge_source() {
  auto findings = scan_tree(ZORVIK_SOURCE_DIR);
  EXPECT_TRUE(findings) << (findings ? "" : findings.error().message);
  auto allowed = read_allow_list(kConventions / "allowed.txt");
  EXPECT_TRUE(allowed) << (allowed ? "" : allowed.error().message);
  if (!findings || !allowed) return {};
  return judge(*findings, *allowed);
}

TEST(Conventions, TheSourceBreaksNoRuleOutsideTheAllowLists) {
  const Judgement judged = judge_source();
  EXPECT_TRUE(judged.refused.empty()) << judged.refused.size() << " line(s) break a rule:\n"
                                      << described(judged.refused);
}

// An entry left behind after its line is gone would quietly permit the same pattern if it came
// back, so a stale entry fails the test.
TEST(Conventions, EveryAllowListEntryStillCoversALine) {
  const Judgement judged = judge_source();
  EXPECT_TRUE(judged.unused.empty()) << "these entries of tests/conventions/allowed.txt cover nothing; remove them:\n"
                                     << described(judged.unused);
}

using Place = std::tuple<std::string, std::size_t, std::string>;  // path, line, rule

// The markers of the fixtures: "// expect: <rule>" (or several rules, comma-separated) on the line
// a rule must name.
std::set<Place> marked_places() {
  // Looks at files of any extension, while `scan_tree` reads only .h, .cpp and .c. A marker in
  // another kind of file would therefore be expected and not found.
  std::set<Place> out;
  for (const auto& entry : fs::recursive_directory_iterator(kFixtures / "src")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::string line;
    // Counts from 1, as `Finding::line` does.
    for (std::size_t number = 1; std::getline(in, line); ++number) {
      const auto at = line.find("// expect: ");
      if (at == std::string::npos) continue;
      // 11 is the length of the marker text including its trailing space, so `rules` starts at the
      // first rule name.
      std::stringstream rules(line.substr(at + 11));
      for (std::string rule; std::getline(rules, rule, ',');) {
        // The spaces around a name go, so "tool-name, error-code" yields two exact names. A blank
        // piece becomes an empty name, which matches no rule and makes the comparison fail.
        rule.erase(0, rule.find_first_not_of(' '));
        rule.erase(rule.find_last_not_of(' ') + 1);
        // The path is taken relative to the fixtures folder and written with forward slashes, the
        // form `scan_tree` gives its findings for that root.
        out.emplace(entry.path().lexically_relative(kFixtures).generic_string(), number, rule);
      }
    }
  }
  return out;
}

TEST(Conventions, EachRuleFindsExactlyTheMarkedLinesOfTheFixtures) {
  auto findings = scan_tree(kFixtures);
  ASSERT_TRUE(findings) << findings.error().message;
  std::set<Place> found;
  // As a set, two matches of one rule on the same line count once, just as one marker names them.
  for (const Finding& finding : *findings)
    found.emplace(finding.path, finding.line, std::string(rule_name(finding.rule)));
  const std::set<Place> marked = marked_places();
  // Equality works both ways: a finding without a marker fails, and so does a marker without a
  // finding.
  EXPECT_EQ(found, marked) << described(*findings);
  // If a rule lost its fixture lines altogether, found and marked would still agree, so each rule
  // must also have a marker.
  for (Rule rule : kRules) {
    const auto has_rule = [&](const Place& place) { return std::get<2>(place) == rule_name(rule); };
    EXPECT_TRUE(std::any_of(marked.begin(), marked.end(), has_rule)) << "no fixture line shows " << rule_name(rule);
  }
}

TEST(Conventions, AnEntryCoversItsRuleInItsFileOnLinesHoldingItsTextAndAStaleOneIsNamed) {
  auto findings = scan_tree(kFixtures);
  ASSERT_TRUE(findings) << findings.error().message;
  auto allowed = parse_allow_list(R"(# a comment
[tool-name]
src/core/demo/gate.cpp | * | every line of the file
[environment]
src/core/demo/settings.cpp | std::getenv("HOME") | one line
src/core/demo/settings.cpp | std::getenv("GONE") | a line no longer there
[error-code]
src/core/demo/gate.cpp | "not_found" | the right text in another file
)");
  ASSERT_TRUE(allowed) << allowed.error().message;
  const Judgement judged = judge(*findings, *allowed);

  const auto in_gate = [](const Finding& finding) { return finding.path == "src/core/demo/gate.cpp"; };
  // Without findings in this file the "*" entry would cover nothing and the check that none is
  // refused would prove nothing.
  ASSERT_GE(std::count_if(findings->begin(), findings->end(), in_gate), 3) << "the fixture lost its tool names";
  std::set<std::string> refused_rules_in_gate;
  std::vector<std::string> environment_left;
  for (const Finding& finding : judged.refused) {
    if (finding.path == "src/core/demo/gate.cpp") refused_rules_in_gate.insert(std::string(rule_name(finding.rule)));
    if (finding.rule == Rule::environment) environment_left.push_back(finding.what);
  }
  EXPECT_EQ(refused_rules_in_gate, std::set<std::string>{}) << described(judged.refused);
  // The "HOME" entry takes away just the line holding its text. The other two reads stay refused,
  // in the order of the scan.
  EXPECT_EQ(environment_left, (std::vector<std::string>{"platform::env_var", "secure_getenv"}))
      << described(judged.refused);
  // Unused entries keep the order of the list. The second one has a fragment found in some other
  // file, which does not help it because the path must match as well.
  ASSERT_EQ(judged.unused.size(), 2u) << described(judged.unused);
  EXPECT_EQ(judged.unused[0].fragment, "std::getenv(\"GONE\")");
  EXPECT_EQ(judged.unused[0].list_line, 6u);
  EXPECT_EQ(judged.unused[1].rule, Rule::error_code);
  EXPECT_EQ(judged.unused[1].path, "src/core/demo/gate.cpp");
}

TEST(Conventions, AnAllowListThatCannotBeReadNamesItsLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"src/a.cpp | x | why", "allow list line 1: an entry before the first section"},
      {"[tool-names]", "allow list line 1: no rule is named [tool-names]"},
      {"[tool-name", "allow list line 1: a section is written [rule-name]"},
      {"[environment]\n\nsrc/a.cpp | getenv(", "allow list line 3: an entry is written path | fragment | reason"},
      {"[environment]\nsrc/a.cpp |  | why", "allow list line 2: the path, the fragment and the reason are each needed"},
      {"[environment]\nsrc/a.cpp | getenv( | why\nsrc/a.cpp | getenv( | again",
       "allow list line 3: the entry of line 2 again"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_allow_list(c.text);
    ASSERT_FALSE(parsed) << c.text;
    // The whole error is compared, so its code is held along with the message.
    EXPECT_EQ(parsed.error(), tool_error_parse(c.message)) << c.text;
  }
  // The fragment may hold the separator: the path ends at the first, the reason starts after the last.
  auto parsed = parse_allow_list("[error-code]\nsrc/a.cpp | a == \"x\" | b == \"y\" | why");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->at(0).fragment, "a == \"x\" | b == \"y\"");
}

}  // namespace
}  // namespace zorvik::conventions
