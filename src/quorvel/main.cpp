// quorvel: the workspace service. Serves hosts on its local socket until it
// is stopped; see service.h.

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "quorvel/service.h"

int main(int argc, char** argv) {
  // A closed peer is an error value for the write that meets it, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const auto result = quorvel::service_main(argc, argv);
  int code = 0;
  if (!result) {
    std::fputs((result.error().report() + "\n").c_str(), stderr);
    code = 1;
  }
  std::fflush(nullptr);
  // Threads that are still waiting (the hidden window's loop, blocking work)
  // end with the process; nothing waits for them.
  ::_exit(code);
}
