// The keyed registry: one value per key, and values that leave it are dropped after its lock is
// released, so that a destructor that reaches the registry again cannot deadlock.
#include "base/keyed_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zorvik {
namespace {

// A value whose destructor reads the registry it lived in, as a stop sender that wakes a waiter
// which then looks itself up would.
struct Reentrant {
  int id = 0;
  std::shared_ptr<int> seen_size;
  KeyedRegistry<Reentrant>* home = nullptr;
  Reentrant(int i, std::shared_ptr<int> seen, KeyedRegistry<Reentrant>* h)
      : id(i), seen_size(std::move(seen)), home(h) {}
  Reentrant(Reentrant&& other) noexcept
      : id(other.id), seen_size(std::move(other.seen_size)), home(std::exchange(other.home, nullptr)) {}
  Reentrant& operator=(Reentrant&& other) noexcept {
    id = other.id;
    seen_size = std::move(other.seen_size);
    home = std::exchange(other.home, nullptr);
    return *this;
  }
  ~Reentrant() {
    if (home != nullptr && seen_size) *seen_size = static_cast<int>(home->size());
  }
};

TEST(KeyedRegistry, ValuesThatLeaveAreDroppedOutsideTheLock) {
  KeyedRegistry<Reentrant> registry;
  auto seen = std::make_shared<int>(-1);
  ASSERT_TRUE(registry.insert("a", Reentrant(1, seen, &registry)));

  // Refused: the given value is dropped, once the registry can be read again.
  EXPECT_FALSE(registry.insert("a", Reentrant(2, seen, &registry)));
  EXPECT_EQ(*seen, 1);
  EXPECT_EQ(registry.read("a", [](const Reentrant& r) { return r.id; }), 1);

  // Replaced: the old value goes.
  registry.put("a", Reentrant(3, seen, &registry));
  EXPECT_EQ(*seen, 1);
  EXPECT_EQ(registry.read("a", [](const Reentrant& r) { return r.id; }), 3);

  // Taken: handed over, and dropped by the caller.
  *seen = -1;
  {
    auto taken = registry.take("a");
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->id, 3);
  }
  EXPECT_EQ(*seen, 0);
  EXPECT_FALSE(registry.take("a").has_value());
}

TEST(KeyedRegistry, UpdatesInPlaceAndAnswersForMissingKeys) {
  KeyedRegistry<std::string> registry;
  registry.put("turn-1", "started");
  EXPECT_EQ(registry.update("turn-1", [](std::string& v) { v += ", stopped"; }), true);
  EXPECT_EQ(registry.update("turn-2", [](std::string& v) { v += "x"; }), false);
  EXPECT_EQ(registry.update("turn-1", [](std::string& v) { return v.size(); }), std::optional<std::size_t>(16));
  EXPECT_EQ(registry.update("turn-2", [](std::string& v) { return v.size(); }), std::nullopt);
  EXPECT_EQ(registry.get("turn-1"), "started, stopped");
  EXPECT_EQ(registry.get("turn-2"), std::nullopt);
  EXPECT_EQ(registry.size(), 1u);
}

}  // namespace
}  // namespace zorvik
