#include "cli/cli_output.h"

#include <cstdio>
#include <string>

namespace zorvik::cli {

namespace {
void write_all(std::FILE* stream, std::string_view text) {
  // A closed or missing stream is no error: the text is dropped.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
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
