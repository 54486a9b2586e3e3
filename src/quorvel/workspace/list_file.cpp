/*
 * Reads and writes the workspace list file that a ConfigIO names under a roaming folder. load
 * reads the raw bytes, parses them with toml++ and has read_config walk workspaces.locations into
 * a Config, turning every failure into a ConfigError. save creates the folder, renders the text
 * with config_text and passes it to replace_file. replace_file follows symbolic links, checks
 * write permission, fills a temporary file beside the target and renames it over the target.
 * IoError converts implicitly into an IO-kind ConfigError, so I/O failures from the helpers return
 * directly where a ConfigError is expected.
 */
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

#include "base/known_folders.h"
#include "helper-common/fd_io.h"
#include "helper-common/io_error.h"
#include "helper-common/try.h"
#include "helper-common/path_text.h"
#include "quorvel/db/text_forms.h"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using helper_common::IoError;

// All parse and structure failures share this kind; only the cause string tells them apart.
ConfigError read_error(std::string cause) { return ConfigError(ConfigError::Kind::Deserealizarion, std::move(cause)); }

// Closes a descriptor when it goes out of scope.
class FdGuard {
 public:
  // fd may be negative after a failed open; close then does nothing.
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() { close(); }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const noexcept { return fd_; }
  // Closes now; the error of close() when it fails.
  int close() noexcept {
    if (fd_ < 0) return 0;
    // std::exchange sets fd_ to -1 before closing, so an explicit close followed by the destructor
    // never closes the descriptor twice.
    const int result = ::close(std::exchange(fd_, -1));
    // errno is captured here because the caller may make other calls before looking at the result.
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Reads in 16 KiB chunks until read returns 0. A read interrupted by a signal (EINTR) is retried;
// any other error discards the partial text.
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
        // The comparison uses the unsigned byte because UTF-8 lead and continuation bytes are
        // negative where char is signed, and would otherwise be taken for control characters.
        if (byte < 0x20 || byte == 0x7f)
          out += fmt::format("\\u{:04X}", byte);
        else
          out += c;
    }
  }
  out += '"';
}

// Gives the type word used in the "invalid type" messages; a none node reads as "nothing".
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
  // Each missing or wrongly typed level gets its own message naming the key. Other keys at any
  // level are never looked at.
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
  // The first non-string element aborts the whole read and reports its zero-based index. For
  // example, locations = ["a", 3] fails on element 1 as an integer. An empty array gives a Config
  // with no locations.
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

// The file a write lands in: the list file itself, or the one its symbolic
// links lead to (which need not exist yet).
std::expected<fs::path, IoError> write_target(const fs::path& path) {
  constexpr int kMostLinks = 40;  // as the kernel follows
  fs::path target = path;
  // Allows kMostLinks + 1 lstat calls, so a chain of 40 links still resolves to a final file.
  for (int links = 0; links <= kMostLinks; ++links) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) {
      if (errno == ENOENT) return target;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (!S_ISLNK(info.st_mode)) return target;
    std::error_code error;
    const fs::path next = fs::read_symlink(target, error);
    if (error) return std::unexpected(IoError::from_error_code(error));
    // A relative link is resolved against the link's own folder; for example, /x/list.toml ->
    // real.toml gives /x/real.toml.
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  // Longer chains, including cycles, end with ELOOP.
  return std::unexpected(IoError::from_errno(ELOOP));
}

// Whether we may change what `path` names: write access for us, and at least
// one write permission bit, which root's access ignores but we do not.
std::expected<void, IoError> may_write(const fs::path& path, const struct stat& info) {
  // AT_EACCESS checks with the effective ids, the ones the later open and rename run with.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return std::unexpected(IoError::from_errno(errno));
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return std::unexpected(IoError::from_errno(EACCES));
  return {};
}

// The permission bits the replacement takes over: those of the file it
// replaces, nothing for a new file. Fails when the file or its folder may not
// be written.
std::expected<std::optional<mode_t>, IoError> replaced_mode(const fs::path& target) {
  // A bare file name has an empty parent, so the current folder is checked instead.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  struct stat folder_info {};
  if (::stat(folder.c_str(), &folder_info) != 0) return std::unexpected(IoError::from_errno(errno));
  // The folder must be writable because both the temporary file and the rename happen in it.
  ZQ_TRY(may_write(folder, folder_info));
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(IoError::from_errno(errno));
  }
  ZQ_TRY(may_write(target, info));
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits; for
  // example, 0100644 gives 0644.
  return info.st_mode & 07777;
}

