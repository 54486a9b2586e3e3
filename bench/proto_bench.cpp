// Throughput of the protobuf codec on the messages that cross the pipes most:
// a StartResponse with many reference states, a host request carrying a
// transformation with effects, and the generator's answer.
#include <benchmark/benchmark.h>

#include <string>

#include "proto/plaxen.h"
#include "proto/quorvel.h"
#include "usage.h"

namespace {

namespace q = quorvel::proto;
namespace p = plaxen::proto;
namespace d = zq::data;

// Every field but the url is fixed, so messages built from different indices differ only in the
// digits of `i`.
p::MediaInfo media_info(int i) {
  p::MediaInfo info;
  info.url = "/shows/demo/Media/Assets/clip_" + std::to_string(i) + ".mov";
  info.width = 1920;
  info.height = 1080;
  info.fps = 29.97f;
  info.duration = 120.5f;
  info.num_audio_channels = 2;
  info.codec = "h264";
  info.content_type = 3;
  return info;
}

q::ServerMessage start_reply(int references) {
  q::StartResponse start;
  for (int i = 0; i < references; ++i) {
    q::SnapshotReady ready{media_info(i),
                           q::Thumbnail{"/meta/Thumbnails/" + std::to_string(i) + ".jpg"}};
    // The uuid ends in 10 + i % 90, which stays between 10 and 99 and keeps it 36 characters long;
    // past 90 references the uuids repeat, e.g. i = 0 and i = 90 both end in "10".
    start.references.push_back({"123e4567-e89b-12d3-a456-4266141740" + std::to_string(10 + i % 90),
                                std::move(ready)});
  }
  // The StartResponse is wrapped as a successful response to request "request-1", the form in
  // which it reaches a host.
  return {q::ResponseEnvelope{q::Header{"request-1"}, q::Response{std::move(start)}}};
}

d::Transformation transformation(int effects) {
  d::Transformation t;
  t.position = 1.5f;
  t.width = 320;
  t.height = 180;
  t.rotation = -90;
  // Each effect has four float variables of the same shape, so the encoded size grows linearly
  // with `effects`.
  for (int i = 0; i < effects; ++i) {
    d::Effect effect;
    effect.uuid = d::Uuid{"123e4567-e89b-12d3-a456-426614174000"};
    effect.enabled = true;
    effect.name = "Colour balance";
    effect.render_id = "colour_balance";
    for (int v = 0; v < 4; ++v) {
      d::EffectVariable variable;
      variable.name = "amount";
      variable.type = d::EffectFloat{0.5f, 0.0f, -1.0f, 1.0f};
      effect.variables.push_back(variable);
    }
    t.effects.push_back(std::move(effect));
  }
  return t;
}

void BM_EncodeStartResponse(benchmark::State& state) {
  const auto message = start_reply(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  // The message is built once outside the loop, so only encoding is timed; the encoded sizes are
  // summed so SetBytesProcessed reports a byte rate, and DoNotOptimize keeps each encoding from
  // being optimised away.
  for (auto _ : state) {
    auto encoded = q::encode_server_message(message);
    bytes += encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// The argument is the number of references in the reply: 1, 100 and 1000.
BENCHMARK(BM_EncodeStartResponse)->Arg(1)->Arg(100)->Arg(1000);

void BM_DecodeApplyTransformation(benchmark::State& state) {
  q::ClientMessage message{q::RequestEnvelope{
      q::Header{"request-2"},
      d::ApplyTransformation{"123e4567-e89b-12d3-a456-426614174000",
                             transformation(static_cast<int>(state.range(0)))}}};
  // The request is encoded once before the loop, so each iteration times decoding the same buffer
  // alone.
  const auto bytes = zq::wire::encode(message);
  for (auto _ : state) {
    auto decoded = q::decode_client_message(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  // Every iteration decodes the same buffer, so the bytes processed are iterations times its size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
// Arg(0) is a transformation with no effects; Arg(8) has eight effects of four variables each.
BENCHMARK(BM_DecodeApplyTransformation)->Arg(0)->Arg(8);

void BM_DecodeSnapshotResponse(benchmark::State& state) {
  // The generator's answer carries the media info of clip 1 and is encoded once, outside the timed
  // loop.
  const auto bytes = p::encode_snapshot_response(p::ResponseEnvelope{p::Response{media_info(1)}});
  for (auto _ : state) {
    auto decoded = p::decode_snapshot_response(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeSnapshotResponse);

}  // namespace

constexpr const char* kUsage =
    "Usage: zq_proto_bench [--help] [Google Benchmark options]\n"
    "\n"
    "Throughput of the protobuf codec on the messages that cross the pipes most:\n"
    "a StartResponse with many reference states, a host request carrying a\n"
    "transformation with effects, and the generator's answer.\n";

ZQ_BENCHMARK_MAIN(kUsage)
