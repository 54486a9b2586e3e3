// A stand-in for plaxen in tests. It answers each framed request on standard
// input by its mode: the content of the input file when it can be read (so a
// test can change a file's behaviour), otherwise the input's last component
// (the whole input when it has no folder):
//
//   "error:<text>"  an error answer with that text
//   "exit:<code>"   exits with that code, unanswered
//   "oversize"      announces a 1,048,577-byte answer and sends nothing more
//   "exact"         a valid answer of exactly 1,048,576 bytes
//   "close"         closes its standard output and waits for its input to end
//   "garbage"       an answer that does not decode
//   "noresult"      an envelope without a result
//   "nometadata"    a response without media information
//   "flaky"         an error answer the first time it sees the input, then as below
//   "audio"         audio media information, no file written
//   "nowrite"       video media information, no file written
//   "gate:<mode>"   creates "<input>.waiting" holding its process id, waits
//                   until the file "<input>.go" exists, removes both, then <mode>
//   anything else   writes the output file (by rename, as plaxen does; ends with
//                   exit code 1 when it cannot, as plaxen does) and answers video
//                   media information: url = the input, title = its process id,
//                   codec = the number of requests it has read, artist = its
//                   share of the cores (PLAXEN_CORES) or "all"
//
// From its environment, at its start:
//
//   ZQ_FAKE_GENERATOR_STARTS        a file to which it appends its process id
//   ZQ_FAKE_GENERATOR_END_AT_START  "<code>": exits with that code before it
//                                   reads anything; "signal:<n>": raises signal n
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helper-common/packet.h"
#include "proto/plaxen.h"

namespace {

namespace fs = std::filesystem;
using plaxen::proto::ResponseEnvelope;

bool answer(const ResponseEnvelope& envelope) {
  return helper_common::write_packet_fd(STDOUT_FILENO, plaxen::proto::encode_snapshot_response(envelope)).has_value();
}

// An envelope with a url of the length that makes its encoding `size` bytes.
std::vector<std::uint8_t> answer_of_size(std::size_t size) {
  for (std::size_t length = size - 16; length < size; ++length) {
    plaxen::proto::MediaInfo info;
    info.url.assign(length, 'u');
    auto bytes = plaxen::proto::encode_snapshot_response(ResponseEnvelope{plaxen::proto::Response{info}});
    if (bytes.size() == size) return bytes;
  }
  return {};
}

std::string mode_of(const std::string& input) {
  std::ifstream in(input, std::ios::binary);
  if (in) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!content.empty() && (content.back() == '\n' || content.back() == ' ')) content.pop_back();
    return content;
  }
  const auto slash = input.rfind('/');
  return slash == std::string::npos ? input : input.substr(slash + 1);
}

bool write_by_rename(const std::string& output) {
  const std::string temporary = output + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary);
    out << "\xff\xd8\xff not really a jpeg";
    if (!out) return false;
  }
  std::error_code error;
  fs::rename(temporary, output, error);
  return !error;
}

// Keeps the record of its start and ends there when the test asks.
void start_as_asked() {
  if (const char* starts = std::getenv("ZQ_FAKE_GENERATOR_STARTS")) {
    std::ofstream(starts, std::ios::app) << ::getpid() << '\n';
  }
  const char* end = std::getenv("ZQ_FAKE_GENERATOR_END_AT_START");
  if (end == nullptr || *end == '\0') return;
  const std::string how = end;
  if (how.starts_with("signal:")) {
    const int number = std::stoi(how.substr(7));
    ::signal(number, SIG_DFL);
    ::raise(number);
    std::exit(1);
  }
  std::exit(std::stoi(how));
}

}  // namespace

int main() {
  start_as_asked();
  ::signal(SIGPIPE, SIG_IGN);
  int count = 0;
  std::set<std::string> seen;
  while (true) {
    auto packet = helper_common::read_packet_fd(STDIN_FILENO);
    if (!packet) return 1;
    auto request = plaxen::proto::decode_snapshot_request(*packet);
    if (!request) return 1;
    ++count;
    const std::string& input = request->input;
    std::string mode = mode_of(input);
    if (mode.starts_with("gate:")) {
      const fs::path go = input + ".go";
      const fs::path waiting = input + ".waiting";
      std::ofstream(waiting) << ::getpid();
      while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      fs::remove(go);
      fs::remove(waiting);
      mode = mode.substr(5);
    }
    if (mode == "flaky") mode = seen.insert(input).second ? "error:flaky" : "";
    bool sent = true;
    if (mode.starts_with("error:")) {
      sent = answer(ResponseEnvelope{plaxen::proto::Error{mode.substr(6)}});
    } else if (mode.starts_with("exit:")) {
      return std::stoi(mode.substr(5));
    } else if (mode == "oversize") {
      const auto header = helper_common::encode_packet_header(helper_common::kMaxPacketSize + 1);
      sent = ::write(STDOUT_FILENO, header.data(), header.size()) == static_cast<ssize_t>(header.size());
    } else if (mode == "exact") {
      sent = helper_common::write_packet_fd(STDOUT_FILENO, answer_of_size(helper_common::kMaxPacketSize)).has_value();
    } else if (mode == "close") {
      ::close(STDOUT_FILENO);
    } else if (mode == "garbage") {
      sent = helper_common::write_packet_fd(STDOUT_FILENO, std::vector<std::uint8_t>{0xff, 0xff, 0xff}).has_value();
    } else if (mode == "noresult") {
      sent = answer(ResponseEnvelope{});
    } else if (mode == "nometadata") {
      sent = answer(ResponseEnvelope{plaxen::proto::Response{}});
    } else {
      plaxen::proto::MediaInfo info;
      info.url = input;
      info.title = std::to_string(::getpid());
      info.codec = std::to_string(count);
      const char* cores = std::getenv(plaxen::proto::kCoresVariable);
      info.artist = cores != nullptr ? cores : "all";
      info.width = 64;
      info.height = 48;
      info.content_type = mode == "audio" ? 1 : 3;
      if (mode != "audio" && mode != "nowrite" && !write_by_rename(request->output)) return 1;
      sent = answer(ResponseEnvelope{plaxen::proto::Response{info}});
    }
    if (!sent && mode != "close") return 1;
  }
}
