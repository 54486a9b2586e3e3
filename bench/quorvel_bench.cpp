// The service from a host's side: starts the built quorvel (with plaxen
// beside it) in temporary folders and prints
//   - Add to ready-notification latency for a 1080p clip;
//   - the time of a Start that lists 3,000 references, and its reply's size;
//   - quorvel's resident memory when idle and after that Start.
// Ping round trips are measured by ping_bench, beside Redis.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/wire.h"
#include "quorvel/testing/host_client.h"
#include "quorvel/testing/service_process.h"
#include "vxapi/media_fixture.h"
#include "measure.h"
#include "usage.h"

namespace {

namespace fs = std::filesystem;
namespace q = quorvel::proto;
namespace zd = zq::data;
using quorvel::testing::HostClient;
using quorvel::testing::ServiceProcess;
using quorvel::testing::request;
using Clock = std::chrono::steady_clock;

// Callers divide the result by 1000 to print milliseconds.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

using zq_bench::percentile;
using zq_bench::rss_kib;

// `i` fills the last twelve digits, e.g. 900000 gives "00000000-0000-4000-8000-000000900000"; 37
// bytes hold the 36 characters and the terminator.
std::string uuid_of(int i) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
  return text;
}

}  // namespace

constexpr const char* kUsage =
    "Usage: quorvel_bench [--help]\n"
    "\n"
    "The service from a host's side: starts the built quorvel (with plaxen beside\n"
    "it) in temporary folders and prints Add to ready-notification latency for a\n"
    "1080p clip, the time and reply size of a Start that lists 3,000 references,\n"
    "and quorvel's resident memory when idle and after that Start. (Ping round\n"
    "trips beside Redis: ping_bench.)\n";

int main(int argc, char** argv) {
  if (zq_bench::answer_help(argc, argv, kUsage)) return 0;
  // Any argument other than help is refused with the usage text and exit code 2.
  if (argc > 1) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Line buffering makes each result appear as soon as it is printed, even when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ServiceProcess service(ZQ_QUORVEL_PATH, ZQ_PLAXEN_PATH);
  service.set_env("ZQ_LOG", "warn");
  if (!service.start()) {
    std::fprintf(stderr, "quorvel did not start: %s\n", service.stderr_text().c_str());
    return 1;
  }
  // The idle figure is sampled 300 ms after start, not immediately after launch.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("%-28s %10ld KiB\n", "RSS idle", rss_kib(service.pid()));

  const fs::path show = service.make_show("Bench");

  // Add to ready for a 1080p clip: each a fresh file, so each is rendered.
  const fs::path clip = service.root() / "clip1080.mp4";
  // A false result is reported below as ffmpeg being unavailable, and the latency part is skipped.
  if (vxtest::make_test_pattern_clip(clip, 1920, 1080, 2)) {
    HostClient host = service.connect_and_start(show);
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
      const fs::path copy = service.root() / ("clip" + std::to_string(i) + ".mp4");
      fs::copy_file(clip, copy, fs::copy_options::overwrite_existing);
      // Ids from 900000 up stay clear of the 0 to 2999 used by the Start test below.
      const std::string id = uuid_of(900'000 + i);
      const auto start = Clock::now();
      host.send(request("add", zd::AddMediaReference{id, copy.string()}));
      // The time runs until the ready notification for this uuid, not until the Add's response.
      auto ready = host.notification_where([&](const q::MediaReferenceState& s) {
        return s.uuid == id && std::holds_alternative<q::SnapshotReady>(s.state);
      });
      if (!ready) {
        std::fprintf(stderr, "no ready notification\n");
        break;
      }
      times.push_back(micros(Clock::now() - start) / 1000.0);
    }
    // Percentiles 0 and 1 of the samples are their minimum and maximum.
    std::printf("%-28s %10.1f ms median   (%zu clips, min %.1f ms, max %.1f ms)\n", "Add -> ready, 1080p clip",
                percentile(times, 0.5), times.size(), percentile(times, 0), percentile(times, 1));
  } else {
    std::printf("Add -> ready: ffmpeg not available\n");
  }

  // 3,000 references to one picture, then a Start that lists them.
  const fs::path picture = service.root() / "still.jpg";
  // All 3,000 references below point at this single 320x240 picture.
  vxtest::ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=320x240", "-frames:v", "1", picture.string()});
  {
    const fs::path big = service.make_show("Big");
    HostClient host = service.connect_and_start(big);
    constexpr int kReferences = 3'000;
    const auto start = Clock::now();
    // Each Add waits for its response before the next is sent, so the total is the sum of 3,000
    // round trips.
    for (int i = 0; i < kReferences; ++i) {
      host.send(request("a", zd::AddMediaReference{uuid_of(i), picture.string()}));
      host.response();
    }
    std::printf("%-28s %10.1f ms for 3,000 (one at a time)\n", "Add",
                micros(Clock::now() - start) / 1000.0);
    // This returns at the first SnapshotReady notification from any reference.
    host.notification_where([](const q::MediaReferenceState& s) {
      return std::holds_alternative<q::SnapshotReady>(s.state);
    });
    HostClient reader = service.connect();
    reader.handshake();
    q::Start message;
    message.show_directory = big.string();
    std::vector<double> times;
    std::size_t size = 0;
    std::size_t listed = 0;
    // Each round connects and handshakes before the clock starts, so only Start to its first
    // packet is timed.
    for (int round = 0; round < 5; ++round) {
      HostClient fresh = service.connect();
      fresh.handshake();
      const auto begin = Clock::now();
      fresh.send(request("start", message));
      auto packet = fresh.receive_packet();
      times.push_back(micros(Clock::now() - begin) / 1000.0);
      // Size and count are overwritten each round, so the printed values come from the last round
      // that received a packet.
      if (packet) {
        size = packet->size();
        auto decoded = zq::wire::decode<q::ServerMessage>(*packet);
        if (decoded)
          if (auto* envelope = std::get_if<q::ResponseEnvelope>(&decoded->payload))
            if (auto* response = std::get_if<q::Response>(&envelope->result))
              if (auto* started = std::get_if<q::StartResponse>(&response->response)) listed = started->references.size();
      }
    }
    std::printf("%-28s %10.1f ms median   (%zu references listed, reply %zu bytes)\n", "Start, 3,000 references",
                percentile(times, 0.5), listed, size);
  }
  // This is sampled after the block has closed, so every client connected inside it is gone.
  std::printf("%-28s %10ld KiB\n", "RSS after that Start", rss_kib(service.pid()));
  service.stop(SIGTERM);
  return 0;
}
