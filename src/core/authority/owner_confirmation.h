// How the owner confirmed a step-up approval, as its audit lines name it. Read by the material
// approvals and by the owner's review of authored tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::authority {

// "always", "composer" and "voice" (trimmed at both ends, compared exactly) name their kinds;
// anything else, or none, is the card.
std::string_view read_owner_confirmation_kind(const std::optional<std::string>& confirmation);

}  // namespace zorvik::authority
