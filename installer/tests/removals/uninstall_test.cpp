/*
 * Drives the engine's four uninstall members on a temporary host root and compares the disk, the
 * log, the record in memory and the record saved on disk. The record ties the members together: an
 * entry leaves it when its item is gone, and a file that cannot be removed is renamed aside and
 * listed under its new name for _uninstall_renamed to delete. Failures and races are staged
 * through the removal seam, which is shared by the whole process and put back by a guard. A folder
 * outside the root is compared before and after each test to show that no link was followed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "compat/core/host.h"
#include "dalvo/paths.h"
#include "installer/src/removal.h"
#include "removals_access.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/threads.h"

namespace kelv::installer {
namespace {

namespace removal = kelv::installer::removal;
using testing::code;
using testing::present;
using access = engine_test_access;
using kelv::configuration::paths;
using kelv::protocol::installer::Installation;
using kelv::testing::make_folders;
using kelv::testing::write_file;

// Searches on from one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// The info, warning and error records of a log (the record file's trace and debug lines and
// their record dumps left out).
std::string plain(const std::string& log) {
  std::string result;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line without a line feed is taken up to the end of the text: end becomes the last
    // index, and start then equals the size, which ends the loop.
    if (end == std::string::npos) end = log.size() - 1;
    const std::string line = log.substr(start, end + 1 - start);
    for (const char* level : {"info|", "warning|", "error|"}) {
      if (line.rfind(level, 0) == 0) result += line;
    }
    start = end + 1;
  }
  return result;
}

std::vector<std::string> file_paths(const Installation& record) {
  std::vector<std::string> result;
  for (const auto& file : record.files()) result.push_back(file.path());
  return result;
}
std::vector<std::string> folder_paths(const Installation& record) {
  std::vector<std::string> result;
  for (const auto& folder : record.folders()) result.push_back(folder.path());
  return result;
}
std::vector<std::string> renamed(const Installation& record) {
  return {record.renamed_items().begin(), record.renamed_items().end()};
}

// Reads the record file anew, so it shows what would survive the process, whereas record() shows
// the engine's copy in memory. Tests compare the two to see whether a change was saved.
Installation saved_record() {
  return installer::load_installation(paths::pipeline_installation_file());
}

// Tells whether the record file was written again, even with equal content: a replaced file has
// another inode, and one rewritten in place has another modification time.
struct file_identity {
  ino_t inode = 0;
  struct timespec modified {};
};
file_identity identity(const std::string& path) {
  struct stat status {};
  // A file that cannot be read gives all zeros. Two such results compare equal, so a caller must
  // first check that the inode is not zero.
  if (::stat(path.c_str(), &status) != 0) return {};
  return {status.st_ino, status.st_mtim};
}
bool operator==(const file_identity& a, const file_identity& b) {
  return a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

// Puts the seam back whatever a test set.
class seam_guard {
 public:
  // Clears the seam for the coming test and keeps the former one for the destructor.
  seam_guard() : m_previous(removal::set_seam({})) {}
  ~seam_guard() { removal::set_seam(m_previous); }
  seam_guard(const seam_guard&) = delete;
  seam_guard& operator=(const seam_guard&) = delete;

 private:
  removal::seam m_previous;
};

class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(m_outside / "f", "outside");
    write_file(m_outside / "sub/g", "outside too");
    // Lies at the same relative path as the settings folder in a home, so a link in Users that
    // points to this folder would lead a careless walk straight to it.
    write_file(m_outside / "Library/Application Support/KelvPilvex/keep", "a user's");
    m_canary = testing::tree_state(m_outside.path());
    m_engine = std::make_unique<installer>();
    // Drops what the engine logged while it was made, so that a test sees only the lines of its
    // own calls.
    m_log.take();
  }
  void TearDown() override { EXPECT_EQ(testing::tree_state(m_outside.path()), m_canary); }

  // Asks the current engine each time, because one test replaces it. There must be an engine when
  // this is called.
  Installation& record() { return access::record(*m_engine); }
  std::string at(const std::string& relative) const { return m_root / relative; }
  void link(const std::string& target, const std::string& relative) const {
    make_folders(std::filesystem::path(at(relative)).parent_path().string());
    ASSERT_EQ(::symlink(target.c_str(), at(relative).c_str()), 0) << relative;
  }
  // Changes the record in memory only. The file on disk keeps its old state until the record is
  // saved.
  void add_file(const std::string& path) { record().add_files()->set_path(path); }
  void add_folder(const std::string& path) { record().add_folders()->set_path(path); }

  // Declared first, so it is destroyed last: the seam is cleared before the root and the engine
  // exist and put back after they are gone.
  seam_guard m_seam;
  kelv::testing::scratch_dir m_outside;
  // Root at the console: the per-user folders of the fixed list are root's.
  kelv::testing::host_root m_root{R"({"console_user": "root"})"};
  kelv::testing::log_capture m_log;
  std::unique_ptr<installer> m_engine;
  std::string m_canary;
};

// ---- Links and paths that leave the host root ----

TEST_F(Uninstall, NoRecordedPathLeadsOutsideTheRoot) {
  // Names the list a case's path is put in, and with it the member that is run.
  enum list { files, folders, renamed_items };
  const std::string outside = m_outside.path();
  struct {
    const char* what;
    std::function<void()> make;
    list where;
    std::string path;
    bool kept;
    std::string line;  // expected in the log
  } cases[] = {
      {"a parent folder is a link", [&] { link(outside, "a"); }, files, at("a/f"), true,
       "error|Failed to remove " + at("a/f") + ": Too many levels of symbolic links\n"},
      {"a parent of a folder is a link", [&] { link(outside, "a"); }, folders, at("a/sub"), true,
       "error|Failed to remove " + at("a/sub") + ". Error: Too many levels of symbolic links\n"},
      {"a parent of a renamed item is a link", [&] { link(outside, "a"); }, renamed_items,
       at("a/sub"), true, "error|Failed to remove_all on " + at("a/sub") + ".\n"},
      {"the file is a link", [&] { link(outside + "/f", "l"); }, files, at("l"), false,
       "info| removed file: " + at("l") + "\n"},
      {"the folder is a link", [&] { link(outside, "l"); }, folders, at("l"), false,
       "info| removed folder: " + at("l") + "\n"},
      {"the renamed item holds a link",
       [&] {
         write_file(at("r/x/file"), "x");
         link(outside, "r/x/to_outside");
       },
       renamed_items, at("r"), false, "info| removed: " + at("r") + "\n"},
      {"dot-dot", [] {}, files, at("a/../../x"), true,
       "error|Failed to remove " + at("a/../../x") + ": Operation not permitted\n"},
      {"outside the root", [] {}, files, outside + "/f", true,
       "error|Failed to remove " + outside + "/f: Operation not permitted\n"},
  };
  for (const auto& c : cases) {
    // The cases reuse the names a, l and r, and a link left by one would make the next symlink
    // call fail.
    for (const char* leftover : {"a", "l", "r"}) std::filesystem::remove_all(at(leftover));
    record().Clear();
    c.make();
    std::function<int()> size;
    switch (c.where) {
      case files:
        add_file(c.path);
        m_engine->_uninstall_files();
        size = [&] { return record().files_size(); };
        break;
      case folders:
        add_folder(c.path);
        m_engine->_uninstall_folders();
        size = [&] { return record().folders_size(); };
        break;
      case renamed_items:
        record().add_renamed_items(c.path);
        m_engine->_uninstall_renamed();
        size = [&] { return record().renamed_items_size(); };
        break;
    }
    const std::string log = m_log.take();
    EXPECT_EQ(size(), c.kept ? 1 : 0) << c.what << "\n" << log;
    // For files and folders this must be zero even when the entry is kept: the rename aside is
    // refused as well, so its planned name may not remain in the record.
    EXPECT_EQ(record().renamed_items_size(), c.where == renamed_items && c.kept ? 1 : 0) << c.what;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log;
    // A refused file or folder is also tried by renaming, and that must fail on the same path.
    // Renamed items have no such second way and log only their removal error.
    if (c.kept && c.where != renamed_items) {
      EXPECT_NE(log.find("error|Failed to rename " + c.path + " to "), std::string::npos) << log;
    }
    if (!c.kept) {
      EXPECT_FALSE(present(c.path)) << c.what;
    }
  }
}

// A second thread keeps exchanging r/a/b/c for a link to the outside folder while the engine
// deletes the tree from r downwards. The walk may see the real folder, the link or nothing at that
// name, and in each case the outside files must stay.
TEST_F(Uninstall, AFolderSwappedForALinkDuringTheWalkIsNeverEntered) {
  const std::string outside = m_outside.path();
  const std::string deep = at("r/a/b/c");
  const std::string real = deep + ".real";
  const int rounds = 200;
  int raced = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const char* name : {"x", "y", "z"}) {
      write_file(deep + "/d/" + name, name);
      write_file(at("r/a/") + name, name);
    }
    record().Clear();
    record().add_renamed_items(at("r"));
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      while (!stop.load()) {
        // Fails while the folder is missing, for instance once the walk has deleted it. The thread
        // then just tries again until it is told to stop.
        if (::rename(deep.c_str(), real.c_str()) != 0) continue;
        if (::symlink(outside.c_str(), deep.c_str()) == 0) {
          swaps.fetch_add(1);
          // Gives the walking thread a chance to run while the link stands in place of the folder.
          std::this_thread::yield();
          ::unlink(deep.c_str());
        }
        ::rename(real.c_str(), deep.c_str());
      }
    });
    // The outcome is not checked, since the swaps can make a removal fail for good reason. What
    // counts is that nothing outside is touched.
    m_engine->_uninstall_renamed();
    stop.store(true);
    // The swapper finishes its current turn before it ends, so no swap is under way during the
    // checks.
    swapper.join();
    if (swaps.load() > 0) ++raced;
    ASSERT_TRUE(present(outside + "/sub/g")) << "round " << round;
    ASSERT_TRUE(present(outside + "/f")) << "round " << round;
    // Clears whatever the race left, under either name, so that the next round starts from a fresh
    // tree.
    std::filesystem::remove_all(at("r"));
  }
  m_log.take();
  // Without a single swap in 200 rounds the checks above would have shown nothing, so at least one
  // round must have had one.
  EXPECT_GT(raced, 0) << "the swapper never got in";
}

TEST_F(Uninstall, AFolderSwappedBetweenTwoOfItsFilesIsNotFollowed) {
  write_file(at("a/f"), "ours");
  write_file(at("a/g"), "ours");
  write_file(m_outside / "g", "outside");
  // The outside folder has just gained its own g, the file a followed link would hit, so the state
  // TearDown compares with is taken again.
  m_canary = testing::tree_state(m_outside.path());
  add_file(at("a/f"));
  add_file(at("a/g"));
  removal::set_seam([&](removal::step step, const std::string& path) {
    // Runs just before a/g is removed: the folder moves to a.moved and a link to the outside takes
    // its name. The empty code returned afterwards lets the removal go on.
    if (step == removal::step::remove && path == at("a/g")) {
      std::filesystem::rename(at("a"), at("a.moved"));
      std::filesystem::create_directory_symlink(m_outside.path(), at("a"));
    }
    return std::error_code();
  });
  m_engine->_uninstall_files();
  EXPECT_EQ(record().files_size(), 0);
  // The file goes from the moved folder, so the removal must work on the folder it had already
  // opened and not look the path up again.
  EXPECT_FALSE(present(at("a.moved/g")));
  EXPECT_EQ(kelv::testing::read_file(m_outside / "g"), "outside");
}

// ---- Folders that are not only ours ----

TEST_F(Uninstall, FoldersThatStillHoldOtherItemsStayListed) {
  const std::string daemons = at("Library/LaunchDaemons");
  const std::string foo = at("Library/Foo"), bar = at("Library/Foo/Bar");
  write_file(daemons + "/com.other.vendor.plist", "theirs");
  write_file(bar + "/a", "a");
  write_file(bar + "/b", "b");
  // The parent Foo is listed before its child Bar, so a single pass in list order would find Foo
  // still full.
  for (const auto& folder : {daemons, foo, bar}) add_folder(folder);
  add_file(bar + "/a");
  add_file(bar + "/b");
  // An application bundle goes with its content; a file entry that became a folder stays.
  const std::string app = at("Applications/X.app");
  write_file(app + "/Contents/Info.plist", "x");
  add_folder(app);
  write_file(at("Library/Became/keep"), "kept");
  add_file(at("Library/Became"));

  // Files go first, because a plain folder is removed only once it is empty.
  m_engine->_uninstall_files();
  m_engine->_uninstall_folders();
  const std::string log = m_log.take();

  EXPECT_FALSE(present(foo));
  EXPECT_FALSE(present(app));
  EXPECT_EQ(kelv::testing::read_file(daemons + "/com.other.vendor.plist"), "theirs");
  EXPECT_EQ(kelv::testing::read_file(at("Library/Became/keep")), "kept");
  EXPECT_EQ(folder_paths(record()), std::vector<std::string>{daemons});
  EXPECT_EQ(file_paths(record()), std::vector<std::string>{at("Library/Became")});
  EXPECT_TRUE(renamed(record()).empty());
  EXPECT_EQ(folder_paths(saved_record()), std::vector<std::string>{daemons});
  // A folder that still holds something is left where it is. Unlike a busy file, it is not renamed
  // aside.
  EXPECT_EQ(count(log, "renamed"), 0u) << log;
  EXPECT_NE(log.find("error|Failed to remove " + at("Library/Became") + ": Directory not empty\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("error|Failed to remove " + daemons + ". Error: Directory not empty\n"),
            std::string::npos);
  EXPECT_NE(log.find("warning|All these remaining folders failed to delete:\nwarning| Folder: " +
                     daemons + "\n"),
            std::string::npos)
      << log;
  // The bundle's line has no line feed.
  EXPECT_NE(log.find("info| removed folder: " + app), std::string::npos) << log;
  EXPECT_EQ(log.find("info| removed folder: " + app + "\n"), std::string::npos) << log;
  // Foo, listed before Bar, goes once Bar is gone.
  EXPECT_LT(log.find("info| removed folder: " + bar + "\n"),
            log.find("info| removed folder: " + foo + "\n"));
}

// ---- Renaming aside ----

TEST_F(Uninstall, AFileThatCannotBeRemovedIsRenamedAsideAndRecordedFirst) {
  write_file(at("d/name.txt"), "content");
  add_file(at("d/name.txt"));
  std::vector<std::vector<std::string>> saved_at_rename;
  removal::set_seam([&](removal::step step, const std::string&) {
    if (step == removal::step::remove) return code(EBUSY);
    // Reads the record from disk at the moment the rename is reported. The new name must already
    // be there, or a crash at this point would leave a file that no record knows.
    if (step == removal::step::renamed) saved_at_rename.push_back(renamed(saved_record()));
    return std::error_code();
  });
  m_engine->_uninstall_files();
  const std::string log = plain(m_log.take());
  EXPECT_EQ(record().files_size(), 0);
  ASSERT_EQ(record().renamed_items_size(), 1);
  const std::string aside = record().renamed_items(0);
  // The extension is dropped and a dot with a lower-case UUID added, so d/name.txt may become
  // d/name.01234567-89ab-cdef-0123-456789abcdef. The inner replace escapes the special characters
  // of the path, so the root's own name cannot act as a pattern.
  EXPECT_TRUE(std::regex_match(
      aside,
      std::regex(std::regex_replace(at("d/name"), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                 R"(\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})")))
      << aside;
  EXPECT_EQ(kelv::testing::read_file(aside), "content");
  EXPECT_FALSE(present(at("d/name.txt")));
  EXPECT_EQ(renamed(saved_record()), std::vector<std::string>{aside});
  EXPECT_EQ(saved_record().files_size(), 0);
  EXPECT_EQ(saved_at_rename, std::vector<std::vector<std::string>>{{aside}});
  EXPECT_NE(log.find("error|Failed to remove " + at("d/name.txt") +
                     ": Device or resource busy\ninfo| renamed file: " + at("d/name.txt") + " -> " +
                     aside + "\n"),
            std::string::npos)
      << log;
}

// In the first pass f1 and f2 fail and f3 goes. That change brings a second pass, in which f1 and
// f2 fail again and nothing changes, so the work ends. Hence exactly two removal errors and two
// rename errors for each.
TEST_F(Uninstall, EntriesThatStayAreTriedAgainAfterEachChange) {
  for (const char* name : {"f1", "f2", "f3"}) {
    write_file(at(name), name);
    add_file(at(name));
  }
  removal::set_seam([&](removal::step step, const std::string& path) {
    const bool stuck = path == at("f1") || path == at("f2");
    return stuck && step != removal::step::renamed ? code(EBUSY) : std::error_code();
  });
  m_engine->_uninstall_files();
  const std::string log = plain(m_log.take());
  EXPECT_EQ(file_paths(record()), (std::vector<std::string>{at("f1"), at("f2")}));
  EXPECT_TRUE(renamed(record()).empty());
  // The new name is recorded before the rename is tried, so after a failed rename it must be taken
  // out again, on disk as well.
  EXPECT_TRUE(renamed(saved_record()).empty());
  EXPECT_EQ(file_paths(saved_record()), file_paths(record()));
  for (const char* name : {"f1", "f2"}) {
    EXPECT_EQ(count(log, "error|Failed to remove " + at(name) + ": Device or resource busy\n"), 2u)
        << log;
    EXPECT_EQ(count(log, "error|Failed to rename " + at(name) + " to "), 2u);
  }
  EXPECT_NE(log.find("warning|All these files did not delete:\nwarning| Failed to delete: " +
                     at("f1") + "\nwarning| Failed to delete: " + at("f2") + "\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(present(at("f3")));
}

TEST_F(Uninstall, AKillRightAfterTheRenameLeavesTheNewNameInTheRecord) {
  write_file(at("d/kill.bin"), "x");
  add_file(at("d/kill.bin"));
  // The child loads its record from this file, so the entry has to be on disk before the fork.
  access::save(*m_engine);
  // The child of a process with other threads may find a lock of the allocator taken for good
  // (the sanitizers' allocators take no care of fork): the engine's threads go first, and the
  // child makes an engine of its own from the saved record.
  m_engine.reset();
  ASSERT_TRUE(kelv::testing::wait_for([] { return kelv::testing::thread_count() == 1; }))
      << kelv::testing::thread_count();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    removal::set_seam([](removal::step step, const std::string&) {
      // SIGKILL lets no destructor or later save run, so the parent finds just what was on disk
      // when the rename was done.
      if (step == removal::step::renamed) ::kill(::getpid(), SIGKILL);
      return step == removal::step::remove ? code(EBUSY) : std::error_code();
    });
    installer engine;
    access::load(engine);
    engine._uninstall_files();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Death by this signal proves that the rename was reached. A child that got through the member
  // would have exited with 0 instead.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  m_log.take();

  m_engine.reset();
  m_engine = std::make_unique<installer>();
  access::load(*m_engine);
  ASSERT_EQ(record().renamed_items_size(), 1);
  const std::string aside = record().renamed_items(0);
  EXPECT_TRUE(present(aside)) << aside;
  EXPECT_FALSE(present(at("d/kill.bin")));
  // What a clean does: the record anew, then the renamed items.
  access::load(*m_engine);
  m_engine->_uninstall_renamed();
  EXPECT_FALSE(present(aside));
  EXPECT_EQ(record().renamed_items_size(), 0);

  // With nothing renamed, only the name line.
  m_log.take();
  access::load(*m_engine);
  // _uninstall_renamed does not save, so loading has just brought the old name back from disk. It
  // is cleared by hand to get an empty list.
  record().clear_renamed_items();
  m_engine->_uninstall_renamed();
  EXPECT_EQ(plain(m_log.take()), "info|_uninstall_renamed\n");
}

// ---- Saves ----

TEST_F(Uninstall, SavesAsEachMemberDoes) {
  const std::string file = paths::pipeline_installation_file();
  // Nothing exists at this path. A missing item counts as removed, so the entry still leaves the
  // list.
  record().add_renamed_items(at("gone"));
  access::save(*m_engine);
  const file_identity before = identity(file);
  // Guards the comparisons below, as two unreadable files would also compare equal.
  ASSERT_NE(before.inode, 0u);

  m_engine->_uninstall_folders();
  EXPECT_EQ(plain(m_log.take()), "info|_uninstall_folders\n");
  EXPECT_TRUE(identity(file) == before);

  m_engine->_uninstall_renamed();
  EXPECT_EQ(record().renamed_items_size(), 0);
  EXPECT_TRUE(identity(file) == before);
  EXPECT_EQ(saved_record().renamed_items_size(), 1);

  m_engine->_uninstall_files();
  EXPECT_FALSE(identity(file) == before);
  EXPECT_EQ(saved_record().renamed_items_size(), 0);
}

// ---- Untracked leftovers ----

std::vector<std::string> fixed_list() {
  // The order is part of what is tested, and another test picks entries by index. The paths depend
  // on the current host root, so the list is built inside each test.
  return {
      kelv::compat::host_path("/Library/LaunchAgents/com.kelv.pilvex.plist"),
      paths::plugin_installer_log_folder(),
      paths::quellan_storage_directory(),
      paths::current_user_storage_directory(),
      paths::frontend_ui_setting_directory(),
      paths::pipeline_installation_file(),
      paths::kelvshrd_path() + "/kelvpilvex",
      paths::updater_storage_directory(),
  };
}

TEST_F(Uninstall, UntrackedLeftoversGoInListOrder) {
  const auto list = fixed_list();
  // Checked before anything is deleted: an accessor that ignored the host root would point the
  // removal at the real machine.
  for (const auto& path : list) {
    EXPECT_EQ(path.rfind(m_root.path() + "/", 0), 0u) << path;
  }
  std::filesystem::remove_all(paths::updater_storage_directory());
  // The member also goes through the homes below Users, and a missing folder there would add a
  // message of its own.
  make_folders(at("Users"));
  m_engine->_uninstall_untracked();
  std::string expected = "info|_uninstall_untracked\n";
  for (const auto& path : list) expected += "info|About to remove_all from: " + path + "\n";
  // The folder accessors may log their own lines; these are the removal's.
  std::string removal_lines;
  // Lines with "Failed" are kept as well, so an unexpected failure breaks the comparison instead
  // of being filtered out.
  for (const auto& line : m_log.lines()) {
    if (line.find("_uninstall_untracked") != std::string::npos ||
        line.find("remove_all") != std::string::npos || line.find("Failed") != std::string::npos) {
      removal_lines += line + "\n";
    }
  }
  m_log.take();
  EXPECT_EQ(removal_lines, expected);

  // Each present entry goes; the analytics folder's parent "KelvPilvex" answers to entry 7's
  // "kelvpilvex".
  for (const auto& path : list)
    write_file(
        path + (path.find(".json") != std::string::npos || path.find(".plist") != std::string::npos
                    ? ""
                    : "/inside"),
        "x");
  // Makes sure the folder really stands there in the mixed-case spelling, or its absence after the
  // removal would prove nothing.
  ASSERT_TRUE(present(at("Users/Shared/.kelvshrd/KelvPilvex")));
  m_engine->_uninstall_untracked();
  for (const auto& path : list) EXPECT_FALSE(present(path)) << path;
  EXPECT_FALSE(present(at("Users/Shared/.kelvshrd/KelvPilvex")));
  // Only the entry inside the shared folder goes, not the shared folder itself.
  EXPECT_TRUE(present(at("Users/Shared/.kelvshrd")));
  EXPECT_EQ(count(m_log.take(), "|Failed"), 0u);
}

// Four kinds of entry below Users: nobody has the settings folder, alice has a Library without it,
// f is a plain file, and mallory is a link to the outside folder, which holds the same relative
// path. Only nobody's settings may go, and mallory may not even be named in the log.
TEST_F(Uninstall, EveryHomesOwnSettingsFolderGoesAndNoLinkIsFollowed) {
  const std::string settings = "Library/Application Support/KelvPilvex";
  write_file(at("Users/nobody/" + settings + "/settings.db"), "x");
  write_file(at("Users/nobody/keep"), "x");
  make_folders(at("Users/alice/Library"));
  write_file(at("Users/f"), "a file");
  link(m_outside.path(), "Users/mallory");
  m_engine->_uninstall_untracked();
  const std::string log = m_log.take();
  EXPECT_FALSE(present(at("Users/nobody/" + settings)));
  EXPECT_TRUE(present(at("Users/nobody/keep")));
  EXPECT_TRUE(present(at("Users/alice/Library")));
  EXPECT_TRUE(present(at("Users/f")));
  EXPECT_EQ(count(log, "About to remove_all from: " + at("Users/nobody/" + settings) + "\n"), 1u)
      << log;
  EXPECT_EQ(count(log, "mallory"), 0u) << log;
}

TEST_F(Uninstall, AFailedLeftoverIsOneWarningAndTheNextPathFollows) {
  const auto list = fixed_list();
  write_file(list[1] + "/installer.log", "x");
  write_file(list[2] + "/events", "x");
  // Fails the whole-tree removal of the second entry alone, so the third shows whether the work
  // goes on after an error.
  removal::set_seam([&](removal::step step, const std::string& path) {
    return step == removal::step::remove_tree && path == list[1] ? code(EACCES) : std::error_code();
  });
  make_folders(at("Users"));
  m_engine->_uninstall_untracked();
  const std::string log = m_log.take();
  EXPECT_EQ(count(log, "warning|Failed to remove all untracked files: Permission denied"), 1u)
      << log;
  EXPECT_EQ(count(log, "Permission denied\n"), 0u) << "the warning has no line feed";
  EXPECT_TRUE(present(list[1]));
  EXPECT_FALSE(present(list[2]));

  // A users folder that cannot be read: its message at debug level, nothing else.
  removal::set_seam({});
  std::filesystem::remove_all(at("Users"));
  m_engine->_uninstall_untracked();
  const std::string unreadable = m_log.take();
  EXPECT_NE(unreadable.find("debug|No such file or directory"), std::string::npos) << unreadable;
  EXPECT_EQ(count(unreadable, "|Failed") + count(unreadable, "error|"), 0u) << unreadable;
}

}  // namespace
}  // namespace kelv::installer
