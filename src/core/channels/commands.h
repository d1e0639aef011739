// The pages' Telegram commands: connecting a bot, its status, switching it on or off,
// disconnecting it and minting a pairing code; the Teams status and switch-off; with their rows
// for the command table. A failure
// answers the Telegram error's JSON form {"kind", "message"} with "retry_after" when Telegram
// asked for a wait; arguments that do not read are the invalid-arguments rejection naming `args`.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::channels {

foundation::CommandOutcome telegram_connect_body(const foundation::CommandRequest& call);
foundation::CommandOutcome telegram_status_body(const foundation::CommandRequest& call);
foundation::CommandOutcome telegram_set_enabled_body(const foundation::CommandRequest& call);
foundation::CommandOutcome telegram_disconnect_body(const foundation::CommandRequest& call);
foundation::CommandOutcome telegram_generate_pairing_code_body(const foundation::CommandRequest& call);
// The Teams status {"enabled", "paired", "scopeGranted", "microsoftConnected"}, never refused, and
// the switch-off, true or the save's error as {"kind", "message"}.
foundation::CommandOutcome teams_status_body(const foundation::CommandRequest& call);
foundation::CommandOutcome teams_disable_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"telegram_connect", telegram_connect_body},
    {"telegram_disconnect", telegram_disconnect_body},
    {"telegram_generate_pairing_code", telegram_generate_pairing_code_body},
    {"telegram_set_enabled", telegram_set_enabled_body},
    {"telegram_status", telegram_status_body},
    {"teams_disable", teams_disable_body},
    {"teams_status", teams_status_body},
};

}  // namespace zorvik::channels
