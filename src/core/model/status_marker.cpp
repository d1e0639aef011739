#include "core/model/status_marker.h"

#include <optional>

#include "base/unicode.h"

namespace zorvik::model {

namespace {

constexpr std::string_view kCurlStatusMarker = "\n__HTTP_STATUS__:";

std::uint16_t marker_status_number(std::string_view text) {
  text = unicode::trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return 0;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value > 65'535 ? 0 : static_cast<std::uint16_t>(value);
}

}  // namespace

StatusSplit split_status_marker(std::string_view output) {
  const std::string text = unicode::to_valid_utf8(output);
  const auto at = text.rfind(kCurlStatusMarker);
  if (at == std::string::npos) return StatusSplit{text, 0};
  return StatusSplit{text.substr(0, at),
                     marker_status_number(std::string_view(text).substr(at + kCurlStatusMarker.size()))};
}

std::vector<std::string> marker_post_arguments(std::string_view url, std::string_view max_time) {
  return {"-sS",
          "-X",
          "POST",
          "-H",
          "Content-Type: application/json",
          "-w",
          "\n__HTTP_STATUS__:%{http_code}",
          "--max-time",
          std::string(max_time),
          "--data-binary",
          "@-",
          "--url",
          std::string(url)};
}

}  // namespace zorvik::model
