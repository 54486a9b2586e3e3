#include "quorvel/generator/error.h"

#include <gtest/gtest.h>

namespace quorvel::generator {
namespace {

using helper_common::IoError;
using helper_common::IoErrorKind;

TEST(GeneratorClientErrorTest, TextsAndDebugForms) {
  struct Case {
    GeneratorClientError error;
    std::string text;
    std::string debug;
  };
  const std::vector<Case> cases{
      {GeneratorClientError::Io{IoError::of(IoErrorKind::UnexpectedEof)}, "Input output error unexpected end of file",
       "Io(Kind(UnexpectedEof))"},
      {GeneratorClientError::Protobuf{zq::wire::DecodeError{"invalid varint", {}}},
       "Protobuf error failed to decode Protobuf message: invalid varint",
       "Protobuf(DecodeError { description: \"invalid varint\", stack: [] })"},
      {GeneratorClientError::Generator{"Invalid File"}, "Generator error Invalid File", "Generator(\"Invalid File\")"},
      {GeneratorClientError::NoResult{}, "No result", "NoResult"},
      {GeneratorClientError::NoMetadata{}, "No metadata", "NoMetadata"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(GeneratorErrorTest, TextsAndDebugForms) {
  const GeneratorError generator = GeneratorError::generator(GeneratorClientError::Generator{"Invalid File"});
  EXPECT_EQ(generator.to_string(), "Thumbnail generation error: Generator error Invalid File");
  EXPECT_EQ(generator.debug_string(), "Generator(\"Generator error Invalid File\")");
  const GeneratorError mailbox = GeneratorError::mailbox(actor::MailboxError::Closed);
  EXPECT_EQ(fmt::format("{}", mailbox), "Actor error: Mailbox has closed");
  EXPECT_EQ(mailbox.debug_string(), "Mailbox(Closed)");
}

}  // namespace
}  // namespace quorvel::generator
