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
//   many shows     (--shows) 1,000 listed shows of 20 references each: the
//                  time from the service's start to its socket answering a
//                  Ping and to the first Start answered, its resident memory,
//                  threads, descriptors and inotify instances once it has
//                  settled, a Start of one of them, and an edit's time to the
//                  host beyond the quiet time; beside the same service with
//                  one listed show, whose figures the per-show ratios use.
//                  With --baseline, another build's quorvel runs the same
//                  case in turn with this one, and the ratios are printed
//   status sweep   (--shows) the catch-up at the start after chmod -R of a
//                  show of 3,000 rendered files: how many it renders again,
//                  with stamps that carry a content fingerprint and, as the
//                  peer, with stamps of an older build that carry none
//
//   quorvel_catalogue_bench [--settle SECONDS] [--no-load] [--shows [COUNT]]
//                           [--baseline QUORVEL] [--rounds N] [--no-sweep]
//     --settle   the wait before the last memory figure (default 30 s); with
//                --shows, the wait after the first Start before the figures
//     --no-load  the listings alone
//     --shows    the many shows and the status sweep alone (COUNT shows, 1,000)
//     --baseline the quorvel binary of another build, run in turn with this one
//     --rounds   how many turns each (1)
//     --no-sweep the many shows alone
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
#include <optional>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "helper-common/canonical_path.h"
#include "quorvel/db/file_stamps.h"
#include "quorvel/db/gateway.h"
#include "quorvel/db/store.h"
#include "quorvel/workspace/list_file.h"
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
namespace model = quorvel::model;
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
    model::Asset asset = *model::Asset::create(*root / "Media/Assets" / fmt::format("still-{:05}.jpg", i));
    asset.width = 320;
    asset.height = 240;
    asset.codec_type = "mjpeg";
    asset.media_type = model::MediaType::Image;
    model::Snapshot snapshot = *model::Snapshot::create({asset.key, model::Uuid::nil()});
    snapshot.state = model::SnapshotState::Finished;
    snapshot.url = (service.config_folder() / "thumbs" / (snapshot.id().to_string() + ".jpg")).string();
    (void)db::gateway::batch_put_asset(batch, asset);
    (void)db::gateway::batch_put_snapshot(batch, snapshot);
    (void)db::gateway::batch_put_reference(batch, {model::Uuid::new_v4(), asset.key, model::Uuid::nil()});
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

// ---- many shows ----

// Fills the catalogue of `show` with a reference to each of `count` pictures
// (copies of `picture`), each with a finished snapshot and the stamps its
// generation would have recorded (with the content's fingerprint, or, as an
// older build kept them, without). The reference of picture i is ref_uuid(s, i).
std::string ref_uuid(int show, int i) { return fmt::format("{:08x}-0000-4000-8000-{:012d}", show, i); }

bool seed_pictures(const fs::path& config, const fs::path& show, int show_number, int count, const fs::path& picture,
                   bool fingerprints) {
  auto root = helper_common::canonicalize(show);
  if (!root) return false;
  const fs::path database =
      config / "Corvane/Lumaris/Workspaces" / *quorvel::workspace::meta_folder_name(*root) / "Database";
  auto store = db::Store::open(database);
  if (!store) return false;
  db::Batch batch;
  for (int i = 0; i < count; ++i) {
    const fs::path file = *root / "Media/Assets" / fmt::format("pic-{:05}.png", i);
    std::error_code ec;
    fs::copy_file(picture, file, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    model::Asset asset = *model::Asset::create(file);
    asset.width = 64;
    asset.height = 48;
    asset.codec_type = "png";
    asset.media_type = model::MediaType::Image;
    model::Snapshot snapshot = *model::Snapshot::create({asset.key, model::Uuid::nil()});
    snapshot.state = model::SnapshotState::Finished;
    snapshot.url = (config / "thumbs" / (snapshot.id().to_string() + ".jpg")).string();
    (void)db::gateway::batch_put_asset(batch, asset);
    (void)db::gateway::batch_put_snapshot(batch, snapshot);
    (void)db::gateway::batch_put_reference(
        batch, {*model::Uuid::parse(ref_uuid(show_number, i)), asset.key, model::Uuid::nil()});
    db::batch_put_file_stamps(batch, snapshot.id(),
                              fingerprints ? db::FileStamps::of_file_with_fingerprint(file) : db::FileStamps::of_file(file));
  }
  return db::gateway::batch_write(**store, batch).has_value();
}

bool list_shows(const fs::path& config, const std::vector<fs::path>& shows) {
  auto io = quorvel::workspace::ConfigIO::create(config);
  if (!io) return false;
  quorvel::workspace::Config listed;
  for (const fs::path& show : shows) listed.workspaces.locations.push_back(*helper_common::canonicalize(show));
  return io->save(listed).has_value();
}

// A number from /proc/PID/status ("Threads:", ...), or -1.
long status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == field) {
      in >> value;
      return value;
    }
    std::getline(in, key);
  }
  return -1;
}

