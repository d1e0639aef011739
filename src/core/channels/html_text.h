// Plain text of a message body that arrives as HTML (a Teams chat message, an Outlook mail), and
// the marks the system's own chat texts begin with. Both stand before the injection scanner, the
// router and the model: the first so that markup reaches none of them, the second so that a
// channel that reads back what the system posted never takes it for the owner's request.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zorvik::channels {

// Not an HTML parser: everything between "<" and ">" is dropped ("<br", "<p>", "</p>" and "<div"
// each leave a line feed), six entities are decoded ("&nbsp;", then "&amp;", then "&lt;",
// "&gt;", "&quot;", "&#39;"), white space runs within a line become one blank, empty lines go
// and the result is trimmed. Never fails; a body of tags and white space alone gives "".
std::string html_to_text(std::string_view html);

// Whether the body type a message names ("html" in any ASCII case) asks for html_to_text.
bool is_html_content_type(std::string_view content_type);

// The prefixes of the system's own chat texts: started, done, failed, held, refused for safety.
inline constexpr std::array<std::string_view, 5> kOwnTextMarkers = {"▶ ", "✓ ", "✗ ", "⏸ ", "🛡 "};
// True when `text` begins with one of kOwnTextMarkers.
bool starts_with_own_marker(std::string_view text);

}  // namespace zorvik::channels
