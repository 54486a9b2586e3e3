// Turns the process's termination and hang-up signals into window messages.
//
//   SIGTERM -> WM_CLOSE to every window
//   SIGHUP  -> WM_QUERYENDSESSION, then WM_ENDSESSION (wParam 1), both with
//              ENDSESSION_LOGOFF in lParam, to every window
//
// The handler only writes the signal number into a close-on-exec self-pipe;
// a thread of the bridge reads it and posts the messages, so nothing unsafe
// runs inside the handler. The bridge's own thread unblocks the two signals
// for itself, so that one thread can always take them; no other thread's
// mask is changed (children started with posix_spawn inherit no blocked
// signals, and exec resets the handlers).
// SIGINT is left alone. Messages for a process without a window wait for the
// next window (see broadcast_message in windows.h).
#pragma once

#include <expected>

#include "helper-common/io_error.h"

namespace helper_common::windows {

// Installs the bridge once per process; later calls return the first
// success at once. start_event_loop calls it.
std::expected<void, IoError> install_signal_bridge();

// The messages a signal stands for, handed to broadcast_message. Exposed for
// tests; returns false for a signal the bridge does not take.
bool post_signal_messages(int signal_number);

}  // namespace helper_common::windows
