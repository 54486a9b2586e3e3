// Failures of a generation that lie with the machine the service runs on, not
// with the media: the generator's fault (generator/fault.h) says Machine (no
// room for the thumbnail, the thumbnails folder, the service's own file
// writes), or the catalogue could not save the outcome because the file
// system refused the write (RocksDB's I/O error). Such a generation is no try
// of the media: it is not saved as failed, the snapshot keeps its state
// ("scheduled"), and it is rendered again once the machine takes writes
// (scheduling.cpp). Everything else is decided by its fault: the media's and
// the child's count as tries.
#pragma once

#include <string_view>

#include "quorvel/workspace/error.h"

namespace quorvel::workspace {

// How a generation's error begins when the thumbnails folder could not be
// made; the system's text follows.
inline constexpr std::string_view kThumbnailsFolderFailure = "Can't create the thumbnails folder: ";

// Whether the failure of a generation (the generator's, as errors::Generator,
// or the saving of its outcome, as errors::Database) lies with the machine.
bool lies_with_machine(const WorkspaceError& failure);

}  // namespace quorvel::workspace
