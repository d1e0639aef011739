// The channels' pairing key is one fixed target in the session's keyring, made by whoever asks for
// it first. Two tests that found none at once would each make a key, and the later one would
// replace the key the earlier sealed its code with: tests that pair side by side have it made
// first, one at a time through a lock file in the session folder. Nothing removes it afterwards.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "core/channels/pairing.h"

namespace zorvik::test {

inline void ensure_pairing_key(const std::filesystem::path& session_dir) {
  const int lock = open((session_dir / "pairing-key.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  const bool held = flock(lock, LOCK_EX) == 0;
  const auto key = held ? channels::pairing_seal_key() : Result<SecretString>();
  close(lock);
  ASSERT_TRUE(held);
  ASSERT_TRUE(key.has_value()) << key.error().message;
}

}  // namespace zorvik::test
