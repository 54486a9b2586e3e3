// Failures of a generation that lie with the machine the service runs on, not
// with the media: the thumbnails folder could not be made, the service could
// not create the snapshot's file or put it in place, the generator could
// not write the snapshot file (no room, a quota, an I/O error, a read-only
// folder), or the catalogue could not save the outcome because the file
// system refused the write. Such a generation is no try of the media: it is
// not saved as failed, the snapshot keeps its state ("scheduled"), and the
// workspace renders it again once the machine takes writes again
// (scheduling.cpp). Everything else is the media's failure and counts as a
// try, as ever.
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
