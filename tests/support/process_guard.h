// For a program that starts processes and must leave none behind however it
// ends (the benchmarks): run_under_guard(), called first in main, before any
// thread, forks. The child returns and goes on as the program; the parent
// stays as its guard, a child subreaper, so everything the program starts,
// and everything that starts in turn, stays below it even once orphaned
// (WebKit's processes, a bus's activated services). When the program has
// ended, however it ended (an exception, an abort, SIGKILL), the guard ends
// what is left (SIGTERM, after 5 s SIGKILL), removes the run's temporary
// folder (TMPDIR points into it, so every TempDir is there) and exits with
// the program's status (128 + the signal when one ended it). SIGINT, SIGTERM
// and SIGHUP sent to the guard go on to the program. Without a folder or a
// fork the program runs unguarded.
#pragma once

namespace nuvra::test {

void run_under_guard();

}  // namespace nuvra::test
