// A reply to the owner on the mail thread of their message: a leased channel reply like every
// other (the live owner binding, the reply authority reserved in the ledger, the Graph request
// raced against the emergency stop, one receipt), sent as Graph's reply to that message, so that
// it lands in the owner's own thread. Its comment always starts with one of the channel's marks.
#pragma once

#include <string>

#include "base/error.h"

namespace zorvik::email_in {

struct EmailInReplyRequest {
  std::string message_id;    // the Graph id of the message answered
  std::string inbound_text;  // its text as the poller read it (a job's: its source text)
  std::string stage;         // "safety", "quick", "ack" or "settlement"
  std::string text;
};

// "invalid" "Email owner binding is not active" without a live binding, the binding's load error
// when the configuration does not read, else the reservation's refusal or the send's outcome
// (halted, lease_expired, delivered_unrecorded, the request's own error).
Result<void> reply_email_in(const EmailInReplyRequest& request);

}  // namespace zorvik::email_in
