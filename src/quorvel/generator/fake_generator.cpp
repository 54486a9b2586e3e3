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
//   "hang"          never answers (and never exits on its own)
//   "notjpeg"       writes a file that is no JPEG, answers video media information
//   "polyglot"      writes a page of HTML between a JPEG's first and last
//                   marker, answers video media information
//   "huge"          writes a JPEG grown to 256 MiB, answers video media information
//   "twice"         answers video media information twice
//   "answer-exit"   answers video media information, then exits with code 0
//   "rewrite"       writes the JPEG, answers video media information, and a
//                   moment later writes a page of HTML over the file through a
//                   copy of its descriptor and cuts the file short
//   "hold:<MiB>"    takes and touches that much memory for good, then as below
//   "stderr:<text>" writes <text> to its standard error, then as below
//   "flood:<n>"     writes n lines to its standard error, then as below
//   "read-stderr"   tries to read one byte from its descriptor 2 and answers
//                   the error "descriptor 2: " + the outcome
//   "gate:<mode>"   creates "<input>.waiting" holding its process id, waits
//                   until the file "<input>.go" exists, removes both, then <mode>
//   "full:<file>"   while <file> exists, the answer plaxen gives when there is no
//                   room for the snapshot file; afterwards as below
//   anything else   writes the output file (into the descriptor the service
//                   handed over, or by rename as plaxen does on its own;
//                   answers plaxen's error when it cannot) and answers video
//                   media information: url = the input, title = its process id,
//                   codec = the number of requests it has read, artist = its
//                   share of the cores (PLAXEN_CORES) or "all"
//
// Like plaxen, it takes each request's files from descriptor 3 when that is
// a Unix socket (started by the service) and writes into the output
// descriptor; on its own it writes the output path by rename. It ends with
// exit code 1 when it cannot write.
//
// From its environment, at its start:
//
//   ZQ_FAKE_GENERATOR_STARTS        a file to which it appends its process id
//   ZQ_FAKE_GENERATOR_END_AT_START  "<code>": exits with that code before it
//                                   reads anything; "signal:<n>": raises signal n
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helper-common/descriptor_passing.h"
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

// The marker structure of a 64 x 48 JPEG (its scan holds no real picture).
using namespace std::string_view_literals;
constexpr std::string_view kFakeJpeg =
    "\xff\xd8"                                                   // SOI
    "\xff\xc0\x00\x0b\x08\x00\x30\x00\x40\x01\x01\x11\x00"         // SOF0: 64 x 48, one component
    "\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00"                     // SOS
    "\x12\x34\xff\x00\x56"                                         // entropy-coded data
    "\xff\xd9"sv;                                                // EOI
constexpr std::string_view kHtml = "<html><script>alert(1)</script></html>";

std::string os_error_text(int error) {
  return std::error_code(error, std::generic_category()).message() + " (os error " + std::to_string(error) + ")";
}

// Nothing, or why the file could not be written.
std::optional<std::string> write_file(const std::string& output, int output_fd, std::string_view content) {
  if (output_fd >= 0) {
    const ssize_t written = ::write(output_fd, content.data(), content.size());
    if (written == static_cast<ssize_t>(content.size())) return std::nullopt;
    return os_error_text(written < 0 ? errno : ENOSPC);
  }
  const std::string temporary = output + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary);
    out << content;
    if (!out) return os_error_text(ENOENT);
  }
  std::error_code error;
  fs::rename(temporary, output, error);
  if (error) return error.message() + " (os error " + std::to_string(error.value()) + ")";
  return std::nullopt;
}

// plaxen's answer when the snapshot file could not be written.
std::string unwritten(const std::string& why) { return std::string(plaxen::proto::kOutputFailure) + why; }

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
  const bool descriptors = helper_common::is_unix_socket(helper_common::kRequestFilesDescriptor);
  int count = 0;
  std::set<std::string> seen;
  while (true) {
    auto packet = helper_common::read_packet_fd(STDIN_FILENO);
    if (!packet) return 1;
    auto request = plaxen::proto::decode_snapshot_request(*packet);
    if (!request) return 1;
    ++count;
    helper_common::RequestFiles files;
    if (descriptors) {
      auto received = helper_common::receive_request_files(helper_common::kRequestFilesDescriptor);
      if (!received) return 1;
      files = std::move(*received);
    }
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
    if (mode.starts_with("hold:")) {
      const std::size_t bytes = std::stoul(mode.substr(5)) << 20;
      void* held = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (held != MAP_FAILED) std::memset(held, 1, bytes);
      mode = "";
    }
    if (mode.starts_with("stderr:")) {
      const std::string text = mode.substr(7);
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      mode = "";
    }
    if (mode.starts_with("flood:")) {
      std::string lines;
      for (int line = std::stoi(mode.substr(6)); line > 0; --line) lines += "av_log: a line of the flood\n";
      (void)!::write(STDERR_FILENO, lines.data(), lines.size());
      mode = "";
    }
    if (mode == "read-stderr") {
      char byte = 0;
      const ssize_t got = ::read(STDERR_FILENO, &byte, 1);
      mode = "error:descriptor 2: " + std::string(got >= 0 ? "read" : std::strerror(errno));
    }
    if (mode == "flaky") mode = seen.insert(input).second ? "error:flaky" : "";
    if (mode.starts_with("full:"))
      mode = fs::exists(mode.substr(5)) ? "error:" + unwritten("No space left on device (os error 28)") : "";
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
    } else if (mode == "hang") {
      while (true) ::pause();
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
      std::string content(mode == "notjpeg" ? std::string_view("GIF89a") : kFakeJpeg);
      if (mode == "polyglot") content = "\xff\xd8" + std::string(kHtml) + "\xff\xd9";
      const std::optional<std::string> failed =
          mode == "audio" || mode == "nowrite" ? std::nullopt : write_file(request->output, files.output(), content);
      if (mode == "huge" && !failed) (void)!::ftruncate(files.output(), off_t{256} << 20);
      // A copy of the thumbnail's descriptor that outlives the request.
      const int kept = mode == "rewrite" ? ::dup(files.output()) : -1;
      if (failed) {
        sent = answer(ResponseEnvelope{plaxen::proto::Error{unwritten(*failed)}});
      } else {
        if (mode == "twice") {
          // Both in one write: the second is there as soon as the first.
          auto frame = plaxen::proto::encode_snapshot_response(ResponseEnvelope{plaxen::proto::Response{info}});
          const auto header = helper_common::encode_packet_header(frame.size());
          std::string both(header.begin(), header.end());
          both.append(frame.begin(), frame.end());
          both += both;
          sent = ::write(STDOUT_FILENO, both.data(), both.size()) == static_cast<ssize_t>(both.size());
        } else {
          sent = answer(ResponseEnvelope{plaxen::proto::Response{info}});
        }
        if (mode == "answer-exit") return 0;
      }
      if (kept >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)!::pwrite(kept, kHtml.data(), kHtml.size(), 0);
        (void)!::ftruncate(kept, static_cast<off_t>(kHtml.size()));
        ::close(kept);
      }
    }
    if (!sent && mode != "close") return 1;
  }
}
