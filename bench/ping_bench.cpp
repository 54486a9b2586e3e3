// Ping round trips on a Unix socket: quorvel's Ping against Redis's PING,
// measured by one client program for both protocols.
//
// Every client is one thread with one blocking socket: it writes a request
// prepared in advance, reads until the whole reply is in, compares it with
// the reply it expects and times the round trip. The two protocols differ
// only in the bytes: a framed Ping after the handshake and a Start for
// quorvel, "PING" as a RESP array for Redis. Each round measures 1 client,
// then 32, each server in turn (quorvel, the baseline build when given,
// Redis; each round starts with the next one), so the machine's noise falls
// on all of them alike; the summary takes the median of the rounds. Redis is
// measured only when redis-server can be started (it is no dependency of
// the project); it runs on a socket in a temporary folder, without
// persistence, and is stopped at the end.
//
// It also prints the allocations one Ping costs in quorvel, counted by the
// build that carries bench/alloc_counter.cpp (quorvel_counted).
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "helper-common/packet.h"
#include "proto/wire.h"
#include "quorvel/testing/host_client.h"
#include "quorvel/testing/service_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace q = quorvel::proto;
namespace zd = zq::data;
using quorvel::testing::HostClient;
using quorvel::testing::ServiceProcess;
using Clock = std::chrono::steady_clock;

std::string framed(const zq::wire::Bytes& payload) {
  const helper_common::PacketHeader header = helper_common::encode_packet_header(payload.size());
  std::string bytes(header.begin(), header.end());
  bytes.append(payload.begin(), payload.end());
  return bytes;
}

// The request a client repeats and the reply it expects, byte for byte.
struct Exchange {
  std::string request;
  std::string reply;
};

Exchange quorvel_ping() {
  q::ResponseEnvelope envelope;
  envelope.header = q::Header{"p"};
  envelope.result = q::Response{q::PingResponse{1}};
  q::ServerMessage reply;
  reply.payload = std::move(envelope);
  return {framed(zq::wire::encode(quorvel::testing::request("p", zd::Ping{1}))), framed(zq::wire::encode(reply))};
}

Exchange redis_ping() { return {"*1\r\n$4\r\nPING\r\n", "+PONG\r\n"}; }

// One round trip on a blocking socket; false when the reply is not the one expected.
bool round_trip(int fd, const Exchange& exchange, char* buffer) {
  const std::string& request = exchange.request;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  const std::size_t want = exchange.reply.size();
  for (std::size_t got = 0; got < want;) {
    const ssize_t n = ::recv(fd, buffer + got, want - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::memcmp(buffer, exchange.reply.data(), want) == 0;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// CPU time (user and system, all threads) of a process so far, in microseconds.
double cpu_micros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(text.substr(end_of_name + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// With `server_cpus` > 0, every thread of the server runs on the first
// `server_cpus` processors and every client thread on the others, for both
// servers alike; 0 leaves placement to the system.
int g_server_cpus = 0;

void pin_process(pid_t pid, int first, int last) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = first; cpu < last; ++cpu) CPU_SET(cpu, &set);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec))
    ::sched_setaffinity(static_cast<pid_t>(std::stoi(task.path().filename().string())), sizeof set, &set);
}

void pin_this_thread_to_clients() {
  if (g_server_cpus <= 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = g_server_cpus; cpu < static_cast<int>(std::thread::hardware_concurrency()); ++cpu) CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

struct Figures {
  double rate = 0;  // round trips a second, all clients together
  double p50 = 0;   // microseconds
  double p99 = 0;
  double cpu_per_ping = 0;  // server CPU microseconds per round trip
  bool failed = false;
};

// A server as the clients see it: how to open one client socket, the
// exchange, and the process whose CPU time is counted.
struct Server {
  std::string name;
  Exchange exchange;
  pid_t pid = -1;
  std::function<std::optional<int>()> open_client;  // a ready socket, owned by the server's keeper
};

Figures measure(const Server& server, int clients, std::chrono::duration<double> length) {
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    std::optional<int> fd = server.open_client();
    if (!fd) return Figures{.failed = true};
    fds.push_back(*fd);
  }
  std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
  std::atomic<bool> failed{false};
  std::barrier start_line(clients + 1);
  Clock::time_point deadline;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      pin_this_thread_to_clients();
      std::vector<double>& mine = times[static_cast<std::size_t>(i)];
      mine.reserve(1 << 18);
      char buffer[256];
      start_line.arrive_and_wait();
      for (Clock::time_point now = Clock::now(); now < deadline;) {
        if (!round_trip(fds[static_cast<std::size_t>(i)], server.exchange, buffer)) {
          failed = true;
          return;
        }
        const Clock::time_point after = Clock::now();
        mine.push_back(std::chrono::duration<double, std::micro>(after - now).count());
        now = after;
      }
    });
  }
  if (g_server_cpus > 0) pin_process(server.pid, 0, g_server_cpus);
  const double cpu_before = cpu_micros(server.pid);
  const Clock::time_point begin = Clock::now();
  deadline = begin + std::chrono::duration_cast<Clock::duration>(length);
  start_line.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const double cpu = cpu_micros(server.pid) - cpu_before;
  std::vector<double> all;
  for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  Figures figures;
  figures.failed = failed;
  figures.rate = static_cast<double>(all.size()) / seconds;
  figures.p50 = percentile(all, 0.5);
  figures.p99 = percentile(all, 0.99);
  figures.cpu_per_ping = all.empty() ? 0 : cpu / static_cast<double>(all.size());
  return figures;
}

