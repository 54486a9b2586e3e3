#include "quorvel/workspace/list_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "helper-common/fd_io.h"
#include "helper-common/io_error.h"
#include "helper-common/known_folders.h"
#include "helper-common/path_text.h"
#include "quorvel/db/text_forms.h"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using helper_common::IoError;

ConfigError io_error(const IoError& error) { return ConfigError(ConfigError::Kind::IO, error.to_string()); }
ConfigError read_error(std::string cause) { return ConfigError(ConfigError::Kind::Deserealizarion, std::move(cause)); }

// Closes a descriptor when it goes out of scope.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() { close(); }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const noexcept { return fd_; }
  // Closes now; the error of close() when it fails.
  int close() noexcept {
    if (fd_ < 0) return 0;
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::expected<std::string, IoError> read_whole_file(const fs::path& path) {
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// A TOML basic string: quotes, backslashes and control characters escaped.
void append_toml_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7f)
          out += fmt::format("\\u{:04X}", byte);
        else
          out += c;
    }
  }
  out += '"';
}

std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

// Reads the structure out of a parsed file.
std::expected<Config, ConfigError> read_config(const toml::table& root) {
  const toml::node* workspaces = root.get("workspaces");
  if (workspaces == nullptr) return std::unexpected(read_error("missing field `workspaces`"));
  const toml::table* table = workspaces->as_table();
  if (table == nullptr)
    return std::unexpected(
        read_error(fmt::format("invalid type: {}, expected a table for key `workspaces`", type_name(*workspaces))));
  const toml::node* locations = table->get("locations");
  if (locations == nullptr) return std::unexpected(read_error("missing field `locations` in `workspaces`"));
  const toml::array* array = locations->as_array();
  if (array == nullptr)
    return std::unexpected(read_error(
        fmt::format("invalid type: {}, expected an array for key `workspaces.locations`", type_name(*locations))));
  Config config;
  config.workspaces.locations.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    const toml::node& element = *array->get(i);
    const auto* text = element.as_string();
    if (text == nullptr)
      return std::unexpected(read_error(fmt::format(
          "invalid type: {}, expected a string for element {} of `workspaces.locations`", type_name(element), i)));
    config.workspaces.locations.emplace_back(text->get());
  }
  return config;
}

std::expected<void, ConfigError> replace_file(const fs::path& path, std::string_view text) {
  std::string temporary = path.native() + ".XXXXXX";
  FdGuard fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error(IoError::from_errno(errno)));
  auto fail = [&](const IoError& error) {
    fd.close();
    ::unlink(temporary.c_str());
    return std::unexpected(io_error(error));
  };
  // The list is readable by the user alone, like the rest of the roaming folder.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = helper_common::write_all_fd(fd.get(), bytes); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(IoError::from_errno(errno));
  if (const int error = fd.close(); error != 0) return fail(IoError::from_errno(error));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(IoError::from_errno(errno));
  // Make the rename itself durable; the file is in place whatever this gives.
  FdGuard folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

}  // namespace

std::string ConfigError::to_string() const {
  switch (kind_) {
    case Kind::IO: return "IO error: " + cause_;
    case Kind::ConfigFolder: return "Can't determine config folder location";
    case Kind::Serialization: return "Can't write toml file: " + cause_;
    case Kind::Deserealizarion: return "Can't read toml file: " + cause_;
  }
  return cause_;
}

std::string ConfigError::debug_string() const {
  switch (kind_) {
    case Kind::IO: return fmt::format("IO({})", cause_);
    case Kind::ConfigFolder: return "ConfigFolder";
    case Kind::Serialization: return fmt::format("Serialization({})", cause_);
    case Kind::Deserealizarion: return fmt::format("Deserealizarion({})", cause_);
  }
  return cause_;
}

std::expected<ConfigIO, ConfigError> ConfigIO::create(const std::optional<fs::path>& roaming_folder) {
  if (!roaming_folder) return std::unexpected(ConfigError(ConfigError::Kind::ConfigFolder, {}));
  return ConfigIO(*roaming_folder / kRelativeFolder / kFileName);
}

std::expected<ConfigIO, ConfigError> ConfigIO::create() { return create(helper_common::roaming_app_data()); }

std::string ConfigIO::debug_string() const {
  return fmt::format("ConfigIO {{ path: {} }}", db::quote_debug(helper_common::path_text(path_)));
}

std::expected<Config, ConfigError> ConfigIO::load() const {
  auto text = read_whole_file(path_);
  if (!text) return std::unexpected(io_error(text.error()));
  if (db::check_utf8(*text))
    return std::unexpected(
        io_error(IoError::with_message(helper_common::IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  try {
    const toml::table root = toml::parse(*text, std::string_view(path_.native()));
    return read_config(root);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return std::unexpected(
        read_error(fmt::format("{} at line {} column {}", error.description(), where.line, where.column)));
  } catch (const std::exception& error) {
    return std::unexpected(read_error(error.what()));
  }
}

std::expected<void, ConfigError> ConfigIO::save(const Config& config) const {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return std::unexpected(io_error(IoError::from_error_code(ec)));
  auto text = config_text(config);
  if (!text) return std::unexpected(std::move(text.error()));
  return replace_file(path_, *text);
}

std::expected<std::string, ConfigError> config_text(const Config& config) {
  std::string out = "[workspaces]\nlocations = [";
  bool first = true;
  for (const fs::path& location : config.workspaces.locations) {
    if (db::check_utf8(location.native()))
      return std::unexpected(ConfigError(ConfigError::Kind::Serialization, "path contains invalid UTF-8 characters"));
    if (!first) out += ", ";
    first = false;
    append_toml_string(out, location.native());
  }
  out += "]\n";
  return out;
}

}  // namespace quorvel::workspace
