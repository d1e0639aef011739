// The broker the composition root made, for the page commands and the turns' services: their
// rows and runners are plain functions with no parameter to carry it. The program's entry hands
// it in once at start, before any command or turn runs; the tests hand in their own the same way.
#pragma once

#include "core/broker/broker.h"

namespace zorvik::approvals {

// The broker outlives every command and turn that may still use it.
void hand_in_broker(broker::Broker& broker);

// The broker handed in; before one is, a broker of no tools, under which no tool is available.
broker::Broker& handed_broker();

}  // namespace zorvik::approvals
