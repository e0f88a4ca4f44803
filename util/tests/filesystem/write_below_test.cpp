/*
 * Exercises writing files and making links below a folder when the name given may point elsewhere,
 * through ".." or an absolute path or a link already in the tree. The fixture sets up two sibling
 * folders: `out` receives the writes and `outside` shows whether something escaped. A typical test
 * makes the call, checks the error code, then compares file contents and a full listing, so a
 * stray temporary fails it too. Some results also depend on process-wide state, the umask and the
 * effective user, which those tests set or branch on.
 */
#include "filesystem/write_below.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "support/files.h"
#include "support/nobody.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using kelv::filesystem::below_stop;
using kelv::filesystem::chunk_sink;
using kelv::filesystem::link_below;
using kelv::filesystem::mode_rule;
using kelv::filesystem::write_below;
using kelv::testing::read_file;
using kelv::testing::write_file;

// Adds the two folders and the inspection helpers to the scratch fixture. SetUp calls the base
// version first, because an override replaces it and gtest would not run it otherwise.
class WriteBelow : public kelv::testing::scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    fs::create_directories(out);
    fs::create_directories(outside);
  }

  // Every entry below `folder`, links not entered: what a write left behind, temporaries included.
  static std::set<std::string> entries(const std::string& folder) {
    // Directory iteration has no fixed order; a sorted set lets a listing be compared with a
    // literal.
    std::set<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      found.insert(e.path().lexically_relative(folder).string());
    }
    return found;
  }

  // Gives the permission bits together with set-id and sticky bits, without the file type. lstat
  // reports on a link itself, not on its target.
  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  // Only the path texts are made here, when the fixture is constructed; the folders follow in
  // SetUp.
  const std::string out = path("out");
  const std::string outside = path("outside");
};

