#include "vxapi/filters.h"

#include <dlfcn.h>

#include <memory>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavfilter/version.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace vxapi {

namespace {

// libavfilter, loaded on first use. Linked in, it would map some thirty
// libraries that its other filters need (GPU, subtitles, speech and more)
// into every plaxen at start: about 40 MB resident, for the few pictures
// that are interlaced, HDR or wide gamut.
struct Avfilter {
  decltype(&::avfilter_graph_alloc) graph_alloc = nullptr;
  decltype(&::avfilter_graph_free) graph_free = nullptr;
  decltype(&::avfilter_get_by_name) get_by_name = nullptr;
  decltype(&::avfilter_graph_create_filter) graph_create_filter = nullptr;
  decltype(&::avfilter_inout_alloc) inout_alloc = nullptr;
  decltype(&::avfilter_inout_free) inout_free = nullptr;
  decltype(&::avfilter_graph_parse_ptr) graph_parse_ptr = nullptr;
  decltype(&::avfilter_graph_config) graph_config = nullptr;
  decltype(&::av_buffersrc_add_frame_flags) buffersrc_add_frame_flags = nullptr;
  decltype(&::av_buffersink_get_frame) buffersink_get_frame = nullptr;

  // Null when the library or one of its functions cannot be found.
  static const Avfilter* get() {
    static const Avfilter* const loaded = [] () -> const Avfilter* {
      const std::string name = fmt::format("libavfilter.so.{}", LIBAVFILTER_VERSION_MAJOR);
      void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) return nullptr;
      static Avfilter api;
      bool found = true;
      const auto bind = [&](auto& function, const char* symbol) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, symbol));
        found = found && function != nullptr;
      };
      bind(api.graph_alloc, "avfilter_graph_alloc");
      bind(api.graph_free, "avfilter_graph_free");
      bind(api.get_by_name, "avfilter_get_by_name");
      bind(api.graph_create_filter, "avfilter_graph_create_filter");
      bind(api.inout_alloc, "avfilter_inout_alloc");
      bind(api.inout_free, "avfilter_inout_free");
      bind(api.graph_parse_ptr, "avfilter_graph_parse_ptr");
      bind(api.graph_config, "avfilter_graph_config");
      bind(api.buffersrc_add_frame_flags, "av_buffersrc_add_frame_flags");
      bind(api.buffersink_get_frame, "av_buffersink_get_frame");
      return found ? &api : nullptr;  // the library stays loaded for good
    }();
    return loaded;
  }
};

struct GraphDeleter {
  void operator()(AVFilterGraph* graph) const noexcept { Avfilter::get()->graph_free(&graph); }
};
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphDeleter>;

// A chain of filters from one source of frames like `like` to one sink.
class Chain {
 public:
  static std::expected<Chain, vxResult> make(const AVFrame& like, const std::string& filters) {
    const Avfilter* api = Avfilter::get();
    if (api == nullptr) return std::unexpected(vxErrorDecode);
    Chain chain;
    chain.api_ = api;
    chain.graph_.reset(api->graph_alloc());
    if (chain.graph_ == nullptr) return std::unexpected(vxErrorDecode);
    const AVRational aspect = like.sample_aspect_ratio.num > 0 ? like.sample_aspect_ratio : AVRational{1, 1};
    const std::string args = fmt::format("video_size={}x{}:pix_fmt={}:time_base=1/25:pixel_aspect={}/{}",
                                         like.width, like.height, like.format, aspect.num, aspect.den);
    AVFilterContext* sink = nullptr;
    if (api->graph_create_filter(&chain.source_, api->get_by_name("buffer"), "in", args.c_str(), nullptr,
                                 chain.graph_.get()) < 0 ||
        api->graph_create_filter(&sink, api->get_by_name("buffersink"), "out", nullptr, nullptr,
                                 chain.graph_.get()) < 0) {
      return std::unexpected(vxErrorDecode);
    }
    chain.sink_ = sink;
    AVFilterInOut* outputs = api->inout_alloc();
    AVFilterInOut* inputs = api->inout_alloc();
    int status = outputs != nullptr && inputs != nullptr ? 0 : AVERROR(ENOMEM);
    if (status == 0) {
      outputs->name = av_strdup("in");
      outputs->filter_ctx = chain.source_;
      inputs->name = av_strdup("out");
      inputs->filter_ctx = sink;
      status = api->graph_parse_ptr(chain.graph_.get(), filters.c_str(), &inputs, &outputs, nullptr);
    }
    api->inout_free(&inputs);
    api->inout_free(&outputs);
    if (status < 0 || api->graph_config(chain.graph_.get(), nullptr) < 0) return std::unexpected(vxErrorDecode);
    return chain;
  }

