/*
 * Tests the workspace list file reader and writer (ConfigIO) against real files in a scratch
 * folder. The checks cover where the list lives, which TOML shapes load, and which errors reject
 * the whole file. They also cover how a save escapes and rewrites the text, and what a save leaves
 * at the path: modes, links, and no stray temporary files. The fixture builds one ConfigIO per
 * test on a fresh TestFolder. write_list plants raw text at the list's path, and leftovers reports
 * anything else that a save left in the list's folder.
 */
#include "quorvel/workspace/list_file.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "zqlog/test_folder.h"

namespace quorvel::workspace {
namespace {

namespace fs = std::filesystem;
using zqlog::testing::read_file;
using zqlog::testing::TestFolder;
using zqlog::testing::write_file;

// Each test gets its own roaming folder, so no file, mode or leftover carries over between tests.
class ListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(roaming.path().empty());
    // create returns a value or an error (tested with bool and error()), and here it only has to
    // place the path; no file is made yet.
    auto created = ConfigIO::create(roaming.path());
    ASSERT_TRUE(created);
    // io is an optional so the fixture can hold a ConfigIO that exists only once create has
    // succeeded; tests use io only after SetUp's assertions pass.
    io.emplace(std::move(*created));
  }

  void write_list(const std::string& text) {
    // The list sits two folders below the roaming folder, and neither folder exists in a fresh
    // TestFolder, so they are made before the raw text is written.
    fs::create_directories(io->path().parent_path());
    write_file(io->path(), text);
  }
  // Files in the list's folder other than the list itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // Comparing against the list's own path also skips it when it is a folder, as in the
    // write-failure test. directory_iterator throws if the folder is missing, so call this only
    // after something created it.
    for (const auto& entry : fs::directory_iterator(io->path().parent_path()))
      if (entry.path() != io->path()) names.push_back(entry.path().filename().string());
    return names;
  }

  // A fresh scratch folder standing in as the user's roaming config folder.
  TestFolder roaming;
  std::optional<ConfigIO> io;
};

// create appends a fixed two-folder subpath and file name to the given folder. Without a folder
// (nullopt) it fails with the ConfigFolder kind, whose message and debug form are fixed strings.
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
  // Loading is by structure, not layout. Single-quoted literal strings keep their backslash as
  // written, an inline table counts as the [workspaces] section, and unknown keys at any level are
  // ignored.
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
    // The same file is overwritten for each case, so no case sees another's text.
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
  // Invalid UTF-8 is reported as an IO error, not a TOML one, because the text fails to read
  // before parsing. Shape errors name the missing field or the type found against the type
  // expected.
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
  // Only prefixes are compared, because the parser's detail for broken TOML is not fixed; for the
  // other cases the prefix is the whole expected text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The removal takes an error_code, so a list that is already absent does not throw; each case
    // then starts from no file or exactly its own text.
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
  // The file is replaced through a temporary file, which must be gone after a successful save.
  EXPECT_TRUE(leftovers().empty());
}

// A save replaces the whole file rather than merging, so keys outside the list are lost. An empty
// Config still writes the table with an empty array.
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
  // A path with invalid UTF-8 fails the whole save as a Serialization error before anything
  // touches the disk. The old file keeps its text and no temporary file remains.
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
    // A plain file named like the first subfolder makes creating the list's folder fail. create
    // still succeeds because it only computes the path.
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
  // Here the list's folder exists but its path is a folder, so the final replace fails with EISDIR
  // (os error 21), reported as an IO error.
  auto saved = io->save(Config{{.locations = {"/a"}}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ConfigError::Kind::IO);
  EXPECT_EQ(saved.error().to_string(), "IO error: Is a directory (os error 21)");
  EXPECT_TRUE(leftovers().empty()) << "the temporary file is removed";
}

