// A desktop composer turn for the engine, whose captured owner message is the prompt; not
// sealed, since no active-turn entry is registered for it. Shared by the whole-turn tests and
// the whole-turn bench.
#pragma once

#include <string>

#include "core/engine/turn_authority.h"
#include "core/engine/turn_entry.h"

namespace zorvik::test {

inline engine::AgentSessionTurn unsealed_desktop_turn(const std::string& text, const std::string& session_id,
                                                      const std::string& turn_id) {
  engine::AgentSessionTurn turn;
  turn.prompt = text;
  turn.session_id = session_id;
  turn.turn_id = turn_id;
  engine::capture_owner_message(turn.provenance, text);
  turn.seal_before_commit = false;
  return turn;
}

}  // namespace zorvik::test
