// The records that carry a turn's privacy key (its authority, its call context, its end) leave
// no copy of the key behind in memory once they go away.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/broker/broker.h"
#include "core/engine/turn_authority.h"
#include "core/engine/turn_end.h"

namespace zorvik::engine {
namespace {

constexpr std::uint8_t kMark = 0xA7;

// Builds the record in storage of its own, gives it a key of marked bytes, destroys it, and
// answers the bytes its key occupied afterwards.
template <typename Record>
std::array<std::byte, 32> key_bytes_after_destruction() {
  alignas(Record) std::byte storage[sizeof(Record)];
  Record* record = new (storage) Record{};
  foundation::SessionDigestKey key;
  key.fill(kMark);
  record->privacy_key = key;
  const auto offset = reinterpret_cast<const std::byte*>(&record->privacy_key) - storage;
  EXPECT_EQ(static_cast<const foundation::SessionDigestKey&>(record->privacy_key), key);
  record->~Record();
  // The storage is read as the bytes it holds now, whatever the compiler knows of the ended
  // record: this says the memory may have changed behind its back.
  asm volatile("" : : "r"(storage) : "memory");
  std::array<std::byte, 32> left{};
  std::memcpy(left.data(), storage + offset, left.size());
  return left;
}

bool wiped(const std::array<std::byte, 32>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

TEST(PrivacyKeyWipe, RecordsOfATurnOverwriteTheirKeyWhenTheyGo) {
  EXPECT_TRUE(wiped(key_bytes_after_destruction<TurnAuthority>())) << "the turn's authority";
  EXPECT_TRUE(wiped(key_bytes_after_destruction<TurnEndContext>())) << "the turn's end";
  EXPECT_TRUE(wiped(key_bytes_after_destruction<broker::CallContext>())) << "the turn's call context";
}

}  // namespace
}  // namespace zorvik::engine
