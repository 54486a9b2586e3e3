// The status flags of standard input, put back when plaxen ends.
#pragma once

namespace plaxen {

// Puts back the file status flags (O_NONBLOCK above all) of a descriptor
// whose open file description we share with other processes, when it is
// dropped: the event loop switches standard input to non-blocking mode,
// which a terminal or a parent holding the same description would keep.
class StatusFlagsGuard {
 public:
  explicit StatusFlagsGuard(int fd);
  ~StatusFlagsGuard();
  StatusFlagsGuard(const StatusFlagsGuard&) = delete;
  StatusFlagsGuard& operator=(const StatusFlagsGuard&) = delete;

 private:
  int fd_;
  int flags_;  // -1 when they could not be read
};

}  // namespace plaxen
