#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "named_mutex/named_mutex.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"

using kelv::testing::scratch_dir;
using kelv::testing::shell;
using kelv::util::NamedMutex;

namespace {

// Semaphore sets outlive processes: every test removes the sets it made, whatever happens.
class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((root_ / "tmp").c_str(), 0755);
    ::chmod((root_ / "tmp").c_str(), 01777);
    NamedMutex::set_init_retry_interval(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    for (const key_t key : keys_) {
      const int id = ::semget(key, 1, 0);
      if (id >= 0) ::semctl(id, 0, IPC_RMID);
    }
  }

  std::string folder(const std::string& sanitised) const {
    return root_ / ("tmp/tamrix_semaphore_kelv_hpp_" + sanitised);
  }

  // The key as ftok derives it from the folder's device and inode numbers, read by stat(1).
  key_t ftok_key(const std::string& sanitised) {
    std::istringstream in(shell("stat -c '%d %i' '" + folder(sanitised) + "'"));
    unsigned long long dev = 0, ino = 0;
    in >> dev >> ino;
    return static_cast<key_t>((97u << 24) | ((dev & 0xff) << 16) | (ino & 0xffff));
  }
  // The key of a mutex's folder, whose set the test removes at its end.
  key_t key_of(const std::string& sanitised) {
    const key_t key = ftok_key(sanitised);
    keys_.push_back(key);
    return key;
  }
  // Makes a mutex's folder whose key no set has yet. A key holds only 16 bits of the folder's
  // inode number, and sets outlive the processes that made them, so sets that other programs left
  // behind can stand under the key of a new folder. Such a folder is moved aside, its inode still
  // in use, and made anew; the sets under the keys passed over are not the test's to remove.
  key_t free_key_of(const std::string& sanitised) {
    ::mkdir((root_ / "aside").c_str(), 0755);
    for (int tries = 0;; ++tries) {
      EXPECT_EQ(::mkdir(folder(sanitised).c_str(), 0755), 0);
      const key_t key = ftok_key(sanitised);
      if (::semget(key, 1, 0) < 0 || tries == 100) {
        keys_.push_back(key);
        return key;
      }
      const std::string aside = root_ / ("aside/" + std::to_string(tries));
      EXPECT_EQ(::rename(folder(sanitised).c_str(), aside.c_str()), 0);
    }
  }

  // Removes the sets keyed on every folder made for a mutex, moved aside or not.
  void forget_sets_of_every_key_folder() {
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "tmp")) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      keys_.push_back(
          static_cast<key_t>((97u << 24) | ((st.st_dev & 0xff) << 16) | (st.st_ino & 0xffff)));
    }
  }

  kelv::testing::host_root root_;
  std::vector<key_t> keys_;
};

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void signal() const { (void)!::write(fds[1], "x", 1); }
  // Whether a byte arrived within `ms`.
  bool wait(int ms) const {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char c;
    return ::read(fds[0], &c, 1) == 1;
  }
};

// Forks a child running `body`, which ends it.
template <typename F>
pid_t spawn(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process holds the mutex `first` while `while_held` runs; a second one that takes `second`
// meanwhile gets in only once the first has let go.
void expect_exclusion(const std::string& first, const std::string& second,
                      const std::function<void()>& while_held) {
  Pipe locked, release, second_locked;
  const pid_t holder = spawn([&] {
    NamedMutex mutex(first, 0, false);
    if (!mutex.lock()) ::_exit(1);
    locked.signal();
    release.wait(10000);
    mutex.unlock();
  });
  ASSERT_TRUE(locked.wait(10000));
  while_held();

  const pid_t waiter = spawn([&] {
    NamedMutex mutex(second, 0, false);
    if (!mutex.lock()) ::_exit(1);
    second_locked.signal();
    mutex.unlock();
  });
  EXPECT_FALSE(second_locked.wait(300)) << "both processes hold the lock";
  release.signal();
  EXPECT_TRUE(second_locked.wait(10000));
  EXPECT_EQ(exit_code(holder), 0);
  EXPECT_EQ(exit_code(waiter), 0);
}

}  // namespace

