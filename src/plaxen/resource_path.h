// Where the engine's resource folder is: "GLSL" beside the running program,
// in the build as in an installation. The confinement grants it for reading
// (sandbox/sandbox.cpp); the generator hands it to the engine.
#pragma once

#include <expected>
#include <string>

#include "helper-common/io_error.h"

namespace plaxen {

// The canonical path of the folder "GLSL" beside the running executable.
std::expected<std::string, helper_common::IoError> resource_path();

}  // namespace plaxen
