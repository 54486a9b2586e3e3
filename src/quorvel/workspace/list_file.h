// The workspace list file: the folders of the open workspaces, reopened at the
// next start of the service. It is <roaming>/Corvane/Lumaris/media-manager.toml:
//
//   [workspaces]
//   locations = ["/home/u/Shows/Easter 2024", "/home/u/Shows/Sunday"]
//
// Reading takes any TOML with that structure (other keys are skipped) and
// rejects the whole file when anything of the structure is wrong. Writing
// produces exactly the two lines above (all paths on one line) and replaces the
// file atomically: the text goes to a temporary file in the same folder, is
// flushed to the disk and then renamed over the old file, so that a crash
// leaves either the old list or the new one, never half of one.
//
// A list file that is a symbolic link is written through it: the temporary
// file goes beside the file the links lead to, and replaces that one; the link
// stays. The replaced file keeps its permission bits (a new one is the user's
// alone). A list file that may not be written is left as it is (IO error
// "Permission denied"): one we have no write access to, one in a folder we
// have no write access to, and one without any write permission bit, or in a
// folder without any, even when the process could write it anyway (root).
//
//   auto io = ConfigIO::create();                     // the user's roaming folder
//   auto config = io->load();                         // Config or ConfigError
//   io->save(Config{{.locations = {root}}});
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helper-common/io_error.h"

namespace quorvel::workspace {

class ConfigError {
 public:
  enum class Kind {
    IO,                // reading the file, creating its folder or writing it (also: not UTF-8)
    ConfigFolder,      // no roaming folder
    Serialization,     // a path that cannot be written as TOML text
    Deserealizarion,   // not TOML, or not the structure above
  };

  ConfigError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  // An I/O failure of reading or writing the file: IO with the error's text.
  ConfigError(const helper_common::IoError& error)  // NOLINT: implicit on purpose
      : ConfigError(Kind::IO, error.to_string()) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& cause() const noexcept { return cause_; }

  // "IO error: No such file or directory (os error 2)",
  // "Can't determine config folder location", "Can't write toml file: ...",
  // "Can't read toml file: ...".
  std::string to_string() const;
  // The variant's name with the cause in parentheses: "IO(...)"; "ConfigFolder".
  std::string debug_string() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;

 private:
  Kind kind_;
  std::string cause_;
};

struct Workspaces {
  std::vector<std::filesystem::path> locations;
  friend bool operator==(const Workspaces&, const Workspaces&) = default;
};

// The root table of the file.
struct Config {
  Workspaces workspaces;
  friend bool operator==(const Config&, const Config&) = default;
};

class ConfigIO {
 public:
  inline static const std::filesystem::path kRelativeFolder = "Corvane/Lumaris";
  inline static const std::filesystem::path kFileName = "media-manager.toml";

  // The list file under the given roaming folder; ConfigFolder when there is none.
  static std::expected<ConfigIO, ConfigError> create(const std::optional<std::filesystem::path>& roaming_folder);
  // The same under the user's roaming folder (zq::base::roaming_app_data).
  static std::expected<ConfigIO, ConfigError> create();

  const std::filesystem::path& path() const noexcept { return path_; }

  std::expected<Config, ConfigError> load() const;
  std::expected<void, ConfigError> save(const Config& config) const;

  // ConfigIO { path: "/home/u/.config/Corvane/Lumaris/media-manager.toml" }
  std::string debug_string() const;

 private:
  explicit ConfigIO(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

// The file's text as the service writes it; Serialization when a path is not
// valid UTF-8 ("path contains invalid UTF-8 characters").
std::expected<std::string, ConfigError> config_text(const Config& config);

}  // namespace quorvel::workspace
