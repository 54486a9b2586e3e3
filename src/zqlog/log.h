// Structured logging: levels, targets, a fixed message and named fields.
//
// Every log event of the system goes through ZQ_LOG (or one of the level
// shorthands below). The target is the module path of the emitting code, for
// example "quorvel::db::actor"; the message is a fixed sentence; fields are
// named values in snake case:
//
//   ZQ_INFO("quorvel::workspace::workspace", "Opened workspace.",
//           {"path", path.string()}, {"asset_id", id});
//
// The filter is consulted before anything is formatted: field values are only
// built for events that pass it. Any type that fmt can format may be a value.
// Until init_logging (standalone.h) has installed the outputs, events are
// discarded, unless a zqlog::Capture (capture.h) is active.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zqlog {

// Most severe first; a filter set to a level lets that level and all more
// severe ones through.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level) noexcept;  // "ERROR", "WARN", ...

struct Field {
  std::string_view name;
  std::string value;

  template <typename T>
  Field(std::string_view field_name, const T& field_value)
      : name(field_name), value(fmt::format("{}", field_value)) {}
  Field(std::string_view field_name, std::string field_value)
      : name(field_name), value(std::move(field_value)) {}
  Field(std::string_view field_name, const char* field_value)
      : name(field_name), value(field_value) {}
};

// True when an event of this level and target would reach an output.
bool enabled(Level level, std::string_view target) noexcept;

// Formats and writes one event to the installed outputs. Prefer the macros,
// which check enabled() first.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept;

}  // namespace zqlog

#define ZQ_LOG(level, target, message, ...)                                          \
  do {                                                                               \
    if (::zqlog::enabled((level), (target)))                                         \
      ::zqlog::emit((level), (target), (message), {__VA_ARGS__});                    \
  } while (0)

#define ZQ_ERROR(target, message, ...) ZQ_LOG(::zqlog::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZQ_WARN(target, message, ...) ZQ_LOG(::zqlog::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZQ_INFO(target, message, ...) ZQ_LOG(::zqlog::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZQ_DEBUG(target, message, ...) ZQ_LOG(::zqlog::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZQ_TRACE(target, message, ...) ZQ_LOG(::zqlog::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
