// One Teams fetch in a process of its own, so that a test can give it an environment of its
// own (a session bus that is not there): prints how the batch ended and exits 0.
#include <cstdio>

#include "core/channel_routing/runtime.h"
#include "core/channels/teams_channel.h"

int main() {
  zorvik::channel_routing::ChannelRuntime runtime({zorvik::channels::teams_channel_spec()});
  const auto wait = runtime.loop("teams")->cycle();
  std::printf("end=%d wait_ms=%lld\n", wait ? 0 : 1, static_cast<long long>(wait ? wait->count() : 0));
  return 0;
}
