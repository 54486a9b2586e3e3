// How plaxen's memory follows its work. The buffers of a snapshot (decoded
// pictures of tens of megabytes each at 2160p) are freed when it is done;
// given back to the system at once, the next snapshot would take them back
// page by page, each page zeroed by the kernel, which costs a 2160p HEVC
// snapshot at a key frame about half its time. So freed memory is kept for
// reuse while requests keep coming, a few seconds apart at most (as they do
// while the service works through a folder), and given back once plaxen has
// been idle for kIdleRelease.
#pragma once

#include <chrono>

namespace plaxen {

inline constexpr std::chrono::seconds kIdleRelease{5};

// Makes the allocator keep freed memory, and serve blocks of up to 32 MiB
// (a 2160p 4:2:0 10-bit picture is 25 MB) from it rather than from fresh
// mappings of their own. Process-wide; call once at start.
void keep_freed_memory();

// Gives freed memory back to the system.
void release_freed_memory() noexcept;

}  // namespace plaxen
