/*
 * Checks how feature flags reach the shared "features" singleton from list files, from a folder
 * walk and from a JSON cache. The loaders return nothing to the tests, so outcomes are read back
 * from the singleton's map and, for refusals and failures, from the captured log. Because that map
 * gathers what successive loads define, tests that need a clean start within one body reset and
 * create the singleton again. One test runs a copied helper program, since the default search
 * starts from the running executable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "feature_flags/features.h"
#include "feature_flags/keys.h"
#include "feature_flags/loaders.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace ff = kelv::util::feature_flags;
using kelv::testing::read_file;
using kelv::testing::scratch_dir;
using kelv::testing::shell;
using kelv::testing::write_file;

namespace {

// The singleton has to exist before a loader runs and is dropped afterwards, so flags do not leak
// into the next test.
class Loaders : public ::testing::Test {
 protected:
  void SetUp() override { ff::features::create_singleton(); }
  void TearDown() override { ff::features::s_instance.reset(); }

  // An empty optional means that the flag was not defined at all, which is a different outcome
  // from a flag defined as false.
  static std::optional<bool> value(const std::string& name) {
    const auto flags = ff::features::s_instance->feature_flags();
    const auto found = flags.find(name);
    if (found == flags.end()) return std::nullopt;
    return found->second;
  }
};

struct LineCase {
  const char* line;
  const char* name;
  std::optional<bool> expected;
};

TEST_F(Loaders, ListLinesDefineOnlyWhatThePatternAccepts) {
  // Values are accepted in any of the shown cases, such as "TRUE" and "No". A name may hold a
  // blank inside but not in front, and the single letter "a" is refused while "ab" passes. Blanks
  // around the equals sign and a trailing carriage return do no harm, but a trailing remark makes
  // the line invalid.
  const LineCase cases[] = {
      {"upper_true=TRUE", "upper_true", true},
      {"word_on=on", "word_on", true},
      {"mixed_no=No", "mixed_no", false},
      {"zero=0", "zero", false},
      {"yes_word=yes", "yes_word", true},
      {" lead=1", "lead", std::nullopt},
      {"comment=1 # c", "comment", std::nullopt},
      {"colon:1", "colon", std::nullopt},
      {"a=1", "a", std::nullopt},
      {"maybe=maybe", "maybe", std::nullopt},
      {"device_enabled.=1", "device_enabled.", std::nullopt},
      {"a b=1", "a b", true},
      {"TP_support_enabled=1", ff::keys::tp_support_enabled, true},
      {"Logging_enabled=1", ff::keys::logging_enabled, std::nullopt},
      {"ab = on\r", "ab", true},
  };
  for (const auto& c : cases) {
    // A new instance for each line keeps an earlier definition from answering for a later case.
    ff::features::s_instance.reset();
    ff::features::create_singleton();
    ff::list_loader(ff::kDefaultListFile).load_string(std::string(c.line) + "\n");
    EXPECT_EQ(value(c.name), c.expected) << '"' << c.line << '"';
  }
  // The capitalised line defined its own spelling, not the table's key.
  EXPECT_EQ(ff::features::s_instance->feature_flags().size(), 1u);
}

TEST_F(Loaders, LaterLineWinsAndOverlongLineIsSkipped) {
  const std::string huge = std::string(100000, 'x') + "=1";
  // The long lines have 100002 and 1202 characters, and neither stops the lines after it from
  // being read. The last line counts although no newline ends it.
  ff::list_loader(ff::kDefaultListFile)
      .load_string("twice=1\n" + huge + "\ntwice=off\n" + std::string(1200, 'y') + "=1\nafter=1");
  EXPECT_EQ(value("twice"), false);
  EXPECT_EQ(value("after"), true);
  EXPECT_EQ(ff::features::s_instance->feature_flags().size(), 2u);
}

TEST_F(Loaders, WalkAppliesEachFolderUpToTheRootAndTheFileNearestTheRootWins) {
  scratch_dir dir;
  // The slash binds tighter than the plus, so the path is joined first and the quotes then go
  // around the whole of it.
  shell("mkdir -p '" + dir / "a/b/c" + "'");
  // c then b: b's 0 replaces c's 1; b then a: a's 0 replaces b's 1; a is read last of the three.
  write_file(dir / "a/b/c/features.cfg", "from_c=1\nc_then_b=1\nshared=on\n");
  // "shared" goes from on in c to off here and to yes in a, so it ends true; stopping the walk at
  // b would leave it false.
  write_file(dir / "a/b/features.cfg", "from_b=1\nc_then_b=0\nb_then_a=1\nshared=off\n");
  write_file(dir / "a/features.cfg", "from_a=1\nb_then_a=0\nshared=yes\n");
  // The walk goes on above the scratch folder, where another list could add flags, so the checks
  // ask for names and not for the map's size.
  ff::list_loader(ff::kDefaultListFile).load_path(dir / "a/b/c", true);
  EXPECT_EQ(value("from_c"), true);
  EXPECT_EQ(value("from_b"), true);
  EXPECT_EQ(value("from_a"), true);
  EXPECT_EQ(value("c_then_b"), false);
  EXPECT_EQ(value("b_then_a"), false);
  EXPECT_EQ(value("shared"), true);

  ff::features::s_instance.reset();
  ff::features::create_singleton();
  // With false just the given folder is read: b's file counts and a's does not.
  ff::list_loader(ff::kDefaultListFile).load_path(dir / "a/b", false);
  EXPECT_EQ(value("from_b"), true);
  EXPECT_EQ(value("from_a"), std::nullopt);

  // A relative start reads nothing, even where the file exists.
  ff::features::s_instance.reset();
  ff::features::create_singleton();
  // From here both "b/c" and "." name folders that hold a list file, so an empty map can only come
  // from refusing the relative start.
  ASSERT_EQ(::chdir((dir / "a").c_str()), 0);
  ff::list_loader(ff::kDefaultListFile).load_path("b/c", true);
  ff::list_loader(ff::kDefaultListFile).load_path(".", true);
  EXPECT_TRUE(ff::features::s_instance->feature_flags().empty());
  // Leaves the scratch folder before its owner goes out of scope.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(Loaders, LoadStartsAtTheExecutablesFolderAsTheKernelKnowsIt) {
  scratch_dir dir;
  shell("mkdir -p '" + dir / "app/bin" + "' '" + dir / "elsewhere" + "'");
  // The helper is copied because the search starts from where the binary lies, and the test needs
  // its own lists around it.
  shell("cp '" + std::string(KELV_FEATURE_FLAGS_HELPER) + "' '" + dir / "app/bin/helper" + "'");
  write_file(dir / "app/bin/features.cfg", "beside=1\nboth=1\n");
  write_file(dir / "app/features.cfg", "above=1\nboth=0\n");
  write_file(dir / "elsewhere/features.cfg", "named_by_argv0=1\n");
  // exec -a: the program is told it lives elsewhere.
  const std::string out = shell("bash -c \"exec -a '" + dir / "elsewhere/helper" + "' '" +
                                dir / "app/bin/helper" + "'\"");
  // "both" is 0 because the list in "app" is read after the one in "app/bin". The flag from
  // "elsewhere" is absent, so argv[0] had no say.
  EXPECT_EQ(out, "above=1\nbeside=1\nboth=0");
}

TEST_F(Loaders, RootAppliesOnlyListFilesNobodyElseCouldHaveWritten) {
  // Giving a file to another user needs root, and the ownership rules tested here apply to a
  // process running as root.
  KELV_REQUIRE(kelv::testing::needs::root());
  scratch_dir dir;
  // Each folder breaks one rule: a file owned by another user, a folder that others can write to,
  // a list that is a symbolic link, and a file its group can write to.
  shell("mkdir -p '" + dir / "owned" + "' '" + dir / "open" + "' '" + dir / "link" + "' '" +
        dir / "groupw" + "'");
  write_file(dir / "owned/features.cfg", "by_nobody=1\n");
  ASSERT_EQ(::chown((dir / "owned/features.cfg").c_str(), kelv::testing::kNobody, 0), 0);
  write_file(dir / "open/features.cfg", "in_open_folder=1\n");
  ::chmod((dir / "open").c_str(), 0777);
  write_file(dir / "target.cfg", "through_link=1\n");
  ASSERT_EQ(::symlink((dir / "target.cfg").c_str(), (dir / "link/features.cfg").c_str()), 0);
  write_file(dir / "groupw/features.cfg", "group_writable=1\n");
  ::chmod((dir / "groupw/features.cfg").c_str(), 0664);

  kelv::testing::log_capture log;
  for (const char* folder : {"owned", "open", "link", "groupw"}) {
    // The walk is off, so each folder is judged on its own list.
    ff::list_loader(ff::kDefaultListFile).load_path(dir / folder, false);
  }
  EXPECT_TRUE(ff::features::s_instance->feature_flags().empty());
  const std::string lines = log.take();
  EXPECT_NE(lines.find("warning|Feature list '" + dir / "owned/features.cfg"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("open' is not root-owned or is writable by others"), std::string::npos);

  // A trusted file below a sticky world-writable folder (the scratch folder's /tmp) is applied.
  write_file(dir / "features.cfg", "trusted=1\n");
  ff::list_loader(ff::kDefaultListFile).load_path(dir.path(), false);
  EXPECT_EQ(value("trusted"), true);

  // Without root rights the files are read as they are.
  const int code = kelv::testing::run_as_nobody([&] {
    ff::features::s_instance.reset();
    ff::features::create_singleton();
    ff::list_loader(ff::kDefaultListFile).load_path(dir / "owned", false);
    ff::list_loader(ff::kDefaultListFile).load_path(dir / "open", false);
    const auto flags = ff::features::s_instance->feature_flags();
    return flags.count("by_nobody") == 1 && flags.count("in_open_folder") == 1 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Loaders, CacheDefinesNamedFlagsTrueOverListFileValues) {
  scratch_dir dir;
  const std::string cache = dir / "features_cache.json";
  // Defines "x" as false first, so the later true shows that the cache replaces an existing value.
  ff::list_loader(ff::kDefaultListFile).load_string("x=0\n");
  // The trailing dot is part of the key. A list line with this name is rejected, so the cache does
  // not share the list's name pattern.
  write_file(cache, R"({"featureFlags":["x","device_enabled."],"other":1})");
  ff::json_loader().load(cache);
  EXPECT_EQ(value("x"), true);
  EXPECT_EQ(value(ff::keys::device_enabled), true);

  // Elements that are not strings are skipped without giving up the rest. Loading adds to the map:
  // "x" and "device_enabled." remain and "y" and "w" join them, which makes four.
  write_file(cache, R"({"featureFlags":[1,"y",null,{"z":1},"w"]})");
  ff::json_loader().load(cache);
  EXPECT_EQ(value("y"), true);
  EXPECT_EQ(value("w"), true);
  EXPECT_EQ(ff::features::s_instance->feature_flags().size(), 4u);
}

TEST_F(Loaders, CacheFailuresAreLoggedAndDefineNothing) {
  scratch_dir dir;
  const std::string cache = dir / "features_cache.json";
  kelv::testing::log_capture log;

  // All four are valid JSON without a filled "featureFlags" array in a top-level object: an object
  // in its place, an empty array, a missing key, and an array around the whole. They define
  // nothing and are not logged as errors.
  for (const char* document : {R"({"featureFlags":{"a":1}})", R"({"featureFlags":[]})",
                               R"({"other":["a"]})", R"([{"featureFlags":["a"]}])"}) {
    write_file(cache, document);
    ff::json_loader().load(cache);
  }
  EXPECT_EQ(log.take(), "");

  write_file(cache, "not json");
  ff::json_loader().load(cache);
  const std::string parse = log.take();
  // The message repeats the document before the parser's error, so the log shows what was read.
  EXPECT_EQ(parse.rfind("error|Error occurred while parsing json:\nnot json\nError: ", 0), 0u)
      << parse;
  EXPECT_NE(parse.find("syntax error"), std::string::npos) << parse;

  // An empty file counts as a parse error and not as a missing one; the line for the document is
  // then blank.
  write_file(cache, "");
  ff::json_loader().load(cache);
  EXPECT_EQ(log.take().rfind("error|Error occurred while parsing json:\n\nError: ", 0), 0u);

  ff::json_loader().load(dir / "missing.json");
  EXPECT_EQ(log.take(), "error|Cannot load json features flags! '" + dir / "missing.json" +
                            "' does not exist!\n");
  EXPECT_TRUE(ff::features::s_instance->feature_flags().empty());
}

}  // namespace
