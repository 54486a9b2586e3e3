#include "zqlog/write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

namespace zqlog {
namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::string drain() {
    std::string out;
    char buffer[4096];
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }
  int fds[2]{-1, -1};
};

TEST(WriteWithoutWaitingTest, WritesEverythingAReaderMakesRoomFor) {
  Pipe pipe;
  const std::string text(10'000, 'x');  // more than one piece
  EXPECT_TRUE(write_without_waiting(pipe.fds[1], text));
  EXPECT_EQ(pipe.drain(), text);
}

// A reader that never reads: the pipe fills, and the next line is dropped at
// once instead of blocking the caller (a blocking write would hang here).
TEST(WriteWithoutWaitingTest, DropsWhatAFullPipeCannotTake) {
  Pipe pipe;
  ::fcntl(pipe.fds[1], F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, 'y');
  while (::write(pipe.fds[1], chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(pipe.fds[1], F_SETFL, 0);  // blocking again, as a parent's stderr would be
  EXPECT_FALSE(write_without_waiting(pipe.fds[1], "a log line\n"));
}

TEST(WriteWithoutWaitingTest, AClosedReaderLosesTheLine) {
  std::signal(SIGPIPE, SIG_IGN);  // as in both programs
  Pipe pipe;
  ::close(pipe.fds[0]);
  pipe.fds[0] = -1;
  EXPECT_FALSE(write_without_waiting(pipe.fds[1], "x"));
}

}  // namespace
}  // namespace zqlog