// The process's descriptors, and how many of them are inotify instances.
std::pair<int, int> descriptors(pid_t pid) {
  int all = 0;
  int inotify = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    ++all;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec).string() == "anon_inode:inotify") ++inotify;
  }
  return {all, inotify};
}

struct ShowsFigures {
  double socket_ms = 0;  // to the first Ping answered
  double loaded_ms = 0;  // to the first Start answered: every listed show is open by then
  long rss_kib = 0;
  long threads = 0;
  int fds = 0;
  int inotify = 0;
  double start_ms = 0;  // median Start of one of them
  double edit_beyond_quiet_ms = 0;  // the slowest edit's time to the host, less the quiet time
};

// A service with `count` listed shows of `refs` references; figures once it
// has settled for `settle` seconds.
std::optional<ShowsFigures> many_shows(const fs::path& quorvel, int count, int refs, const fs::path& picture,
                                       const fs::path& other_picture, int settle) {
  ServiceProcess service(quorvel, ZQ_PLAXEN_PATH);
  service.set_env("ZQ_LOG", "warn");
  std::vector<fs::path> shows;
  for (int s = 0; s < count; ++s) {
    shows.push_back(service.make_show(fmt::format("Show{:04}", s)));
    if (!seed_pictures(service.config_folder(), shows.back(), s, refs, picture, true)) {
      std::fprintf(stderr, "could not seed show %d\n", s);
      return std::nullopt;
    }
  }
  if (!list_shows(service.config_folder(), shows)) {
    std::fprintf(stderr, "could not write the list file\n");
    return std::nullopt;
  }

  ShowsFigures figures;
  const auto begun = Clock::now();
  if (!service.start()) {
    std::fprintf(stderr, "quorvel did not start: %s\n", service.stderr_text().c_str());
    return std::nullopt;
  }
  // A build that opens the listed shows on the event loop answers no host
  // before it has: hosts that cannot even hand over their version meanwhile
  // try again.
  for (bool answered = false; !answered;) {
    if (Clock::now() - begun > 1200s || !service.running()) {
      std::fprintf(stderr, "no answer to the first Ping: %s\n", service.stderr_text().c_str());
      return std::nullopt;
    }
    HostClient host = service.connect();
    answered = host.handshake() && ask(host, "ping", zd::Ping{1});
  }
  figures.socket_ms = ms(Clock::now() - begun);
  for (bool answered = false; !answered;) {
    if (Clock::now() - begun > 1200s || !service.running()) {
      std::fprintf(stderr, "no answer to the first Start: %s\n", service.stderr_text().c_str());
      return std::nullopt;
    }
    HostClient host = service.connect();
    answered = host.handshake() && host.send(request("start", start_of(shows.back()))) &&
               host.receive_packet(600s).has_value();
  }
  figures.loaded_ms = ms(Clock::now() - begun);
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  figures.rss_kib = rss_kib(service.pid());
  figures.threads = status_field(service.pid(), "Threads:");
  std::tie(figures.fds, figures.inotify) = descriptors(service.pid());

  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    const std::vector<double> one = starts(service, shows[static_cast<std::size_t>(i * 37 % count)], 1);
    times.insert(times.end(), one.begin(), one.end());
  }
  figures.start_ms = percentile(times, 0.5);

  // An edit in a few of them, each watched by a host that started it.
  for (int i = 0; i < 4; ++i) {
    const int s = (i * 331 + 7) % count;
    HostClient host = service.connect_and_start(shows[static_cast<std::size_t>(s)]);
    const std::string wanted = ref_uuid(s, i % refs);
    const auto edited = Clock::now();
    fs::copy_file(i % 2 ? picture : other_picture,
                  shows[static_cast<std::size_t>(s)] / "Media/Assets" / fmt::format("pic-{:05}.png", i % refs),
                  fs::copy_options::overwrite_existing);
    if (!host.notification_where([&](const q::MediaReferenceState& state) { return state.uuid == wanted; }, 30s)) {
      std::fprintf(stderr, "no notification of the edit in show %d\n", s);
      return std::nullopt;
    }
    figures.edit_beyond_quiet_ms = std::max(figures.edit_beyond_quiet_ms, ms(Clock::now() - edited) - 2000.0);
  }
  service.stop(SIGTERM);
  return figures;
}

