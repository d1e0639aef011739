// The overlay's conversation as the back end saw it: each turn the assistant window asked for,
// with its prompt and, once it ended, its answer or its error. The window's page lives in a web
// process that can end (killed, crashed, over its memory); the page that replaces it asks for
// this record and shows the conversation again. Held in memory only, for the life of the process,
// and bounded.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/command_router.h"
#include "base/json.h"
#include "core/foundation/app_shell.h"

namespace zorvik::desktop {

// The event a page sends to ask for the record, and the event that carries it (and each turn's
// ending) to the pages.
inline constexpr const char* kConversationRequestEvent = "zorvik:overlay-conversation-request";
inline const foundation::ShellEvent kConversationEvent{"zorvik:overlay-conversation"};

class OverlayConversation final : public std::enable_shared_from_this<OverlayConversation> {
 public:
  // The turns kept; the page itself shows at most 300 messages, two a turn.
  static constexpr std::size_t kMaxTurns = 150;

  // Watches a page call: a turn command from the overlay window is recorded and its reply is
  // wrapped so that its ending is recorded and sent to the pages through `call.app`. Other
  // calls pass unchanged.
  void observe(app::CommandCall& call);

  // {"turns":[...]}: every recorded turn, oldest first.
  Json snapshot() const;

  // Recording without a page, for the calls above and for tests.
  // `chat_id`: the saved chat the turn was asked in, which keeps its request and ending; empty
  // for none.
  void begin(const std::string& turn_id, const std::string& kind, const std::string& source, const std::string& prompt,
             const std::string& chat_id = {});
  // `ok`: the reply's value; otherwise its error value. Returns the turn's record, or nothing when
  // the turn was not recorded (or has already gone past the bound).
  std::optional<Json> end(const std::string& turn_id, bool ok, const Json& value);

 private:
  struct Turn {
    std::string turn_id;
    std::string kind;    // "owner" or "external"
    std::string source;  // for an external turn: "deep_link" or "local_ipc"
    std::string prompt;
    std::string chat_id;
    std::string state = "running";  // "running", "answered" or "failed"
    Json outcome;                   // the answer's text, or the error value
    Json steps;                     // an answer's steps: what the turn did
  };
  static Json turn_json(const Turn& turn);

  mutable std::mutex mutex_;
  std::deque<Turn> turns_;
  std::size_t unnamed_ = 0;
};

}  // namespace zorvik::desktop
