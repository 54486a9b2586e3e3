#include "quorvel-cli/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "helper-common/try.h"
#include "quorvel-cli/output.h"
#include "quorvel/model/json/json_writer.h"
#include "quorvel/model/uuid.h"

namespace quorvel::cli {

namespace fs = std::filesystem;
namespace json = model::json;
using host_client::Clock;

namespace {

Failure usage(std::string text) { return Failure{kUsage, std::move(text)}; }

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void print_states(const Options& options, const std::vector<State>& states) {
  print(options.json ? states_json(states) : states_table(states));
}

std::expected<Session, Failure> connect(const Options& options) {
  fs::path socket = options.socket;
  if (socket.empty()) {
    auto found = host_client::default_socket_path();
    if (!found) return std::unexpected(Failure{kNoService, "no socket path for quorvel: " + found.error()});
    socket = std::move(*found);
  }
  return Session::connect(socket, options.timeout);
}

// Connected, with the show open.
struct Opened {
  Session session;
  std::vector<State> states;
};

std::expected<Opened, Failure> open(const Options& options, const fs::path& show) {
  ZQ_TRY_ASSIGN(Session session, connect(options));
  ZQ_TRY_ASSIGN(std::vector<State> states, session.start(show));
  return Opened{std::move(session), std::move(states)};
}

// Every argument through its check: the checked values, or the first failure.
template <typename Check, typename Arg>
auto all_checked(const std::vector<Arg>& args, Check check)
    -> std::expected<std::vector<typename std::invoke_result_t<Check, const Arg&>::value_type>, Failure> {
  std::vector<typename std::invoke_result_t<Check, const Arg&>::value_type> checked;
  checked.reserve(args.size());
  for (const Arg& arg : args) {
    ZQ_TRY_ASSIGN(auto value, check(arg));
    checked.push_back(std::move(value));
  }
  return checked;
}

// How far an add has come, on one line of a terminal rewritten in place:
// "sending 812/2000, 1.3 s" while the requests go out (at the first, the
// last, and at most ten times a second in between), then "3/10 ready, 1
// failed, 4.2 s". Nothing at all when `shown` is false.
class ProgressLine {
 public:
  ProgressLine(std::size_t files, bool shown) : files_(files), shown_(shown), started_(Clock::now()) {}

  // The `sent`th request is about to go out.
  void sending(std::size_t sent) {
    const auto now = Clock::now();
    if (sent != 1 && sent != files_ && now - last_shown_ < std::chrono::milliseconds(100)) return;
    last_shown_ = now;
    show(fmt::format("sending {}/{}", sent, files_));
  }
  // From now on the states of `added` references are awaited.
  void waiting(std::size_t added) {
    added_ = added;
    show_states();
  }
  void heard(const State& state) {
    (arm_of(state) == Arm::Failed ? failed_ : ready_) += 1;
    show_states();
  }
  // Makes room for what is printed next.
  void clear() {
    if (shown_) print("\r\033[K");
  }

 private:
  void show_states() const { show(fmt::format("{}/{} ready, {} failed", ready_, added_, failed_)); }
  void show(const std::string& text) const {
    if (!shown_) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    print(fmt::format("\r\033[K{}, {:.1f} s", text, seconds));
  }

  std::size_t files_;
  bool shown_;
  Clock::time_point started_;
  Clock::time_point last_shown_;
  std::size_t added_ = 0;
  std::size_t ready_ = 0;
  std::size_t failed_ = 0;
};

// Files sent one by one as Adds, each with a new UUID, until the service
// refuses one: what was added, and what was not.
struct Sent {
  std::vector<std::string> ids;    // of the references added, in the order of the files
  std::vector<std::string> files;  // their files
  std::vector<NotAdded> not_added;  // the refused file first, then those not sent
};

std::expected<Sent, Failure> send_adds(Session& session, const std::vector<fs::path>& paths, ProgressLine& progress) {
  Sent sent;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    progress.sending(i + 1);
    std::string id = model::Uuid::new_v4().to_string();
    auto answer = session.exchange(zq::data::AddMediaReference{id, paths[i].string()});
    if (!answer) {
      // Closed or no answer: what became of this file is unknown.
      progress.clear();
      Failure failure = std::move(answer.error());
      failure.text = fmt::format("added {} of {} files, then for {}: {}", i, paths.size(), paths[i].string(),
                                 failure.text);
      return std::unexpected(std::move(failure));
    }
    if (auto* refusal = std::get_if<proto::Error>(&answer->result)) {
      sent.not_added.push_back(NotAdded{paths[i].string(), std::move(*refusal)});
      for (std::size_t j = i + 1; j < paths.size(); ++j) sent.not_added.push_back(NotAdded{paths[j].string(), {}});
      break;
    }
    sent.ids.push_back(std::move(id));
    sent.files.push_back(paths[i].string());
  }
  return sent;
}

// The sentence for a file the service refused, after the table.
Failure refused(const Sent& sent, std::size_t files) {
  const NotAdded& first = sent.not_added.front();
  std::string text = fmt::format("added {} of {} files; quorvel refused {}: {} (error {})", sent.ids.size(), files,
                                 first.file, first.refusal->message, first.refusal->code);
  const std::size_t unsent = sent.not_added.size() - 1;
  if (unsent == 1) text += "; the file after it was not sent";
  if (unsent > 1) text += fmt::format("; the {} files after it were not sent", unsent);
  return Failure{kFailed, std::move(text)};
}

// A failed snapshot ends the command with exit code 1, after its state has been printed.
Outcome none_failed(const std::vector<State>& states) {
  std::size_t failed = 0;
  for (const State& state : states) failed += arm_of(state) == Arm::Failed ? 1 : 0;
  if (failed == 0) return {};
  return std::unexpected(Failure{kFailed, fmt::format("{} of {} snapshots failed", failed, states.size())});
}

}  // namespace

