// The model area's front-end commands: the provider catalogue, the metered account and billing
// calls, the account's web sign-in claim and bring-your-own provider keys. The command table
// joins these rows.
#pragma once

#include <span>

#include "core/foundation/command_call.h"

namespace zorvik::model {

std::span<const CommandRow> command_rows();

}  // namespace zorvik::model
