#include "quorvel/workspace/list_file.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "zqlog/test_folder.h"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using zqlog::testing::read_file;
using zqlog::testing::TestFolder;
using zqlog::testing::write_file;

class ListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(roaming.path().empty());
    auto created = ConfigIO::create(roaming.path());
    ASSERT_TRUE(created);
    io.emplace(std::move(*created));
  }

  void write_list(const std::string& text) {
    fs::create_directories(io->path().parent_path());
    write_file(io->path(), text);
  }
  // Files in the list's folder other than the list itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(io->path().parent_path()))
      if (entry.path() != io->path()) names.push_back(entry.path().filename().string());
    return names;
  }

  TestFolder roaming;
  std::optional<ConfigIO> io;
};

TEST(ConfigIOTest, LivesInTheRoamingFolder) {
  auto io = ConfigIO::create(fs::path("/home/u/.config"));
  ASSERT_TRUE(io);
  EXPECT_EQ(io->path(), "/home/u/.config/Corvane/Lumaris/media-manager.toml");
  EXPECT_EQ(io->debug_string(), "ConfigIO { path: \"/home/u/.config/Corvane/Lumaris/media-manager.toml\" }");

  auto none = ConfigIO::create(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ConfigError::Kind::ConfigFolder);
  EXPECT_EQ(none.error().to_string(), "Can't determine config folder location");
  EXPECT_EQ(none.error().debug_string(), "ConfigFolder");
}

TEST_F(ListFileTest, ReadsTheLocations) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<fs::path> locations;
  };
  const Case cases[] = {
      {"as written", "[workspaces]\nlocations = [\"/a/b\", \"/c d/e\"]\n", {"/a/b", "/c d/e"}},
      {"empty list", "[workspaces]\nlocations = []\n", {}},
      {"over several lines, literal strings", "[workspaces]\nlocations = [\n  '/a\\b',\n  \"/c\",\n]\n",
       {"/a\\b", "/c"}},
      {"inline table", "workspaces = { locations = [\"/x\"] }\n", {"/x"}},
      {"extra keys anywhere", "title = 3\n[workspaces]\nlocations = [\"/x\"]\nother = \"y\"\n[more]\nz = 1\n",
       {"/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_list(c.text);
    auto config = io->load();
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->workspaces.locations, c.locations);
  }
}

TEST_F(ListFileTest, RejectsTheWholeFileWhenItIsNotAList) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    ConfigError::Kind kind;
    std::string text_start;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, ConfigError::Kind::IO, "IO error: No such file or directory (os error 2)"},
      {"not UTF-8", std::string("[workspaces]\nlocations = [\"/a\xff\"]\n"), ConfigError::Kind::IO,
       "IO error: stream did not contain valid UTF-8"},
      {"not TOML", std::string("[workspaces\nlocations = \n"), ConfigError::Kind::Deserealizarion,
       "Can't read toml file: "},
      {"no workspaces table", std::string("locations = [\"/a\"]\n"), ConfigError::Kind::Deserealizarion,
       "Can't read toml file: missing field `workspaces`"},
      {"workspaces a string", std::string("workspaces = \"/a\"\n"), ConfigError::Kind::Deserealizarion,
       "Can't read toml file: invalid type: string, expected a table"},
      {"no locations", std::string("[workspaces]\nplaces = [\"/a\"]\n"), ConfigError::Kind::Deserealizarion,
       "Can't read toml file: missing field `locations`"},
      {"locations a string", std::string("[workspaces]\nlocations = \"/a\"\n"), ConfigError::Kind::Deserealizarion,
       "Can't read toml file: invalid type: string, expected an array"},
      {"a number among the paths", std::string("[workspaces]\nlocations = [\"/a\", 3]\n"),
       ConfigError::Kind::Deserealizarion, "Can't read toml file: invalid type: integer, expected a string"},
      {"a list inside the list", std::string("[workspaces]\nlocations = [[\"/a\"]]\n"),
       ConfigError::Kind::Deserealizarion, "Can't read toml file: invalid type: array, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(io->path(), ec);
    if (c.text) write_list(*c.text);
    auto config = io->load();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), c.kind);
    EXPECT_TRUE(config.error().to_string().starts_with(c.text_start)) << config.error().to_string();
  }
}

TEST_F(ListFileTest, WritesOneLineThatReadsBack) {
  const Config config{{.locations = {"/home/u/Shows/Easter 2024", "/odd \"quoted\" \\back\\ \t\n\x7f",
                                     "/\xc3\xa9t\xc3\xa9/\xe2\x82\xac"}}};
  ASSERT_TRUE(io->save(config));
  const std::string text = read_file(io->path());
  EXPECT_EQ(text,
            "[workspaces]\nlocations = [\"/home/u/Shows/Easter 2024\", "
            "\"/odd \\\"quoted\\\" \\\\back\\\\ \\t\\n\\u007F\", \"/\xc3\xa9t\xc3\xa9/\xe2\x82\xac\"]\n");
  auto loaded = io->load();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, config);
  // An independent reader sees the same strings.
  const toml::table parsed = toml::parse(text);
  EXPECT_EQ(parsed["workspaces"]["locations"][1].value<std::string>(), "/odd \"quoted\" \\back\\ \t\n\x7f");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ListFileTest, RewriteReplacesEverythingAndDropsExtraKeys) {
  write_list("title = 3\n[workspaces]\nlocations = [\"/old\"]\nother = \"y\"\n");
  ASSERT_TRUE(io->save(Config{{.locations = {"/new"}}}));
  EXPECT_EQ(read_file(io->path()), "[workspaces]\nlocations = [\"/new\"]\n");
  ASSERT_TRUE(io->save(Config{}));
  EXPECT_EQ(read_file(io->path()), "[workspaces]\nlocations = []\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ListFileTest, APathThatIsNotUtf8IsNotWrittenAndTheFileStays) {
  write_list("[workspaces]\nlocations = [\"/old\"]\n");
  auto saved = io->save(Config{{.locations = {"/fine", "/bad\xff"}}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ConfigError::Kind::Serialization);
  EXPECT_EQ(saved.error().to_string(), "Can't write toml file: path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(io->path()), "[workspaces]\nlocations = [\"/old\"]\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ListFileTest, WriteFailuresAreIOErrorsAndLeaveNothingBehind) {
  // The folder cannot be created: a file stands where "Corvane" should be.
  {
    TestFolder other;
    write_file(other.path() / "Corvane", "x");
    auto blocked = ConfigIO::create(other.path());
    ASSERT_TRUE(blocked);
    auto saved = blocked->save(Config{{.locations = {"/a"}}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), ConfigError::Kind::IO);
    EXPECT_TRUE(saved.error().to_string().starts_with("IO error: ")) << saved.error().to_string();
  }
  // The file cannot be replaced: a folder stands in its place.
  fs::create_directories(io->path());
  auto saved = io->save(Config{{.locations = {"/a"}}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ConfigError::Kind::IO);
  EXPECT_EQ(saved.error().to_string(), "IO error: Is a directory (os error 21)");
  EXPECT_TRUE(leftovers().empty()) << "the temporary file is removed";
}

TEST(ConfigErrorTest, DebugFormsNameTheVariant) {
  EXPECT_EQ(ConfigError(ConfigError::Kind::IO, "x").debug_string(), "IO(x)");
  EXPECT_EQ(ConfigError(ConfigError::Kind::Serialization, "x").debug_string(), "Serialization(x)");
  EXPECT_EQ(ConfigError(ConfigError::Kind::Deserealizarion, "x").debug_string(), "Deserealizarion(x)");
}

}  // namespace
}  // namespace quorvel::workspace
