/*
 * Parses comma-separated filter directives and answers whether a level at a target passes.
 * Directives are kept sorted by target length, longest first, so enabled uses the most specific
 * target that covers the event. The empty target added by the constructor covers every target, and
 * max_ gives a quick reject before the search.
 */
#include "zqlog/filter.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

namespace zqlog {
namespace {

std::optional<LevelFilter> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames{{
      {"off", LevelFilter::Off},
      {"error", LevelFilter::Error},
      {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},
      {"debug", LevelFilter::Debug},
      {"trace", LevelFilter::Trace},
  }};
  // A single digit from 0 to 5 is cast straight to LevelFilter. Names match with ASCII capitals
  // lowercased, so "WARN" gives Warn.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
    return static_cast<LevelFilter>(text[0] - '0');
  for (const auto& [name, level] : kNames) {
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
      same = c == name[i];
    }
    if (same) return level;
  }
  return std::nullopt;
}

// Word characters, ":" and "-". Bytes of multi-byte UTF-8 sequences count as
// word characters, so that targets may use letters beyond ASCII.
bool is_target_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
         u == ':' || u == '-' || u >= 0x80;
}

// "[name{fields}]" with no "]" inside; the name holds no "{" and the fields
// no "}".
bool valid_span(std::string_view inner) {
  const std::size_t brace = inner.find('{');
  if (brace == std::string_view::npos) return true;
  const std::string_view fields = inner.substr(brace + 1);
  return !fields.empty() && fields.back() == '}' &&
         fields.substr(0, fields.size() - 1).find('}') == std::string_view::npos;
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  // Prefix matches count only at a path boundary: "a::b" covers "a::b" and "a::b::c" but not
  // "a::bc". A directive target ending in "::" covers whatever starts with it.
  if (target.size() == directive_target.size() || directive_target.ends_with("::")) return true;
  return target.substr(directive_target.size()).starts_with("::");
}

}  // namespace

std::string FilterError::to_string() const {
  return fmt::format("invalid filter directive `{}`: {}", directive, reason);
}

Filter::Filter(LevelFilter default_level) { add({"", default_level}); }

void Filter::add(Directive directive) {
  // A directive for a target already present replaces its level, so a later "a=debug" overrides an
  // earlier "a=warn".
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.target == directive.target; });
  if (same != directives_.end()) {
    same->level = directive.level;
  } else {
    // Inserting before the first shorter target keeps the longest-first order; among equal lengths
    // the new directive goes last.
    auto at = std::find_if(directives_.begin(), directives_.end(), [&](const Directive& d) {
      return d.target.size() < directive.target.size();
    });
    directives_.insert(at, std::move(directive));
  }
  // max_ is the most permissive level of all directives, recomputed after each change.
  max_ = LevelFilter::Off;
  for (const Directive& d : directives_) max_ = std::max(max_, d.level);
}

std::expected<Filter, FilterError> Filter::parse(std::string_view text, LevelFilter default_level) {
  Filter filter(default_level);
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty items, as in "a,,b" or after a trailing comma, are skipped.
    if (item.empty()) continue;
    auto fail = [&](std::string_view reason) {
      return std::unexpected(FilterError{std::string(item), std::string(reason)});
    };

    // A bare level sets the default for every target, through the empty target.
    if (auto level = parse_level(item)) {
      filter.add({"", *level});
      continue;
    }

    // Up to two parts, a target and a span, in either order.
    std::string_view rest = item;
    std::string_view target;
    bool span = false;
    int parts = 0;
    while (parts < 2 && !rest.empty() && rest[0] != '=') {
      if (rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || span) return fail("invalid span");
        // valid_span sees only the text between the brackets: "[s{x}]" passes, and "[s{x]" fails
        // for the missing closing brace.
        if (!valid_span(rest.substr(1, close - 1))) return fail("invalid span");
        span = true;
        rest.remove_prefix(close + 1);
      } else {
        std::size_t n = 0;
        while (n < rest.size() && is_target_char(rest[n])) ++n;
        if (n == 0 || !target.empty()) return fail("invalid target");
        target = rest.substr(0, n);
        rest.remove_prefix(n);
      }
      ++parts;
    }
    if (parts == 0) return fail("expected a level or a target");

    // A target with no level, or with nothing after "=", as in "foo" or "foo=", gets Trace.
    LevelFilter level = LevelFilter::Trace;
    if (!rest.empty()) {
      // Text is left here only after two parts, as in "foo[bar]baz", and fails as an invalid
      // target.
      if (rest[0] != '=') return fail("invalid target");
      rest.remove_prefix(1);
      if (!rest.empty()) {
        auto parsed = parse_level(rest);
        if (!parsed) return fail("invalid level");
        level = *parsed;
      }
    }
    // A span directive needs a span to match; events here have none.
    if (!span) filter.add({std::string(target), level});
  }
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  // Rejects any level above every directive without walking the list.
  if (static_cast<std::uint8_t>(level) > static_cast<std::uint8_t>(max_)) return false;
  for (const Directive& d : directives_)
    if (covers(d.target, target))
      return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(d.level);
  return false;
}

}  // namespace zqlog
