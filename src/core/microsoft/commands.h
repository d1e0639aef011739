// The Microsoft account's front-end commands: the client id the sign-in presents (its status,
// saving the owner's own and clearing it) and the connection itself (connect, status,
// disconnect). The command table joins these rows.
#pragma once

#include "core/foundation/command_call.h"
#include "core/microsoft/tokens.h"

namespace zorvik::microsoft {

// {configured, usesPlaceholder, source, clientIdPreview}.
OrderedJson client_id_status_json(const EffectiveClientId& effective);

foundation::CommandOutcome microsoft_client_id_status_body(const foundation::CommandRequest& call);
foundation::CommandOutcome microsoft_set_client_id_body(const foundation::CommandRequest& call);
foundation::CommandOutcome microsoft_clear_client_id_body(const foundation::CommandRequest& call);
// Runs the sign-in in the browser (up to five minutes) and saves the new tokens.
foundation::CommandOutcome microsoft_connect_body(const foundation::CommandRequest& call);
// {connected, accountEmail, accountName, expiresAt}; never rejects.
foundation::CommandOutcome microsoft_status_body(const foundation::CommandRequest& call);
foundation::CommandOutcome microsoft_disconnect_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"microsoft_clear_client_id", microsoft_clear_client_id_body},
    {"microsoft_client_id_status", microsoft_client_id_status_body},
    {"microsoft_connect", microsoft_connect_body},
    {"microsoft_disconnect", microsoft_disconnect_body},
    {"microsoft_set_client_id", microsoft_set_client_id_body},
    {"microsoft_status", microsoft_status_body},
};

}  // namespace zorvik::microsoft
