#include "plaxen/sandbox/preload.h"

#include <iconv.h>

#include <cstdlib>
#include <ctime>

#include "vxapi/filters.h"
#include "vxapi/stills/heif_picture.h"

namespace plaxen::sandbox {

namespace {

// The tables FFmpeg's MPEG-TS demuxer converts DVB text from, by the names it
// gives iconv (its "KSC_5601" is unknown to glibc and never converts).
constexpr const char* kDvbCharsets[] = {
    "ISO6937",     "ISO-8859-1",  "ISO-8859-2",  "ISO-8859-3",  "ISO-8859-4", "ISO-8859-5",
    "ISO-8859-6",  "ISO-8859-7",  "ISO-8859-8",  "ISO-8859-9",  "ISO-8859-10", "ISO-8859-11",
    "ISO-8859-13", "ISO-8859-14", "ISO-8859-15", "UCS-2BE",     "GB2312",     "UTF-8",
};

void keep_converters_loaded() {
  for (const char* charset : kDvbCharsets) {
    // Never closed: a closed converter's module may be unloaded, and a later
    // conversion would then load it again.
    (void)::iconv_open("UTF-8", charset);
  }
}

void pin_time_zone() {
  // Unset, glibc checks /etc/localtime at each conversion to local time; set
  // to the same file, it reads it once, here.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
  ::tzset();
}

}  // namespace

void preload_lazy_modules() {
  (void)vxapi::preload_filters();
  keep_converters_loaded();
  pin_time_zone();
  vxapi::start_heif();
}

}  // namespace plaxen::sandbox
