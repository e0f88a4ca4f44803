/*
 * Tests reading and replacing a JSON document that has a backup beside it, including what is left
 * after failed, killed and concurrent writes. Content goes in through synchronized_file_writer,
 * passes an optional validator and is then checked through file::read or straight from disk; the
 * writer's result is 0 on success, 1 for a full disk and 2 for the other failures tried here.
 * Documents are generated from a number, so the expected text can be rebuilt from what was read.
 * Two tests kill forked children while they write, and two mount small memory file systems.
 */
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "file/file.h"
#include "filesystem/directory.h"
#include "filesystem/operations.h"
#include "support/files.h"
#include "support/scratch.h"

namespace fs = kelv::filesystem;
namespace file = kelv::util::file;
using kelv::testing::read_file;
using kelv::testing::scratch_dir;
using kelv::testing::write_file;

namespace {

bool is_json(const std::string& text) { return nlohmann::json::accept(text); }

// The padding makes lengths differ, from 0 to 96 * 40 = 3840 characters, so a mix of two documents
// or a cut-off one does not match. For n = 100 the pad is 3 * 40 = 120 characters.
std::string document(int n) {
  return nlohmann::json{{"n", n}, {"pad", std::string(static_cast<std::size_t>(n % 97) * 40, 'p')}}
      .dump();
}

// Every name in `folder` other than the target and its backup.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.get_path().filename().string();
    if (name != "doc.json" && name != "doc.backup") out.push_back(name);
  }
  return out;
}

}  // namespace

TEST(FileReadTest, FallsBackToAValidBackup) {
  scratch_dir dir;
  const std::string target = dir / "doc.json", backup = dir / "doc.backup";
  int backup_calls = 0;
  auto count = [&] { ++backup_calls; };

  EXPECT_EQ(file::read(target, false, is_json, count), "");
  write_file(backup, "{\"b\":1}");
  EXPECT_EQ(file::read(target, true, is_json, count), "{\"b\":1}");
  EXPECT_EQ(backup_calls, 1);

  // Truncated JSON: the target exists but fails validation, so read moves on to the backup as it
  // did for a missing target.
  write_file(target, "{\"a\":");
  EXPECT_EQ(file::read(target, true, is_json, count), "{\"b\":1}");
  write_file(backup, "broken");
  // The count stands at 2 by now; cleared, it shows that a backup failing validation is not
  // reported through the callback.
  backup_calls = 0;
  EXPECT_EQ(file::read(target, true, is_json, count), "");
  EXPECT_EQ(backup_calls, 0);
  EXPECT_EQ(file::read(target, true, {}, {}), "{\"a\":");

  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "to-folder");
  write_file(dir / "real.json", "{}");
  fs::create_symlink(dir / "real.json", dir / "to-file.json");
  EXPECT_EQ(file::read(dir / "folder", false, {}, {}), "");
  EXPECT_EQ(file::read(dir / "to-folder", false, {}, {}), "");
  EXPECT_EQ(file::read(dir / "to-file.json", false, is_json, {}), "{}");
}

TEST(FileWriteTest, KeepsTheBackupAndLeavesNoTemporaryFile) {
  scratch_dir dir;
  const std::string target = dir / "doc.json";
  auto writer = std::make_shared<file::synchronized_file_writer>(target);
  EXPECT_EQ(writer->write(document(1), true, is_json), 0u);
  EXPECT_FALSE(fs::exists(dir / "doc.backup"));
  EXPECT_EQ(writer->write(document(2), true, is_json), 0u);
  EXPECT_EQ(writer->write(document(3), true, is_json), 0u);
  EXPECT_EQ(read_file(target), document(3));
  EXPECT_EQ(read_file(dir / "doc.backup"), document(2));
  // With the backup flag off the old backup stays untouched, so it ends up two documents behind
  // the target: 2 against 4.
  EXPECT_EQ(writer->write(document(4), false, {}), 0u);
  EXPECT_EQ(read_file(target), document(4));
  EXPECT_EQ(read_file(dir / "doc.backup"), document(2));
  EXPECT_TRUE(leftovers(dir.path()).empty());
  EXPECT_EQ(file::synchronized_file_writer(dir / "new/folder/doc.json").write("{}", false, {}), 0u);
  EXPECT_EQ(read_file(dir / "new/folder/doc.json"), "{}");
}