  // Sends a copy of `frame` (its pixels shared, not copied) into the chain.
  bool push(const AVFrame& frame) {
    return api_->buffersrc_add_frame_flags(source_, const_cast<AVFrame*>(&frame), AV_BUFFERSRC_FLAG_KEEP_REF) >= 0;
  }
  bool close() { return api_->buffersrc_add_frame_flags(source_, nullptr, 0) >= 0; }

  // Every frame the chain has made so far.
  std::vector<FramePtr> pull() {
    std::vector<FramePtr> out;
    for (;;) {
      FramePtr frame(av_frame_alloc());
      if (frame == nullptr || api_->buffersink_get_frame(sink_, frame.get()) < 0) return out;
      out.push_back(std::move(frame));
    }
  }

 private:
  const Avfilter* api_ = nullptr;
  GraphPtr graph_;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
};

// bwdif looks at two lines above and below: smaller pictures are left as they are.
constexpr int kSmallestDeinterlaced = 4;

}  // namespace

bool preload_filters() { return Avfilter::get() != nullptr; }

std::expected<FramePtr, vxResult> deinterlace(AVFrame* before, AVFrame& frame, AVFrame* after,
                                              std::optional<bool> top_first) {
  if (frame.width < kSmallestDeinterlaced || frame.height < kSmallestDeinterlaced) {
    return FramePtr(av_frame_clone(&frame));
  }
  if (top_first) {
    for (AVFrame* each : {before, &frame, after}) {
      if (each != nullptr) each->top_field_first = *top_first ? 1 : 0;
    }
  }
  // One frame out for each frame in, each made from its own two fields and
  // those of its neighbours; parity from each frame's own flag.
  auto chain = Chain::make(frame, "bwdif=mode=send_frame:parity=auto:deint=all");
  if (!chain) return std::unexpected(chain.error());
  const auto same_picture = [&](const AVFrame* other) {
    return other != nullptr && other->width == frame.width && other->height == frame.height &&
           other->format == frame.format;
  };
  std::size_t index = 0;  // of the wanted frame among those that come out
  if (same_picture(before)) {
    if (!chain->push(*before)) return std::unexpected(vxErrorDecode);
    index = 1;
  }
  if (!chain->push(frame)) return std::unexpected(vxErrorDecode);
  if (same_picture(after) && !chain->push(*after)) return std::unexpected(vxErrorDecode);
  if (!chain->close()) return std::unexpected(vxErrorDecode);
  std::vector<FramePtr> out = chain->pull();
  if (out.size() <= index) return std::unexpected(vxErrorDecode);
  return std::move(out[index]);
}

std::expected<FramePtr, vxResult> to_linear_bt709(const AVFrame& frame, const ColourTags& tags, int width,
                                                  int height) {
  // zimg scales in the source's own encoding, then converts: the matrix is
  // undone, the transfer inverted (PQ and HLG as a display shows them,
  // scaled so that 1.0 is SDR white), the primaries moved to BT.709.
  const std::string filters = fmt::format(
      "zscale=w={}:h={}:filter=bicubic:matrixin={}:rangein={}:primariesin={}:transferin={}:npl={}:"
      "matrix=gbr:range=full:primaries=bt709:transfer=linear,format=gbrpf32le",
      width, height, static_cast<int>(tags.matrix), tags.full_range ? "full" : "limited",
      static_cast<int>(tags.primaries), static_cast<int>(tags.transfer), kSdrWhiteNits);
  auto chain = Chain::make(frame, filters);
  if (!chain) return std::unexpected(chain.error());
  if (!chain->push(frame) || !chain->close()) return std::unexpected(vxErrorDecode);
  std::vector<FramePtr> out = chain->pull();
  if (out.empty()) return std::unexpected(vxErrorDecode);
  return std::move(out.front());
}

}  // namespace vxapi
