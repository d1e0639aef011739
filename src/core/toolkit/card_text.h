// How a text the assistant wrote is shown to the owner on an approval card, so that it can
// neither close the card's quotes nor start a line of its own. Used by the broker's cards and by
// the tools' own lines of reviewed facts.
#pragma once

#include <string>
#include <string_view>

namespace zorvik::toolkit {

// Ill-formed UTF-8 as U+FFFD, \" \' \\ \n \r \t, and every other control character, line or
// paragraph separator and direction override as \u{XXXX}.
std::string escape_card_text(std::string_view text);

}  // namespace zorvik::toolkit