TEST(FileWriteTest, RejectedContentIsLoggedAndTouchesNothing) {
  scratch_dir dir;
  const std::string target = dir / "doc.json";
  write_file(target, "{\"old\":1}");
  write_file(dir / "doc.backup", "{\"older\":1}");

  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  // The pattern prints source path, function, level and message. The empty last argument replaces
  // the line ending that spdlog would add, so the newline expected below is part of the message
  // itself.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%g|%!|%l|%v", spdlog::pattern_time_type::local, std::string()));
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));

  file::synchronized_file_writer writer(target);
  EXPECT_EQ(writer.write("not json", true, is_json), 2u);
  EXPECT_EQ(captured.str(),
            "util/src/file|write|error|Failed to util::file::write, content validation failed "
            "for file: '" +
                target + "'.\n");
  EXPECT_EQ(read_file(target), "{\"old\":1}");
  EXPECT_EQ(read_file(dir / "doc.backup"), "{\"older\":1}");
  EXPECT_TRUE(leftovers(dir.path()).empty());

  // A failure after the content was written is logged with its cause and cleaned up.
  captured.str("");
  // A non-empty folder sits at the target's name; a regular file cannot take its place, which
  // makes the write fail late.
  fs::create_directories(dir / "busy.json/inside");
  EXPECT_EQ(file::synchronized_file_writer(dir / "busy.json").write("{}", false, {}), 2u);
  EXPECT_EQ(captured.str().rfind("util/src/file|write|error|Failed to util::file::write '" +
                                     (dir / "busy.json") + "'. Error: ",
                                 0),
            0u)
      << captured.str();
  EXPECT_TRUE(leftovers(dir.path()).size() == 1);  // busy.json itself
}

TEST(FileWriteTest, PlantedTemporaryLinkIsNeverWrittenThrough) {
  scratch_dir dir;
  write_file(dir / "outside", "precious");
  fs::create_symlink(dir / "outside", dir / "doc.temp");
  EXPECT_EQ(file::synchronized_file_writer(dir / "doc.json").write("{\"x\":1}", true, is_json), 0u);
  EXPECT_EQ(read_file(dir / "outside"), "precious");
  EXPECT_EQ(read_file(dir / "doc.json"), "{\"x\":1}");
}

TEST(FileWriteTest, KilledWriterLeavesAWholeDocument) {
  for (const bool keep_backup : {true, false}) {
    scratch_dir dir;
    const std::string target = dir / "doc.json";
    ASSERT_EQ(file::synchronized_file_writer(target).write(document(0), keep_backup, is_json), 0u);
    std::mt19937 random(12345);
    constexpr int kKills = 20, kWritesEach = 10;  // 200 writes
    for (int round = 0; round < kKills; ++round) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        file::synchronized_file_writer writer(target);
        // Round 3 writes documents 31 to 40. The child then waits in pause for the signal, as it
        // must not return into the test runner it was forked from.
        for (int i = 1; i <= kWritesEach; ++i)
          writer.write(document(round * kWritesEach + i), keep_backup, is_json);
        ::pause();
        ::_exit(0);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      const std::string content = file::read(target, true, is_json, {});
      ASSERT_TRUE(is_json(content)) << "round " << round << ": '" << content << "'";
      // Being valid JSON is not enough: the number read back is used to rebuild the whole
      // document, which must match byte for byte.
      const int n = nlohmann::json::parse(content).at("n").get<int>();
      ASSERT_EQ(content, document(n));
    }
  }
}