// The number of files the start-up catch-up of `show` rendered again, from
// the service's log; -1 when none was logged.
long rescheduled_at_start(const ServiceProcess& service) {
  const std::string log = service.log_text();
  const std::string_view line_marker = "Caught up with the files on disk.";
  long found = -1;
  for (std::size_t at = log.find(line_marker); at != std::string::npos; at = log.find(line_marker, at + 1)) {
    const std::size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    const std::size_t field = line.find("assets_rescheduled=");
    if (field != std::string::npos && line.find("reason=start") != std::string::npos)
      found = std::atol(line.c_str() + field + std::string_view("assets_rescheduled=").size());
  }
  return found;
}

// chmod -R g+w of a show of `count` files while the service is stopped; the
// files the catch-up at the next start renders again.
long status_sweep(int count, const fs::path& picture, bool fingerprints) {
  ServiceProcess service(ZQ_QUORVEL_PATH, ZQ_PLAXEN_PATH);
  service.set_env("ZQ_LOG", "warn,quorvel::workspace::workspace=info");
  const fs::path show = service.make_show("Swept");
  if (!seed_pictures(service.config_folder(), show, 0, count, picture, fingerprints)) return -2;
  for (const auto& entry : fs::recursive_directory_iterator(show / "Media"))
    fs::permissions(entry.path(), fs::perms::group_write, fs::perm_options::add);
  // Past the settle time: the sweep is over when the service starts.
  std::this_thread::sleep_for(3s);
  if (!service.start()) return -2;
  service.connect_and_start(show);
  long rescheduled = -1;
  for (int i = 0; i < 600 && (rescheduled = rescheduled_at_start(service)) < 0; ++i)
    std::this_thread::sleep_for(100ms);
  service.stop(SIGTERM);
  return rescheduled;
}

