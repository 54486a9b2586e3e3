/*
 * Checks the errors' printed forms and faults against fixed expectations: each client variant's
 * text, fmt output and debug form, how GeneratorError is built from client and mailbox errors, and
 * that faults follow the cause unless one is given and survive GeneratorError::generator. The
 * expected strings pin the exact wording, so any change to to_string or debug_string must be
 * matched here. The ENOSPC and ENOENT cases also depend on the system's error messages and
 * numbers.
 */
#include "quorvel/generator/error.h"

#include <gtest/gtest.h>

namespace quorvel::generator {
namespace {

using helper_common::IoError;
using helper_common::IoErrorKind;

// One case per variant of Cause, so all seven branches of both visits run.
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
      {GeneratorClientError::ThumbnailFile{IoError::from_errno(ENOSPC)},
       "Thumbnail file error No space left on device (os error 28)",
       "ThumbnailFile(Os { code: 28, kind: Other, message: \"No space left on device\" })"},
      {GeneratorClientError::BadThumbnail{"of 3 bytes"}, "Bad thumbnail of 3 bytes", "BadThumbnail(\"of 3 bytes\")"},
  };
  // The fmt line checks that the formatter gives exactly to_string's text rather than a rendering
  // of its own.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(GeneratorErrorTest, TextsAndDebugForms) {
  // A Generator client error becomes GeneratorError::Generator holding the whole client text, so
  // both prefixes appear.
  const GeneratorError generator = GeneratorError::generator(GeneratorClientError::Generator{"Invalid File"});
  EXPECT_EQ(generator.to_string(), "Thumbnail generation error: Generator error Invalid File");
  EXPECT_EQ(generator.debug_string(), "Generator(\"Generator error Invalid File\")");
  const GeneratorError mailbox = GeneratorError::mailbox(actor::MailboxError::Closed);
  EXPECT_EQ(fmt::format("{}", mailbox), "Actor error: Mailbox has closed");
  EXPECT_EQ(mailbox.debug_string(), "Mailbox(Closed)");
  // The service's own file failure keeps its kind; a bad file from the child is the child's failure.
  const GeneratorError file =
      GeneratorError::generator(GeneratorClientError::ThumbnailFile{IoError::from_errno(ENOENT)});
  // ASSERT stops the test here if ThumbnailFile was folded into Generator text instead of keeping
  // its own variant.
  ASSERT_NE(file.as<GeneratorError::ThumbnailFile>(), nullptr);
  EXPECT_EQ(file.to_string(), "Thumbnail file error: No such file or directory (os error 2)");
  // BadThumbnail has no counterpart in GeneratorError, so generator() turns it into Generator
  // text.
  const GeneratorError bad = GeneratorError::generator(GeneratorClientError::BadThumbnail{"of 3 bytes"});
  EXPECT_EQ(bad.to_string(), "Thumbnail generation error: Bad thumbnail of 3 bytes");
}

TEST(GeneratorErrorTest, FaultsFollowTheCauseUnlessGivenAndPassUp) {
  struct Case {
    GeneratorClientError error;
    Fault fault;
  };
  // The first five take the usual fault of their cause. The last two are given a fault and expect
  // it to win over the usual one, which would be Child for Io and Media for Generator.
  const Case cases[] = {
      {GeneratorClientError::Io{IoError::from_errno(EPIPE)}, Fault::Child},
      {GeneratorClientError::Generator{"Invalid File"}, Fault::Media},
      {GeneratorClientError::NoMetadata{}, Fault::Media},
      {GeneratorClientError::ThumbnailFile{IoError::from_errno(ENOSPC)}, Fault::Machine},
      {GeneratorClientError::BadThumbnail{"of 3 bytes"}, Fault::Media},
      {GeneratorClientError(GeneratorClientError::Io{IoError::from_errno(EPIPE)}, Fault::Untaken), Fault::Untaken},
      {GeneratorClientError(GeneratorClientError::Generator{"Can't write"}, Fault::Machine), Fault::Machine},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.fault(), c.fault) << c.error.debug_string();
    // generator() must carry the client error's fault over, whichever variant it maps to.
    EXPECT_EQ(GeneratorError::generator(c.error).fault(), c.fault) << c.error.debug_string();
  }
  // A mailbox error has no client error behind it, so its fault comes from GeneratorError's own
  // usual_fault.
  EXPECT_EQ(GeneratorError::mailbox(actor::MailboxError::Closed).fault(), Fault::Untaken);
  // Media and Child count as a try; Untaken and Machine do not.
  EXPECT_TRUE(counts_as_try(Fault::Media));
  EXPECT_TRUE(counts_as_try(Fault::Child));
  EXPECT_FALSE(counts_as_try(Fault::Untaken));
  EXPECT_FALSE(counts_as_try(Fault::Machine));
}

}  // namespace
}  // namespace quorvel::generator
