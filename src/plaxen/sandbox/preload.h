// Code and data that libraries load on first use, loaded while the process
// may still open and map files: after confinement a module cannot be read
// (with descriptors) or mapped executable (on its own), and a library would
// go without it, or differently in the two modes.
//
//   - libavfilter, which the first interlaced or HDR picture would load with
//     its libraries;
//   - iconv's converters for every character table of DVB text, which
//     FFmpeg's MPEG-TS demuxer uses for service and provider names (a first
//     byte of 0x20 or more: ISO 6937; 0x01 to 0x0B and 0x10 0x00 N: ISO 8859;
//     0x11 and 0x14: UCS-2; 0x13: GB2312; 0x15: UTF-8). Each stays open for
//     the life of the process, so glibc keeps its module loaded;
//   - time-zone data: TZ is pinned to the file read now, so no later
//     conversion to local time stats or reads /etc/localtime again;
//   - libheif's plug-in folder, scanned by its first initialisation.
//
// Nothing on a decoding path uses the name service (users, hosts).
#pragma once

namespace plaxen::sandbox {

// Call once, single-threaded, before Landlock and the filter. Whatever cannot
// be loaded is left out: the library then does without it in both modes.
void preload_lazy_modules();

}  // namespace plaxen::sandbox
