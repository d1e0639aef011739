/*
 * Forks a child that runs the work with an observer on its manifest publications, and hands back
 * the raw wait status. To kill, the observer raises SIGKILL inside the child at the chosen
 * publication. To count, it sends a pipe byte after each one, since the child's memory is not
 * shared with the parent.
 */
#include "core/files/crash_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files/rollback_reference.h"

namespace zorvik::files::test {

namespace {

// The child's exit status after `work`, which runs with `observer` watching every publication.
int run_child(const std::function<void()>& work,
              std::function<void(test_seams::Publication, const RollbackManifest&)> observer) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    test_seams::set_publication_observer(std::move(observer));
    // `_exit` then skips the exit handlers and stdio buffers inherited from the parent.
    work();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return status;
}

}  // namespace

bool run_killed_at(const std::function<void()>& work, int n, KillPoint point) {
  int seen = 0;
  const int status = run_child(work, [&seen, n, point](test_seams::Publication at, const RollbackManifest&) {
    if (at == test_seams::Publication::before) ++seen;
    // `seen` rises only at `before`, so with n = 2 both calls of the second publication see 2 and
    // `point` picks one.
    const bool now = seen == n && ((point == KillPoint::before) == (at == test_seams::Publication::before));
    if (now) ::kill(::getpid(), SIGKILL);
  });
  return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int count_publications(const std::function<void()>& work) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return -1;
  const int status = run_child(
      [&] {
        work();
        ::close(pipe_ends[1]);
      },
      [write_end = pipe_ends[1]](test_seams::Publication at, const RollbackManifest&) {
        if (at == test_seams::Publication::after) (void)!::write(write_end, "x", 1);
      });
  ::close(pipe_ends[1]);
  // The loop ends at end-of-file, which needs the parent's own write end closed first.
  int count = 0;
  char byte = 0;
  while (::read(pipe_ends[0], &byte, 1) == 1) ++count;
  ::close(pipe_ends[0]);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? count : -1;
}

}  // namespace zorvik::files::test
