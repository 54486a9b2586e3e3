// Whether a media file that cannot be opened is out of reach rather than
// gone: its drive was unplugged, or its share fails.
//
// A generation whose media is out of reach is no fault of the file (the
// catalogue must not mark it failed): it is a fault of the machine, held and
// done again once the folder is back (fault.h). A file deleted from a folder
// that is still there is the file's own fault, as is anything this cannot
// tell.
//
// Out of reach:
//   - opening the file fails with EIO, ENOTCONN, ESTALE, ENODEV, EHOSTDOWN,
//     EHOSTUNREACH, ETIMEDOUT or ECONNABORTED (a share that errors);
//   - the file's folder is missing, and the nearest folder above it that is
//     there lies where removable drives and shares are mounted (/media,
//     /run/media, /mnt, with up to two folders below them): the mount point,
//     or the folder that held it. A folder deleted elsewhere is the file's
//     fault: an empty folder cannot be told from a mount point left behind.
// Blocks as long as the file system does: call it off the event loop.
#pragma once

#include <filesystem>

namespace quorvel::generator {

// From the error that opening the file gave (errno), and the folders above it.
bool media_out_of_reach(const std::filesystem::path& media, int open_error);

// Tries to open the file for reading: false when it opens.
bool media_out_of_reach(const std::filesystem::path& media);

}  // namespace quorvel::generator