// Writes the whole text to the new file, gives it `mode` and makes it durable.
std::expected<void, IoError> fill(FdGuard& fd, std::string_view text, std::optional<mode_t> mode) {
  // The order is data, mode, fsync, then close. This puts the full content on disk before the
  // rename makes it visible. Close errors are reported too.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  ZQ_TRY(helper_common::write_all_fd(fd.get(), bytes));
  if (mode && ::fchmod(fd.get(), *mode) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  if (const int error = fd.close(); error != 0) return std::unexpected(IoError::from_errno(error));
  return {};
}

std::expected<void, IoError> replace_file(const fs::path& path, std::string_view text) {
  ZQ_TRY_ASSIGN(const fs::path target, write_target(path));
  ZQ_TRY_ASSIGN(const std::optional<mode_t> mode, replaced_mode(target));
  // A new list is readable by the user alone (mkostemp's 0600), like the rest
  // of the roaming folder.
  std::string temporary = target.native() + ".XXXXXX";
  // mkostemp rewrites the XXXXXX inside temporary's buffer, so temporary then holds the real name
  // used by rename and unlink. The temporary file lives in the target's folder so that the rename
  // stays on one filesystem.
  FdGuard fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  std::expected<void, IoError> placed = fill(fd, text, mode);
  // The rename only happens after a complete fill; any failure falls through to the cleanup below.
  if (placed && ::rename(temporary.c_str(), target.c_str()) != 0) placed = std::unexpected(IoError::from_errno(errno));
  if (!placed) {
    // The descriptor may already be closed by fill, which close tolerates; the temporary file is
    // then removed so no stray copy remains.
    fd.close();
    ::unlink(temporary.c_str());
    return placed;
  }
  // Make the rename itself durable; the file is in place whatever this gives.
  FdGuard folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened, for example an empty parent path, skips this sync.
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

}  // namespace

// The trailing return only covers a kind value outside the four enumerators.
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
  // A ConfigFolder error carries an empty cause.
  if (!roaming_folder) return std::unexpected(ConfigError(ConfigError::Kind::ConfigFolder, {}));
  // Only builds the path; nothing is created or checked on disk here.
  return ConfigIO(*roaming_folder / kRelativeFolder / kFileName);
}

std::expected<ConfigIO, ConfigError> ConfigIO::create() { return create(zq::base::roaming_app_data()); }

std::string ConfigIO::debug_string() const {
  return fmt::format("ConfigIO {{ path: {} }}", db::quote_debug(helper_common::path_text(path_)));
}

// A missing file is an IO error (ENOENT), not an empty Config.
std::expected<Config, ConfigError> ConfigIO::load() const {
  ZQ_TRY_ASSIGN(const std::string text, read_whole_file(path_));
  // Text that check_utf8 flags becomes an IO InvalidData error before any parsing.
  if (db::check_utf8(text))
    return std::unexpected(
        IoError::with_message(helper_common::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  try {
    // The path is passed as the source name so that parse errors can refer to the file.
    const toml::table root = toml::parse(text, std::string_view(path_.native()));
    return read_config(root);
  } catch (const toml::parse_error& error) {
    // The error's start position gives the line and column quoted in the message.
    const auto& where = error.source().begin;
    return std::unexpected(
        read_error(fmt::format("{} at line {} column {}", error.description(), where.line, where.column)));
  } catch (const std::exception& error) {
    // Any other exception thrown during parsing or reading also becomes a Deserealizarion error
    // carrying what().
    return std::unexpected(read_error(error.what()));
  }
}

std::expected<void, ConfigError> ConfigIO::save(const Config& config) const {
  std::error_code ec;
  // Succeeds when the folders already exist. They are created before the text is rendered, so a
  // Serialization error still leaves them in place.
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  ZQ_TRY_ASSIGN(const std::string text, config_text(config));
  ZQ_TRY(replace_file(path_, text));
  return {};
}

std::expected<std::string, ConfigError> config_text(const Config& config) {
  // Two paths give [workspaces] followed by locations = ["/a", "/b"]; an empty list gives
  // locations = [].
  std::string out = "[workspaces]\nlocations = [";
  bool first = true;
  for (const fs::path& location : config.workspaces.locations) {
    // Any one path flagged by check_utf8 fails the whole text, so nothing is written.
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
