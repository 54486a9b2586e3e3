// quorvel-cli: a command-line host of the quorvel workspace service, for
// people and scripts. See commands.h; the protocol it speaks is described in
// docs/host-protocol.md.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "quorvel-cli/commands.h"

namespace {

using namespace quorvel::cli;
namespace fs = std::filesystem;

constexpr const char* kDescription =
    "quorvel-cli: talks to the quorvel workspace service of this user over its local socket.\n"
    "Every command but ping opens SHOW (a show folder with Media/Assets in it; none is created)\n"
    "and works on its media references. quorvel lists every show it has opened in its\n"
    "media-manager.toml and opens it again at each of its next starts.\n"
    "Exit codes: 0 done, 1 refused or a snapshot failed, 2 bad command line, folder or file,\n"
    "3 quorvel is not running, 4 no answer within --timeout: a request was sent and its result\n"
    "is unknown (the service may have carried it out; ls shows the show as it is).";

// What opening a show leaves behind, for the commands people use to look.
constexpr const char* kListsTheShow =
    " Opening SHOW lists it in quorvel's media-manager.toml: quorvel opens it again at its next starts.";

// Seconds to wait: above 0 and at most a day.
const CLI::Validator kSeconds(
    [](std::string& text) -> std::string {
      // The whole text must parse as a number: "1.5" passes, while "1.5s" stops short of the end
      // and is refused. Writing the test as !(value > 0) also refuses NaN, and "inf" fails the
      // upper bound.
      double value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size() || !(value > 0) || value > 86'400)
        return "must be a number of seconds above 0 and at most 86400, not " + text;
      // An empty message tells CLI11 that the value is accepted.
      return {};
    },
    "SECONDS");

// The turns a transformation knows; the service ignores any other rotation.
const CLI::Validator kRotation(
    [](std::string& text) -> std::string {
      // The match is on the exact text, so "090" or "90.0" is refused even though it names an
      // allowed turn.
      for (const char* turn : {"0", "90", "180", "270"})
        if (text == turn) return {};
      return "must be 0, 90, 180 or 270 degrees, not " + text;
    },
    "DEGREES");

// A width or height of the snapshot: a whole number above 0.
const CLI::Validator kPixels(
    [](std::string& text) -> std::string {
      // An unsigned parse refuses a leading minus sign outright. The 0xFFFFFFFF bound keeps every
      // accepted value within the std::uint32_t fields it is stored into.
      unsigned long long value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 0xFFFFFFFFULL)
        return "must be a whole number of pixels above 0, not " + text;
      return {};
    },
    "PIXELS");

// Transformation options: a frame at `position` seconds fitted into a box.
struct TransformArgs {
  float position = 0.0F;
  // Left empty when --rotation is absent. message() then asks for the media's own rotation instead
  // of a fixed turn.
  std::optional<std::int32_t> rotation;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  // Either empty or exactly four values, because --insets is declared with expected(4).
  std::vector<float> insets;  // top, left, right, bottom
  bool flip_horizontally = false;
  bool flip_vertically = false;
  std::string alpha = "straight";