TEST_F(NamedMutexTest, EquivalentNamesShareOneSetAndExcludeEachOther) {
  int id = -1;
  expect_exclusion("a:b", "a_b", [&] {
    id = ::semget(key_of("a_b"), 1, 0);
    EXPECT_EQ(::semctl(id, 0, GETVAL), 0);
  });
  ASSERT_GE(id, 0) << "no set under the key ftok gives for the folder";
  EXPECT_EQ(::semctl(id, 0, GETVAL), 1);
}

TEST_F(NamedMutexTest, MissingTemporaryFolderIsMadeAndTheLockStillExcludes) {
  ASSERT_EQ(::rmdir((root_ / "tmp").c_str()), 0);
  expect_exclusion("absent", "absent", [&] {
    key_of("absent");
    struct stat st {};
    ASSERT_EQ(::lstat((root_ / "tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
  });
}

TEST_F(NamedMutexTest, KilledHolderLetsTheWaiterIn) {
  Pipe locked, second_locked;
  const pid_t holder = spawn([&] {
    NamedMutex mutex("killed", 0, true);
    locked.signal();
    ::pause();
  });
  ASSERT_TRUE(locked.wait(10000));
  key_of("killed");
  const pid_t waiter = spawn([&] {
    NamedMutex mutex("killed", 0, true);
    second_locked.signal();
  });
  EXPECT_FALSE(second_locked.wait(200));
  ::kill(holder, SIGKILL);
  EXPECT_TRUE(second_locked.wait(5000));
  exit_code(holder);
  EXPECT_EQ(exit_code(waiter), 0);
}

TEST_F(NamedMutexTest, SetPlantedByAnotherUserIsReplacedByRoot) {
  KELV_REQUIRE(kelv::testing::needs::root());
  const key_t key = free_key_of("planted");
  const int made = kelv::testing::run_as_nobody([key] {
    const int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
    sembuf up{0, 1, 0};
    return id >= 0 && ::semop(id, &up, 1) == 0 ? 0 : 1;
  });
  ASSERT_EQ(made, 0);
  const int planted = ::semget(key, 1, 0);

  NamedMutex mutex("planted", 0, false);
  const int id = ::semget(key, 1, 0);
  ASSERT_GE(id, 0);
  EXPECT_NE(id, planted);
  EXPECT_NE(shell("ipcs -s -i " + std::to_string(id)).find("cuid=0"), std::string::npos);
  semid_ds ds{};
  ::semctl(id, 0, IPC_STAT, &ds);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
  mutex.lock();
  EXPECT_EQ(::semctl(id, 0, GETVAL), 0);
  mutex.unlock();
}

TEST_F(NamedMutexTest, UninitialisedLeftoverSetIsRecreated) {
  const key_t key = free_key_of("leftover");
  const int leftover = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);  // creator "died" here
  ASSERT_GE(leftover, 0);

  NamedMutex mutex("leftover", 0, false);
  const int id = ::semget(key, 1, 0);
  ASSERT_GE(id, 0);
  EXPECT_NE(id, leftover);
  mutex.lock();
  EXPECT_EQ(::semctl(id, 0, GETVAL), 0);
  mutex.unlock();
  EXPECT_EQ(::semctl(id, 0, GETVAL), 1);
}

TEST_F(NamedMutexTest, UnprivilegedUserMeetingRootsSetGetsAnUnusableMutexAtOnce) {
  KELV_REQUIRE(kelv::testing::needs::root());
  NamedMutex root_mutex("shared", 0, true);  // held by root throughout
  key_of("shared");
  const int code = kelv::testing::run_as_nobody([] {
    NamedMutex::set_init_retry_interval(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    NamedMutex mutex("shared", 0, true);  // would block for ever on a usable mutex
    mutex.lock();
    mutex.unlock();
    return std::chrono::steady_clock::now() - start < std::chrono::seconds(2) ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(NamedMutexTest, EmptyNameOrPlantedFolderLinkGivesAnUnusableMutex) {
  {
    NamedMutex mutex("", 0, false);
    EXPECT_FALSE(mutex.lock());  // at once, telling the caller it holds nothing
  }

  ::mkdir((root_ / "elsewhere").c_str(), 0755);
  ASSERT_EQ(::symlink((root_ / "elsewhere").c_str(), folder("linked").c_str()), 0);
  {
    NamedMutex mutex("linked", 0, false);
    // Root still excludes other root processes through its lock file.
    EXPECT_EQ(mutex.lock(), ::geteuid() == 0);
    mutex.unlock();
  }
  std::istringstream in(shell("stat -c '%d %i' '" + (root_ / "elsewhere") + "'"));
  unsigned long long dev = 0, ino = 0;
  in >> dev >> ino;
  const key_t followed = static_cast<key_t>((97u << 24) | ((dev & 0xff) << 16) | (ino & 0xffff));
  // Other processes may hold a set whose key collides with this one; a set made through the link
  // would be the one this process last operated on.
  const int id = ::semget(followed, 1, 0);
  if (id >= 0 && ::semctl(id, 0, GETPID) == ::getpid()) {
    ::semctl(id, 0, IPC_RMID);
    ADD_FAILURE() << "a set was made through the link";
  }
}

namespace {

// `workers` processes each add `each` to the number in `counter`, one read-and-write at a time,
// each taking the mutex anew; `meanwhile` runs in the test process until they are done. The
// number keeps its width and is written over in place: a file truncated and rewritten is flushed
// to the disk when closed, which would make every round wait for the disk.
int count_under_the_lock(const std::string& counter, int workers, int each,
                         const std::function<void()>& meanwhile) {
  kelv::testing::write_file(counter, "00000000");
  std::vector<pid_t> pids;
  for (int w = 0; w < workers; ++w) {
    pids.push_back(spawn([&] {
      for (int i = 0; i < each; ++i) {
        NamedMutex mutex("counter", 0, true);
        const int n = std::stoi(kelv::testing::read_file(counter));
        char text[16];
        std::snprintf(text, sizeof text, "%08d", n + 1);
        std::fstream(counter, std::ios::in | std::ios::out | std::ios::binary) << text;
      }
    }));
  }
  std::size_t done = 0;
  int failed = 0;
  while (done < pids.size()) {
    for (pid_t& pid : pids) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        pid = 0;
        ++done;
      }
    }
    meanwhile();
  }
  EXPECT_EQ(failed, 0);
  return std::stoi(kelv::testing::read_file(counter));
}

}  // namespace

TEST_F(NamedMutexTest, RootExcludesRootThroughAPlantedFolderRenamedAway) {
  KELV_REQUIRE(kelv::testing::needs::root());
  const std::string planted = folder("counter");
  ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chown(planted.c_str(), kelv::testing::kNobody, kelv::testing::kNobody), 0);
  int renames = 0;
  const int total = count_under_the_lock(root_ / "count", 8, 500, [&] {
    // The worst a planter could do: move whatever stands at the key path away, again and again.
    if (::rename(planted.c_str(), (planted + ".gone" + std::to_string(renames)).c_str()) == 0) {
      ++renames;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_EQ(total, 4000);
  EXPECT_GT(renames, 0);
  forget_sets_of_every_key_folder();
}

TEST_F(NamedMutexTest, RootExcludesRootThroughAPlantedFileOrLink) {
  KELV_REQUIRE(kelv::testing::needs::root());
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    const std::string planted = folder("counter");
    if (link) {
      ASSERT_EQ(::symlink((root_ / "elsewhere").c_str(), planted.c_str()), 0);
    } else {
      kelv::testing::write_file(planted, "");
    }
    ASSERT_EQ(::lchown(planted.c_str(), kelv::testing::kNobody, kelv::testing::kNobody), 0);
    EXPECT_EQ(
        count_under_the_lock(root_ / "count", 8, 500,
                             [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }),
        4000);
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0);
    forget_sets_of_every_key_folder();
    ASSERT_EQ(::rmdir(planted.c_str()), 0);
  }
}
