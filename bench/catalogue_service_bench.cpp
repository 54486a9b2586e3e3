// The catalogue from a host's side, through the built quorvel (with plaxen
// beside it) in temporary folders:
//
//   mixed load     64 hosts, 1,000 requests each (Ping, Add, Duplicate,
//                  ApplyTransformation, Trigger, Remove, some ChangeShowDirectory)
//                  over 8 shows: requests a second, and quorvel's resident
//                  memory before, just after, and 30 s after the load
//   listing        Start of a show of 3,000 references (median of 20)
//   refusal        Start of a show of 10,000 references, which no packet can
//                  carry (median of 50), and a second host's Ping p99 while it
//                  repeats, against its p99 on an idle service
//
//   quorvel_catalogue_bench [--settle SECONDS] [--no-load]
//     --settle   the wait before the last memory figure (default 30 s)
//     --no-load  the listings alone
//
// The large shows are written into their catalogue stores directly before the
// service first opens them, as a store from an older build would hold them:
// the service itself stops a show from growing past what one packet lists.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "helper-common/canonical_path.h"
#include "quorvel/db/gateway.h"
#include "quorvel/db/store.h"
#include "quorvel/testing/host_client.h"
#include "quorvel/testing/service_process.h"
#include "quorvel/workspace/workspace.h"
#include "vxapi/media_fixture.h"
#include "measure.h"

namespace {

namespace fs = std::filesystem;
namespace q = quorvel::proto;
namespace zd = zq::data;
namespace db = quorvel::db;
using quorvel::testing::HostClient;
using quorvel::testing::request;
using quorvel::testing::ServiceProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using zq_bench::percentile;
using zq_bench::rss_kib;

std::string uuid_of(int host, int i) { return fmt::format("{:08x}-0000-4000-8000-{:012d}", host, i); }

// Fills the catalogue store of `show` with `count` references, each to a
// picture of its own with a finished snapshot. The service must not have
// opened the show yet.
bool seed(const ServiceProcess& service, const fs::path& show, int count) {
  auto root = helper_common::canonicalize(show);
  if (!root) return false;
  const fs::path database = service.config_folder() / "Corvane/Lumaris/Workspaces" /
                            *quorvel::workspace::meta_folder_name(*root) / "Database";
  auto store = db::Store::open(database);
  if (!store) return false;
  db::Batch batch;
  for (int i = 0; i < count; ++i) {
    db::models::Asset asset = *db::models::Asset::create(*root / "Media/Assets" / fmt::format("still-{:05}.jpg", i));
    asset.width = 320;
    asset.height = 240;
    asset.codec_type = "mjpeg";
    asset.media_type = db::models::MediaType::Image;
    db::models::Snapshot snapshot = *db::models::Snapshot::create({asset.key, db::models::Uuid::nil()});
    snapshot.state = db::models::SnapshotState::Finished;
    snapshot.url = (service.config_folder() / "thumbs" / (snapshot.id().to_string() + ".jpg")).string();
    (void)db::gateway::batch_put_asset(batch, asset);
    (void)db::gateway::batch_put_snapshot(batch, snapshot);
    (void)db::gateway::batch_put_reference(batch, {db::models::Uuid::new_v4(), asset.key, db::models::Uuid::nil()});
  }
  return db::gateway::batch_write(**store, batch).has_value();
}

// Asks and waits for the response; false when none came.
bool ask(HostClient& host, const std::string& id, q::RequestEnvelope::Request body) {
  if (!host.send(request(id, std::move(body)))) return false;
  auto reply = host.response(60s);
  host.notifications().clear();  // read past, not kept
  return reply.has_value();
}

// One host's share of the mixed load; the number of requests answered.
int mixed_load(ServiceProcess& service, const std::vector<fs::path>& shows, int host_number, int requests) {
  HostClient host = service.connect_and_start(shows[static_cast<std::size_t>(host_number) % shows.size()]);
  std::size_t show = static_cast<std::size_t>(host_number) % shows.size();
  std::string added;
  std::string copy;
  int answered = 0;
  for (int i = 0; i < requests; ++i) {
    const fs::path picture = shows[show] / "Media/Assets" / fmt::format("p{}.png", i / 10 % 4);
    q::RequestEnvelope::Request body;
    switch (i % 10) {
      case 3:
        added = uuid_of(host_number, i);
        body = zd::AddMediaReference{added, picture.string()};
        break;
      case 4:
        copy = uuid_of(host_number, i);
        body = zd::DuplicateMediaReference{added, copy};
        break;
      case 5: {
        zd::Transformation look;
        look.width = 160;
        look.height = 90;
        look.position = 0;
        body = zd::ApplyTransformation{copy, look};
        break;
      }
      case 6:
        body = zd::TriggerMediaReference{{added}};
        break;
      case 7:
        body = zd::RemoveMediaReferences{{copy}, false};
        break;
      case 8:
        body = zd::RemoveMediaReferences{{added}, false};
        break;
      case 9:
        if (i % 100 == 99) {
          show = (show + 1) % shows.size();
          body = zd::ChangeShowDirectory{shows[show].string()};
          break;
        }
        [[fallthrough]];
      default:
        body = zd::Ping{i};
        break;
    }
    if (!ask(host, "m", std::move(body))) break;
    ++answered;
  }
  return answered;
}

std::vector<double> pings(HostClient& host, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!ask(host, "p", zd::Ping{i})) break;
    times.push_back(ms(Clock::now() - start));
  }
  return times;
}

