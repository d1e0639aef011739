// The front-end commands of onboarding and upkeep: the wizard's account and desktop commands,
// the self-check and the runtime-corruption breaker. The command table joins these rows.
#pragma once

#include <span>

#include "core/foundation/command_call.h"

namespace zorvik::setup {

std::span<const CommandRow> command_rows();

}  // namespace zorvik::setup
