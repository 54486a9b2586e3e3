// The files that travel with each generator request: the service opens the
// media file and creates the thumbnail file, and hands both descriptors to
// the child over a Unix socket (the child's descriptor 3) with SCM_RIGHTS,
// beside the framed request on its standard input.
//
// One message per request: one byte of RequestFiles flags, then the
// descriptors of the files the flags name, in their order (input, output).
// The service sends the message before it writes the request, so that the
// child finds it waiting once it has read the request.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>

#include "helper-common/io_error.h"

namespace helper_common {

// The descriptor the child finds its socket on.
inline constexpr int kRequestFilesDescriptor = 3;

// The descriptors of one request, owned: closed when dropped. -1 where
// there is none (the service could not open the media file, say).
class RequestFiles {
 public:
  RequestFiles() = default;
  RequestFiles(int input, int output) : input_(input), output_(output) {}
  ~RequestFiles() { reset(); }
  RequestFiles(RequestFiles&& other) noexcept
      : input_(std::exchange(other.input_, -1)), output_(std::exchange(other.output_, -1)) {}
  RequestFiles& operator=(RequestFiles&& other) noexcept;
  RequestFiles(const RequestFiles&) = delete;
  RequestFiles& operator=(const RequestFiles&) = delete;

  int input() const noexcept { return input_; }
  int output() const noexcept { return output_; }
  void reset() noexcept;

 private:
  int input_ = -1;
  int output_ = -1;
};

// Sends the (borrowed) descriptors of one request; -1 entries are left out.
std::expected<void, IoError> send_request_files(int socket, int input, int output);

// Receives the descriptors of one request, close-on-exec, blocking until the
// message is there. A message that is not one of ours (more descriptors than
// its flags name, a cut-off control part) is InvalidData, and every
// descriptor that came with it is closed.
std::expected<RequestFiles, IoError> receive_request_files(int socket);

// Whether `fd` is open and a Unix socket: a child started by the service.
bool is_unix_socket(int fd);

}  // namespace helper_common
