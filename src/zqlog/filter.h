// The level filter: which events, by level and target, reach the outputs.
//
// A filter is built from a default level and a comma-separated list of
// directives, each one of
//
//   level                   every target (replaces the default)
//   target=level            targets equal to or under `target`
//   target  /  target=      the same, at TRACE
//
// Levels are off, error, warn, info, debug, trace (any letter case) or the
// digits 0 to 5. A target is a module path of word characters, ":" and "-";
// it covers itself and every path below it at a "::" boundary
// ("quorvel" covers "quorvel::db::actor", not "quorvel_tools"). The most
// specific (longest) matching target decides; a later directive for the same
// target replaces an earlier one. Directives that name a span
// ("target[span{field}]=level") are accepted but match no event, as this
// logger has no spans. Empty items between commas are skipped; anything else
// that does not fit fails the whole list.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zqlog/log.h"

namespace zqlog {

// A level cut: Off lets nothing through, Trace everything.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct FilterError {
  std::string directive;  // the item that did not parse
  std::string reason;

  // "invalid filter directive `quorvel=loud`: unknown level"
  std::string to_string() const;
};

class Filter {
 public:
  // Lets `default_level` through for every target.
  explicit Filter(LevelFilter default_level = LevelFilter::Info);

  // The default, then the directives of `text` on top of it.
  static std::expected<Filter, FilterError> parse(std::string_view text,
                                                  LevelFilter default_level = LevelFilter::Info);

  bool enabled(Level level, std::string_view target) const noexcept;

  // The most verbose level any directive lets through.
  LevelFilter max_level() const noexcept { return max_; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    LevelFilter level;
  };
  void add(Directive directive);

  std::vector<Directive> directives_;  // longest target first
  LevelFilter max_ = LevelFilter::Off;
};

}  // namespace zqlog
