// The service program: start-up, the wait for a stop, and the orderly end.
//
// service_main, in this order:
//   1. logging (daily file and standard error)             -> Logger
//   2. the command line: help and version only (exit 0), anything else is
//      refused with exit code 2
//   3. INFO "Configuring media-generator location." {location: DEFAULT}
//   4. the generator's file name from our own program's name
//   5. the generator pool with its first child, registered as the process's
//      GeneratorPool (generator/pool.h)
//                                                          -> "Can't start generator named: ..."
//   6. INFO "Starting server on socket." {socket_name: zq_mm}
//   7. the stop signals: SIGINT (Ctrl-C) and the hidden window's signal bridge
//      (SIGTERM closes the window, SIGHUP ends the session)  -> IO
//   8. the socket with its lock (server.h), then the hidden window -> Pipe, IO
//   9. the WorkspaceFactory, whose creation (reading the workspace list and
//      opening the listed workspaces) runs once the event loop next runs:
//      after the lock and the socket exist, so that a second instance never
//      gets this far and every host that can connect can also stop us
//  10. serve until the first of: Ctrl-C, the end of the server, the window's
//      stop; log "Exiting due to Ctrl-C input", "Exiting as the server
//      stopped" or "Exiting as we got a notification to stop from the OS",
//      then "Quorvel is finished".
// Then the actor system is torn down (connections end, the generator child is
// killed), the log guard flushes, and main ends the process with _exit, so
// that no detached thread can race the static destructors. The teardown has
// 700 ms: work blocked on a share that hangs cannot be interrupted, so past
// that the process logs WARN "Ending without waiting for work that is
// blocked." and ends at once with the same exit code.
//
// Log events of this file have the target "quorvel".
#pragma once

#include <expected>
#include <string_view>

#include "quorvel/error.h"

namespace quorvel {

inline constexpr std::string_view kPipePrefix = "zq_mm";
inline constexpr std::string_view kProgramVersion = "0.1.0";

// The whole service; the error that ends it with exit code 1. Help, version
// and a bad command line end the process inside, with 0 or 2.
std::expected<void, Error> service_main(int argc, char** argv);

// Raises the soft descriptor limit to the hard one, so that many hosts and
// workspaces fit; a failure is logged and otherwise ignored.
void raise_descriptor_limit();

}  // namespace quorvel