std::expected<fs::path, Failure> show_folder(const fs::path& given) {
  fs::path show = fs::absolute(given).lexically_normal();
  if (!show.has_filename() && show.has_parent_path() && show != show.root_path()) show = show.parent_path();
  std::error_code error;
  if (fs::exists(show, error) && !fs::is_directory(show, error))
    return std::unexpected(usage(fmt::format("{} is not a folder", given.string())));
  if (!fs::is_directory(show, error)) return std::unexpected(usage(fmt::format("no such folder: {}", given.string())));
  if (!fs::is_directory(show / "Media" / "Assets", error))
    return std::unexpected(usage(fmt::format("{} is not a show folder: it has no Media/Assets folder", given.string())));
  return show;
}

std::expected<fs::path, Failure> media_file(const fs::path& given) {
  const fs::path file = fs::absolute(given).lexically_normal();
  std::error_code error;
  if (fs::is_directory(file, error))
    return std::unexpected(usage(fmt::format("{} is a folder, not a file", given.string())));
  if (!fs::is_regular_file(file, error)) return std::unexpected(usage(fmt::format("no such file: {}", given.string())));
  return file;
}

std::expected<std::string, Failure> reference_uuid(const std::string& given) {
  auto parsed = model::Uuid::parse(given);
  if (!parsed) return std::unexpected(usage(fmt::format("not a UUID: '{}' ({})", given, parsed.error())));
  return parsed->to_string();
}

Outcome ping(const Options& options, const std::optional<fs::path>& show) {
  std::optional<fs::path> folder;
  if (show) {
    ZQ_TRY_ASSIGN(folder, show_folder(*show));
  }
  ZQ_TRY_ASSIGN(Session session, connect(options));
  if (folder) {
    ZQ_TRY(session.start(*folder));
  }
  const auto sent = Clock::now();
  // Without a show the service refuses the Ping (a connection's first
  // request must be Start), which answers just the same.
  auto answer = session.exchange(zq::data::Ping{1});
  if (!answer) return std::unexpected(std::move(answer.error()));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  const std::string version = session.service_version();
  if (options.json) {
    json::Writer out;
    out.begin_object();
    out.name("socket");
    out.string(session.socket().string());
    out.name("version");
    out.string(version);
    out.name("round_trip_ms");
    out.f64(ms);
    out.end_object();
    print(std::move(out).take() + "\n");
  } else {
    print(fmt::format("quorvel is running at {} (protocol {}); it answered in {:.2f} ms\n", session.socket().string(),
                      version, ms));
  }
  return {};
}

Outcome list(const Options& options, const fs::path& show) {
  ZQ_TRY_ASSIGN(fs::path folder, show_folder(show));
  ZQ_TRY_ASSIGN(Opened opened, open(options, folder));
  // By media file; the references whose state names none come last.
  std::ranges::stable_sort(opened.states, [](const State& a, const State& b) {
    const std::string pa = media_path(a);
    const std::string pb = media_path(b);
    return std::pair(pa.empty(), pa) < std::pair(pb.empty(), pb);
  });
  print_states(options, opened.states);
  return {};
}

