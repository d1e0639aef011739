#include "cli/cli_output.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace zorvik::cli {

namespace {
// The first failure to write standard output, as errno gave it; 0 while none.
std::atomic<int> stdout_failure{0};

void note_stdout_failure() {
  // No standard output handed down at all (descriptor 1 closed) is no failure: the text has
  // nowhere to go and is dropped, as the caller chose.
  const int code = errno != 0 ? errno : EIO;
  if (code == EBADF) return;
  int expected = 0;
  stdout_failure.compare_exchange_strong(expected, code);
}

void write_all(std::FILE* stream, std::string_view text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
                       std::fputc('\n', stream) != EOF && std::fflush(stream) == 0;
  // Standard output carries the command's answer, so losing it is a failure of the command;
  // a lost line on standard error has nowhere left to be reported.
  if (!written && stream == stdout) note_stdout_failure();
}

template <typename J>
int print_json_impl(const J& value, JsonStyle style) {
  auto text = json_text_strict(value, style);
  if (!text) {
    print_error_line("serialize: " + text.error().message);
    return kExitFailed;
  }
  print_line(*text);
  return kExitOk;
}
}  // namespace

void print_line(std::string_view text) { write_all(stdout, text); }

std::optional<std::error_code> standard_output_failure() {
  errno = 0;
  if (std::fflush(stdout) != 0) note_stdout_failure();
  if (const int code = stdout_failure.load()) return std::error_code(code, std::system_category());
  return std::nullopt;
}
void print_error_line(std::string_view text) { write_all(stderr, text); }

int print_json(const Json& value, JsonStyle style) { return print_json_impl(value, style); }
int print_json(const OrderedJson& value, JsonStyle style) { return print_json_impl(value, style); }

int print_failure(std::string_view label, const Error& error) {
  std::string line(label);
  line += " failed: ";
  line += error.message;
  line += " (";
  line += error.code;
  line += ")";
  print_error_line(line);
  return kExitFailed;
}

}  // namespace zorvik::cli