TEST_F(WriteBelow, RefusesNamesThatLeaveTheFolderOrNameNoFile) {
  // "a/../../evil" first goes down and then climbs past the start, and "a/.." ends at the folder
  // itself, which is no file. The absolute path points into the scratch tree, so a wrongly
  // accepted write would appear in the listing below. The last name needs its explicit length, as
  // it would otherwise end at the zero byte.
  const std::string cases[] = {
      "..", "../evil", "a/../../evil", dir + "/outside/abs",   "/etc/kelv-evil", "", "a/",
      ".",  "a/..",    "a/.",          std::string("a\0b", 3),
  };
  for (const auto& name : cases) {
    SCOPED_TRACE("name \"" + name + "\"");
    // The check on the name and the write itself must agree on each case.
    EXPECT_FALSE(kelv::filesystem::is_safe_relative_name(name));
    std::error_code ec;
    EXPECT_FALSE(write_below(out, name, "payload", ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
  }
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_TRUE(fs::is_empty(outside));
  // Listing the parent of `out` also catches a file that "../evil" would have put beside it.
  EXPECT_EQ(entries(dir), (std::set<std::string>{"out", "outside"}));
  EXPECT_FALSE(fs::exists("/etc/kelv-evil"));
}

TEST_F(WriteBelow, AcceptsNamesThatStayInsideAndMakesTheMissingFolders) {
  const struct {
    std::string name;
    std::string lands;
  } cases[] = {
      {"x", "x"},
      {"./y", "y"},
      {"a//b/c.txt", "a/b/c.txt"},
      {"a/./b/../d.txt", "a/d.txt"},
      {"deep/er/and/deeper/file", "deep/er/and/deeper/file"},
  };
  // The base folder does not exist yet either, so the first write has to make it and its parents.
  // The later cases then meet folders that earlier ones left.
  const std::string fresh = path("not/yet/there");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(kelv::filesystem::is_safe_relative_name(c.name));
    std::error_code ec;
    ASSERT_TRUE(write_below(fresh, c.name, "payload " + c.name, ec)) << ec.message();
    EXPECT_FALSE(ec);
    EXPECT_EQ(read_file(fresh + "/" + c.lands), "payload " + c.name);
  }
  // An exact listing, so a leftover temporary or an extra folder fails the test.
  EXPECT_EQ(entries(fresh), (std::set<std::string>{
                                "x", "y", "a", "a/b", "a/b/c.txt", "a/d.txt", "deep", "deep/er",
                                "deep/er/and", "deep/er/and/deeper", "deep/er/and/deeper/file"}));
}

TEST_F(WriteBelow, NeverFollowsALinkBelowTheFolder) {
  write_file(outside + "/target", "outside bytes");
  // The links stand at different depths: as the first folder, as a deeper folder, and as the last
  // element of the name. "d/new/x" would in addition need a new folder made beyond the link.
  fs::create_directory_symlink(outside, out + "/d");
  fs::create_directories(out + "/a");
  fs::create_directory_symlink(outside, out + "/a/d");
  fs::create_symlink(outside + "/leaf", out + "/dangling");  // would create a file outside
  fs::create_symlink(outside + "/target", out + "/existing");
  for (const char* name : {"d/x", "a/d/x", "d/new/x", "dangling", "existing"}) {
    SCOPED_TRACE(name);
    std::error_code ec;
    EXPECT_FALSE(write_below(out, name, "payload", ec));
    // A folder link opened without following is "not a folder" or "a link", as the kernel says.
    EXPECT_TRUE(ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory)
        << ec.message();
  }
  // Neither "x" nor "new" nor "leaf" may appear here, the last being the target of the dangling
  // link.
  EXPECT_EQ(entries(outside), std::set<std::string>{"target"});
  EXPECT_EQ(read_file(outside + "/target"), "outside bytes");
  // A refused write must not replace the link with a file either.
  EXPECT_TRUE(fs::is_symlink(out + "/dangling"));
  EXPECT_TRUE(fs::is_symlink(out + "/existing"));
  EXPECT_EQ(entries(out), (std::set<std::string>{"a", "a/d", "d", "dangling", "existing"}));
}

TEST_F(WriteBelow, ReplacesAnExistingFileWholeNeverInPlace) {
  write_file(out + "/f", "the old content, longer than the new");
  // Both names now refer to one file, so "g" shows what happens to the old bytes when "f" is
  // written.
  fs::create_hard_link(out + "/f", out + "/g");
  std::error_code ec;
  ASSERT_TRUE(write_below(out, "f", "new", ec)) << ec.message();
  EXPECT_EQ(read_file(out + "/f"), "new");
  // Truncating and writing in place would have changed the other name of the old file too.
  EXPECT_EQ(read_file(out + "/g"), "the old content, longer than the new");
  EXPECT_EQ(entries(out), (std::set<std::string>{"f", "g"}));
}

TEST_F(WriteBelow, AFailedWriteLeavesNothingUnderTheNameAndNoTemporary) {
  write_file(out + "/kept", "old bytes");
  write_file(out + "/folder/inside", "inside");
  ::mkfifo((out + "/pipe").c_str(), 0644);
  // Hands over some bytes before it fails, so that there is partial output to clear away.
  const auto gives_up = [](const chunk_sink& sink) {
    sink("part of it");
    return false;
  };
  const auto refuses = [](const chunk_sink&) { return false; };
  // The folder and pipe rows also use a source that gives up, yet expect their own codes: what
  // stands under the name decides the result there, not the source.
  const struct {
    const char* what;
    const char* name;
    kelv::filesystem::chunk_source source;
    std::errc expected;
  } cases[] = {
      {"a folder under the name", "folder", gives_up, std::errc::is_a_directory},
      {"a pipe under the name", "pipe", gives_up, std::errc::file_exists},
      {"a source that gives up, new name", "new", gives_up, std::errc::operation_canceled},
      {"a source that gives up, existing file", "kept", gives_up, std::errc::operation_canceled},
      {"a source that gives nothing", "new", refuses, std::errc::operation_canceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    EXPECT_FALSE(write_below(out, c.name, c.source, ec));
    EXPECT_EQ(ec, c.expected) << ec.message();
  }
  EXPECT_EQ(read_file(out + "/kept"), "old bytes");
  EXPECT_EQ(read_file(out + "/folder/inside"), "inside");
  // The folder and the pipe are still in place, and "new" was never created.
  EXPECT_EQ(entries(out), (std::set<std::string>{"folder", "folder/inside", "kept", "pipe"}));
}

TEST_F(WriteBelow, AFolderTheCallerMayNotWriteInLeavesNothing) {
  write_file(out + "/kept", "old bytes");
  // Returns 0 only if both writes fail, one over an existing file and one for a new name, and the
  // second reports permission_denied. The answer is an exit code because the body may run in a
  // forked child, where a gtest failure would not reach the parent.
  const auto attempt = [this] {
    std::error_code ec;
    const bool written = write_below(out, "kept", "new", ec) || write_below(out, "new", "new", ec);
    return written || ec != std::errc::permission_denied ? 1 : 0;
  };
  // Root is not held back by permission bits, so changing the mode would prove nothing there; the
  // attempt needs another user.
  if (::geteuid() == 0) {
    // The scratch folder belongs to root and is not writable for nobody.
    EXPECT_EQ(kelv::testing::run_as_nobody(attempt), 0);
  } else {
    // 0555 takes away the owner's write permission but still allows listing and lookup. The mode
    // is put back after the attempt.
    ASSERT_EQ(::chmod(out.c_str(), 0555), 0);
    EXPECT_EQ(attempt(), 0);
    ::chmod(out.c_str(), 0755);
  }
  EXPECT_EQ(read_file(out + "/kept"), "old bytes");
  EXPECT_EQ(entries(out), std::set<std::string>{"kept"});
}

// Sets the process's umask for a test and gives the previous one back.
class umask_for_test {
 public:
  // umask() sets the new mask and returns the old one in a single call. The destructor restores it
  // even when a failed ASSERT leaves the test early, so later tests in the process are not
  // affected.
  explicit umask_for_test(mode_t mask) : m_saved(::umask(mask)) {}
  ~umask_for_test() { ::umask(m_saved); }

 private:
  mode_t m_saved;
};

TEST_F(WriteBelow, WritesChunksInOrderWithTheModeAsked) {
  // With 022 neither 0755 nor 0644 loses a bit, and the results no longer depend on the mask the
  // tests were started with.
  const umask_for_test mask(022);
  std::string expected;
  // Records each chunk as it is handed over, so a lost, repeated or reordered chunk makes the file
  // differ. The long middle chunk between two short ones mixes sizes. It stops as soon as the sink
  // refuses, as a source should.
  const auto three_chunks = [&expected](const chunk_sink& sink) {
    for (const std::string& chunk :
         {std::string("first "), std::string(300'000, 'x'), std::string(" last")}) {
      expected += chunk;
      if (!sink(chunk)) return false;
    }
    return true;
  };
  std::error_code ec;
  ASSERT_TRUE(write_below(out, "bin/tool", three_chunks, ec, 0755)) << ec.message();
  EXPECT_EQ(read_file(out + "/bin/tool"), expected);
  EXPECT_EQ(mode_of(out + "/bin/tool"), 0755u);
  ASSERT_TRUE(write_below(out, "plain", "", ec));
  EXPECT_EQ(read_file(out + "/plain"), "");
  EXPECT_EQ(mode_of(out + "/plain"), 0644u);
  // Set-user-id and the like never come from a write of outside input.
  ASSERT_TRUE(write_below(out, "setuid", "x", ec, 04755));
  EXPECT_EQ(mode_of(out + "/setuid"), 0755u);
}

TEST_F(WriteBelow, TheExactModeIgnoresTheUmask) {
  const umask_for_test mask(027);
  const auto one = [](const chunk_sink& sink) { return sink("x"); };
  // Under mask 027 the mode 0777 lands as 0777 & ~027 = 0750 by the first rule and stays 0777 by
  // the exact one. The exact rule still drops the set-user-id bit: 04755 becomes 0755. Modes 0 and
  // 0444 give the owner no write permission, but the content must get in all the same.
  const struct {
    unsigned mode;
    mode_rule rule;
    unsigned lands;
  } cases[] = {
      {0777, mode_rule::less_umask, 0750}, {0777, mode_rule::exact, 0777},
      {04755, mode_rule::exact, 0755},     {0, mode_rule::exact, 0},
      {0444, mode_rule::exact, 0444},
  };
  // All rows write to "f", so each one after the first replaces the previous file and must not
  // inherit its mode.
  for (const auto& c : cases) {
    // The mode is printed in decimal: 0777 appears as 511.
    SCOPED_TRACE(std::to_string(c.mode) + (c.rule == mode_rule::exact ? " exact" : ""));
    std::error_code ec;
    ASSERT_TRUE(write_below(out, "f", one, ec, c.mode, c.rule)) << ec.message();
    EXPECT_EQ(mode_of(out + "/f"), c.lands);
    EXPECT_EQ(entries(out), std::set<std::string>{"f"});
  }
}

TEST_F(WriteBelow, MakesLinksAsGivenAndKeepsOnlyTheSameLink) {
  fs::create_directory_symlink(outside, out + "/d");
  write_file(out + "/file", "a file");
  // The order of the rows matters: the first makes the link that the next three meet. "/et" is the
  // beginning of "/etc", so a comparison that stops at the shorter text would wrongly accept it.
  const struct {
    const char* name;
    const char* target;
    std::error_code expected;  // none: the link is in place
  } cases[] = {
      {"to/outside", "/etc", {}},  // a target is text, never followed here
      {"to/outside", "/etc", {}},  // the same link again
      {"to/outside", "/tmp", std::make_error_code(std::errc::file_exists)},
      {"to/outside", "/et", std::make_error_code(std::errc::file_exists)},
      {"file", "x", std::make_error_code(std::errc::file_exists)},
      {"../up", "x", std::make_error_code(std::errc::invalid_argument)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -> " + c.target);
    std::error_code ec;
    // An empty error code converts to false, so the negation is the expected return value.
    EXPECT_EQ(link_below(out, c.name, c.target, ec), !c.expected);
    EXPECT_EQ(ec, c.expected) << ec.message();
  }
  // The refused attempts must leave the first target in place.
  EXPECT_EQ(fs::read_symlink(out + "/to/outside"), "/etc");
  EXPECT_EQ(read_file(out + "/file"), "a file");
  std::error_code ec;
  // "d" leads outside, so a link may not be made through it, just as a file may not.
  EXPECT_FALSE(link_below(out, "d/evil", "x", ec));
  EXPECT_TRUE(ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory)
      << ec.message();
  EXPECT_TRUE(fs::is_empty(outside));
}

// What a caller that names the place in its own messages learns of a failure.
TEST_F(WriteBelow, SaysWhereItStopped) {
  write_file(out + "/plain", "x");
  fs::create_directory_symlink(outside, out + "/d");
  fs::create_symlink(outside + "/f", out + "/l");
  const auto one = [](const chunk_sink& sink) { return sink("x"); };
  const auto gives_up = [](const chunk_sink&) { return false; };
  // Longer than the 255 bytes that common Linux file systems allow for one element, so making the
  // folder fails.
  const std::string too_long(300, 'n');
  // `element` is filled only when a folder on the way could not be made or opened. "a/d/x"
  // succeeds because "d" below "a" is a new folder, not the link of that name. The last row finds
  // "l" pointing at another target than the one asked for.
  const struct {
    std::string name;
    bool link;
    below_stop::step at;
    std::string element;
  } cases[] = {
      {"../x", false, below_stop::step::name, ""},
      {too_long + "/x", false, below_stop::step::make_folder, too_long},
      {"plain/x", false, below_stop::step::open_folder, "plain"},
      {"d/x", false, below_stop::step::open_folder, "d"},
      {"a/d/x", true, below_stop::step::none, ""},
      {"l", false, below_stop::step::in_place, ""},
      {"new", false, below_stop::step::write, ""},
      {"l", true, below_stop::step::write, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so a stop recorded earlier cannot pass for this one's.
    below_stop stop;
    std::error_code ec;
    // A file row that expects the write step gets the source that gives up, since nothing else
    // would make it fail there. Both lambdas are wrapped in chunk_source because the conditional
    // operator needs one common type.
    const bool done = c.link ? link_below(out, c.name, outside, ec, &stop)
                             : write_below(out, c.name,
                                           c.at == below_stop::step::write
                                               ? kelv::filesystem::chunk_source(gives_up)
                                               : kelv::filesystem::chunk_source(one),
                                           ec, 0644, mode_rule::less_umask, &stop);
    EXPECT_EQ(done, c.at == below_stop::step::none);
    // As integers, a mismatch is reported with readable numbers.
    EXPECT_EQ(static_cast<int>(stop.at), static_cast<int>(c.at));
    EXPECT_EQ(stop.element, c.element);
  }
}

}  // namespace
