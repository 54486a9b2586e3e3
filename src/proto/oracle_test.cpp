// Differential test against libprotobuf code generated from proto/*.proto:
// random valid messages must encode to the bytes libprotobuf writes, and
// each side must decode the other's output back to the same message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "plaxen.pb.h"
#include "proto/schema.h"
#include "proto/test_hex.h"
#include "quorvel.pb.h"

namespace zq::wire {
namespace {

// Fills any message from its schema with values picked by a seeded generator:
// edge values of every kind, optional messages present or not, lists of zero
// to three elements, any oneof arm or none. No -0.0 and no NaN, which this
// codec treats on purpose unlike libprotobuf (see NegativeZeroDiffers).
class RandomMessages {
 public:
  // Seeding makes every run of a test draw the same messages, so a failure repeats with the same
  // values.
  explicit RandomMessages(std::uint32_t seed) : rng_(seed) {}

  template <class M>
  M make() {
    M message{};
    fill(message);
    return message;
  }

 private:
  // Gives a value from 0 to n - 1 by taking the remainder of the next draw; n must not be zero.
  std::size_t pick(std::size_t n) { return rng_() % n; }

  template <class T, std::size_t N>
  T pick_of(const T (&values)[N]) {
    return values[pick(N)];
  }

  // Folds over the schema's field tuple in declaration order and fills each field in turn, so one
  // seed always yields one message.
  template <class M>
  void fill(M& message) {
    std::apply([&](const auto&... fields) { (fill_field(message, fields), ...); },
               Schema<M>::fields);
  }

  void fill_value(bool& value) { value = pick(2) == 1; }
  void fill_value(std::int32_t& value) {
    // 127 and 128 straddle the one- and two-byte varint lengths, and the extremes test the widest
    // encodings; zero is the default and tests an omitted field.
    constexpr std::int32_t kValues[] = {0, 1, -1, -90, 127, 128, 1920, 7,
                                        std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max()};
    value = pick_of(kValues);
  }
  void fill_value(std::uint32_t& value) {
    // 16383 and 16384 straddle the two- and three-byte varint lengths.
    constexpr std::uint32_t kValues[] = {0, 1, 127, 128, 1080, 16383, 16384,
                                         std::numeric_limits<std::uint32_t>::max()};
    value = pick_of(kValues);
  }
  void fill_value(std::int64_t& value) {
    constexpr std::int64_t kValues[] = {0, 1, -1, 1700000000,
                                        std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max()};
    value = pick_of(kValues);
  }
  void fill_value(float& value) {
    // The set holds a subnormal-range value, a value near the float maximum and infinity; NaN is
    // left out because it never compares equal.
    constexpr float kValues[] = {0.0f, 1.5f, -2.25f, 1e-30f, 3.4e38f, 29.97f,
                                 std::numeric_limits<float>::infinity()};
    value = pick_of(kValues);
  }
  void fill_value(double& value) {
    constexpr double kValues[] = {0.0, 0.1, -1e300, 5e-324, 42.0,
                                  -std::numeric_limits<double>::infinity()};
    value = pick_of(kValues);
  }
  void fill_value(std::string& value) {
    // The set holds the empty default, multi-byte UTF-8, a 200-byte string whose length prefix
    // needs two varint bytes, and a string of one NUL byte.
    static const std::string kValues[] = {
        "", "a", "123e4567-e89b-12d3-a456-426614174000", "C:\\Show\\Media\\clip \"1\".mov",
        "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", std::string(200, 'x'), std::string(1, '\0')};
    value = pick_of(kValues);
  }
  template <class N>
  void fill_value(std::optional<N>& value) {
    // Half the time the optional stays empty, which tests an absent nested message.
    if (pick(2) == 0) return;
    value.emplace();
    fill(*value);
  }
  template <class E>
  void fill_value(std::vector<E>& value) {
    // Strings get values and any other element is filled as a message; E must be std::string or a
    // type with a Schema.
    value.resize(pick(4));
    for (auto& element : value) {
      if constexpr (std::is_same_v<E, std::string>) {
        fill_value(element);
      } else {
        fill(element);
      }
    }
  }