// What a write does with what stands at the list's path: a file is replaced
// keeping its permission bits, a symbolic link is written through, and a file
// or folder that may not be written stays as it was, also for root.
TEST(ListFileWriteTest, KeepsWhatStandsAtThePath) {
  // File: the list path is the file itself. Link: a symbolic link to a file in another folder.
  // RelativeLinkToLink: a relative link to a second relative link, which points at that file.
  enum class Path { File, Link, RelativeLinkToLink };
  struct Case {
    const char* name;
    Path path;
    std::optional<mode_t> file_mode;  // the file before (the link's target); none: no file
    mode_t folder_mode;               // the target's folder
    bool written;
    mode_t mode_after;
  };
  const std::string old_text = "[workspaces]\nlocations = [\"/old\"]\n";
  const std::string new_text = "[workspaces]\nlocations = [\"/new\"]\n";
  // A new file gets 0600, and an existing one keeps its mode. A file or folder without write
  // permission fails with "Permission denied" and keeps its mode and text; mode_after is unused
  // when no file ends up existing.
  const Case cases[] = {
      {"a file", Path::File, 0644, 0755, true, 0644},
      {"a file of the user's alone", Path::File, 0600, 0755, true, 0600},
      {"a file the group may write", Path::File, 0664, 0755, true, 0664},
      {"no file yet", Path::File, std::nullopt, 0755, true, 0600},
      {"a read-only file", Path::File, 0444, 0755, false, 0444},
      {"a file without any permission", Path::File, 0000, 0755, false, 0000},
      {"a read-only folder", Path::File, 0644, 0555, false, 0644},
      {"a read-only folder, no file yet", Path::File, std::nullopt, 0555, false, 0},
      {"a link", Path::Link, 0640, 0755, true, 0640},
      {"a link to a link, relative", Path::RelativeLinkToLink, 0644, 0755, true, 0644},
      {"a link to no file yet", Path::Link, std::nullopt, 0755, true, 0600},
      {"a link to a read-only file", Path::Link, 0444, 0755, false, 0444},
      {"a link into a read-only folder", Path::Link, 0644, 0555, false, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own tree, since the modes set below must not reach another case.
    TestFolder roaming;
    auto io = ConfigIO::create(roaming.path());
    ASSERT_TRUE(io);
    const fs::path list_folder = io->path().parent_path();
    fs::create_directories(list_folder);
    // A link's file lives elsewhere; the list's own path is then the link.
    const fs::path folder = c.path == Path::File ? list_folder : roaming.path() / "elsewhere";
    // For links, the target is a file named list.toml in a separate folder, so replacing the link
    // instead of writing through it would show up.
    const fs::path target = folder / (c.path == Path::File ? "media-manager.toml" : "list.toml");
    fs::create_directories(folder);
    if (c.file_mode) {
      write_file(target, old_text);
      // The mode is set after the old text is written; otherwise the 0444 and 0000 files could not
      // be filled.
      fs::permissions(target, static_cast<fs::perms>(*c.file_mode));
    }
    if (c.path == Path::Link) fs::create_symlink(target, io->path());
    if (c.path == Path::RelativeLinkToLink) {
      // Relative links resolve from the link's own folder. between.toml sits two levels below the
      // roaming folder, so ../../elsewhere/list.toml reaches the target, and the list's link names
      // between.toml beside it.
      fs::create_symlink("../../elsewhere/list.toml", list_folder / "between.toml");
      fs::create_symlink("between.toml", io->path());
    }
    // The folder's mode is set last, after the links are made, because 0555 forbids creating
    // entries in it. For link cases this locks only the target's folder, not the folder holding
    // the link.
    fs::permissions(folder, static_cast<fs::perms>(c.folder_mode));

    auto saved = io->save(Config{{.locations = {"/new"}}});
    // Write permission is restored before checking, so the listing below and the TestFolder
    // cleanup work.
    fs::permissions(folder, static_cast<fs::perms>(0755));

    // The target exists when it was written or was there before. For "a read-only folder, no file
    // yet" it must not appear at all.
    ASSERT_EQ(fs::exists(target), c.written || c.file_mode.has_value());
    if (fs::exists(target)) {
      EXPECT_EQ(static_cast<mode_t>(fs::status(target).permissions()), c.mode_after);
    }
    if (c.written) {
      EXPECT_TRUE(saved) << saved.error().to_string();
      EXPECT_EQ(read_file(target), new_text);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().to_string(), "IO error: Permission denied (os error 13)");
      if (c.file_mode) {
        // Read permission is added so the 0000 file can be read back; the mode was already
        // compared above.
        fs::permissions(target, fs::perms::owner_read, fs::perm_options::add);
        EXPECT_EQ(read_file(target), old_text);
      }
    }
    // A save writes through a link and must not replace the link with a regular file.
    EXPECT_EQ(fs::is_symlink(io->path()), c.path != Path::File) << "a link stays a link";
    // Nothing is left behind: the folders hold what the case put there.
    std::set<std::string> names;
    // For File cases both places are the same folder, and the set absorbs the duplicate names. Any
    // other name, such as a temporary file, fails the check.
    for (const fs::path& place : {list_folder, folder})
      for (const auto& entry : fs::directory_iterator(place)) names.insert(entry.path().filename().string());
    for (const std::string& name : names)
      EXPECT_TRUE(name == "media-manager.toml" || name == "list.toml" || name == "between.toml") << name;
  }
}

// The debug form is the kind's name with the message in parentheses.
TEST(ConfigErrorTest, DebugFormsNameTheVariant) {
  EXPECT_EQ(ConfigError(ConfigError::Kind::IO, "x").debug_string(), "IO(x)");
  EXPECT_EQ(ConfigError(ConfigError::Kind::Serialization, "x").debug_string(), "Serialization(x)");
  EXPECT_EQ(ConfigError(ConfigError::Kind::Deserealizarion, "x").debug_string(), "Deserealizarion(x)");
}

}  // namespace
}  // namespace quorvel::workspace
