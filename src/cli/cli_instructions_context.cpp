// `--cli-instructions-context`: the sealed instruction context a prompt would get, as one
// compact JSON line. Every failure is a JSON object on standard output with exit code 2.
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "base/unicode.h"
#include "cli/cli_commands.h"
#include "cli/cli_output.h"
#include "core/context/turn_context_report.h"
#include "platform/file_handle.h"

namespace zorvik::cli {

namespace {

int fail_json(const std::string& error) {
  OrderedJson o = OrderedJson::object();
  o["error"] = unicode::to_valid_utf8(error);
  o["ok"] = false;
  print_line(json_text(o));
  return kExitUsage;
}

// The largest prompt read from standard input; a longer one is refused, not cut.
constexpr std::size_t kMaxStdinPromptBytes = std::size_t{8} << 20;

std::expected<std::string, std::string> read_standard_input() {
  std::string text;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    if (n > kMaxStdinPromptBytes - text.size())
      return std::unexpected("the prompt is larger than " + std::to_string(kMaxStdinPromptBytes) + " bytes");
    text.append(buffer, n);
  }
  // The system's own text of the failed read, as for every other read failure.
  if (std::ferror(stdin))
    return std::unexpected(platform::io_error_text(std::error_code(errno, std::system_category())));
  if (!unicode::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

int cli_instructions_context(const Args& args, const std::optional<std::string>& prompt_argument) {
  std::string prompt;
  if (find_cli_flag(args, "--stdin").first) {
    auto read = read_standard_input();
    if (!read) return fail_json("read stdin: " + read.error());
    prompt = std::move(*read);
  } else {
    prompt = prompt_argument.value_or("");
  }
  if (unicode::trim_white_space(prompt).empty()) return fail_json("instruction context requires a non-empty prompt");

  auto report = context::build_turn_context_report(prompt);
  if (!report) return fail_json(report.error().message);
  auto line = json_text_strict(context::turn_context_report_json(*report));
  if (!line) return fail_json(line.error().message);
  print_line(*line);
  return kExitOk;
}

}  // namespace zorvik::cli
