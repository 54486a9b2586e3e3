// Speed of the catalogue's stored JSON form: every put writes a record and
// every read and scan parses one, so a scan of a large workspace is as fast as
// these loops.
#include <benchmark/benchmark.h>

#include <string>

#include "quorvel/model/asset.h"
#include "quorvel/model/reference.h"
#include "quorvel/model/transformation.h"
#include "usage.h"

namespace {

using namespace quorvel::model;

// Builds one video asset with every field set, so the timed record carries all its fields; only
// the key is new on each call.
Asset asset() {
  Asset a;
  a.key = Uuid::new_v4();
  a.url = "/shows/demo/Media/Assets/interview_take_12.mov";
  a.width = 1920;
  a.height = 1080;
  a.fps = 29.97f;
  a.duration = 754.25f;
  a.num_audio_channel = 2;
  a.codec_type = "h264";
  a.artist = "Camera A";
  a.title = "Interview";
  a.rotation = 0;
  a.media_type = MediaType::Video;
  a.supports_hw_decode = true;
  a.has_alpha = false;
  // The three dates share one value, chained through the assignments.
  a.date_created = a.date_modified = a.date_last_accessed = 1700000000;
  return a;
}

// Builds a transformation whose four effects each hold three variables of different kinds (a
// float, a colour, a direction), so writing and reading walk nested lists and mixed value types.
Transformation transformation() {
  Transformation t;
  t.key = Uuid::new_v4();
  for (int i = 0; i < 4; ++i) {
    zq::data::Effect e;
    // The effect's uuid is the text form of a new model key, wrapped in the zq::data type.
    e.uuid = zq::data::Uuid{Uuid::new_v4().to_string()};
    e.enabled = true;
    e.name = "Effect " + std::to_string(i);
    e.render_id = "fx.render";
    e.category = "Colour";
    e.variables.push_back({"amount", "", zq::data::EffectFloat{0.5f, 0.25f, 0.0f, 1.0f}});
    e.variables.push_back({"tint", "", zq::data::EffectColor{zq::data::Color{1, 0.5f, 0.25f, 1}, std::nullopt}});
    e.variables.push_back({"origin", "", zq::data::EffectDirection{16, 16, 511}});
    t.effects.push_back(std::move(e));
  }
  t.position = 12.5;
  t.width = 320;
  t.height = 180;
  t.flip_mode = FlipMode{1};
  return t;
}

// Times writing only; DoNotOptimize keeps each result alive so the call cannot be dropped as
// unused.
void BM_AssetToJson(benchmark::State& state) {
  const Asset a = asset();
  for (auto _ : state) benchmark::DoNotOptimize(to_json(a));
}
BENCHMARK(BM_AssetToJson);

void BM_AssetFromJson(benchmark::State& state) {
  // The text is written once before the loop, so the loop times parsing alone.
  const std::string text = to_json(asset()).value();
  for (auto _ : state) benchmark::DoNotOptimize(asset_from_json(text));
  // Counts the input bytes parsed, so the report shows a rate: 1,000 iterations of a 600-byte
  // record count 600,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AssetFromJson);

void BM_ReferenceFromJson(benchmark::State& state) {
  // A reference built from two new keys and the nil key.
  const std::string text = to_json(Reference{Uuid::new_v4(), Uuid::new_v4(), Uuid::nil()}).value();
  for (auto _ : state) benchmark::DoNotOptimize(reference_from_json(text));
}
BENCHMARK(BM_ReferenceFromJson);

// Each iteration writes and then parses, so the time is the sum of both directions.
void BM_TransformationRoundTrip(benchmark::State& state) {
  const Transformation t = transformation();
  const std::string text = to_json(t).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(to_json(t));
    benchmark::DoNotOptimize(transformation_from_json(text));
  }
  // Bytes are counted once per iteration even though the record is both written and read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TransformationRoundTrip);

}  // namespace

// Printed by --help, before the library's own options.
constexpr const char* kUsage =
    "Usage: quorvel_model_bench [--help] [Google Benchmark options]\n"
    "\n"
    "Speed of the catalogue's stored JSON form: writing and reading records.\n";

// Defines main for this program.
ZQ_BENCHMARK_MAIN(kUsage)
