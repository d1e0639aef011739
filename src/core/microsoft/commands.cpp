/*
 * Turns the outcome of the client id, sign-in and token store calls into the ordered JSON the
 * front end reads. Failures become command rejections, except in the status bodies, which answer
 * with whatever could be loaded. Saving and clearing a client id both end in the status reply, and
 * connect and status share one reply shape. Access and refresh tokens never enter a reply; connect
 * and status wipe their copies first.
 */
#include "core/microsoft/commands.h"

#include "base/crypto.h"
#include "base/unicode.h"
#include "core/microsoft/sign_in.h"

namespace zorvik::microsoft {

namespace {

std::string_view source_word(ClientIdSource source) {
  switch (source) {
    case ClientIdSource::env:
      return "env";
    case ClientIdSource::file:
      return "file";
    case ClientIdSource::bundled:
      break;
  }
  return "bundled";
}

Result<std::string> read_set_client_id_args(const Json& value) {
  ZORVIK_TRY(json_field::is_object(value, "SetClientIdArgs"));
  return json_field::string(value, "client_id");
}

OrderedJson status_json(bool connected, const std::optional<std::string>& email, const std::optional<std::string>& name,
                        std::optional<std::uint64_t> expires_at) {
  OrderedJson out;
  out["connected"] = connected;
  out["accountEmail"] = json_or_null(email);
  out["accountName"] = json_or_null(name);
  out["expiresAt"] = json_or_null(expires_at);
  return out;
}

// Reads the effective id again after the change, so the reply shows the source now in force
// instead of echoing the argument.
foundation::CommandOutcome client_id_reply(Result<void> outcome) {
  if (!outcome) return std::unexpected(foundation::command_error_rejection(outcome.error()));
  return client_id_status_json(effective_microsoft_client_id());
}

}  // namespace

OrderedJson client_id_status_json(const EffectiveClientId& effective) {
  OrderedJson out;
  // Judged by the id's form, not its source: a malformed id from the environment gives configured
  // false with source "env".
  const bool configured = is_guid(effective.id);
  out["configured"] = configured;
  out["usesPlaceholder"] = !configured;
  out["source"] = source_word(effective.source);
  out["clientIdPreview"] = std::string(unicode::take_scalars(unicode::to_valid_utf8(effective.id), 8)) + "…";
  return out;
}

foundation::CommandOutcome microsoft_client_id_status_body(const foundation::CommandRequest&) {
  return client_id_status_json(effective_microsoft_client_id());
}

foundation::CommandOutcome microsoft_set_client_id_body(const foundation::CommandRequest& call) {
  auto client_id = ZORVIK_TRY(foundation::arg_record(call, "args", read_set_client_id_args));
  return client_id_reply(save_microsoft_client_id(client_id));
}

foundation::CommandOutcome microsoft_clear_client_id_body(const foundation::CommandRequest&) {
  return client_id_reply(clear_microsoft_client_id());
}

foundation::CommandOutcome microsoft_connect_body(const foundation::CommandRequest&) {
  auto tokens = run_microsoft_oauth({});
  if (!tokens) return std::unexpected(foundation::command_error_rejection(tokens.error()));
  // The result is kept and checked only after the wipes, so a failed save leaves no tokens in this
  // copy either.
  auto saved = save_microsoft_tokens(*tokens);
  secure_wipe(tokens->access_token);
  secure_wipe(tokens->refresh_token);
  if (!saved) return std::unexpected(foundation::command_error_rejection(saved.error()));
  return status_json(true, tokens->account_email, tokens->account_name, tokens->expires_at);
}

foundation::CommandOutcome microsoft_status_body(const foundation::CommandRequest&) {
  auto metadata = load_account_metadata();
  const StoredAccountMetadata none;
  // Metadata that is absent or fails to load reads as an empty record; the reference points at
  // locals, so it must not leave this function.
  const StoredAccountMetadata& known = metadata && *metadata ? **metadata : none;
  auto stored = microsoft_token_store();
  // A token store that cannot be read counts as not connected.
  const bool connected = stored && stored->has_value();
  if (stored && *stored) {
    secure_wipe((*stored)->access_token);
    secure_wipe((*stored)->refresh_token);
  }
  // An expiry of 0 means none is known and goes out as null.
  return status_json(connected, known.account_email, known.account_name,
                     known.expires_at != 0 ? std::optional(known.expires_at) : std::nullopt);
}

foundation::CommandOutcome microsoft_disconnect_body(const foundation::CommandRequest&) {
  if (auto forgotten = forget_microsoft_account(); !forgotten)
    return std::unexpected(foundation::command_error_rejection(forgotten.error()));
  return OrderedJson(true);
}

}  // namespace zorvik::microsoft
