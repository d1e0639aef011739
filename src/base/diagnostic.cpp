#include "base/diagnostic.h"

#include <cstdio>
#include <string>

namespace zorvik {

namespace {

void append_line(std::string& out, std::string_view tag, std::string_view text) {
  out += '[';
  out += tag;
  out += "] ";
  out += text;
  out += '\n';
}

void write_whole(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void diagnostic_line(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 4);
  append_line(line, tag, text);
  write_whole(line);
}

void diagnostic_lines(std::string_view tag, std::span<const std::string> texts) {
  std::string block;
  for (const std::string& text : texts) append_line(block, tag, text);
  write_whole(block);
}

}  // namespace zorvik
