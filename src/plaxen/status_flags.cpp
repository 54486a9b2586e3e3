/*
 * Saves a descriptor's status flags when constructed and writes them back when destroyed, skipping
 * failed reads.
 */
#include "plaxen/status_flags.h"

#include <fcntl.h>

namespace plaxen {

StatusFlagsGuard::StatusFlagsGuard(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {}

StatusFlagsGuard::~StatusFlagsGuard() {
  if (flags_ >= 0) (void)::fcntl(fd_, F_SETFL, flags_);
}

}  // namespace plaxen
