/*
 * Holds one process-wide broker pointer; the release store and acquire load make a broker built
 * before the hand-in fully visible to a thread that reads the pointer.
 */
#include "core/approvals/broker_handle.h"

#include <atomic>

#include "core/broker/held_calls.h"

namespace zorvik::approvals {

namespace {

std::atomic<broker::Broker*>& handed() {
  static std::atomic<broker::Broker*> slot{nullptr};
  return slot;
}

}  // namespace

void hand_in_broker(broker::Broker& broker) { handed().store(&broker, std::memory_order_release); }

broker::Broker& handed_broker() {
  if (broker::Broker* broker = handed().load(std::memory_order_acquire)) return *broker;
  static auto* empty = new broker::Broker(toolkit::ToolTable());  // outlives every thread using it
  return *empty;
}

}  // namespace zorvik::approvals
