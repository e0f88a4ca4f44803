/*
 * Checks that stored files stay whole and private under rough conditions: a writer process killed
 * at a random moment, links planted at a file or at the folder, and a process mask that hides no
 * permission bits. The first test runs the driver as a child which reports finished calls through
 * a pipe, then opens a new store over what it left behind. The others work in process, and one has
 * a second thread that keeps looking at file modes while the store writes.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "fixture.h"
#include "support/require.h"

extern char** environ;

namespace kelv::pipeline::testing {
namespace {

class StorageDurability : public file_store_test {};

// Twelve rounds unless the environment names another number. Text that is not a number counts as 0
// and runs no round.
int rounds() {
  const char* text = std::getenv("KELV_STORAGE_KILL_ROUNDS");
  return text ? std::atoi(text) : 12;
}

TEST_F(StorageDurability, KilledWriterLeavesWholeFiles) {
  std::mt19937 random(std::random_device{}());
  // The folder is kept between rounds, so each later child starts on the files that a killed one
  // left.
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The child inherits the write end and gets its number as an argument. The parent has to close
    // its own copy after the spawn, or the reading loop after the kill would wait for an end of
    // file that cannot come.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string fd = std::to_string(fds[1]);
    char* argv[] = {const_cast<char*>(STORAGE_DRIVER), const_cast<char*>("churn"),
                    const_cast<char*>(folder.c_str()), const_cast<char*>(fd.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, STORAGE_DRIVER, nullptr, nullptr, argv, environ), 0);
    ::close(fds[1]);
    std::FILE* reports = ::fdopen(fds[0], "r");
    ASSERT_NE(reports, nullptr);

    // Let the child complete a random number of calls, then kill it in the middle of the next.
    const long wanted = std::uniform_int_distribution<long>(1, 120)(random);
    long last_key = -1;
    long seen = 0;
    char line[64];
    while (seen < wanted && std::fgets(line, sizeof line, reports)) {
      ++seen;
      // The number starts at the third character, so a line such as "K 17" gives 17.
      if (line[0] == 'K') last_key = std::atol(line + 2);
    }
    ::kill(child, SIGKILL);
    // Reports still in the pipe count too: the newest key reported before the kill is the one that
    // must have survived.
    while (std::fgets(line, sizeof line, reports)) {
      if (line[0] == 'K') last_key = std::atol(line + 2);
    }
    std::fclose(reports);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that ended by itself was not interrupted in a write, and the round would prove
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the driver ended by itself: " << status;

    // With exceptions turned off, a cut-off file gives a discarded value, which the check can
    // report.
    EXPECT_FALSE(nlohmann::json::parse(file("current.json"), nullptr, false).is_discarded());
    auto store = prepared();
    EXPECT_EQ(store->build_id(updates::Depot::CURRENT), "b1");
    EXPECT_EQ(store->find_depository(updates::Depot::CURRENT).depots_size(), 40);
    // Stays at -1 when the child was killed before it reported a key, and then no key is promised.
    if (last_key >= 0) {
      EXPECT_NO_THROW(store->get_key("k0"));
      EXPECT_NO_THROW(store->get_key("k" + std::to_string(last_key)));
    }
  }
}

TEST_F(StorageDurability, PlantedLinkIsReplacedNotFollowed) {
  kelv::testing::scratch_dir outside;
  const std::string target = outside / "target";
  kelv::testing::write_file(target, "outside");
  // No store has run yet, so the folder has to be made before links can be put into it.
  kelv::testing::make_folders(folder);
  std::filesystem::create_symlink(target, path("keys.json"));
  std::filesystem::create_symlink(target, path("current.json"));

  auto store = prepared();
  updates::AccessGroup group;
  group.add_keys()->set_name("k");
  // Adding the key writes keys.json and dropping the depository writes current.json, so both links
  // are met by a write. Writing through either one would change the text of the target.
  store->add_keys(group);
  store->drop_depository(updates::Depot::CURRENT);

  EXPECT_EQ(kelv::testing::read_file(target), "outside");
  EXPECT_FALSE(std::filesystem::is_symlink(path("keys.json")));
  EXPECT_EQ(mode_of(path("keys.json")), 0600u);
  EXPECT_FALSE(std::filesystem::is_symlink(path("current.json")));
}

TEST_F(StorageDurability, LinkedStorageFolderIsNotWrittenThrough) {
  kelv::testing::scratch_dir outside;
  // Just the parent is created, because the storage folder itself has to be the link.
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
  std::filesystem::create_symlink(outside.path(), folder);
  auto store = prepared();
  store->store_as_next(depository("b1", {}));
  EXPECT_FALSE(std::filesystem::exists(outside / "next.json"));
  EXPECT_TRUE(
      logged("error|Failed to store pipeline configuration to '" + path("next.json") + "'!"));
  // The change stays in memory.
  EXPECT_EQ(store->build_id(updates::Depot::NEXT), "b1");
}

TEST_F(StorageDurability, SecretFilesAreNeverSeenWithAnotherMode) {
  // With a mask of 0 a file created with wide permissions and narrowed afterwards would show them
  // for a moment, which is what the watcher looks for.
  const mode_t previous = ::umask(0);
  std::atomic<bool> done{false};
  std::atomic<int> looks{0};
  std::string wrong;
  std::thread watcher([&] {
    while (!done) {
      DIR* dir = ::opendir(folder.c_str());
      // The watcher starts before the store has made its folder, so it tries again until there is
      // one.
      if (dir == nullptr) continue;
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Searching within the name also catches temporary files whose names contain that of the
        // target.
        if (name.find("keys.json") == std::string::npos &&
            name.find("pipeline.json") == std::string::npos) {
          continue;
        }
        struct stat status {};
        // An entry may be renamed or deleted between readdir and lstat, which is no failure.
        if (::lstat((folder + "/" + name).c_str(), &status) != 0) continue;
        ++looks;
        if ((status.st_mode & 07777) != 0600 && wrong.empty()) {
          // The mode is printed in decimal, so 0644 would appear as 420. The text is read after
          // the join, so it needs no lock.
          wrong = name + " " + std::to_string(status.st_mode & 07777);
        }
      }
      ::closedir(dir);
    }
  });
  auto store = prepared();
  updates::AccessGroup group;
  auto* key = group.add_keys();
  updates::Channel channel;
  channel.set_pipeline_host("allowed.example");
  for (int i = 0; i < 300; ++i) {
    key->set_name("k" + std::to_string(i));
    store->add_keys(group);
    channel.set_name("c" + std::to_string(i));
    store->set_channel_configuration(channel);
  }
  done = true;
  watcher.join();
  ::umask(previous);
  EXPECT_EQ(wrong, "");
  // Guards against a pass in which the watcher did not see a single file.
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(mode_of(folder), 0755u);

  // Folders made on the way are 0755 whatever the umask.
  ::umask(077);
  const std::string deeper = folder + "/sub/deeper";
  pipeline_file_storage other(make_configuration(deeper));
  // This store was not prepared, so the write itself makes both folders. Under a mask of 077,
  // plain creation would give 0700 for the folders and 0600 for the file.
  other.set_periodic_check_configuration({});
  ::umask(previous);
  EXPECT_EQ(mode_of(folder + "/sub"), 0755u);
  EXPECT_EQ(mode_of(deeper), 0755u);
  EXPECT_EQ(mode_of(deeper + "/periodic_check.json"), 0644u);
}

}  // namespace
}  // namespace kelv::pipeline::testing
