// plaxen: renders snapshots of media files for the workspace service, which
// drives it over standard input and output and hands it each request's files
// as descriptors over descriptor 3.
//
// It decodes files nobody vouches for, so it confines itself first thing
// (sandbox/sandbox.h): no new privileges, tight resource limits, Landlock,
// and once its threads run a system-call allow-list; a kernel without
// seccomp makes it refuse to start unless PLAXEN_UNCONFINED=1. Run on its
// own, without descriptor 3, it opens the request's paths instead (media
// read-only), still under no_new_privs, the limits and the allow-list.

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "plaxen/generator.h"

int main() {
  // A closed pipe is an error value for the write that meets it, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  plaxen::sandbox::Plan confinement = plaxen::sandbox::confine_process();
  const int code = plaxen::run_generator(confinement);
  std::fflush(nullptr);
  // The hidden window's thread and a pending read of standard input end with
  // the process; nothing waits for them.
  ::_exit(code);
}
