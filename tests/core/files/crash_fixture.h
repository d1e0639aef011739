// A child process that dies by SIGKILL at a chosen manifest publication: the harness with which
// the tests of the undo engine show what is on disk at every instant of a change and of its
// restore. Publications are counted from 1 in the order the child makes them.
#pragma once

#include <functional>

#include "support/test_support.h"

namespace zorvik::files::test {

// The shared test support (test::TempDir, ...) answers under this name too, also where a file
// that names it is compiled in one batch with this header.
using namespace zorvik::test;

enum class KillPoint { before, after };

// Runs `work` in a child process that kills itself right before or right after its publication
// `n`. True when the child died by SIGKILL; false when it ended first (fewer publications).
bool run_killed_at(const std::function<void()>& work, int n, KillPoint point);

// The number of publications `work` makes when a child runs it to the end; -1 when the child
// did not end normally.
int count_publications(const std::function<void()>& work);

}  // namespace zorvik::files::test
