// The application's own front-end commands, whose work is its windows'. The command table joins
// their rows with the areas'.
#pragma once

#include <span>

#include "app/command_dispatch.h"

namespace zorvik::app {

std::span<const AppCommandRow> app_command_rows();

}  // namespace zorvik::app