// Moves a file's times back by `seconds`, without following a link.
void age(const std::string& path, int seconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  // A failed assertion here leaves this helper only; the test that called it goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(FileWriteTest, StaleTemporaryFilesOfKilledWritersAreRemovedByTheNextWrite) {
  scratch_dir dir;
  const std::string target = dir / "doc.json";
  ASSERT_EQ(file::synchronized_file_writer(target).write(document(0), true, is_json), 0u);
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      file::synchronized_file_writer writer(target);
      for (int i = 1;; ++i) writer.write(document(i), true, is_json);
    }
    // Delays spread over 1000 to 5999 microseconds, to hit different stages of a write: round 1
    // waits 1397, round 13 waits 1000 + 5161 % 5000 = 1161.
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + round * 397 % 5000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Whatever the kills left behind, made old, one stale file of certain, and names the sweep must
  // leave alone.
  write_file(dir / "doc.temp.00000000000000aa", "stale");
  // Runs before the other names are created, so the files due to be swept are the ones aged to 660
  // seconds here, and the young one below keeps its current time.
  for (const auto& name : leftovers(dir.path())) age(dir / name, 11 * 60);
  write_file(dir / "doc.temp.0123456789abcdef", "young");
  write_file(dir / "doc.temp.0123456789abcdeX", "not ours");
  write_file(dir / "other.temp.0123456789abcdef", "another target's");
  write_file(dir / "outside", "precious");
  fs::create_symlink(dir / "outside", dir / "doc.temp.fedcba9876543210");
  // These are aged too, so it is their name or their being a link, not their age, that has to save
  // them.
  for (const char* name : {"doc.temp.0123456789abcdeX", "other.temp.0123456789abcdef", "outside",
                           "doc.temp.fedcba9876543210"}) {
    age(dir / name, 11 * 60);
  }

  ASSERT_EQ(file::synchronized_file_writer(target).write(document(1), true, is_json), 0u);
  std::vector<std::string> left;
  for (const auto& name : leftovers(dir.path())) {
    if (name.find(".temp.") != std::string::npos || name == "outside") left.push_back(name);
  }
  // Folder order is unspecified. Byte order puts the X name first, since 'X' sorts before 'f'.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{
                      "doc.temp.0123456789abcdeX", "doc.temp.0123456789abcdef",
                      "doc.temp.fedcba9876543210", "other.temp.0123456789abcdef", "outside"}));
  EXPECT_EQ(read_file(dir / "outside"), "precious");
}

TEST(FileWriteTest, ConcurrentWritersAndAReaderSeeWholeDocuments) {
  // 4,000 synced writes: on a memory file system where one can be mounted, as syncs cost
  // nothing there and the test is about what readers and writers see, not about the disk.
  scratch_dir scratch;
  const std::string folder = scratch / "mem";
  fs::create_directories(folder);
  const bool mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16m") == 0;
  // Declared after scratch and so destroyed before it, which takes the mount off before the
  // scratch folder's own destructor runs, also when an assertion ends the test early.
  struct Unmount {
    std::string folder;
    bool mounted;
    ~Unmount() {
      if (mounted) ::umount(folder.c_str());
    }
  } unmount{folder, mounted};
  const std::string target = folder + "/doc.json";
  // Two writer objects for one path, each used by two threads: this covers exclusion between
  // objects as well as within one.
  auto first = std::make_shared<file::synchronized_file_writer>(target);
  auto second = std::make_shared<file::synchronized_file_writer>(target);
  ASSERT_EQ(first->write(document(0), true, is_json), 0u);
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      // No validator is passed, so the reader judges the raw text found at the target.
      const std::string content = file::read(target, false, {}, {});
      if (!is_json(content)) ++bad_reads;
      ++reads;
    }
  });
  constexpr int kThreads = 4, kDocuments = 1000;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      auto& writer = t % 2 ? *first : *second;
      for (int i = 0; i < kDocuments; ++i) {
        if (writer.write(document(t * kDocuments + i), i % 2 == 0, is_json) != 0) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set after the writers are joined, so reading covers the whole span of writes, and before the
  // reader's join, which would otherwise wait for ever.
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_reads, 0) << "of " << reads;
  EXPECT_TRUE(leftovers(folder).empty());
}

TEST(FileWriteTest, FailedWriteAnswersDiskFullOnlyBelowOneMebibyte) {
  scratch_dir dir;
  struct Case {
    const char* size;
    std::size_t content;
    unsigned expected;
  };
  // Both contents are twice the size of their file system, so both writes fail. The first could
  // not have a mebibyte free even when empty and gives 1; the second has room for that once the
  // partial file is gone and gives 2.
  for (const Case& c : {Case{"512k", 1024 * 1024, 1u}, Case{"10m", 20 * 1024 * 1024, 2u}}) {
    const std::string mount = dir / c.size;
    fs::create_directories(mount);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, ("size=" + std::string(c.size)).c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a small file system here";
    }
    EXPECT_EQ(file::synchronized_file_writer(mount + "/doc.json")
                  .write(std::string(c.content, 'x'), false, {}),
              c.expected)
        << c.size;
    EXPECT_TRUE(leftovers(mount).empty()) << c.size;
    ::umount(mount.c_str());
  }
}
