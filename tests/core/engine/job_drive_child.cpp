// A process that drives one job and nothing else, for the test that kills a drive in the middle
// of a step: argv[1] is the job id; the environment (home, proxy, trust) is the test's.
#include <cstdio>

#include "core/agent/job_turn.h"
#include "support/program_tools.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto result = zorvik::agent::start_and_drive_job(
      argv[1], std::nullopt, zorvik::agent::session_engine_runner(zorvik::test::program_broker()));
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", result.error().code.c_str(), result.error().message.c_str());
    return 1;
  }
  return 0;
}
