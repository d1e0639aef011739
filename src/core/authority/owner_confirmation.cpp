/*
 * Maps an optional confirmation word to a fixed label, with the card as fallback, so a missing,
 * blank or differently cased word such as "Voice" yields the card.
 */
#include "core/authority/owner_confirmation.h"

#include "base/unicode.h"

namespace zorvik::authority {

std::string_view read_owner_confirmation_kind(const std::optional<std::string>& confirmation) {
  const std::string_view word = confirmation ? unicode::trim_white_space(*confirmation) : std::string_view();
  if (word == "always") return "owner_confirmed_card_always";
  if (word == "composer") return "owner_confirmed_composer";
  if (word == "voice") return "owner_confirmed_voice";
  return "owner_confirmed_card";
}

}  // namespace zorvik::authority
