#include "core/channels/html_text.h"

#include <string>
#include <vector>

#include "base/unicode.h"

namespace zorvik::channels {
namespace {

void replace_all_in(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, start)) {
    out.append(text, start, hit - start);
    out.append(to);
    start = hit + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

// The look-ahead after "<" is up to four scalars, whatever they are, lower-cased.
bool opens_line_tag(std::string_view html, std::size_t after) {
  std::string ahead;
  std::size_t pos = after;
  for (int taken = 0; taken < 4 && pos < html.size(); ++taken) {
    unicode::append_utf8(ahead, unicode::next_scalar(html, pos));
  }
  ahead = unicode::ascii_lower(ahead);
  const std::string_view view = ahead;
  return view.starts_with("br") || view.starts_with("p>") || view.starts_with("/p>") || view.starts_with("div");
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  bool inside_tag = false;
  for (std::size_t pos = 0; pos < html.size();) {
    const char32_t scalar = unicode::next_scalar(html, pos);
    if (scalar == U'<') {
      if (opens_line_tag(html, pos)) text.push_back('\n');
      inside_tag = true;
    } else if (scalar == U'>') {
      inside_tag = false;
    } else if (!inside_tag) {
      unicode::append_utf8(text, scalar);  // an ill-formed byte becomes U+FFFD
    }
  }
  replace_all_in(text, "&nbsp;", " ");
  replace_all_in(text, "&amp;", "&");
  replace_all_in(text, "&lt;", "<");
  replace_all_in(text, "&gt;", ">");
  replace_all_in(text, "&quot;", "\"");
  replace_all_in(text, "&#39;", "'");

  std::string out;
  std::string_view rest = text;
  while (true) {
    const std::size_t feed = rest.find('\n');
    const std::string_view line = rest.substr(0, feed);
    std::string tidy;
    for (const std::string_view word : unicode::split_white_space(line)) {
      if (!tidy.empty()) tidy.push_back(' ');
      tidy.append(word);
    }
    if (!tidy.empty()) {
      if (!out.empty()) out.push_back('\n');
      out.append(tidy);
    }
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  return std::string(unicode::trim_white_space(out));
}

bool is_html_content_type(std::string_view content_type) { return unicode::ascii_lower(content_type) == "html"; }

bool starts_with_own_marker(std::string_view text) {
  for (const std::string_view marker : kOwnTextMarkers) {
    if (text.starts_with(marker)) return true;
  }
  return false;
}

}  // namespace zorvik::channels
