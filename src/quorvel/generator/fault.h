// Whose fault a failed generation is.
//
// The fault is decided where the facts are known (the exchange with the
// child, the service's own file writes, the free room of the thumbnails'
// file system, the catalogue's status code) and travels with the error as a
// value; nothing downstream sorts failures by the text of a message.
//
//   Media    the file itself: the child's error answer for it, no media
//            information, a thumbnail that is no JPEG of the asked size, a
//            thumbnail that cannot fit under the child's file-size limit.
//            A try of the file (the retry rule applies).
//   Child    the child ended, broke the protocol (an answer that does not
//            decode) or passed its deadline while it had the request. A try
//            of the file; the next request goes to a fresh child.
//   Untaken  no child took the request: the child had ended or was out of
//            step before it read it, or no child could be started. Not a try:
//            the request waits for a (fresh) child.
//   Machine  the service's own environment: no room, the thumbnails folder,
//            its own file writes, the catalogue's I/O. Not a try: the
//            generation is held and done again once the machine takes writes.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::generator {

enum class Fault : std::uint8_t { Media, Child, Untaken, Machine };

// Whether a failure of this kind counts as one of a file version's tries.
constexpr bool counts_as_try(Fault fault) { return fault == Fault::Media || fault == Fault::Child; }

constexpr std::string_view fault_name(Fault fault) {
  switch (fault) {
    case Fault::Media: return "media";
    case Fault::Child: return "child";
    case Fault::Untaken: return "untaken";
    case Fault::Machine: return "machine";
  }
  return "unknown";
}

}  // namespace quorvel::generator