Outcome add(const Options& options, const fs::path& show, const std::vector<fs::path>& files) {
  ZQ_TRY_ASSIGN(fs::path folder, show_folder(show));
  ZQ_TRY_ASSIGN(std::vector<fs::path> paths, all_checked(files, media_file));
  ZQ_TRY_ASSIGN(Opened opened, open(options, folder));
  ProgressLine progress(paths.size(), !options.json && ::isatty(STDOUT_FILENO) == 1);
  ZQ_TRY_ASSIGN(Sent sent, send_adds(opened.session, paths, progress));
  // The references added before a refusal are in the show: their states
  // are awaited and printed all the same.
  progress.waiting(sent.ids.size());
  auto states = opened.session.wait_for(sent.ids, {Arm::Ready, Arm::Failed}, [&](const State& s) { progress.heard(s); });
  progress.clear();
  if (!states) {
    Failure failure = std::move(states.error());
    if (!sent.not_added.empty()) failure.text = refused(sent, paths.size()).text + "; then " + failure.text;
    return std::unexpected(std::move(failure));
  }
  print(options.json ? states_json(*states, sent.files, sent.not_added)
                     : states_table(*states, sent.files, sent.not_added));
  if (!sent.not_added.empty()) return std::unexpected(refused(sent, paths.size()));
  return none_failed(*states);
}

Outcome remove(const Options& options, const fs::path& show, const std::vector<std::string>& uuids, bool purge) {
  ZQ_TRY_ASSIGN(fs::path folder, show_folder(show));
  ZQ_TRY_ASSIGN(std::vector<std::string> ids, all_checked(uuids, reference_uuid));
  ZQ_TRY_ASSIGN(Opened opened, open(options, folder));
  std::set<std::string> present;
  for (const State& state : opened.states) present.insert(state.uuid);
  ZQ_TRY(opened.session.request(zq::data::RemoveMediaReferences{ids, purge}));
  // Each removed reference's state is pushed; with purge, those of the other
  // references of the same files too, all before the reply: the listing
  // that follows comes after every one of them.
  ZQ_TRY(opened.session.list(folder));
  std::vector<State> removed;
  for (State& state : opened.session.pending())
    if (arm_of(state) == Arm::Removed) removed.push_back(std::move(state));
  opened.session.pending().clear();
  if (options.json) {
    print(states_json(removed));
  } else {
    for (const State& state : removed) print("removed " + state.uuid + "\n");
  }
  std::vector<std::string> missing;
  for (const std::string& id : ids)
    if (!present.contains(id)) missing.push_back(id);
  if (missing.empty()) return {};
  return std::unexpected(Failure{kFailed, fmt::format("no such reference in {}: {}", folder.string(),
                                                      fmt::join(missing, ", "))});
}

Outcome duplicate(const Options& options, const fs::path& show, const std::string& source,
                  const std::optional<std::string>& dest, bool replace) {
  ZQ_TRY_ASSIGN(fs::path folder, show_folder(show));
  ZQ_TRY_ASSIGN(std::string from, reference_uuid(source));
  std::string to = model::Uuid::new_v4().to_string();
  if (dest) {
    ZQ_TRY_ASSIGN(to, reference_uuid(*dest));
  }
  ZQ_TRY_ASSIGN(Opened opened, open(options, folder));
  // The service replaces an existing destination without a word.
  if (!replace && std::ranges::any_of(opened.states, [&](const State& s) { return s.uuid == to; }))
    return std::unexpected(Failure{
        kFailed, fmt::format("{} is a reference of {} already; --replace replaces it", to, folder.string())});
  ZQ_TRY(opened.session.request(zq::data::DuplicateMediaReference{from, to}));
  // No state is pushed for the copy: the listing shows it.
  ZQ_TRY_ASSIGN(std::vector<State> states, opened.session.list(folder));
  for (const State& state : states)
    if (state.uuid == to) {
      print_states(options, {state});
      return {};
    }
  return std::unexpected(Failure{kFailed, "the copy " + to + " is not listed"});
}

Outcome transform(const Options& options, const fs::path& show, const std::string& uuid,
                  const zq::data::Transformation& transformation) {
  ZQ_TRY_ASSIGN(fs::path folder, show_folder(show));
  ZQ_TRY_ASSIGN(std::string id, reference_uuid(uuid));
  ZQ_TRY_ASSIGN(Opened opened, open(options, folder));
  ZQ_TRY(opened.session.request(zq::data::ApplyTransformation{id, transformation}));
  ZQ_TRY_ASSIGN(std::vector<State> states, opened.session.wait_for({id}, {Arm::Ready, Arm::Failed}));
  print_states(options, states);
  return none_failed(states);
}

Outcome watch(const Options& options, const fs::path& show) {
  ZQ_TRY_ASSIGN(fs::path folder, show_folder(show));
  ZQ_TRY_ASSIGN(Opened opened, open(options, folder));
  std::fputs(fmt::format("watching {} ({} references); Ctrl-C stops\n", folder.string(), opened.states.size()).c_str(),
             stderr);
  for (;;) {
    ZQ_TRY_ASSIGN(State state, opened.session.next_state());
    print(options.json ? state_json(state) : state_line(state));
  }
}

}  // namespace quorvel::cli
