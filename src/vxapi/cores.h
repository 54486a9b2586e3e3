// How many cores the engine may keep busy. Every thread decision of the
// engine (decoder threads, scaler threads, conversion bands) starts from
// usable_cores(): the machine's online cores, unless the program that runs the
// engine has been given a share of them (a service that runs several
// generators side by side gives each a part of the machine).
#pragma once

namespace vxapi {

// The share given with set_usable_cores, or the online cores (at least 1).
unsigned usable_cores();

// Sets the share (0: the online cores again); call it before the first
// rendering.
void set_usable_cores(unsigned cores);

// The most threads one request decodes or converts a picture on: the usable
// cores, at most eight.
int decoding_threads() noexcept;

}  // namespace vxapi