q::Start start_of(const fs::path& show) {
  q::Start start;
  start.show_directory = show.string();
  return start;
}

// The times of `count` Starts of `show`, each on a connection of its own.
std::vector<double> starts(ServiceProcess& service, const fs::path& show, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    HostClient host = service.connect();
    host.handshake();
    const auto start = Clock::now();
    if (!host.send(request("start", start_of(show))) || !host.receive_packet(60s)) break;
    times.push_back(ms(Clock::now() - start));
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  int settle = 30;
  bool load = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--settle" && i + 1 < argc) {
      settle = std::atoi(argv[++i]);
    } else if (arg == "--no-load") {
      load = false;
    } else {
      std::printf(
          "Usage: quorvel_catalogue_bench [--settle SECONDS] [--no-load]\n"
          "Runs the built quorvel in temporary folders and prints the rate of a mixed load of\n"
          "64 hosts, quorvel's memory before and after it (the last figure SECONDS after the\n"
          "load, default 30), the time of a Start that lists 3,000 references, the time of a\n"
          "Start refused for a 10,000-reference listing, and another host's Ping p99 meanwhile.\n"
          "--no-load leaves out the mixed load.\n");
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ServiceProcess service(ZQ_QUORVEL_PATH, ZQ_PLAXEN_PATH);
  service.set_env("ZQ_LOG", "warn");

  // Shows made (and the large ones seeded) before the service opens them.
  std::vector<fs::path> shows;
  for (int i = 0; i < 8; ++i) {
    shows.push_back(service.make_show(fmt::format("Mixed{}", i)));
    for (int p = 0; p < 4; ++p) {
      if (!vxtest::make_quadrant_png(shows.back() / "Media/Assets" / fmt::format("p{}.png", p), 64, 48, 255)) {
        std::fprintf(stderr, "ffmpeg is needed\n");
        return 1;
      }
    }
  }
  const fs::path listed = service.make_show("Listed");
  const fs::path huge = service.make_show("Huge");
  if (!seed(service, listed, 3'000) || !seed(service, huge, 10'000)) {
    std::fprintf(stderr, "could not seed the large shows\n");
    return 1;
  }
  if (!service.start()) {
    std::fprintf(stderr, "quorvel did not start: %s\n", service.stderr_text().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The mixed load.
  if (load) {
    // Every show opened once first, so that the load meets running workspaces.
    for (const fs::path& show : shows) service.connect_and_start(show);
    const long before = rss_kib(service.pid());
    constexpr int kHosts = 64;
    constexpr int kRequests = 1'000;
    std::atomic<int> answered{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int h = 0; h < kHosts; ++h)
      threads.emplace_back([&, h] { answered += mixed_load(service, shows, h, kRequests); });
    for (auto& t : threads) t.join();
    const double seconds = ms(Clock::now() - start) / 1000.0;
    const long after = rss_kib(service.pid());
    std::printf("%-36s %10.0f requests/s   (%d of %d answered in %.1f s)\n", "Mixed load, 64 hosts",
                answered / seconds, answered.load(), kHosts * kRequests, seconds);
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const long settled = rss_kib(service.pid());
    std::printf("%-36s %10ld KiB before, %ld KiB after, %ld KiB %d s later (%+.1f MiB)\n", "RSS around the load", before,
                after, settled, settle, static_cast<double>(settled - before) / 1024.0);
  }

  // A listing of 3,000 references.
  {
    starts(service, listed, 3);  // opens the workspace
    const std::vector<double> times = starts(service, listed, 20);
    std::printf("%-36s %10.2f ms median   (max %.2f ms)\n", "Start, 3,000 references", percentile(times, 0.5),
                percentile(times, 1));
  }

  // A listing of 10,000 references, refused; another host's Pings meanwhile.
  {
    HostClient pinger = service.connect_and_start(shows[0]);
    pings(pinger, 500);
    const double idle = percentile(pings(pinger, 5'000), 0.99);
    starts(service, huge, 3);
    const std::vector<double> refusals = starts(service, huge, 50);
    std::atomic<bool> done{false};
    std::thread starter([&] {
      while (!done) starts(service, huge, 1);
    });
    const double busy = percentile(pings(pinger, 5'000), 0.99);
    done = true;
    starter.join();
    std::printf("%-36s %10.3f ms median   (max %.3f ms)\n", "Start refused, 10,000 references",
                percentile(refusals, 0.5), percentile(refusals, 1));
    std::printf("%-36s %10.3f ms idle, %.3f ms during refused Starts (%.2fx)\n", "Ping p99 of another host", idle, busy,
                busy / idle);
  }
  service.stop(SIGTERM);
  return 0;
}
