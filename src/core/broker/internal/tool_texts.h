// The sentences the catalogue composes from a call's arguments: the note of a completed call
// and the card of a material call. A template is plain text with fields in braces and optional
// sections in square brackets:
//   {text:KEY} {text:KEY|fallback}  the text argument at KEY ("a.b" descends into objects), else
//                                   the fallback ("unknown" when none is given)
//   {clip:KEY}                      the same, cut to its first 160 characters
//   {shorten:KEY}                   the same, shortened for display to 160 characters
//   {path:KEY}                      a path argument as the audit summaries show it (notes only)
//   {count:KEY}                     how many items the list at KEY holds (0 when none)
//   {bytes:KEY}                     the byte length of the text at KEY (0 when none)
//   {flag:KEY}                      nothing; it is there to make its section depend on KEY = true
//   {digest}                        the first 12 characters of the call's arguments digest (notes only)
//   [ ... ]                         shown only when every text, clip, shorten, path and flag field
//                                   inside it has its argument (a section without fields is a fault)
// A card shows every argument value escaped (escape_card_text); the template's own words are
// trusted. The catalogue's load checks each template, so rendering never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/broker/records.h"

namespace zorvik::broker::detail {

enum class TextUse { note, card };

// The first fault of a template for the given use, or none when it is well formed.
std::optional<std::string> tool_text_fault(std::string_view text, TextUse use);

// The template filled from the invocation's arguments. `args_digest` is read by {digest} only.
std::string render_tool_text(std::string_view text, TextUse use, const LocalToolInvocation& invocation,
                             std::string_view args_digest = {});

}  // namespace zorvik::broker::detail
