/*
 * Exercises four steps of the installer engine: resolving tags in a text, detecting tag values on
 * the host, copying a depot's files, and swapping in regional variants. The steps are reached
 * through engine_test_access and work below a temporary host root, so results are judged by the
 * files on disk, the engine's record and the captured log. In the fixture, source() puts files in
 * the depot, entry() adds to the description and install() runs it; listing(), folders() and
 * logged() then read the outcome. Description, group set and record build up within one test, so a
 * second run has to clear what it doesn't want to see again.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../engine/engine_access.h"
#include "digest/crypto.h"
#include "filesystem/operations.h"
#include "installer/src/resolve_tags.h"
#include "support/bundles.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "workspace/launch_services.h"

namespace kelv::installer {
namespace {

using kelv::protocol::installer::Installer;
using kelv::protocol::updates::Depot;
using kelv::testing::shell_output;
using access = engine_test_access;

// ---- Tags ----

// What the pattern ".*(\{.*\}).*" resolves, written with the regular expression itself.
std::string regex_resolve(const std::string& text, const tag_map& tags) {
  // The greedy first ".*" moves the group to the last "{" that still has a "}" after it, and the
  // inner ".*" stretches it to the last "}". So "{{a}" gives "{a}" and "{a}}" gives "{a}}". A dot
  // doesn't match a line feed or carriage return, so a text holding one has no match and comes
  // back unchanged.
  static const std::regex pattern(".*(\\{.*\\}).*");
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return text;
  const auto found = tags.find(match[1].str());
  // An unknown tag and a tag with an empty value end alike: the whole text is dropped, not just
  // the placeholder.
  if (found == tags.end() || found->second.empty()) return {};
  std::string result = text;
  // The match is the last placeholder, but find() returns the first place where the same text
  // occurs. For "{b}/{b}" the left one is therefore replaced, giving "B/{b}".
  result.replace(result.find(match[1].str()), match[1].length(), found->second);
  return result;
}

// One placeholder is replaced per call: "{a}/{b}" becomes "{a}/B" with "{a}" left standing. "}{a"
// has no "}" behind its "{", so it counts as plain text.
TEST(ResolveTags, ReplacesTheLastPlaceholderOnce) {
  const tag_map tags{{"{backend_root}", "/opt/b"}, {"{b}", "B"}, {"{a}", "A"}, {"{e}", ""}};
  struct {
    std::string text, expected;
  } cases[] = {
      {"plain/text", "plain/text"},
      {"{backend_root}/x", "/opt/b/x"},
      {"{missing}/x", ""},
      {"{e}/x", ""},
      {"{a}/{b}", "{a}/B"},
      {"{b}/{b}", "B/{b}"},
      {"{{a}", "{A"},
      {"{a}}", ""},  // "{a}}" is looked up
      {"}{a", "}{a"},
      {"{a}\n", "{a}\n"},
      {"\r{a}", "\r{a}"},
      {"", ""},
  };
  // Each case goes through the engine and through regex_resolve, which ties the expected values to
  // the pattern before the random test relies on that helper as its reference.
  for (const auto& c : cases) {
    EXPECT_EQ(access::resolve_tags(c.text, tags), c.expected) << c.text;
    EXPECT_EQ(regex_resolve(c.text, tags), c.expected) << c.text;
  }
  EXPECT_EQ(access::resolve_tags("no tags", {}), "no tags");
}

// The fixed seed yields the same texts on each run, so a failure can be repeated. Lengths run from
// 0 to 40, and a line feed is one of the five letters, so the longer texts mostly take the path
// without a match while the short ones hit placeholders.
TEST(ResolveTags, AgreesWithThePatternOnRandomTexts) {
  std::mt19937 random(60);
  const std::string alphabet = "{}/a\n";
  // "{{a}" can't be looked up, because the placeholder starts at the last usable "{". Its value
  // "Y" would appear only if the search began one brace too early. "{a}}", on the other hand, is a
  // real key, since the placeholder runs to the last "}".
  const tag_map tags{{"{a}", "X"}, {"{}", "E"}, {"{/}", "S"}, {"{{a}", "Y"}, {"{a}}", "Z"}};
  for (int round = 0; round < 100000; ++round) {
    std::string text(random() % 41, ' ');
    for (auto& c : text) c = alphabet[random() % alphabet.size()];
    ASSERT_EQ(access::resolve_tags(text, tags), regex_resolve(text, tags)) << text;
    std::smatch match;
    const bool matched = std::regex_match(text, match, std::regex(".*(\\{.*\\}).*"));
    // The placeholder is compared on its own as well, because a wrong pick can hide in the
    // resolved text: two different unknown placeholders both resolve to an empty string.
    const auto placeholder = last_placeholder(text);
    ASSERT_EQ(placeholder.has_value(), matched) << text;
    if (matched) {
      ASSERT_EQ(std::string(*placeholder), match[1].str()) << text;
    }
  }
}

// Here the placeholder spans nearly the whole million characters, from index 10 to 999998; it is
// unknown, so the result is empty. With the "{" gone, the lone "}" forms no placeholder and the
// text stays as it is. The regular expression is left out, since std::regex implementations that
// recurse per character can exhaust the stack at this length.
TEST(ResolveTags, HandlesVeryLongTexts) {
  std::string text(1000000, 'a');
  text[10] = '{';
  text[text.size() - 2] = '}';
  EXPECT_EQ(access::resolve_tags(text, {}), "");
  text[10] = 'b';
  EXPECT_EQ(access::resolve_tags(text, {}), text);
}

// ---- Detection ----

Installer::Detection* rule(Installer& description, const std::string& tag) {
  // The returned rule stays owned by the description. Rules are numbered from 0 in the order of
  // these calls, which is what the mutable_detection(n) calls in the tests count on.
  auto* added = description.add_detection();
  added->set_tag(tag);
  return added;
}

// Rules run in the order they were added and each one sees the tags found so far. "later" points
// at "plist" one rule too early and finds nothing, while "sibling" comes after it and succeeds.
TEST(TagDetection, RulesFindCheckAndCanonicaliseLocations) {
  kelv::testing::host_root root;
  root.write("A/B/app.plist", "x");
  root.write("A/B/lib/.keep", "");
  ASSERT_EQ(::symlink((root / "A/B").c_str(), (root / "link").c_str()), 0);
  // The slash binds tighter than the plus, so root / "A/B" is formed first. The expected paths go
  // through realpath because detection stores canonical paths and the temporary folder may itself
  // be reached through a link.
  const std::string canonical_b = kelv::testing::shell("realpath " + root / "A/B");

  Installer description;
  rule(description, "");                                        // nothing
  rule(description, "later")->set_another_tag("plist");         // before "plist" exists
  rule(description, "plist")->set_file_path("/A/B/app.plist");  // mapped under the root
  rule(description, "sibling")->set_another_tag("plist");
  // A leading "./" is taken from the folder that holds the found file: "./lib" next to
  // A/B/app.plist means A/B/lib. The rule "below" uses plain "lib", which would be
  // A/B/app.plist/lib and can't exist.
  description.mutable_detection(3)->add_landmark_files("./lib");
  description.mutable_detection(3)->set_path_append("./lib");
  rule(description, "below")->set_another_tag("plist");
  description.mutable_detection(4)->add_landmark_files("lib");  // below the file: never
  rule(description, "through_link")->set_file_path("/link");
  rule(description, "missing")->set_file_path("/nowhere");
  rule(description, "given")->mutable_steam();  // not detected, but checked
  rule(description, "given_gone")->mutable_registry();
  rule(description, "append_missing")->set_file_path("/A");
  // "/A" itself exists, but "/A/none" doesn't. The existence check covers the path after the
  // append, so no tag is set.
  description.mutable_detection(9)->set_path_append("none");

  // Values handed in by the caller are checked like detected ones. "A/./B/../B" is reduced to the
  // canonical A/B, and the tag whose path is gone is taken out of the map.
  tag_map tags{{"{given}", root / "A/./B/../B"}, {"{given_gone}", root / "gone"}};
  access::detect(description, tags);
  const tag_map expected{{"{plist}", canonical_b + "/app.plist"},
                         {"{sibling}", canonical_b + "/lib"},
                         {"{through_link}", canonical_b},
                         {"{given}", canonical_b}};
  // Comparing the whole map also proves that a failed rule leaves no entry behind, not even one
  // with an empty value.
  EXPECT_EQ(tags, expected);
}

// For "both" the identifier and the path lead to different bundles, so the result shows which is
// preferred. "fallback" has an identifier that nobody registered and ends at its path. "none"
// gives neither and sets no tag.
TEST(TagDetection, BundleIsFoundByIdentifierBeforePath) {
  kelv::testing::host_root root;
  kelv::testing::log_capture log;
  kelv::testing::make_bundle(root / "opt/ById.app", {{"CFBundleIdentifier", "com.kelvt.byid"}});
  kelv::testing::make_folders(root / "Other/ByPath.app");
  // The identifier lookup depends on this registration, so it has to happen before detect().
  kelv::util::platform::register_app(root / "opt/ById.app", false);
  const std::string canonical = kelv::testing::shell("realpath " + root.path());

  Installer description;
  auto* both = rule(description, "both")->mutable_osx_bundle();
  both->set_bundle_id("com.kelvt.byid");
  both->set_bundle_path("/Other/ByPath.app");
  auto* fallback = rule(description, "fallback")->mutable_osx_bundle();
  fallback->set_bundle_id("com.kelvt.unknown");
  fallback->set_bundle_path("/Other/ByPath.app");
  rule(description, "none")->mutable_osx_bundle();
  tag_map tags;
  access::detect(description, tags);
  EXPECT_EQ(tags, (tag_map{{"{both}", canonical + "/opt/ById.app"},
                           {"{fallback}", canonical + "/Other/ByPath.app"}}));
}

// Root ignores folder permissions, so the closed folder would be readable and nothing would raise;
// hence the requirement to run as another user.
TEST(TagDetection, CandidateThatCannotBeQueriedRaises) {
  KELV_REQUIRE(kelv::testing::needs::non_root());
  kelv::testing::host_root root;
  root.write("closed/x", "");
  // Without search permission on the folder, the state of "closed/x" can't be determined. That
  // differs from a path that is known to be absent, which merely sets no tag.
  ASSERT_EQ(::chmod((root / "closed").c_str(), 0), 0);
  Installer description;
  rule(description, "t")->set_file_path("/closed/x");
  tag_map tags;
  EXPECT_THROW(access::detect(description, tags), kelv::filesystem::filesystem_error);

  // A landmark there only removes the tag.
  Installer with_landmark;
  // "/" is mapped to the host root and can be queried; just the landmark below it can't. The
  // landmark then counts as not found and detect() returns normally.
  rule(with_landmark, "t")->set_file_path("/");
  with_landmark.mutable_detection(0)->add_landmark_files("closed/x");
  tags.clear();
  access::detect(with_landmark, tags);
  EXPECT_TRUE(tags.empty());
  ::chmod((root / "closed").c_str(), 0700);
}

// ---- Files ----

class DepotFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The strict mask would cut a new folder to 700 and a file to 600. Expected modes such as 755
    // and 644 therefore prove that the engine sets modes itself. The mask belongs to the whole
    // process, so TearDown puts the old one back.
    m_umask = ::umask(077);
    m_depot.set_name("depot");
    m_depot.set_local_folder(m_root / "depot");
    kelv::testing::make_folders(m_root / "depot");
    // Drops what was logged during setup, so that counts of error lines and the first info line
    // belong to the test.
    m_log.take();
  }
  void TearDown() override { ::umask(m_umask); }

  // A source file below the depot with its own mode.
  void source(const std::string& relative, const std::string& text, mode_t mode = 0644) {
    kelv::testing::write_file(m_root / ("depot/" + relative), text);
    // The mode is set explicitly because the umask of 077 would otherwise turn 0644 into 0600.
    ASSERT_EQ(::chmod((m_root / ("depot/" + relative)).c_str(), mode), 0);
  }
  // Returns the entry so that a test can set further flags on it. An empty group means the entry
  // belongs to no group.
  Installer::File* entry(const std::string& from, const std::string& to,
                         const std::string& group = "") {
    auto* added = m_description.add_files();
    added->set_source(from);
    added->set_destination(to);
    added->set_file_group(group);
    return added;
  }
  // Runs the file step on the shared engine, so its record grows with each call. An empty group
  // list selects entries of any group, and m_groups receives the groups of the selected entries.
  void install(const std::vector<std::string>& groups = {}, const tag_map& tags = {}) {
    access::install_files(m_engine, m_depot, m_description, groups, tags, m_groups);
  }
  // "<path> <mode> <type> <link text>" of everything below the root's folder, sorted.
  std::string listing(const std::string& folder) {
    // The folder argument goes into the command unquoted, which lets a caller pass several names
    // at once, as in "Library Applications". For anything but a link the last column is empty, so
    // expected lines end in a blank.
    return kelv::testing::shell("cd " + kelv::testing::quote(m_root.path()) + " && find " + folder +
                                " -printf '%p %m %y %l\\n' | sort");
  }
  // Sorted, so a test can compare with a fixed list without relying on the order in which folders
  // were recorded.
  std::vector<std::string> folders() {
    std::vector<std::string> result;
    for (const auto& f : access::record(m_engine).folders()) result.push_back(f.path());
    std::sort(result.begin(), result.end());
    return result;
  }
  // A captured line has the form "level|message"; for "error" the first six characters are cut
  // off. Reading through lines() keeps the capture as it is, while take() empties it.
  std::vector<std::string> logged(const std::string& level) {
    std::vector<std::string> result;
    for (const auto& line : m_log.lines()) {
      if (line.rfind(level + "|", 0) == 0) result.push_back(line.substr(level.size() + 1));
    }
    return result;
  }

  // Declared first, so the host root exists before the engine is built and goes away after it.
  kelv::testing::host_root m_root;
  kelv::testing::log_capture m_log;
  installer m_engine;
  Depot m_depot;
  Installer m_description;
  std::set<std::string> m_groups;
  mode_t m_umask = 0;
};

// The destination may name the target file or a folder to receive the source.
// "/Library/Foo/lib.dylib" is the file itself, whereas "/Applications/Y.app" becomes a folder with
// Info.plist inside, and the tree "Bar" lands as Library/Foo/Bar.
TEST_F(DepotFiles, CopiesTreesFilesAndBundlesAndRecordsThem) {
  source("Bar/x/y.txt", "y", 0640);
  ASSERT_EQ(::symlink("x", (m_root / "depot/Bar/lnk").c_str()), 0);
  // This folder is missing from the expected listing: folders come into being through the files
  // and links in them, so an empty one isn't carried over.
  kelv::testing::make_folders(m_root / "depot/Bar/empty");
  source("build/lib.dylib", "lib", 0755);
  source("X.app/Contents/Info.plist", "plist");
  source("Info.plist", "top");
  // Library exists before the install, which is why it's absent from the expected recorded
  // folders, while Applications, created by the engine, is listed there.
  kelv::testing::make_folders(m_root / "Library");
  ASSERT_EQ(::chmod((m_root / "Library").c_str(), 0755), 0);

  // The flag set on a tree's entry passes to what was copied from it: both Bar/lnk and Bar/x/y.txt
  // are expected with true.
  entry("Bar", "/Library/Foo")->set_register_library(true);
  entry("build/lib.dylib", "/Library/Foo/lib.dylib");
  entry("X.app", "/Applications");
  entry("Info.plist", "/Applications/Y.app");
  entry("Missing.app", "/Applications");
  // With tracking disabled, Library/Other is still created but not recorded as a folder. Its file
  // is recorded as usual.
  entry("Info.plist", "/Library/Other/Info.plist")->set_disable_folder_tracking(true);
  install();

  EXPECT_EQ(listing("Library Applications"),
            "Applications 755 d \n"
            "Applications/X.app 755 d \n"
            "Applications/X.app/Contents 755 d \n"
            "Applications/X.app/Contents/Info.plist 644 f \n"
            "Applications/Y.app 755 d \n"
            "Applications/Y.app/Info.plist 644 f \n"
            "Library 755 d \n"
            "Library/Foo 755 d \n"
            "Library/Foo/Bar 755 d \n"
            "Library/Foo/Bar/lnk 777 l x\n"
            "Library/Foo/Bar/x 755 d \n"
            "Library/Foo/Bar/x/y.txt 640 f \n"
            "Library/Foo/lib.dylib 755 f \n"
            "Library/Other 755 d \n"
            "Library/Other/Info.plist 644 f ");
  EXPECT_EQ(kelv::testing::read_file(m_root / "Library/Foo/Bar/x/y.txt"), "y");
  EXPECT_EQ(kelv::testing::read_file(m_root / "Applications/Y.app/Info.plist"), "top");
  // Ownership is checked only as root, because another user can't give files to user 0 and group
  // 0. The find command prints whatever has a different owner or group, so empty output is the
  // pass.
  if (::geteuid() == 0) {
    EXPECT_EQ(kelv::testing::shell("cd " + m_root.path() +
                                   " && find Library Applications ! -user 0 -o ! -group 0"),
              "");
  }

  std::set<std::tuple<std::string, std::string, bool>> files;
  for (const auto& f : access::record(m_engine).files()) {
    files.emplace(f.path(), f.sha256(), f.register_library());
    EXPECT_EQ(f.sha256(), kelv::util::crypto::sha256(f.path()));
  }
  // The expected digests are computed from the installed files, and the loop above has compared
  // each recorded digest with the file at its path.
  std::set<std::tuple<std::string, std::string, bool>> expected_files;
  for (const auto& [path, flag] :
       std::vector<std::pair<std::string, bool>>{{"Library/Foo/Bar/lnk", true},
                                                 {"Library/Foo/Bar/x/y.txt", true},
                                                 {"Library/Foo/lib.dylib", false},
                                                 {"Applications/X.app/Contents/Info.plist", false},
                                                 {"Applications/Y.app/Info.plist", false},
                                                 {"Library/Other/Info.plist", false}}) {
    expected_files.emplace(m_root / path, kelv::util::crypto::sha256(m_root / path), flag);
  }
  EXPECT_EQ(files, expected_files);
  const std::vector<std::string> expected_folders{m_root / "Applications",
                                                  m_root / "Applications/X.app",
                                                  m_root / "Applications/X.app/Contents",
                                                  m_root / "Applications/Y.app",
                                                  m_root / "Library/Foo",
                                                  m_root / "Library/Foo/Bar",
                                                  m_root / "Library/Foo/Bar/x"};
  EXPECT_EQ(folders(), expected_folders);

  // The bundle is registered; the missing one is tried all the same.
  const std::string database = kelv::testing::read_file(m_root / "var/db/kelv/launchservices.json");
  EXPECT_NE(database.find(m_root / "Applications/X.app"), std::string::npos) << database;
  const auto infos = logged("info");
  const std::string dylib = m_root / "depot/build/lib.dylib";
  const std::string target = m_root / "Library/Foo/lib.dylib";
  const std::vector<std::string> dylib_lines{"Checking... " + dylib, "Installing " + dylib,
                                             "Creating the directory tree required for: " + target,
                                             "Copying " + dylib + " => " + target};
  const auto first = std::find(infos.begin(), infos.end(), dylib_lines[0]);
  ASSERT_NE(first, infos.end());
  // The four lines must follow each other directly, with nothing logged in between.
  EXPECT_EQ(std::vector<std::string>(first, first + 4), dylib_lines);
  // Each bundle is touched for the file browser after its registration: the missing one fails.
  const auto errors = logged("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Error while registering app! URL points to nowhere!");
  const std::string missing = m_root / "Applications/Missing.app";
  // Just the start and the end of the message are compared; the part between them is left open.
  EXPECT_EQ(errors[1].rfind("error assigning mod date ", 0), 0u) << errors[1];
  EXPECT_TRUE(errors[1].ends_with(" to " + missing)) << errors[1];
}

// Asking for "core" installs the "core" entry and the entry without a group, and leaves out
// "extra".
TEST_F(DepotFiles, SelectsEntriesByGroupAndByTheLastTagOfTheDestination) {
  source("a", "a");
  entry("a", "/out/extra", "extra");
  entry("a", "/out/core", "core");
  entry("a", "/out/plain");
  install({"core"});
  EXPECT_EQ(listing("out"),
            "out 755 d \nout/core 755 d \nout/core/a 644 f \nout/plain 755 d \n"
            "out/plain/a 644 f ");
  EXPECT_EQ(m_groups, (std::set<std::string>{"core"}));

  // The description and the group set would otherwise carry the first run's entries into the
  // second, and the old output folder would still show up in the listing.
  m_description.Clear();
  m_groups.clear();
  kelv::testing::shell("rm -rf " + m_root / "out");
  const tag_map tags{{"{here}", m_root / "out"}, {"{empty}", ""}};
  entry("a", "{empty}", "plugin");
  entry("a", "{absent}", "plugin2");
  entry("a", "{here}/{absent}");  // the last tag decides: skipped
  entry("a", "{absent}/{here}");  // tested and found, but the result is relative
  entry("a", "{here}/all", "other");
  m_log.take();
  install({}, tags);
  EXPECT_EQ(listing("out"), "out 755 d \nout/all 755 d \nout/all/a 644 f ");
  // The groups of "{empty}" and "{absent}" are present although neither entry installed anything,
  // so a group is noted before the destination is resolved.
  EXPECT_EQ(m_groups, (std::set<std::string>{"plugin", "plugin2", "other"}));
  const auto errors = logged("error");
  // Entries whose last tag is unknown or empty are skipped without an error. The single error
  // comes from "{absent}/{here}", which resolves to a text still starting with "{absent}/" and so
  // isn't an absolute path.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("is not absolute"), std::string::npos) << errors[0];
}

TEST_F(DepotFiles, EntriesWithoutSourceOrDestinationAreLogged) {
  entry("", "/x");
  entry("a", "");
  install();
  EXPECT_EQ(logged("error"),
            std::vector<std::string>(2, "A file has no source and/or install destination"));
}

TEST_F(DepotFiles, ReplacesAnExistingTargetWholeButNeverAFolder) {
  source("lib/a", "new", 0600);
  source("lib/b", "b");
  m_root.write("dest/lib/a", "old old old");
  // The second name keeps the old inode reachable. If the engine wrote into the existing file,
  // "hard" would show the new bytes; a replaced directory entry leaves it alone.
  ASSERT_EQ(::link((m_root / "dest/lib/a").c_str(), (m_root / "hard").c_str()), 0);
  // A folder stands where the file "b" should go. The copy of "b" fails, the folder stays, and the
  // copy of "a" isn't affected.
  kelv::testing::make_folders(m_root / "dest/lib/b");
  entry("lib", "/dest");
  install();
  EXPECT_EQ(kelv::testing::read_file(m_root / "dest/lib/a"), "new");
  EXPECT_EQ(kelv::testing::read_file(m_root / "hard"), "old old old") << "written in place";
  EXPECT_EQ(kelv::testing::shell("stat -c %a " + m_root / "dest/lib/a"), "600");
  // The copy error line has no line end of its own.
  const auto errors = logged("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Copy error Is a directoryinfo|", 0), 0u) << errors[0];
  EXPECT_EQ(access::record(m_engine).files_size(), 2) << "the failed copy is recorded too";
  // The -A option also shows names that start with a dot, so a hidden temporary file would be
  // noticed.
  EXPECT_EQ(kelv::testing::shell("ls -A " + m_root / "dest/lib"), "a\nb") << "no temporary left";
}

TEST_F(DepotFiles, RefusesPathsThatLeaveTheDepotOrTheHostRoot) {
  kelv::testing::scratch_dir outside;
  kelv::testing::write_file(outside / "canary", "canary");
  // Takes names, sizes and the canary's digest, so an added, removed or changed file in the
  // outside folder alters the text.
  const auto outside_state = [&] {
    return kelv::testing::shell("cd " + outside.path() +
                                " && find . -printf '%p %s\\n' && "
                                "sha256sum canary");
  };
  const std::string before = outside_state();
  source("f", "f");
  kelv::testing::make_folders(m_root / "o");
  m_root.write("o/x", "outside the depot");
  // The link lies inside the depot but leads out of it. "l/canary" looks harmless as text, so the
  // refusal has to rest on where the path really ends.
  ASSERT_EQ(::symlink(outside.path().c_str(), (m_root / "depot/l").c_str()), 0);
  entry("../o", "/dest");
  entry("/etc/hostname", "/dest");
  entry("l/canary", "/dest");
  entry("f", "{rel}");
  const tag_map tags{{"{rel}", "relative"}};
  install({}, tags);
  EXPECT_EQ(before, outside_state());
  // The refusal comes before the destination is prepared: not even the folder "dest" has been
  // created.
  EXPECT_FALSE(kelv::testing::shell("ls " + m_root.path()).find("dest") != std::string::npos);
  const auto errors = logged("error");
  // One error per entry, in the order of the entries: parent step, absolute source, link out of
  // the depot, relative destination. Unlike a copy that fails midway, a refused entry isn't
  // recorded.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_NE(errors[0].find("leaves its folder"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("is absolute"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("lies outside the depot"), std::string::npos) << errors[2];
  EXPECT_NE(errors[3].find("is not absolute"), std::string::npos) << errors[3];
  EXPECT_EQ(access::record(m_engine).files_size(), 0);

  // A regional variant outside the depot is neither moved nor deleted.
  Installer regional;
  auto* file = regional.add_regional_files();
  file->set_src("f");
  file->add_region_variants()->set_src("../../canary");
  m_log.take();
  access::install_regional_files(m_engine, m_depot, regional);
  EXPECT_EQ(before, outside_state());
  EXPECT_EQ(logged("error").size(), 1u);
}

TEST_F(DepotFiles, FollowsOnlyLinksThatOnlyRootCouldHaveSet) {
  // Giving a link to another user with lchown takes root.
  KELV_REQUIRE(kelv::testing::needs::root());
  kelv::testing::scratch_dir outside;
  source("f", "f");
  // Root's link in root's folder that only root may change: followed.
  kelv::testing::make_folders(m_root / "Library/Real");
  ASSERT_EQ(::chmod((m_root / "Library").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((m_root / "Library/Real").c_str(), (m_root / "Library/Linked").c_str()), 0);
  entry("f", "/Library/Linked");
  // Another user's link: refused, nothing written through it.
  kelv::testing::make_folders(m_root / "Users");
  ASSERT_EQ(::symlink(outside.path().c_str(), (m_root / "Users/planted").c_str()), 0);
  // lchown changes the link itself, not the folder it points to. The link's owner is what sets
  // this case apart from the followed one above.
  ASSERT_EQ(::lchown((m_root / "Users/planted").c_str(), 65534, 65534), 0);
  // "sub" lies behind the planted link, so following it would create a folder outside the root;
  // the empty listing of "outside" rules that out.
  entry("f", "/Users/planted/sub");
  install();
  EXPECT_EQ(kelv::testing::read_file(m_root / "Library/Real/f"), "f");
  EXPECT_EQ(kelv::testing::shell("ls -A " + outside.path()), "");
  const auto errors = logged("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("planted is a link that another user could have set"), std::string::npos)
      << errors[0];
}

TEST(DepotFilesKilled, TargetHoldsTheOldOrTheNewBytesWhenTheCopyIsKilled) {
  KELV_REQUIRE(kelv::testing::needs::no_sanitizer());
  kelv::testing::host_root root;
  const std::string depot = root / "depot";
  kelv::testing::make_folders(depot);
  kelv::testing::make_folders(root / "dest");
  // Large enough that a kill often lands during the copy.
  kelv::testing::shell("head -c 67108864 /dev/urandom > " + depot +
                       "/big && head -c 1048576 "
                       "/dev/urandom > " +
                       root / "dest/big");
  // openssl's digest uses the processor's SHA instructions, several times faster than sha256sum.
  const auto sha = [](const std::string& file) {
    // The file is fed through standard input, so its name doesn't appear in the output and the
    // sums of different files can be compared directly.
    return kelv::testing::shell("openssl dgst -sha256 -r < " + file);
  };
  const std::string new_sum = sha(depot + "/big");
  std::string old_sum = sha(root / "dest/big");
  Depot where;
  where.set_local_folder(depot);
  Installer description;
  description.add_files()->set_source("big");
  description.mutable_files(0)->set_destination("/dest/big.bin");
  kelv::testing::shell("mv " + root / "dest/big" + " " + root / "dest/big.bin");
  std::mt19937 random(4);
  // Each round kills an install after a delay of 0 to just under 0.3 seconds. The delays repeat
  // between runs, but where the kill lands still depends on the machine.
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child builds an engine of its own, so each round begins without state in memory from
      // an earlier one.
      installer engine;
      std::set<std::string> groups;
      access::install_files(engine, where, description, {}, {}, groups);
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(random() % 300000));
    ::kill(child, SIGKILL);
    // The child has to be reaped before the target is read, as it could otherwise still be writing
    // while the digest is taken.
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string sum = sha(root / "dest/big.bin");
    ASSERT_TRUE(sum == old_sum || sum == new_sum) << "round " << round;
    // Once the new bytes are in place, a later round couldn't tell an untouched target from a
    // finished copy. Fresh random bytes and their sum restore the difference.
    if (sum == new_sum) {  // start again from the old bytes
      kelv::testing::shell("head -c 1048576 /dev/urandom > " + root / "dest/big.bin");
      old_sum = sha(root / "dest/big.bin");
    }
  }
}

// ---- Regional files ----

TEST_F(DepotFiles, RegionalVariantsReplaceTheDefaultOrAreDeleted) {
  // The current depository has no region here: RESTRICT [de] suits, ALLOW [de] does not.
  source("res/default.txt", "default");
  source("res/de.txt", "de");
  source("res/not_de.txt", "not de");
  source("res/none.txt", "no region");
  source("other/default.txt", "kept");
  source("other/de.txt", "de");
  Installer description;
  auto* file = description.add_regional_files();
  file->set_src("res/default.txt");
  const auto variant = [](Installer::RegionalFile* to, const std::string& src, bool allow) {
    auto* v = to->add_region_variants();
    v->set_src(src);
    v->mutable_region()->add_codes("de");
    v->mutable_region()->set_type(allow ? kelv::protocol::updates::RegionCondition::ALLOW
                                        : kelv::protocol::updates::RegionCondition::RESTRICT);
  };
  // The variants are handled in order and a match doesn't end the search. "de.txt" doesn't suit
  // and is deleted, "not_de.txt" replaces the default, "none.txt" has no valid condition and is
  // deleted, and "absent.txt" suits but can't be moved.
  variant(file, "res/de.txt", true);
  variant(file, "res/not_de.txt", false);
  file->add_region_variants()->set_src("res/none.txt");
  variant(file, "res/absent.txt", false);
  auto* other = description.add_regional_files();
  other->set_src("other/default.txt");
  // The sole variant doesn't suit, so it is deleted and the default keeps its text.
  variant(other, "other/de.txt", true);
  access::install_regional_files(m_engine, m_depot, description);

  // The depot's folders show 700 because the fixture's umask applied when they were made; the
  // files show the mode that source() gave them.
  EXPECT_EQ(listing("depot/res depot/other"),
            "depot/other 700 d \ndepot/other/default.txt 644 f \ndepot/res 700 d \n"
            "depot/res/default.txt 644 f ");
  // The failed move of "absent.txt" comes later and leaves the earlier replacement in place.
  EXPECT_EQ(kelv::testing::read_file(m_root / "depot/res/default.txt"), "not de");
  EXPECT_EQ(kelv::testing::read_file(m_root / "depot/other/default.txt"), "kept");
  const std::vector<std::string> infos = logged("info");
  EXPECT_EQ(infos.front(), "Starting processing regional files for depot...");
  EXPECT_EQ(infos[1],
            "One of region condition is met for current region (). Substituting "
            "'res/default.txt' with 'res/not_de.txt'.");
  EXPECT_EQ(infos.back(), "Finished processing regional files for depot...");
  // The first error belongs to "none.txt", the second to "absent.txt"; code 2 is ENOENT.
  EXPECT_EQ(logged("error"),
            (std::vector<std::string>{"check_conditions_valid -- cond type is invalid!",
                                      "Error occurred during moving region files (see details "
                                      "above). Error code: 2. Error message: 'No such file or "
                                      "directory'."}));
}

}  // namespace
}  // namespace kelv::installer