  template <class M, class T>
  void fill_field(M& message, const Field<M, T>& field) {
    fill_value(message.*field.member);
  }

  template <class M, class V>
  void fill_field(M& message, const Oneof<M, V>& oneof) {
    // Draw 0 leaves the monostate, meaning no arm is set; draw k sets variant index k. Example:
    // with two arms, pick(3) gives 0, 1 or 2, and 2 emplaces index 2.
    const std::size_t arm = pick(oneof.arms.size() + 1);
    // Only the index that matches the draw emplaces; the emplaced arm is filled as a message, so
    // every arm must have a Schema.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((arm == I + 1 ? fill((message.*oneof.member).template emplace<I + 1>()) : void()), ...);
    }(std::make_index_sequence<Oneof<M, V>::kArms>{});
  }

  std::mt19937 rng_;
};

template <class Ours, class Theirs>
void check_against_oracle(std::uint32_t seed) {
  RandomMessages random(seed);
  for (int i = 0; i < 300; ++i) {
    const Ours message = random.make<Ours>();
    SCOPED_TRACE(debug_string(message));
    const Bytes ours = encode(message);
    // The predicted length must equal the bytes written.
    ASSERT_EQ(encoded_len(message), ours.size());

    Theirs theirs;
    // libprotobuf must accept every message this codec writes.
    ASSERT_TRUE(theirs.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
    const std::string reencoded = theirs.SerializeAsString();
    ASSERT_EQ(theirs.ByteSizeLong(), ours.size());
    // Comparing hex gives a readable diff when libprotobuf writes different bytes.
    ASSERT_EQ(to_hex(Bytes(reencoded.begin(), reencoded.end())), to_hex(ours));

    // Our decoder reads libprotobuf's bytes and must recover the exact message we started from.
    const auto decoded = decode<Ours>(std::span(
        reinterpret_cast<const std::uint8_t*>(reencoded.data()), reencoded.size()));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    ASSERT_EQ(*decoded, message);
  }
}

TEST(OracleTest, ClientMessage) {
  // Each test uses its own seed, so the tests draw different messages.
  check_against_oracle<quorvel::proto::ClientMessage, oracle::quorvel::ClientMessage>(1);
}

TEST(OracleTest, ServerMessage) {
  check_against_oracle<quorvel::proto::ServerMessage, oracle::quorvel::ServerMessage>(2);
}

TEST(OracleTest, SnapshotRequest) {
  check_against_oracle<plaxen::proto::Request, oracle::plaxen::Request>(3);
}

TEST(OracleTest, SnapshotResponse) {
  check_against_oracle<plaxen::proto::ResponseEnvelope, oracle::plaxen::ResponseEnvelope>(4);
}

// The deliberate differences: we leave out -0.0 and drop undeclared fields,
// libprotobuf writes the one and keeps the other.
TEST(OracleTest, NegativeZeroAndUnknownFieldsDiffer) {
  oracle::zq::data::Color theirs;
  theirs.set_red(-0.0f);
  // libprotobuf writes -0.0f as one tag byte plus four float bytes.
  EXPECT_EQ(theirs.ByteSizeLong(), 5u);
  EXPECT_EQ(encoded_len(zq::data::Color{-0.0f, 0, 0, 0}), 0u);

  // Tag 08 is field 1 as a varint with value 5; tag 10 is field 2 with value 1, which libprotobuf
  // keeps and this codec drops.
  const Bytes with_unknown = from_hex("08 05 10 01");
  oracle::zq::data::Ping ping;
  ASSERT_TRUE(ping.ParseFromArray(with_unknown.data(), static_cast<int>(with_unknown.size())));
  EXPECT_EQ(ping.SerializeAsString().size(), 4u);
  EXPECT_EQ(to_hex(encode(decode<zq::data::Ping>(with_unknown).value())), "08 05");
}

}  // namespace
}  // namespace zq::wire