  // Turns the parsed options into the message that transform sends. It is called only after
  // parsing, so every value on the command line is already in place.
  zq::data::Transformation message() const {
    zq::data::Transformation t;
    t.position = position;
    // Without --rotation, the rotation sent is 0 and use_default_native_rotation is set. With
    // --rotation 0, the same 0 is sent but the flag is cleared.
    t.rotation = rotation.value_or(0);
    t.use_default_native_rotation = !rotation.has_value();
    t.width = width;
    t.height = height;
    // Without --insets, the four inset fields keep whatever a default-constructed Transformation
    // holds.
    if (insets.size() == 4) {
      t.insets_top = insets[0];
      t.insets_left = insets[1];
      t.insets_right = insets[2];
      t.insets_bottom = insets[3];
    }
    t.flip_horizontally = flip_horizontally;
    t.flip_vertically = flip_vertically;
    // Any text other than "premultiplied" maps to Straight. The IsMember check on --alpha admits
    // only the two names.
    t.alpha_type = static_cast<std::int32_t>(alpha == "premultiplied" ? zq::data::AlphaType::Premultiplied
                                                                      : zq::data::AlphaType::Straight);
    return t;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Otherwise writing to a socket the service has closed would end the process on the signal. No
  // Failure text or exit code would be printed.
  std::signal(SIGPIPE, SIG_IGN);  // a closed socket is an error value
  CLI::App app(kDescription, "quorvel-cli");
  app.set_version_flag("-V,--version", "quorvel-cli 0.1.0");
  // Exactly one subcommand is parsed. That is why the final else branch below can assume watch.
  app.require_subcommand(1);
  app.fallthrough();  // the options below may also follow the command

  Options options;
  std::string socket;
  // The 60-second default matches the 60'000 ms default of Options::timeout. capture_default_str
  // shows it in the help text.
  double timeout_s = 60;
  app.add_option("--socket", socket, "the service's socket (default: where this user's quorvel listens)");
  app.add_flag("--json", options.json, "print JSON (one object a line for watch)");
  app.add_option("--timeout", timeout_s, "seconds to wait for an answer or a snapshot")
      ->check(kSeconds)
      ->capture_default_str();

  // Shared by several subcommands. Only one subcommand is ever parsed, so they never hold two
  // commands' values at once.
  std::string show;
  std::vector<std::string> items;
  std::optional<std::string> item;
  bool purge = false;
  TransformArgs transform;

  auto* ping = app.add_subcommand("ping", "check that quorvel answers (after opening SHOW, if given)");
  // Kept separate from `show` because SHOW is optional for ping only.
  std::optional<std::string> ping_show;
  ping->add_option("SHOW", ping_show, "a show folder to open first");

  auto* ls = app.add_subcommand(
      "ls", std::string("list the references of SHOW with their states, by media file. The state of a failed (or "
                        "scheduled) reference carries no file, only its code: FILE says \"(file not reported for "
                        "failed references)\"; add names the file of each reference it adds.") +
                kListsTheShow);
  ls->add_option("SHOW", show)->required();

  auto* add = app.add_subcommand(
      "add",
      "add a reference for each FILE, wait until each is ready, print them (on a terminal, with progress). "
      "When quorvel refuses a FILE (a full show, say), the files after it are not sent, those added are "
      "printed with the refused one, and the exit code is 1.");
  add->add_option("SHOW", show)->required();
  add->add_option("FILE", items, "media files (video, picture, sound)")->required();

  auto* rm = app.add_subcommand("rm", "remove references");
  rm->add_option("SHOW", show)->required();
  rm->add_option("UUID", items)->required();
  rm->add_flag("--purge", purge, "also remove every other reference of the same media files");

  auto* dup = app.add_subcommand("dup", "add a copy of a reference (under DEST, or a new UUID)");
  dup->add_option("SHOW", show)->required();
  std::string source;
  dup->add_option("SOURCE", source)->required();
  dup->add_option("DEST", item);
  bool replace = false;
  dup->add_flag("--replace", replace, "replace DEST when it is a reference already (else that is refused)");

  auto* tf = app.add_subcommand("transform", "give a reference a transformation and wait for its new snapshot");
  tf->add_option("SHOW", show)->required();
  std::string uuid;
  tf->add_option("UUID", uuid)->required();
  tf->add_option("--position", transform.position, "seconds into the media (past the end: the last frame)")
      ->capture_default_str();
  tf->add_option("--rotation", transform.rotation,
                 "degrees clockwise: 0, 90, 180 or 270 (default: the media's own rotation)")
      ->check(kRotation);
  tf->add_option("--width", transform.width, "width of the box the snapshot is fitted into")
      ->check(kPixels)
      ->capture_default_str();
  tf->add_option("--height", transform.height, "height of that box")->check(kPixels)->capture_default_str();
  // Comma-separated, in this order: "--insets 10,0,0,20" cuts 10 from the top and 20 from the
  // bottom.
  tf->add_option("--insets", transform.insets, "TOP,LEFT,RIGHT,BOTTOM: media pixels cut off each edge")
      ->expected(4)
      ->delimiter(',');
  tf->add_flag("--flip-h", transform.flip_horizontally, "mirror left to right");
  tf->add_flag("--flip-v", transform.flip_vertically, "mirror top to bottom");
  tf->add_option("--alpha", transform.alpha, "straight or premultiplied")
      ->check(CLI::IsMember({"straight", "premultiplied"}))
      ->capture_default_str();

  auto* watch = app.add_subcommand(
      "watch", std::string("print the states quorvel pushes for SHOW as they come (Ctrl-C stops).") + kListsTheShow);
  watch->add_option("SHOW", show)->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 prints the help, the version or the parse error itself. It returns 0 for help and
    // version, and those exit with kOk. Every other parse error exits with kUsage.
    const int code = app.exit(e);
    return code == 0 ? kOk : kUsage;
  }
  options.socket = socket;
  // Converts seconds to whole milliseconds. For example, 2.5 s becomes 2500 ms. A tiny value such
  // as 0.0004 s rounds to 0 and is raised to 1 ms, so the timeout is never zero.
  options.timeout = std::chrono::milliseconds(std::max(1LL, std::llround(timeout_s * 1000)));

  Outcome outcome;
  if (ping->parsed()) {
    std::optional<fs::path> folder;
    // Converted only when given, so ping skips the Start when SHOW is absent.
    if (ping_show) folder = *ping_show;
    outcome = quorvel::cli::ping(options, folder);
  } else if (ls->parsed()) {
    outcome = list(options, show);
  } else if (add->parsed()) {
    // The command line yields strings, which are converted to paths here. media_file later makes
    // each one absolute and checks it.
    outcome = quorvel::cli::add(options, show, std::vector<fs::path>(items.begin(), items.end()));
  } else if (rm->parsed()) {
    outcome = remove(options, show, items, purge);
  } else if (dup->parsed()) {
    outcome = duplicate(options, show, source, item, replace);
  } else if (tf->parsed()) {
    outcome = quorvel::cli::transform(options, show, uuid, transform.message());
  } else {
    outcome = quorvel::cli::watch(options, show);
  }
  if (outcome) return kOk;
  // Failure texts are plain sentences. They go to standard error, so standard output keeps only
  // the table or JSON.
  std::fprintf(stderr, "quorvel-cli: %s\n", outcome.error().text.c_str());
  // The exit code comes from the Failure, matching the codes listed in the help description.
  return outcome.error().exit_code;
}
