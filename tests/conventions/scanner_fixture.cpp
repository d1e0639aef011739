/*
 * Finds lines of C++ source that break a convention and weighs them against a list of permitted
 * exceptions. `scan_tree` collects the tool names from the catalogue, then passes each source file
 * in path order to `scan_text`, which lexes it into views with comments and literals blanked and
 * searches those with regular expressions. `judge` then pairs the findings with the entries that
 * `parse_allow_list` read. A file that cannot be read or an entry that is malformed ends the work
 * with an error instead of a partial result. Apart from the compiled patterns, nothing is kept
 * between calls.
 */
#include "conventions/scanner_fixture.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.h"
#include "platform/folder_read.h"

namespace zorvik::conventions {

namespace {

namespace fs = std::filesystem;

// The name is looked up in both directions, by `rule_name` and `rule_from_name`, so it must be
// unique. `why` is printed with a finding.
struct RuleText {
  Rule rule;
  std::string_view name;
  std::string_view why;
};

constexpr RuleText kRuleTexts[] = {
    {Rule::error_type, "error-type", "the one error type is Error with Result<T> (src/base/error.h)"},
    {Rule::file_sequence, "file-sequence",
     "renames, unlinks and syncs belong to src/platform/ and the state-file helper (src/core/foundation/state_file.h)"},
    {Rule::tool_name, "tool-name",
     "a tool's name is data of the catalogue and of its area's tools.cpp; a gate asks the tool's traits"},
    {Rule::error_code, "error-code",
     "compare an error code with its named constant (error_code:: in src/base/error.h, or the owning area's header)"},
    {Rule::environment, "environment",
     "the environment is read in the configuration module (src/core/foundation/service_config.cpp)"},
};

// A rule missing from the table would get the first row's texts, so a new `Rule` needs a row there
// as well as a place in `kRules`.
const RuleText& text_of(Rule rule) {
  for (const RuleText& t : kRuleTexts)
    if (t.rule == rule) return t;
  return kRuleTexts[0];
}

// Compares plain ASCII ranges, which keeps the answer independent of the locale and defined for
// negative `char` values.
bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Returns a view into its argument. Carriage returns are dropped too, so files with Windows line
// ends give the same text.
std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// A file's lines three ways: as written; with comments blanked (`code`); with comments and the
// contents of string and character literals blanked, their quotes kept (`bare`). Columns agree
// in all three. The string literals are kept apart with the line each starts on, adjacent ones
// joined as the compiler joins them ("... external " "runtime." is one text).
struct Lexed {
  // These views point into the text given to `lex`, which must outlive the result.
  std::vector<std::string_view> raw;
  std::vector<std::string> code;
  std::vector<std::string> bare;
  std::vector<std::pair<std::size_t, std::string>> literals;
};

// Walks the text once, character by character, as a small state machine. Blanking writes spaces in
// place and removes nothing, so a position found in one view holds in the others.
Lexed lex(std::string_view text) {
  enum class State { normal, block_comment, string, character, raw_string };
  Lexed out;
  // A final newline does not open another line: "a\nb\n" gives two lines, not three.
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    out.raw.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out.code.assign(out.raw.begin(), out.raw.end());
  out.bare = out.code;
  State state = State::normal;
  std::string literal, raw_end;
  std::size_t literal_line = 0;
  std::size_t line = 0;
  std::size_t line_start = 0;
  // A literal just closed, which the next one (after white space and comments only) continues.
  bool pending = false;
  // Blanks the character at `i` in the bare view, and in the code view too when `comment`.
  auto blank = [&](std::size_t i, bool comment) {
    // For the contents of a literal `comment` is false, so the code view keeps them and just the
    // bare view loses them.
    if (comment) out.code[line][i - line_start] = ' ';
    out.bare[line][i - line_start] = ' ';
  };
  // Records the finished literal once it is certain that no adjacent one continues it. It does
  // nothing when none is pending, so it can be called at any point.
  auto flush = [&] {
    if (!pending) return;
    out.literals.emplace_back(literal_line, std::move(literal));
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    literal.clear();
    pending = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    // Newlines belong to no view, so they are handled before the states, which blank by column.
    // `pending` is left alone, which lets a literal on the next line continue this one.
    if (c == '\n') {
      // A literal left open ends with its line (a raw string alone may span lines).
      if (state == State::string || state == State::character) state = State::normal;
      if (state == State::raw_string) literal += '\n';
      ++line;
      line_start = i + 1;
      continue;
    }
    switch (state) {
      case State::normal:
        // White space passes without a flush, as comments do, so "files." and "read" on two lines
        // still join.
        if (c == ' ' || c == '\t' || c == '\r') {
          break;
        } else if (c == '/' && next == '/') {
          const std::size_t line_end = std::min(text.find('\n', i), text.size());
          for (std::size_t j = i; j < line_end; ++j) blank(j, true);
          // Stops just before the newline, so that the loop's own step reaches it and the line
          // count moves on.
          i = line_end - 1;
        } else if (c == '/' && next == '*') {
          state = State::block_comment;
          blank(i, true);
          blank(++i, true);
        } else if (c == '"') {
          // A continued literal keeps its earlier text and the line of its first piece. A fresh
          // one starts empty, which also discards the text of a literal that was cut off by its
          // line's end.
          if (!pending) {
            literal.clear();
            literal_line = line;
          }
          pending = false;
          // The R must be a prefix and not the end of a name: after an identifier character it
          // counts only behind 8, u, U or L, as in u8R or LR. The R of FOOR before a quote is no
          // raw string.
          const bool raw = i > 0 && text[i - 1] == 'R' &&
                           (i < 2 || !identifier_char(text[i - 2]) ||
                            std::string_view("8uUL").find(text[i - 2]) != std::string_view::npos);
          const auto open = raw ? text.find('(', i) : std::string_view::npos;
          if (open != std::string_view::npos && text.substr(i + 1, open - i - 1).find('\n') == std::string_view::npos) {
            // The text between the quote and the parenthesis is the delimiter. With the delimiter
            // x, the raw string ends at the three characters )x and a quote.
            raw_end = ")" + std::string(text.substr(i + 1, open - i - 1)) + "\"";
            // The delimiter and parenthesis are blanked but the opening quote stays, as for
            // ordinary strings.
            for (std::size_t j = i + 1; j <= open; ++j) blank(j, false);
            i = open;
            state = State::raw_string;
          } else {
            state = State::string;
          }
        } else if (c == '\'' && !(i > 0 && identifier_char(text[i - 1]))) {
          // A quote after a letter or digit separates digits (1'000).
          flush();
          state = State::character;
        } else {
          // Other code between two literals separates them: "a" + "b" is recorded as two texts.
          flush();
        }
        break;
      case State::block_comment:
        blank(i, true);
        if (c == '*' && next == '/') {
          blank(++i, true);
          state = State::normal;
        }
        break;
      case State::string:
        // An escape is taken as a pair, so an escaped quote does not close the string. The literal
        // keeps the spelling of the source, not the decoded character. A backslash before a
        // newline is left out of this, so that the newline is still counted.
        if (c == '\\' && next != '\n' && next != '\0') {
          literal += c;
          literal += next;
          blank(i, false);
          blank(++i, false);
        } else if (c == '"') {
          // The literal is not recorded yet, because the next token may be another string that
          // belongs to it.
          pending = true;
          state = State::normal;
        } else {
          literal += c;
          blank(i, false);
        }
        break;
      case State::character:
        if (c == '\\' && next != '\n' && next != '\0') {
          blank(i, false);
          blank(++i, false);
        } else if (c == '\'') {
          state = State::normal;
        } else {
          blank(i, false);
        }
        break;
      case State::raw_string:
        if (text.substr(i, raw_end.size()) == raw_end) {
          // Blanks the closing sequence except its last character, the quote. For a sequence of
          // three characters, two are blanked and `i` then moves on to the quote.
          for (std::size_t j = 0; j + 1 < raw_end.size(); ++j) blank(i + j, false);
          i += raw_end.size() - 1;
          pending = true;
          state = State::normal;
        } else {
          literal += c;
          blank(i, false);
        }
        break;
    }
  }
  // A literal at the very end of the text has no following code to flush it.
  flush();
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Lets a type be compared with one spelling, however it was spaced or wrapped.
std::string without_spaces(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t') out += c;
  return out;
}

// The second template argument of the std::expected whose '<' is at `open` of `lines[index]`,
// read on across up to seven more lines; none when the list does not close by then.
std::optional<std::string> expected_error_argument(const std::vector<std::string>& lines, std::size_t index,
                                                   std::size_t open) {
  // Starts behind the opening bracket, which is why the depth begins at 1.
  std::string joined = lines[index].substr(open + 1);
  for (std::size_t more = 1; more <= 7 && index + more < lines.size(); ++more) joined += " " + lines[index + more];
  int depth = 1;
  std::size_t argument = 0;
  std::string second;
  for (char c : joined) {
    // Parentheses count as well, so the commas of a function type do not split arguments. In
    // `std::expected<std::map<int, T>, std::string>` the comma of the map is at depth 2 and is
    // passed over, the next one is at depth 1, and the result is "std::string".
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth == 0) return without_spaces(second);
    if (c == ',' && depth == 1) {
      ++argument;
      continue;
    }
    if (argument == 1) second += c;
  }
  return std::nullopt;
}

// In each pattern the first group is the text to report, since `matches` reads one group.
struct Patterns {
  // Captures a leading "enum" too, so that the caller can tell an enumeration from a struct or
  // class.
  RE2 error_struct{R"(\b((?:enum\s+)?(?:struct|class)\s+\w*Error)\b)"};
  RE2 file_call{R"((platform::(?:\w+_)?(?:rename|unlink|sync)(?:_\w+)?|(?:std::filesystem|std|fs)::rename)\s*\()"};
  // The character before the name may not be a word character, a dot, '>' or ':'. This leaves out
  // member calls such as file.rename( and qualified names such as std::rename(, which `file_call`
  // reports, so one call does not give two findings.
  RE2 libc_file_call{R"((?:^|[^\w.>:])((?:::)?(?:rename|renameat2?|unlink|unlinkat|fsync|fdatasync|syncfs))\s*\()"};
  RE2 code_then_literal{R"(\bcode\s*[!=]=\s*(?:std::string(?:_view)?\s*[({]\s*)?("(?:[^"\\]|\\.)*"))"};
  // The reversed comparison, with the literal first. The middle part admits member access and
  // calls, as in "x" == result.error().code.
  RE2 literal_then_code{R"(("(?:[^"\\]|\\.)*")\s*[!=]=\s*[\w.\[\]()>-]*\bcode\b)"};
  RE2 environment{R"(\b((?:std::)?(?:secure_)?getenv|platform::env_var)\s*\()"};
};

// The patterns are compiled once, on the first call, and shared by the files scanned after it.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Every match of `pattern` in `line`: the first group's text and where it starts.
std::vector<std::pair<std::string, std::size_t>> matches(const RE2& pattern, const std::string& line) {
  std::vector<std::pair<std::string, std::size_t>> out;
  // Each match moves `rest` past itself, while `group` still points into `line`, so the
  // subtraction gives a column of the whole line. A `^` in a pattern also matches at the start of
  // the remainder, which finds the inner call of rename(unlink( although the parenthesis before it
  // is already consumed.
  re2::StringPiece rest(line);
  re2::StringPiece group;
  while (RE2::FindAndConsume(&rest, pattern, &group)) {
    out.emplace_back(std::string(group), static_cast<std::size_t>(group.data() - line.data()));
    if (rest.empty()) break;
  }
  return out;
}

}  // namespace

std::string_view rule_name(Rule rule) { return text_of(rule).name; }

// An unknown name gives no value, which `parse_allow_list` turns into an error.
std::optional<Rule> rule_from_name(std::string_view name) {
  for (const RuleText& t : kRuleTexts)
    if (t.name == name) return t.rule;
  return std::nullopt;
}

ToolNames tool_names_of(const std::vector<std::string>& names) {
  ToolNames out;
  for (const std::string& name : names) {
    out.names.insert(name);
    // Takes a prefix at each dot: "channels.adapter.list" gives "channels." and
    // "channels.adapter.". A name without a dot adds no family.
    for (auto dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
      out.families.insert(name.substr(0, dot + 1));
  }
  return out;
}

// The exemptions depend on `path` alone, so it must be relative to the tree and use forward
// slashes. An absolute path would lose them.
std::vector<Finding> scan_text(std::string_view path, std::string_view text, const ToolNames& tools) {
  const Lexed lexed = lex(text);
  const Patterns& p = patterns();
  const bool platform = starts_with(path, "src/platform/");
  const bool header = ends_with(path, ".h");
  const bool state_file_helper = path == "src/core/foundation/state_file.cpp";
  const bool configuration = path == "src/core/foundation/service_config.cpp";
  const bool tools_file = file_name(path) == "tools.cpp";
  std::vector<Finding> out;
  auto add = [&](Rule rule, std::size_t index, std::string what) {
    // Indexes count from 0 and reported lines from 1. The text comes from the raw view, so the
    // fragment of an allowance is matched against the line as written, comments included.
    out.push_back(Finding{rule, std::string(path), index + 1, std::string(trimmed(lexed.raw[index])), std::move(what)});
  };
  // Each pattern runs only on a line holding its word: most lines hold none.
  auto holds = [](const std::string& line, std::string_view word) { return line.find(word) != std::string::npos; };
  for (std::size_t i = 0; i < lexed.bare.size(); ++i) {
    const std::string& bare = lexed.bare[i];
    if (header && !platform) {
      for (std::size_t at = bare.find("std::expected<"); at != std::string::npos;
           at = bare.find("std::expected<", at + 1)) {
        // The offset moves from the start of the match to its '<'. Only exactly std::string
        // counts, so an error type that merely contains it is not reported.
        if (expected_error_argument(lexed.bare, i, at + std::string_view("std::expected").size()) == "std::string")
          add(Rule::error_type, i, "std::expected<..., std::string>");
      }
      if (holds(bare, "Error"))
        for (const auto& [declared, at] : matches(p.error_struct, bare)) {
          // An enumeration of failures is no second error record.
          if (starts_with(declared, "enum")) continue;
          // The declaration reads "struct JobError" or "class JobError", and the name is what
          // follows the last space or tab.
          const std::string name = declared.substr(declared.find_last_of(" \t") + 1);
          // The exemption covers the one name in that one header. Another type ending in Error
          // there would still be reported.
          if (name == "Error" && path == "src/base/error.h") continue;
          add(Rule::error_type, i, name);
        }
    }
    // Searching the bare view keeps these words in comments and strings from counting as calls.
    if (!platform && !state_file_helper && (holds(bare, "rename") || holds(bare, "unlink") || holds(bare, "sync"))) {
      for (const auto& [call, at] : matches(p.file_call, bare)) add(Rule::file_sequence, i, call);
      for (const auto& [call, at] : matches(p.libc_file_call, bare)) add(Rule::file_sequence, i, call);
    }
    // The quick check uses the bare view, so "code" and "=" must stand outside comments and
    // literals. The patterns then run on the code view, because they need the literal's text.
    if (holds(bare, "code") && holds(bare, "=")) {
      for (const auto& [literal, at] : matches(p.code_then_literal, lexed.code[i])) add(Rule::error_code, i, literal);
      for (const auto& [literal, at] : matches(p.literal_then_code, lexed.code[i])) add(Rule::error_code, i, literal);
    }
    if (!platform && !configuration && (holds(bare, "getenv") || holds(bare, "env_var")))
      for (const auto& [call, at] : matches(p.environment, bare)) add(Rule::environment, i, call);
  }
  // A literal must equal a name or family as a whole: "files.read" is reported if the catalogue
  // has it, while a sentence mentioning it is not.
  if (!tools_file)
    for (const auto& [line, literal] : lexed.literals)
      if (tools.names.contains(literal) || tools.families.contains(literal))
        add(Rule::tool_name, line, "\"" + literal + "\"");
  // The tool name findings were appended after those of the line loop, so sorting brings them into
  // place. The stable sort keeps the order in which findings of one line were added.
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) { return a.line < b.line; });
  return out;
}

// Without a catalogue the name sets stay empty and the tool name rule finds nothing, but a
// catalogue that is present and cannot be read or parsed is an error.
Result<std::vector<Finding>> scan_tree(const fs::path& root) {
  std::vector<std::string> names;
  const fs::path catalogue = root / "src/core/broker/tool_catalog.json";
  std::error_code ec;
  if (fs::exists(catalogue, ec)) {
    auto text = platform::read_regular_file(catalogue);
    if (!text) return fail(text.error());
    auto parsed = parse_json_strict(*text);
    if (!parsed) return fail(parsed.error());
    // Either list may be absent, and entries without a string "name" are skipped.
    for (const char* list : {"tools", "classifiedOnly"}) {
      const auto found = parsed->find(list);
      if (found == parsed->end()) continue;
      for (const Json& tool : *found)
        if (tool.is_object() && tool.contains("name") && tool["name"].is_string())
          names.push_back(tool["name"].get<std::string>());
    }
  }
  std::vector<std::string> files;
  // The walk stops at the first error and the check after the loop reports it. A missing src
  // folder therefore fails instead of counting as a tree without findings.
  for (fs::recursive_directory_iterator it(root / "src", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string extension = path.extension().string();
    if (it->is_regular_file() && (extension == ".h" || extension == ".cpp" || extension == ".c"))
      files.push_back(path.lexically_relative(root).generic_string());
  }
  if (ec) return fail(tool_error_io("walk " + (root / "src").string(), ec));
  // A directory walk has no specified order. Sorting gives the same report on each machine.
  std::sort(files.begin(), files.end());
  const ToolNames tools = tool_names_of(names);
  std::vector<Finding> out;
  for (const std::string& file : files) {
    auto text = platform::read_regular_file(root / file);
    if (!text) return fail(text.error());
    // The findings own copies of their strings, so the file's text may go at the end of each
    // round.
    std::vector<Finding> found = scan_text(file, *text, tools);
    std::move(found.begin(), found.end(), std::back_inserter(out));
  }
  return out;
}

Result<std::vector<Allowance>> parse_allow_list(std::string_view text) {
  std::vector<Allowance> out;
  std::optional<Rule> section;
  std::size_t number = 0;
  // Captures `number` by reference, so the message names the line being read at the time of the
  // call.
  auto refuse = [&](std::string_view why) {
    return fail(tool_error_parse(fmt::format("allow list line {}: {}", number, why)));
  };
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    // On a last line without a newline `end` is npos, and `substr` then takes the rest of the
    // text.
    const std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // This also turns away a lone "[", so the line has at least two characters when its brackets
      // are cut off below.
      if (line.back() != ']') return refuse("a section is written [rule-name]");
      section = rule_from_name(line.substr(1, line.size() - 2));
      if (!section) return refuse(fmt::format("no rule is named {}", line));
      continue;
    }
    if (!section) return refuse("an entry before the first section");
    const auto first = line.find(" | ");
    const auto last = line.rfind(" | ");
    // Equal positions mean a single separator, so the reason is absent. In "a | b | c | d" the
    // path is "a", the fragment "b | c" and the reason "d".
    if (first == std::string_view::npos || first == last) return refuse("an entry is written path | fragment | reason");
    Allowance entry{*section, std::string(trimmed(line.substr(0, first))),
                    std::string(trimmed(line.substr(first + 3, last - first - 3))),
                    std::string(trimmed(line.substr(last + 3))), number};
    if (entry.path.empty() || entry.fragment.empty() || entry.reason.empty())
      return refuse("the path, the fragment and the reason are each needed");
    // The reason plays no part in the comparison. `judge` marks both copies of a repeated entry as
    // used, so a repetition has to be caught here.
    for (const Allowance& earlier : out)
      if (earlier.rule == entry.rule && earlier.path == entry.path && earlier.fragment == entry.fragment)
        return refuse(fmt::format("the entry of line {} again", earlier.list_line));
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<Allowance>> read_allow_list(const fs::path& file) {
  auto text = platform::read_regular_file(file);
  if (!text) return fail(text.error());
  return parse_allow_list(*text);
}

// The path must match exactly, while the fragment may stand anywhere in the line. A fragment of
// exactly "*" skips the text check.
bool allows(const Allowance& allowance, const Finding& finding) {
  return allowance.rule == finding.rule && allowance.path == finding.path &&
         (allowance.fragment == "*" || finding.text.find(allowance.fragment) != std::string::npos);
}

Judgement judge(const std::vector<Finding>& findings, const std::vector<Allowance>& allowances) {
  Judgement out;
  std::vector<bool> used(allowances.size(), false);
  for (const Finding& finding : findings) {
    bool allowed = false;
    // The loop goes on after a match, so that overlapping entries all count as used. Stopping
    // early would report a narrow entry behind a "*" as unused.
    for (std::size_t i = 0; i < allowances.size(); ++i) {
      if (!allows(allowances[i], finding)) continue;
      used[i] = true;
      allowed = true;
    }
    if (!allowed) out.refused.push_back(finding);
  }
  for (std::size_t i = 0; i < allowances.size(); ++i)
    if (!used[i]) out.unused.push_back(allowances[i]);
  return out;
}

// The source line goes on a second, indented line, below the rule's reason.
std::string describe(const Finding& finding) {
  return fmt::format("{}:{}: [{}] {}: {}\n    {}", finding.path, finding.line, rule_name(finding.rule), finding.what,
                     text_of(finding.rule).why, finding.text);
}

// The file name in the message is fixed, whatever file or text the entry was parsed from.
std::string describe(const Allowance& allowance) {
  return fmt::format("allowed.txt:{}: [{}] {} | {}", allowance.list_line, rule_name(allowance.rule), allowance.path,
                     allowance.fragment);
}

}  // namespace zorvik::conventions
