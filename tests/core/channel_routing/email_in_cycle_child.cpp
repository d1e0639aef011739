// A process that runs one fetch of the e-mail row and nothing else, for the test that takes the
// keyring away: the environment (home, session bus, trust) is the test's. The exit status is 0
// when the channel carries on to its next cycle, 1 when its task would end.
#include "core/channel_routing/runtime.h"
#include "core/channels/email_in_channel.h"

int main() {
  zorvik::channel_routing::ChannelRuntime runtime({zorvik::channels::email_in_channel_spec()});
  return runtime.loop("email-in")->cycle() ? 0 : 1;
}
