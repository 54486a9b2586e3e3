// plaxen: renders snapshots of media files for the workspace service, which
// drives it over standard input and output.

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "plaxen/generator.h"

int main() {
  // A closed pipe is an error value for the write that meets it, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const int code = plaxen::run_generator();
  std::fflush(nullptr);
  // The hidden window's thread and a pending read of standard input end with
  // the process; nothing waits for them.
  ::_exit(code);
}
