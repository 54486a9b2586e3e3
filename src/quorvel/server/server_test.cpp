/*
 * Exercises Server::create_at on a socket path inside a per-test folder: the socket's mode and
 * lock file, a second server refused at the lock, leftover removal, removal on destruction, the
 * peer-credential and mode checks across users, recovery from a descriptor shortage, and
 * compatible(). RunningServer drives Server::run on a private io_context thread and counts the
 * sockets handed to on_connect. Tests watch the other thread's progress by polling captured log
 * lines or the counter with wait_for.
 */
#include "quorvel/server/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "zqlog/capture.h"
#include "zqlog/test_folder.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;

// Gives a connected descriptor, or -1 after closing the socket when connect fails.
int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zero-initialised address plus the size-1 bound keeps sun_path NUL-terminated; a longer
  // path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes; gives the number of bytes read.
std::size_t read_to_end(int fd) {
  std::size_t total = 0;
  char buffer[64];
  // Both end of file (0) and an error (-1) end the loop, so a peer closed without a byte gives 0.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
  return total;
}

// Polls up to 2000 times at 5 ms, about ten seconds, then checks one last time so a condition met
// during the final sleep still counts.
bool wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// A server running on its own event-loop thread.
class RunningServer {
 public:
  explicit RunningServer(Server server) {
    // The coroutine is queued before the thread starts, so run() begins as soon as io_.run() does.
    asio::co_spawn(io_, serve(std::move(server)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningServer() {
    // stop() makes io_.run() return, and the join comes before io_ is destroyed.
    io_.stop();
    thread_.join();
  }
  // Incremented on the loop thread and read by the test thread, hence atomic.
  std::atomic<int> connected{0};

 private:
  asio::awaitable<void> serve(Server server) {
    // Both halves are destroyed when the lambda returns, closing the host's socket; only the count
    // is kept.
    OnConnect on_connect = [this](Socket, Socket) { ++connected; };
    co_await server.run(io_.get_executor(), on_connect);
  }
  asio::io_context io_;
  std::thread thread_;
};

class ServerTest : public ::testing::Test {
 protected:
  zqlog::testing::TestFolder folder;
  fs::path socket = folder.path() / "zq_mm_test.sock";
};

TEST_F(ServerTest, MakesAPrivateSocketAndALockBesideIt) {
  auto server = Server::create_at(socket);
  ASSERT_TRUE(server) << server.error().debug_string();
  struct stat info {};
  ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The lock sits beside the socket as "<socket>.lock".
  EXPECT_TRUE(fs::exists(folder.path() / "zq_mm_test.sock.lock"));
}

TEST_F(ServerTest, ASecondServerFindsTheLockTakenAndChangesNothing) {
  auto first = Server::create_at(socket);
  ASSERT_TRUE(first);
  struct stat before {};
  ::lstat(socket.c_str(), &before);
  auto second = Server::create_at(socket);
  ASSERT_FALSE(second);
  ASSERT_TRUE(std::holds_alternative<ServerError::IO>(second.error().kind));
  // The second create fails at the exclusive flock, before touching the socket file.
  EXPECT_EQ(std::get<ServerError::IO>(second.error().kind).error.os_error, EWOULDBLOCK);
  EXPECT_TRUE(second.error().debug_string().starts_with("IO(Os { code: 11"));
  struct stat after {};
  ASSERT_EQ(::lstat(socket.c_str(), &after), 0);
  // An unchanged inode shows the socket was neither removed nor bound again.
  EXPECT_EQ(before.st_ino, after.st_ino);  // the first server's socket is untouched
}

TEST_F(ServerTest, RemovesALeftoverSocketButNothingElse) {
  { auto earlier = Server::create_at(socket); }
  // Leave a socket file behind, as a killed service would.
  const int leftover = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  // Binding and then closing leaves a socket file on disk with no listener behind it.
  ASSERT_EQ(::bind(leftover, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(leftover);
  EXPECT_TRUE(Server::create_at(socket));

  std::ofstream(folder.path() / "plain") << "keep me";
  // A regular file is not removed as a leftover, so bind then fails with EADDRINUSE and the file
  // survives.
  auto refused = Server::create_at(folder.path() / "plain");
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<ServerError::IO>(refused.error().kind).error.os_error, EADDRINUSE);
  EXPECT_TRUE(fs::is_regular_file(folder.path() / "plain"));
}

TEST_F(ServerTest, TheSocketFileGoesWithTheServer) {
  { auto server = Server::create_at(socket); }
  // symlink_status inspects the entry itself, so any leftover file of any kind would count.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST_F(ServerTest, APeerOfAnotherUserIsClosedWithoutAByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  zqlog::Capture log;
  auto server = Server::create_at(socket);
  ASSERT_TRUE(server);
  // Open the way in for the other user, which mode 0600 alone would stop:
  // the peer check must refuse it on its own.
  ::chmod(folder.path().c_str(), 0755);
  ::chmod(socket.c_str(), 0666);
  RunningServer running(std::move(*server));
  const pid_t child = ::fork();
  if (child == 0) {
    // The child takes another uid and gid; exit codes 10, 11 and 12 tell which step failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = connect_to(socket);
    if (fd < 0) ::_exit(11);
    // A well-formed compatible handshake, so only the peer check can be what refuses this host.
    const char hello[8] = {'m', 'm', 'v', 'e', 'r', 1, 0, 0};
    (void)::send(fd, hello, sizeof hello, MSG_NOSIGNAL);  // we may be closed already
    ::_exit(read_to_end(fd) == 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(wait_for([&] {
    return log.contains(zqlog::Level::Warn, "quorvel::server", "Refused a connection of another user.");
  }));
  EXPECT_FALSE(log.contains(zqlog::Level::Info, "quorvel::server", "InitConnection"));
  // on_connect was never reached for the refused peer.
  EXPECT_EQ(running.connected, 0);
}

TEST_F(ServerTest, ModeSixHundredKeepsOtherUsersOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto server = Server::create_at(socket);
  ASSERT_TRUE(server);
  ::chmod(folder.path().c_str(), 0755);  // only the socket's own mode stands in the way
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    ::_exit(connect_to(socket) < 0 && errno == EACCES ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Out of descriptors, the server warns, rests and accepts the host once
// descriptors are free again; it does not stop.
TEST_F(ServerTest, AShortageOfDescriptorsIsWaitedOut) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own to check memory (the
  // undefined-behaviour checker's vptr test among them); with none left it
  // reports faults that are not there. The release build runs this test.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  zqlog::Capture log;
  auto server = Server::create_at(socket);
  ASSERT_TRUE(server);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  // A low soft limit lets the filler loop exhaust descriptors quickly.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  RunningServer running(std::move(*server));
  // The event loop makes its own descriptors when it first runs.
  ASSERT_TRUE(wait_for([&] { return log.contains(zqlog::Level::Info, "quorvel::server", "!!!!!Started listening!!!!!"); }));
  std::vector<int> fillers;
  // Opens /dev/null until open fails, leaving no descriptor for accept.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  // The client descriptor was made before the fillers, and the connection waits in the listen
  // backlog; accept is what fails.
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  const bool warned = wait_for([&] {
    return log.contains(zqlog::Level::Warn, "quorvel::server",
                        "Server is short of resources to accept a connection; retrying shortly.");
  });
  // Freeing the descriptors lets the accept that follows the pause succeed.
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(warned);
  // Patch 3 still passes, since the patch is not compared.
  const char hello[8] = {'m', 'm', 'v', 'e', 'r', 1, 0, 3};
  ASSERT_EQ(::write(client, hello, sizeof hello), 8);
  char answer[8] = {};
  ASSERT_EQ(::read(client, answer, sizeof answer), 8);
  EXPECT_EQ(std::string(answer, 5), "mmvac");
  // The host got past the handshake after the shortage, so run() kept going.
  EXPECT_TRUE(wait_for([&] { return running.connected == 1; }));
  EXPECT_FALSE(log.contains(zqlog::Level::Error, "quorvel::server", "Server received error. Stopping."));
  ::close(client);
}

TEST(CompatibilityTest, OnlyMajorOneMinorZero) {
  EXPECT_TRUE(compatible({1, 0, 0}));
  // Any patch is accepted with major 1 and minor 0.
  EXPECT_TRUE(compatible({1, 0, 255}));
  EXPECT_FALSE(compatible({1, 1, 0}));
  EXPECT_FALSE(compatible({0, 0, 0}));
  EXPECT_FALSE(compatible({2, 0, 0}));
}

}  // namespace
}  // namespace quorvel::server
