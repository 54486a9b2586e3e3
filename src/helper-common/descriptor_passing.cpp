/*
 * Carries one request's descriptors over a Unix socket. send_request_files packs a one-byte flag
 * set and up to two descriptors into a single sendmsg with an SCM_RIGHTS control part;
 * receive_request_files takes them apart and hands them over, owned, in a RequestFiles only when
 * their count matches the flags. The flags tell the receiver which descriptor is which, since
 * without an input the output comes first.
 */
#include "helper-common/descriptor_passing.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace helper_common {

namespace {

constexpr std::uint8_t kHasInput = 1;
constexpr std::uint8_t kHasOutput = 2;
// The control buffers are sized for this many; a message carrying more is refused.
constexpr std::size_t kMostDescriptors = 2;

}  // namespace

RequestFiles& RequestFiles::operator=(RequestFiles&& other) noexcept {
  if (this != &other) {
    // The descriptors held before are closed first, so assignment does not leak them.
    reset();
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
  }
  return *this;
}

void RequestFiles::reset() noexcept {
  for (int* fd : {&input_, &output_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// The one data byte carries the flags and lets the receiver tell a message from end of stream,
// where recvmsg gives 0.
std::expected<void, IoError> send_request_files(int socket, int input, int output) {
  std::uint8_t flags = 0;
  std::array<int, kMostDescriptors> fds{};
  std::size_t count = 0;
  if (input >= 0) {
    flags |= kHasInput;
    // With input -1 and output 7, flags ends as 2 and fds holds just 7 in its first slot.
    fds[count++] = input;
  }
  if (output >= 0) {
    flags |= kHasOutput;
    fds[count++] = output;
  }
  iovec part{&flags, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptors)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (count > 0) {
    message.msg_control = control;
    // The control length covers only the descriptors sent, not the buffer's room for two.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * count);
  }
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent == 1) return {};
    if (sent < 0 && errno == EINTR) continue;
    // A send of zero bytes is reported as WriteZero.
    return std::unexpected(sent < 0 ? IoError::from_errno(errno) : IoError::of(IoErrorKind::WriteZero));
  }
}

std::expected<RequestFiles, IoError> receive_request_files(int socket) {
  std::uint8_t flags = 0;
  iovec part{&flags, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptors)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  // Room for two descriptors; when more arrive the kernel cuts the control part and sets
  // MSG_CTRUNC.
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    // MSG_CMSG_CLOEXEC marks the received descriptors close-on-exec as they arrive.
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(IoError::from_errno(errno));
  if (got == 0) return std::unexpected(IoError::of(IoErrorKind::UnexpectedEof));

  std::array<int, kMostDescriptors> fds{-1, -1};
  std::size_t count = 0;
  // A cut-off control part makes the message malformed, whatever did come through.
  bool extra = (message.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header too; taking off CMSG_LEN(0) leaves the payload, so 8 bytes of
    // payload with 4-byte ints gives 2 descriptors.
    const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd = -1;
      // Copied out with memcpy because CMSG_DATA need not be aligned for int.
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      if (count < fds.size()) {
        fds[count++] = fd;
      } else {
        ::close(fd);
        extra = true;
      }
    }
  }
  // Flags 3 expect two descriptors, flags 1 or 2 one, flags 0 none.
  const std::size_t expected = ((flags & kHasInput) != 0 ? 1U : 0U) + ((flags & kHasOutput) != 0 ? 1U : 0U);
  if (extra || count != expected || (flags & ~(kHasInput | kHasOutput)) != 0) {
    for (std::size_t i = 0; i < count; ++i) ::close(fds[i]);
    return std::unexpected(IoError::with_message(IoErrorKind::InvalidData, "malformed request files message"));
  }
  std::size_t next = 0;
  // Descriptors come in input, output order, so without an input the output takes the first slot.
  const int input = (flags & kHasInput) != 0 ? fds[next++] : -1;
  const int output = (flags & kHasOutput) != 0 ? fds[next++] : -1;
  return RequestFiles(input, output);
}

bool is_unix_socket(int fd) {
  struct stat info {};
  // fstat fails on a closed descriptor, which gives false.
  if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  int domain = 0;
  socklen_t length = sizeof domain;
  // SO_DOMAIN tells a Unix socket from other sockets, which S_ISSOCK alone cannot.
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

}  // namespace helper_common
