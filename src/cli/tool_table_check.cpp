// A build step, not part of the program: it checks the program's tool table against the
// catalogue compiled into it, and fails the build on a tool without its spec, a spec without
// its entry or a missing hook. Both sides are compiled-in text, so no start on any machine can
// find what this does not; the program's own start then does not pay for the catalogue's parse.
#include <cstdio>

#include "app/tool_table.h"

int main() {
  if (auto checked = zorvik::app::check_program_tool_table(); !checked) {
    std::fprintf(stderr, "tool table check failed: %s (%s)\n", checked.error().message.c_str(),
                 checked.error().code.c_str());
    return 1;
  }
  return 0;
}
