// A stand-in for plaxen in generator-control tests. It answers each framed
// request on standard input by what the request's input says:
//
//   "error:<text>"  an error answer with that text
//   "exit:<code>"   exits with that code, unanswered
//   "oversize"      announces a 1,048,577-byte answer and sends nothing more
//   "exact"         a valid answer of exactly 1,048,576 bytes
//   "close"         closes its standard output and waits for its input to end
//   "garbage"       an answer that does not decode
//   "noresult"      an envelope without a result
//   "nometadata"    a response without media information
//   anything else   media information: url = the input, title = its process id,
//                   codec = the number of requests it has read
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helper-common/packet.h"
#include "proto/plaxen.h"

namespace {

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

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  int count = 0;
  while (true) {
    auto packet = helper_common::read_packet_fd(STDIN_FILENO);
    if (!packet) return 1;
    auto request = plaxen::proto::decode_snapshot_request(*packet);
    if (!request) return 1;
    ++count;
    const std::string& input = request->input;
    bool sent = true;
    if (input.starts_with("error:")) {
      sent = answer(ResponseEnvelope{plaxen::proto::Error{input.substr(6)}});
    } else if (input.starts_with("exit:")) {
      return std::stoi(input.substr(5));
    } else if (input == "oversize") {
      const auto header = helper_common::encode_packet_header(helper_common::kMaxPacketSize + 1);
      sent = ::write(STDOUT_FILENO, header.data(), header.size()) == static_cast<ssize_t>(header.size());
    } else if (input == "exact") {
      sent = helper_common::write_packet_fd(STDOUT_FILENO, answer_of_size(helper_common::kMaxPacketSize)).has_value();
    } else if (input == "close") {
      ::close(STDOUT_FILENO);
    } else if (input == "garbage") {
      sent = helper_common::write_packet_fd(STDOUT_FILENO, std::vector<std::uint8_t>{0xff, 0xff, 0xff}).has_value();
    } else if (input == "noresult") {
      sent = answer(ResponseEnvelope{});
    } else if (input == "nometadata") {
      sent = answer(ResponseEnvelope{plaxen::proto::Response{}});
    } else {
      plaxen::proto::MediaInfo info;
      info.url = input;
      info.title = std::to_string(::getpid());
      info.codec = std::to_string(count);
      info.content_type = 3;
      sent = answer(ResponseEnvelope{plaxen::proto::Response{info}});
    }
    if (!sent && input != "close") return 1;
  }
}
