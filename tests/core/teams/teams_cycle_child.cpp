// One Teams poll cycle in a process of its own, so that a test can give it an environment of its
// own (a session bus that is not there): prints how the cycle ended and exits 0.
#include <cstdio>

#include "core/teams/poller.h"

int main() {
  zorvik::teams::TeamsPollerState state;
  const auto outcome = zorvik::teams::run_teams_poll_cycle(state, {});
  std::printf("end=%d wait_ms=%lld\n", outcome.end ? 1 : 0, static_cast<long long>(outcome.wait.count()));
  return 0;
}
