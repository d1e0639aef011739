// The channels' pairing key is one fixed target in the session's keyring, made by whoever asks for
// it first. Two tests that found none at once would each make a key, and the later one would
// replace the key the earlier sealed its code with: tests that pair side by side have it made
// first, one at a time through a lock file in the session folder. Nothing removes it afterwards.
#pragma once

#include <gtest/gtest.h>

#include "core/channels/pairing.h"
#include "support/secret_session.h"

namespace zorvik::test {

inline void ensure_pairing_key() {
  const KeyringTargetTurn turn("pairing-key");
  const auto key = channels::pairing_seal_key();
  ASSERT_TRUE(key.has_value()) << key.error().message;
}

}  // namespace zorvik::test
