// The commands of quorvel-cli. Each connects to the service, opens the show
// folder with Start (the service needs a connection's first request to be
// Start), does its work and prints its result on standard output: a table or
// lines for people, JSON with --json. A failure is returned as a Failure (a
// plain sentence and an exit code) for main to print.
//
// Nothing here creates a folder: a show folder without Media/Assets, a file
// that does not exist and a text that is no UUID are refused before the
// service is contacted.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "proto/zq_data.h"
#include "quorvel-cli/session.h"

namespace quorvel::cli {

struct Options {
  std::filesystem::path socket;  // empty: where this user's quorvel listens
  bool json = false;
  std::chrono::milliseconds timeout{60'000};  // for any one answer or state
};

using Outcome = std::expected<void, Failure>;

// Handshake and one Ping (after a Start when a show is named): how long the
// answer took.
Outcome ping(const Options& options, const std::optional<std::filesystem::path>& show);
// The show's references and their states.
Outcome list(const Options& options, const std::filesystem::path& show);
// One new reference per file; waits until each is ready (or failed) and
// prints its metadata and thumbnail. When the service refuses a file, the
// files after it are not sent; those added before it are awaited and printed,
// with the refused file, and the outcome names it.
Outcome add(const Options& options, const std::filesystem::path& show, const std::vector<std::filesystem::path>& files);
// Removes references (with purge, every reference of their media files too).
Outcome remove(const Options& options, const std::filesystem::path& show, const std::vector<std::string>& uuids,
               bool purge);
// A new reference (`dest`, or a new UUID) that shows what `source` shows. An
// existing `dest` is refused unless `replace`.
Outcome duplicate(const Options& options, const std::filesystem::path& show, const std::string& source,
                  const std::optional<std::string>& dest, bool replace);
// Applies the transformation and waits for the new snapshot.
Outcome transform(const Options& options, const std::filesystem::path& show, const std::string& uuid,
                  const zq::data::Transformation& transformation);
// Prints every pushed state as it comes, until the service ends the connection.
Outcome watch(const Options& options, const std::filesystem::path& show);

// The checks made before connecting, for the tests as well.
std::expected<std::filesystem::path, Failure> show_folder(const std::filesystem::path& given);
std::expected<std::filesystem::path, Failure> media_file(const std::filesystem::path& given);
std::expected<std::string, Failure> reference_uuid(const std::string& given);

}  // namespace quorvel::cli
