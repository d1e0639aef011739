// The model area's front-end commands: the provider catalogue, the metered account and billing
// calls, the account's web sign-in claim and bring-your-own provider keys. The command table
// joins these rows.
#pragma once

#include "core/foundation/command_call.h"

namespace zorvik::model {

foundation::CommandOutcome provider_catalog_list_body(const foundation::CommandRequest& call);
foundation::CommandOutcome provider_catalog_lookup_body(const foundation::CommandRequest& call);
foundation::CommandOutcome provider_catalog_match_body(const foundation::CommandRequest& call);
foundation::CommandOutcome billing_status_body(const foundation::CommandRequest& call);
foundation::CommandOutcome billing_set_recharge_threshold_body(const foundation::CommandRequest& call);
foundation::CommandOutcome billing_create_checkout_session_body(const foundation::CommandRequest& call);
foundation::CommandOutcome account_web_open_body(const foundation::CommandRequest& call);
foundation::CommandOutcome byo_key_save_body(const foundation::CommandRequest& call);
foundation::CommandOutcome byo_key_status_body(const foundation::CommandRequest& call);

inline constexpr foundation::CommandRow kCommandRows[] = {
    {"provider_catalog_list", provider_catalog_list_body},
    {"provider_catalog_lookup", provider_catalog_lookup_body},
    {"provider_catalog_match", provider_catalog_match_body},
    {"billing_status", billing_status_body},
    {"billing_set_recharge_threshold", billing_set_recharge_threshold_body},
    {"billing_create_checkout_session", billing_create_checkout_session_body},
    {"account_web_open", account_web_open_body},
    {"byo_key_save", byo_key_save_body},
    {"byo_key_status", byo_key_status_body},
};

}  // namespace zorvik::model