int shows_case(int count, int settle, const std::optional<fs::path>& baseline, int rounds, bool sweep) {
  const fs::path scratch = fs::temp_directory_path() / fmt::format("zq-shows-bench-{}", ::getpid());
  fs::create_directories(scratch);
  const fs::path picture = scratch / "a.png";
  const fs::path other = scratch / "b.png";
  if (!vxtest::make_quadrant_png(picture, 64, 48, 255) || !vxtest::make_quadrant_png(other, 64, 48, 128)) {
    std::fprintf(stderr, "ffmpeg is needed\n");
    return 1;
  }
  constexpr int kRefs = 20;
  auto row = [&](const std::string& build, const ShowsFigures& f, int shows) {
    std::printf("%-36s socket %.0f ms, first Start %.0f ms, RSS %.1f MiB, %ld threads, %d fds, %d inotify,\n"
                "%-36s Start %.2f ms median, edit to host quiet time + %.0f ms\n",
                fmt::format("{}: {} listed show{}", build, shows, shows == 1 ? "" : "s").c_str(), f.socket_ms,
                f.loaded_ms, static_cast<double>(f.rss_kib) / 1024.0, f.threads, f.fds, f.inotify, "", f.start_ms,
                f.edit_beyond_quiet_ms);
  };
  struct Build {
    std::string name;
    fs::path quorvel;
    std::vector<ShowsFigures> many;
  };
  std::vector<Build> builds;
  if (baseline) builds.push_back({"baseline", *baseline, {}});
  builds.push_back({"this build", ZQ_QUORVEL_PATH, {}});
  // In turn, the baseline first: the machine's drift falls on both alike.
  for (int round = 0; round < rounds; ++round) {
    for (Build& build : builds) {
      const auto one = many_shows(build.quorvel, 1, kRefs, picture, other, settle);
      const auto many = many_shows(build.quorvel, count, kRefs, picture, other, settle);
      if (!one || !many) {
        std::fprintf(stderr, "the many-shows case failed (%s)\n", build.name.c_str());
        return 1;
      }
      row(build.name, *one, 1);
      row(build.name, *many, count);
      const double extra = count > 1 ? count - 1.0 : 1.0;
      std::printf("%-36s %.1f KiB RSS, %.3f threads, %.3f fds a show beyond the first; Start %.2fx\n",
                  fmt::format("{}: each more show", build.name).c_str(),
                  static_cast<double>(many->rss_kib - one->rss_kib) / extra,
                  static_cast<double>(many->threads - one->threads) / extra, (many->fds - one->fds) / extra,
                  many->start_ms / one->start_ms);
      build.many.push_back(*many);
    }
  }
  if (baseline) {
    // Medians of the rounds, this build over the baseline.
    auto median = [](const std::vector<ShowsFigures>& all, auto field) {
      std::vector<double> values;
      for (const ShowsFigures& f : all) values.push_back(static_cast<double>(f.*field));
      return percentile(values, 0.5);
    };
    auto ratio = [&](auto field) { return median(builds[1].many, field) / median(builds[0].many, field); };
    std::printf("%-36s socket %.4fx, first Start %.4fx, RSS %.2fx, threads %.3fx, Start %.2fx, edit %.2fx\n",
                fmt::format("{} shows, this build / baseline", count).c_str(), ratio(&ShowsFigures::socket_ms),
                ratio(&ShowsFigures::loaded_ms), ratio(&ShowsFigures::rss_kib), ratio(&ShowsFigures::threads),
                ratio(&ShowsFigures::start_ms), ratio(&ShowsFigures::edit_beyond_quiet_ms));
  }

  if (sweep) {
    constexpr int kSwept = 3'000;
    const long with = status_sweep(kSwept, picture, true);
    const long without = status_sweep(kSwept, picture, false);
    std::printf("%-36s %ld of %d rendered again with fingerprints, %ld without (older stamps)\n",
                "Catch-up after chmod -R", with, kSwept, without);
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int settle = 30;
  bool load = true;
  int many = 0;
  std::optional<fs::path> baseline;
  int rounds = 1;
  bool sweep = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--settle" && i + 1 < argc) {
      settle = std::atoi(argv[++i]);
    } else if (arg == "--no-load") {
      load = false;
    } else if (arg == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--no-sweep") {
      sweep = false;
    } else if (arg == "--shows") {
      many = i + 1 < argc && argv[i + 1][0] != '-' ? std::atoi(argv[++i]) : 1'000;
    } else {
      std::printf(
          "Usage: quorvel_catalogue_bench [--settle SECONDS] [--no-load] [--shows [COUNT]]\n"
          "                               [--baseline QUORVEL] [--rounds N] [--no-sweep]\n"
          "Runs the built quorvel in temporary folders and prints the rate of a mixed load of\n"
          "64 hosts, quorvel's memory before and after it (the last figure SECONDS after the\n"
          "load, default 30), the time of a Start that lists 3,000 references, the time of a\n"
          "Start refused for a 10,000-reference listing, and another host's Ping p99 meanwhile.\n"
          "--no-load leaves out the mixed load. --shows runs instead COUNT (1,000) listed shows\n"
          "of 20 references (start, memory, threads, descriptors, inotify instances, a Start, an\n"
          "edit's time to the host) beside one listed show, and the catch-up after chmod -R of a\n"
          "show of 3,000 files, with and without content fingerprints in the stamps (--no-sweep:\n"
          "not). --baseline runs the many shows also with another build's quorvel, in turn with\n"
          "this one, --rounds times each, and prints this build's figures over the baseline's.\n");
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (many > 0) return shows_case(many, settle, baseline, rounds, sweep);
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
