// The words in which the owner is asked about a material tool call: the one-sentence card of
// an exact call and the short label of a tool. Used by the material proposals and auto-approvals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/broker/records.h"
#include "core/toolkit/card_text.h"
#include "core/toolkit/tool_spec.h"

namespace zorvik::broker {

// The card of one call, from its tool name and arguments only. Texts the assistant wrote are
// shown escaped (quotation marks, backslashes, line breaks and other control or direction
// characters), so an argument can neither close the card's quotes nor start a line of its own.
std::string render_approval_card_text(const LocalToolInvocation& invocation);

// What the broker itself found when it captured the facts of a held call, for the card to show
// beside the assistant's words, which may name something else (a path through a link), in the
// tool's own words (its `ToolSpec`'s `reviewed_facts_text` hook). None for a tool whose facts
// have no such line.
std::optional<std::string> render_reviewed_facts_text(const toolkit::ToolTable& tools, std::string_view tool_name,
                                                      const Json& host_facts);

// The argument-free label of a tool name (exact, case-sensitive); "Perform a high-risk action"
// for any name without one.
std::string_view material_action_label(std::string_view tool_name);

// An argument text as a card shows it.
using toolkit::escape_card_text;

}  // namespace zorvik::broker
