/*
 * Tests a folder cache that keeps content under its SHA-256 digest. Most tests work on a cache in
 * a scratch folder and compare the folder's whole listing, so a leftover temporary file shows up
 * as clearly as a missing entry. Content is accepted by the digest of the copied bytes, by a
 * digest handed in, or by a callback that judges the digest. Two tests run the copy in a separate
 * process, to see what remains when it is cut short. The later ones cover pruning by age, streams
 * that are still open, and use from several threads at once.
 */
#include "validators/cache_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <boost/filesystem/path.hpp>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "digest/crypto.h"
#include "fixture.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "utils/string.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn below, so that the
// child gets the environment of the test.
extern char** environ;

namespace kelv::pipeline {
namespace {

using testing::quote;
using testing::run;

// Every name in the folder, hidden ones included, sorted.
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, so an empty result alone does not prove
  // that the folder exists.
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir promises no order, and the callers compare the result with whole vectors.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_all(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True means that a new entry was stored. False covers a refused name, content that does not hash
// to the name, a failed read and a matching entry that is already there.
bool add_text(cache_manager& cache, const std::string& hash, const std::string& content) {
  std::istringstream in(content);
  return cache.add(hash, in);
}

class DepotCache : public kelv::testing::scratch_test {
 protected:
  std::string folder = path("cache");
  // The initializer reads `folder`, so that member has to stay declared before this one.
  simple_cache_manager cache{boost::filesystem::path(folder)};
};

TEST_F(DepotCache, AddsFindsAndRemovesEntriesByDigest) {
  const std::string content = "capsule content";
  const std::string hash = util::crypto::sha256(content);
  EXPECT_TRUE(add_text(cache, hash, content));
  EXPECT_EQ(listing(folder), std::vector<std::string>{hash});
  auto entry = cache.find(hash);
  ASSERT_TRUE(entry);
  EXPECT_EQ(read_all(*entry), content);
  entry.reset();
  EXPECT_TRUE(cache.remove(hash));
  EXPECT_TRUE(listing(folder).empty());
  kelv::testing::log_capture log;
  EXPECT_FALSE(cache.find(hash));
  EXPECT_EQ(log.take(), "info|Entry " + hash + " doesn't exist in local cache.\n");
  // The result tells whether the name is free afterwards, not whether a file was deleted, so
  // removing twice succeeds.
  EXPECT_TRUE(cache.remove(hash)) << "nothing by that name is left";
}

TEST_F(DepotCache, RefusesNamesThatAreNotLettersAndDigits) {
  // This file lies beside the cache folder, just where "../x" would lead if the name were used as
  // a path.
  testing::write_file(path("x"), "outside");
  const auto before = listing(dir);
  for (const char* name_text : {"../x", "a.b", "", "a/b", "..", "a b"}) {
    const std::string name = name_text;
    SCOPED_TRACE(name);
    kelv::testing::log_capture log;
    EXPECT_FALSE(add_text(cache, name, "content"));
    EXPECT_FALSE(cache.find(name));
    EXPECT_FALSE(cache.remove(name));
    const std::string line = "error|Invalid depot hash: " + name + "\n";
    // Each of the three calls refuses the name by itself and logs the same line.
    EXPECT_EQ(log.take(), line + line + line);
    EXPECT_TRUE(listing(folder).empty());
    EXPECT_EQ(listing(dir), before);
    EXPECT_EQ(testing::read_file(path("x")), "outside");
  }
}

TEST_F(DepotCache, KeepsAnExistingEntryWhoseContentMatches) {
  const std::string content = "first";
  const std::string hash = util::crypto::sha256(content);
  ASSERT_TRUE(add_text(cache, hash, content));
  struct stat first {};
  ASSERT_EQ(::stat((folder + "/" + hash).c_str(), &first), 0);
  kelv::testing::log_capture log;
  EXPECT_FALSE(add_text(cache, hash, content));
  EXPECT_TRUE(log.take().find("info|Cache entry " + hash + " already exists, not overwriting.\n") !=
              std::string::npos);
  struct stat second {};
  ASSERT_EQ(::stat((folder + "/" + hash).c_str(), &second), 0);
  // Content cannot tell a kept file from an identical rewrite, but a rewrite through a new file
  // would change the inode number.
  EXPECT_EQ(first.st_ino, second.st_ino) << "the first file stays in place";
  EXPECT_EQ(listing(folder), std::vector<std::string>{hash});
}

TEST_F(DepotCache, KeepsOnlyContentThatHashesToItsName) {
  const std::string content = "verified capsule";
  const std::string hash = util::crypto::sha256(content);
  std::string upper = hash;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  {
    kelv::testing::log_capture log;
    EXPECT_FALSE(add_text(cache, hash, "other content"));
    // The digest in the message is that of the content received, not the expected one, which is
    // the entry's name.
    EXPECT_EQ(log.take(), "debug|Adding entry " + folder + "/" + hash +
                              " to local cache.\nerror|Failed to add cache entry " + hash +
                              ": the content's SHA-256 digest is " +
                              util::crypto::sha256("other content") + "\n");
    EXPECT_TRUE(listing(folder).empty()) << "no entry and no temporary file";
  }
  // These names consist of letters and digits but cannot be SHA-256 digests in hex: one is too
  // short, one has 64 characters that are not hex digits, and one has 65 characters.
  for (const std::string& name : {std::string("abc"), std::string(64, 'g'), hash + "0"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(add_text(cache, name, content));
    EXPECT_TRUE(listing(folder).empty());
  }
  // The name's letter case does not matter.
  EXPECT_TRUE(add_text(cache, upper, content));
  // The comparison ignores case, yet the file keeps the spelling the caller used.
  EXPECT_EQ(listing(folder), std::vector<std::string>{upper});

  // An entry planted under the right name with other content is replaced by a verified add.
  testing::write_file(folder + "/" + hash, "planted");
  // An existing name alone does not make add return false: the old content has to match the digest
  // as well.
  EXPECT_TRUE(add_text(cache, hash, content));
  EXPECT_EQ(testing::read_file(folder + "/" + hash), content);
  // A planted folder as well.
  ASSERT_TRUE(cache.remove(hash));
  // The inner folder makes this the hard case, since neither renaming a file over the folder nor a
  // plain rmdir could free the name.
  kelv::testing::make_folders(folder + "/" + hash + "/inside");
  EXPECT_TRUE(add_text(cache, hash, content));
  EXPECT_EQ(testing::read_file(folder + "/" + hash), content);
}

TEST_F(DepotCache, StoresWithAKnownDigestOnlyWhenItIsTheName) {
  const std::string content = "hashed by the caller";
  const std::string hash = util::crypto::sha256(content);
  const std::string other = util::crypto::sha256("other content");
  // A planted entry under the name stays while the digest handed over is refused.
  testing::write_file(folder + "/" + hash, "planted");
  // Digests are passed as raw bytes, hence the decoding: 64 hex digits become 32 bytes. An empty
  // digest is refused like a wrong one.
  for (const std::string& digest : {utils::string::DecodeHex(other), std::string()}) {
    SCOPED_TRACE(utils::string::ToHexString(digest));
    kelv::testing::log_capture log;
    std::istringstream in(content);
    // The content does belong to this name, so the refusal rests on the digest argument alone, and
    // the message repeats that argument.
    EXPECT_FALSE(cache.add_verified(hash, in, digest));
    EXPECT_EQ(log.take(), "error|Failed to add cache entry " + hash +
                              ": the content's SHA-256 digest is " +
                              utils::string::ToHexString(digest) + "\n");
    EXPECT_EQ(listing(folder), std::vector<std::string>{hash});
    EXPECT_EQ(testing::read_file(folder + "/" + hash), "planted");
  }
  std::istringstream in(content);
  EXPECT_TRUE(cache.add_verified(hash, in, utils::string::DecodeHex(hash)));
  EXPECT_EQ(listing(folder), std::vector<std::string>{hash});
  EXPECT_EQ(testing::read_file(folder + "/" + hash), content);
}

TEST_F(DepotCache, StoresCheckedContentOnlyWhenTheCheckOfItsDigestAccepts) {
  const std::string content = "checked by the caller";
  const std::string hash = util::crypto::sha256(content);
  const std::string other = util::crypto::sha256("other content");
  struct check_case {
    const char* what;
    std::string hash;
    // This is the callback's answer, while `stored` is the expected result. They differ in the
    // second case, where the callback agrees but the content does not hash to the name: both
    // conditions must hold.
    bool accepts;
    bool stored;
  };
  for (const check_case& c : {check_case{"refused by the check", hash, false, false},
                              check_case{"not the name's content", other, true, false},
                              check_case{"accepted", hash, true, true}}) {
    SCOPED_TRACE(c.what);
    std::string seen;
    std::istringstream in(content);
    EXPECT_EQ(cache.add_checked(c.hash, in,
                                [&](const std::string& digest) {
                                  seen = digest;
                                  return c.accepts;
                                }),
              c.stored);
    // The callback is asked in all three cases, even where the name does not fit, and it receives
    // the raw digest.
    EXPECT_EQ(utils::string::ToHexString(seen), hash) << "the digest of the bytes copied";
    // The accepted case has to come last in the table, because its entry stays in the folder and
    // the other two expect an empty one.
    EXPECT_EQ(listing(folder),
              c.stored ? std::vector<std::string>{hash} : std::vector<std::string>{});
  }
  // An entry kept under the name is not read again, nor is the check asked.
  std::istringstream in(content);
  EXPECT_FALSE(cache.add_checked(hash, in, [](const std::string&) {
    ADD_FAILURE() << "asked for a kept entry";
    return true;
  }));
}

TEST_F(DepotCache, LinksAnEntryAsANewNameOfTheSameFile) {
  const std::string content = "linked capsule";
  const std::string hash = util::crypto::sha256(content);
  ASSERT_TRUE(add_text(cache, hash, content));
  const std::string linked = path("linked");
  ASSERT_TRUE(cache.link(hash, linked));
  EXPECT_EQ(testing::read_file(linked), content);
  EXPECT_FALSE(cache.link(hash, linked)) << "an existing name is not replaced";
  // Removing the entry leaves the linked name whole.
  EXPECT_TRUE(cache.remove(hash));
  EXPECT_EQ(testing::read_file(linked), content);
  EXPECT_FALSE(cache.link(hash, path("gone"))) << "no entry";
  // A link planted under an entry's name is no entry.
  ASSERT_EQ(::symlink(linked.c_str(), (folder + "/" + hash).c_str()), 0);
  EXPECT_FALSE(cache.link(hash, path("through")));
  struct stat status {};
  // lstat does not follow links, so even a dangling link created at this path would be noticed.
  EXPECT_NE(::lstat(path("through").c_str(), &status), 0);
}

// Gives `good` bytes, then fails as a broken disk or connection would.
class failing_buffer : public std::streambuf {
 public:
  explicit failing_buffer(std::string good) : m_good(std::move(good)) {
    // The get area points straight into m_good, so the string must stay unchanged for as long as
    // the buffer is read.
    setg(m_good.data(), m_good.data(), m_good.data() + m_good.size());
  }

 protected:
  // Called once the good bytes are used up. The read functions of std::istream catch the exception
  // and set badbit, so a reader can tell this from a normal end of input, which sets eofbit.
  int_type underflow() override { throw std::runtime_error("input device failed"); }

 private:
  std::string m_good;
};

TEST_F(DepotCache, FailedReadLeavesNothing) {
  const std::string content(3 * 1024 * 1024, 'c');
  // Two of the three MiB arrive before the failure, so there is a partial copy to clean up.
  failing_buffer buffer(content.substr(0, 2 * 1024 * 1024));
  std::istream in(&buffer);
  EXPECT_FALSE(cache.add(util::crypto::sha256(content), in));
  EXPECT_TRUE(listing(folder).empty());
}

TEST_F(DepotCache, CopyPastTheFileSizeLimitFailsAndLeavesNothing) {
  const std::string content(1024 * 1024, 'z');
  testing::write_file(path("capsule"), content);
  // The copy runs in the driver because a file size limit applies to a whole process. The content
  // has 1048576 bytes against the 100000 given as last argument, and its digest is the right one,
  // so the name is not what makes the add fail.
  const std::string command = quote(VALIDATORS_DRIVER) + " add " + quote(folder) + " " +
                              util::crypto::sha256(content) + " 100000 < " + quote(path("capsule"));
  EXPECT_EQ(run(command), 1);
  EXPECT_TRUE(listing(folder).empty());
}

TEST_F(DepotCache, ProcessKilledWhileCopyingLeavesNoEntry) {
  const std::string content(4 * 1024 * 1024, 'k');
  const std::string hash = util::crypto::sha256(content);
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  // Without this the child would hold the write end of its own input and could never see the end
  // of it.
  posix_spawn_file_actions_addclose(&actions, input[1]);
  const std::string driver = VALIDATORS_DRIVER;
  std::vector<char*> argv = {const_cast<char*>(driver.c_str()), const_cast<char*>("add"),
                             folder.data(), const_cast<char*>(hash.c_str()), nullptr};
  pid_t child = -1;
  const int spawned =
      ::posix_spawn(&child, driver.c_str(), &actions, nullptr, argv.data(), environ);
  // The actions and the read end are released before `spawned` is checked, because a failing
  // ASSERT_EQ leaves the test at once.
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ASSERT_EQ(spawned, 0);
  // Half the content, then the copy is under way when the child dies.
  const std::string half = content.substr(0, content.size() / 2);
  std::size_t sent = 0;
  // A write may take fewer bytes than offered. A pipe holds far less than these 2 MiB, so the loop
  // can only finish after the child has read most of them.
  while (sent < half.size()) {
    const ssize_t n = ::write(input[1], half.data() + sent, half.size() - sent);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  const bool copying = kelv::testing::wait_for([&] {
    for (const auto& name : listing(folder)) {
      struct stat s {};
      // The unfinished copy is recognised by its leading dot, and a size above zero shows that
      // bytes have reached the file.
      if (name[0] == '.' && ::stat((folder + "/" + name).c_str(), &s) == 0 && s.st_size > 0)
        return true;
    }
    return false;
  });
  ::kill(child, SIGKILL);
  // The write end stays open until the child has been reaped. Closing it earlier would end the
  // input and let the child finish the copy by itself.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(input[1]);
  // Checked only now, so that a failure leaves no child process behind.
  ASSERT_TRUE(copying);
  EXPECT_TRUE(WIFSIGNALED(status));
  const auto names = listing(folder);
  EXPECT_EQ(std::count(names.begin(), names.end(), hash), 0);
  EXPECT_FALSE(cache.find(hash));
  EXPECT_TRUE(add_text(cache, hash, content)) << "the leftover does not block a new add";
}

TEST_F(DepotCache, PrunesEntriesNotAddedOrFoundForAWeek) {
  std::vector<std::string> hashes;
  for (const char* content : {"eight days", "six days", "eight days, found since"}) {
    hashes.push_back(util::crypto::sha256(content));
    ASSERT_TRUE(add_text(cache, hashes.back(), content));
  }
  auto touch = [&](const std::string& hash, const std::string& when) {
    // In a lambda ASSERT_EQ returns from the lambda only: a failed touch is reported, but the test
    // goes on.
    ASSERT_EQ(run("touch -d " + quote(when) + " " + quote(folder + "/" + hash)), 0);
  };
  touch(hashes[0], "8 days ago");
  touch(hashes[1], "6 days ago");
  touch(hashes[2], "8 days ago");
  // Finding an entry renews its age, so this one survives although it was set back 8 days just
  // above. The stream returned is dropped at once and does not hold up the prune.
  ASSERT_TRUE(cache.find(hashes[2]));
  EXPECT_TRUE(cache.prune());
  std::vector<std::string> kept = {hashes[1], hashes[2]};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(listing(folder), kept);
}

TEST_F(DepotCache, DoesNotPruneWhileAFoundStreamLives) {
  const std::string hash = util::crypto::sha256("in use");
  ASSERT_TRUE(add_text(cache, hash, "in use"));
  ASSERT_EQ(run("touch -d '8 days ago' " + quote(folder + "/" + hash)), 0);
  auto entry = cache.find(hash);
  ASSERT_TRUE(entry);
  // The find above renewed the entry's age, so it is set back once more. Now only the open stream
  // can keep the entry.
  ASSERT_EQ(run("touch -d '8 days ago' " + quote(folder + "/" + hash)), 0);
  {
    kelv::testing::log_capture log;
    EXPECT_FALSE(cache.prune());
    EXPECT_EQ(log.take(), "warning|Files from the cache are still in use, cannot prune.\n");
  }
  EXPECT_EQ(read_all(*entry), "in use");
  entry.reset();
  EXPECT_TRUE(cache.prune());
  EXPECT_TRUE(listing(folder).empty());
}

// Rounds per thread: each hashes and copies 100 kB, which the sanitizers make slow; a dozen
// rounds still pass every thread through every content, removal and prune.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kCacheRounds = 12;
#else
constexpr int kCacheRounds = 40;
#endif

TEST_F(DepotCache, ConcurrentUseLeavesNoStreamCounted) {
  std::vector<std::string> contents, hashes;
  for (int i = 0; i < 4; ++i) {
    // Letter and length differ for each content, so mixed or truncated data cannot pass for
    // another entry.
    contents.push_back(std::string(100000 + i, static_cast<char>('a' + i)));
    hashes.push_back(util::crypto::sha256(contents.back()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kCacheRounds; ++round) {
        // Each thread starts at another content and moves on by one each round. Contents repeat
        // every 4 rounds and removals every 3, so within 12 rounds a thread calls remove once for
        // each content.
        const int i = (t + round) % 4;
        add_text(cache, hashes[i], contents[i]);
        // A null result is no error here, as another thread may have removed the entry since the
        // add.
        if (auto entry = cache.find(hashes[i])) {
          if (read_all(*entry) != contents[i]) ++wrong;
        }
        if (round % 3 == t % 3) cache.remove(hashes[i]);
      }
    });
  }
  std::thread pruner([&] {
    for (int round = 0; round < 5; ++round) cache.prune();
  });
  for (auto& thread : threads) thread.join();
  pruner.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(cache.prune()) << "every stream handed out was counted back";
  // Any name besides the four digests would be a temporary file left behind by one of the threads.
  for (const auto& name : listing(folder)) {
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), name), hashes.end()) << name;
  }
}

TEST(DepotCacheFolder, LiesInTheUpdaterStorageFolder) {
  kelv::testing::host_root root;
  // The default constructor picks the folder itself, so the host root has to be declared first.
  simple_cache_manager cache;
  struct stat s {};
  ASSERT_EQ(::stat((root / "Users/Shared/KelvPilvex/cache").c_str(), &s), 0);
  EXPECT_TRUE(S_ISDIR(s.st_mode));
  const std::string hash = util::crypto::sha256("x");
  EXPECT_TRUE(add_text(cache, hash, "x"));
  EXPECT_EQ(testing::read_file(root / ("Users/Shared/KelvPilvex/cache/" + hash)), "x");
}

}  // namespace
}  // namespace kelv::pipeline