// A quorvel build serving one show; clients are handshaken and started.
class QuorvelServer {
 public:
  QuorvelServer(const fs::path& quorvel, const fs::path& plaxen, std::map<std::string, std::string> env = {})
      : process_(quorvel, plaxen) {
    process_.set_env("ZQ_LOG", "warn");
    for (const auto& [name, value] : env) process_.set_env(name, value);
  }
  bool start() {
    if (!process_.start()) return false;
    show_ = process_.make_show("Bench");
    return true;
  }
  std::optional<int> open_client() {
    HostClient& host = hosts_.emplace_back(process_.connect_and_start(show_));
    return host.fd();
  }
  void close_clients() { hosts_.clear(); }
  pid_t pid() const { return process_.pid(); }
  std::string errors() const { return process_.stderr_text(); }

 private:
  ServiceProcess process_;
  fs::path show_;
  std::vector<HostClient> hosts_;
};

// redis-server on a socket in a folder of its own, without persistence.
class RedisServer {
 public:
  ~RedisServer() {
    close_clients();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  bool start(const std::string& program) {
    std::string pattern = (fs::temp_directory_path() / "zq-redis-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    folder_ = pattern;
    socket_ = folder_ / "redis.sock";
    std::vector<std::string> args = {program,          "--port",         "0",       "--unixsocket", socket_.string(),
                                     "--unixsocketperm", "700",          "--save",  "",             "--appendonly",
                                     "no",               "--dir",        folder_.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    return quorvel::testing::wait_until([&] { return HostClient::connect(socket_).has_value(); });
  }
  // A socket of the same kind as quorvel's hosts use (HostClient only holds it).
  std::optional<int> open_client() {
    auto client = HostClient::connect(socket_);
    if (!client) return std::nullopt;
    return clients_.emplace_back(std::move(*client)).fd();
  }
  void close_clients() { clients_.clear(); }
  pid_t pid() const { return pid_; }

 private:
  fs::path folder_;
  fs::path socket_;
  std::vector<HostClient> clients_;
  pid_t pid_ = -1;
};

// Allocations per Ping in the counting build: the counter's growth over
// `count` Pings of one client, after a warm-up.
std::optional<double> allocations_per_ping(const fs::path& counted, const fs::path& plaxen, int count) {
  std::string pattern = (fs::temp_directory_path() / "zq-allocations-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::nullopt;
  const fs::path file = pattern;
  std::optional<double> result;
  if (::ftruncate(fd, sizeof(std::uint64_t)) == 0) {
    void* mapped = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped != MAP_FAILED) {
      auto* allocations = static_cast<std::atomic<std::uint64_t>*>(mapped);
      QuorvelServer server(counted, plaxen, {{"ZQ_ALLOCATION_COUNTER", file.string()}});
      if (server.start()) {
        const Exchange exchange = quorvel_ping();
        std::optional<int> client = server.open_client();
        char buffer[256];
        bool ok = client.has_value();
        for (int i = 0; ok && i < 2'000; ++i) ok = round_trip(*client, exchange, buffer);
        const std::uint64_t before = allocations->load();
        for (int i = 0; ok && i < count; ++i) ok = round_trip(*client, exchange, buffer);
        const std::uint64_t after = allocations->load();
        if (ok) result = static_cast<double>(after - before) / count;
      }
      ::munmap(mapped, sizeof(std::uint64_t));
    }
  }
  ::close(fd);
  fs::remove(file);
  return result;
}

void print(const std::string& name, int clients, const Figures& f) {
  if (f.failed) {
    std::printf("  %-10s %2d client%s  failed\n", name.c_str(), clients, clients == 1 ? " " : "s");
    return;
  }
  std::printf("  %-10s %2d client%s %9.0f round trips/s   p50 %6.1f us   p99 %7.1f us   server CPU %5.1f us/ping\n",
              name.c_str(), clients, clients == 1 ? " " : "s", f.rate, f.p50, f.p99, f.cpu_per_ping);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The usage comes first, as with every benchmark; what it measures follows.
  CLI::App app("", "ping_bench");
  app.footer(
      "Ping round trips on a Unix socket: quorvel's Ping against Redis's PING (when redis-server can be "
      "started), one client program for both, 1 and 32 clients, the servers in turn in every round; and "
      "the allocations one Ping costs in quorvel.");
  int rounds = 3;
  double seconds = 2.0;
  std::vector<int> client_counts = {1, 32};
  std::string baseline;
  std::string redis = "redis-server";
  bool no_redis = false;
  int allocation_pings = 20'000;
  app.add_option("--rounds", rounds, "rounds, each measuring every server at every client count")->capture_default_str();
  app.add_option("--seconds", seconds, "length of one measurement")->capture_default_str();
  app.add_option("--clients", client_counts, "client counts to measure")->capture_default_str();
  app.add_option("--baseline", baseline,
                 "folder of another build (quorvel and plaxen, and quorvel_counted for its allocations), "
                 "measured in the same rounds");
  app.add_option("--redis-server", redis, "the redis-server program")->capture_default_str();
  app.add_flag("--no-redis", no_redis, "measure quorvel alone");
  app.add_option("--server-cpus", g_server_cpus,
                 "run each server on the first N processors and the clients on the others (0: anywhere)")
      ->capture_default_str();
  app.add_option("--allocation-pings", allocation_pings, "Pings over which allocations are counted (0: none)")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  struct Target {
    std::string name;
    std::unique_ptr<QuorvelServer> quorvel;
    std::unique_ptr<RedisServer> redis;
    Server server;
    std::map<int, std::vector<Figures>> figures;
  };
  std::vector<Target> targets;
  auto add_quorvel = [&](const std::string& name, const fs::path& program, const fs::path& plaxen) {
    Target& target = targets.emplace_back();
    target.name = name;
    target.quorvel = std::make_unique<QuorvelServer>(program, plaxen);
    if (!target.quorvel->start()) {
      std::fprintf(stderr, "%s did not start: %s\n", program.c_str(), target.quorvel->errors().c_str());
      std::exit(1);
    }
    QuorvelServer* server = target.quorvel.get();
    target.server = Server{name, quorvel_ping(), server->pid(), [server] { return server->open_client(); }};
  };
  add_quorvel("quorvel", ZQ_QUORVEL_PATH, ZQ_PLAXEN_PATH);
  if (!baseline.empty()) add_quorvel("baseline", fs::path(baseline) / "quorvel", fs::path(baseline) / "plaxen");
  if (!no_redis) {
    auto server = std::make_unique<RedisServer>();
    if (server->start(redis)) {
      Target& target = targets.emplace_back();
      target.name = "redis";
      RedisServer* raw = server.get();
      target.server = Server{"redis", redis_ping(), raw->pid(), [raw] { return raw->open_client(); }};
      target.redis = std::move(server);
    } else {
      std::printf("redis-server could not be started: quorvel is measured alone\n");
    }
  }

  const auto length = std::chrono::duration<double>(seconds);
  // Each round starts with another server, and the machine settles after
  // every measurement (the clients of the last one leave, their sockets
  // close), so that no server always follows the same one.
  const auto settle = std::chrono::milliseconds(300);
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d\n", round);
    for (int clients : client_counts) {
      for (std::size_t i = 0; i < targets.size(); ++i) {
        Target& target = targets[(i + static_cast<std::size_t>(round - 1)) % targets.size()];
        Figures f = measure(target.server, clients, length);
        if (target.quorvel) target.quorvel->close_clients();
        if (target.redis) target.redis->close_clients();
        print(target.name, clients, f);
        target.figures[clients].push_back(f);
        std::this_thread::sleep_for(settle);
      }
    }
  }

  std::printf("summary (median of %d rounds)\n", rounds);
  const Target* redis_target = nullptr;
  for (const Target& target : targets)
    if (target.redis) redis_target = &target;
  auto medians = [](const std::vector<Figures>& all, double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : all) values.push_back(f.*field);
    return median(values);
  };
  for (int clients : client_counts) {
    for (const Target& target : targets) {
      const auto& all = target.figures.at(clients);
      std::printf("  %-10s %2d client%s %9.0f round trips/s   p50 %6.1f us   server CPU %5.1f us/ping", target.name.c_str(),
                  clients, clients == 1 ? " " : "s", medians(all, &Figures::rate), medians(all, &Figures::p50),
                  medians(all, &Figures::cpu_per_ping));
      if (redis_target && &target != redis_target) {
        const auto& theirs = redis_target->figures.at(clients);
        std::printf("   %.2fx redis's rate, p50 %.2fx", medians(all, &Figures::rate) / medians(theirs, &Figures::rate),
                    medians(all, &Figures::p50) / medians(theirs, &Figures::p50));
      }
      std::printf("\n");
    }
  }

  if (allocation_pings > 0) {
    auto report = [&](const std::string& name, const fs::path& counted, const fs::path& plaxen) {
      if (!fs::exists(counted)) return;
      std::optional<double> per_ping = allocations_per_ping(counted, plaxen, allocation_pings);
      if (per_ping) {
        std::printf("allocations per Ping (%s): %.2f\n", name.c_str(), *per_ping);
      } else {
        std::printf("allocations per Ping (%s): not measured\n", name.c_str());
      }
    };
    report("quorvel", ZQ_QUORVEL_COUNTED_PATH, ZQ_PLAXEN_PATH);
    if (!baseline.empty())
      report("baseline", fs::path(baseline) / "quorvel_counted", fs::path(baseline) / "plaxen");
  }
  return 0;
}
