// Unpacking archives far larger than the memory the process may use, and archives that change
// while they are read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compat/core/unique_fd.h"
#include "support/files.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/wait.h"
#include "zip/zip.h"

namespace {

namespace fs = std::filesystem;
using kelv::testing::quote;
using kelv::testing::shell_output;

// Size of the large entry in MiB: 1024 unless KELV_ZIP_TEST_LARGE_MIB says otherwise, up to 2047
// (Python's zipfile writes a larger entry only with ZIP64 fields, which the reader refuses).
uint64_t large_mib() {
  const char* value = std::getenv("KELV_ZIP_TEST_LARGE_MIB");
  return value != nullptr && std::atoi(value) > 0 ? static_cast<uint64_t>(std::atoi(value)) : 1024;
}

// Forks; the child applies `limit_bytes` to its address space (when not 0), unpacks the archive
// and exits 0 on success, 1 on a returned error. Gives the wait status.
pid_t unpack_in_child(const std::string& archive, const std::string& folder, rlim_t limit_bytes) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (limit_bytes != 0) {
      const rlimit limit{limit_bytes, limit_bytes};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    }
    ::_exit(kelv::zip::UnzipFilesToFolder(archive, folder).HasValue() ? 0 : 1);
  }
  return child;
}

int wait_child(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Whether `file` is `mib` MiB of the 16 KiB `block` repeated, compared a mebibyte at a time.
::testing::AssertionResult holds_repeated(const std::string& file, const std::string& block,
                                          uint64_t mib) {
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += block;
  const kelv::compat::unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ::testing::AssertionFailure() << "cannot open " << file;
  std::string chunk(expected.size(), '\0');
  for (uint64_t i = 0; i <= mib; ++i) {
    size_t filled = 0;
    while (filled < chunk.size()) {
      const ssize_t got = ::read(fd.get(), chunk.data() + filled, chunk.size() - filled);
      if (got < 0) return ::testing::AssertionFailure() << "cannot read " << file;
      if (got == 0) break;
      filled += static_cast<size_t>(got);
    }
    if (i == mib) {
      if (filled != 0) return ::testing::AssertionFailure() << "longer than " << mib << " MiB";
    } else if (filled != chunk.size() || chunk != expected) {
      return ::testing::AssertionFailure() << "MiB " << i << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

class UnzipScale : public kelv::testing::scratch_test {
 protected:
  // The archive `archive` with the one entry `entry`: `mib` MiB made of one random block from
  // openssl repeated, stored or deflated at the fastest level (the entry then takes about a
  // sixtieth of its size). Python's zipfile writes it as it is made, a block at a time: the content
  // never lies on the disk whole. Gives the block.
  std::string make_repeated_archive(const std::string& archive, const std::string& entry,
                                    uint64_t mib, bool deflated) {
    int status = -1;
    shell_output("openssl rand -out " + quote(path("block")) + " 16384", &status);
    EXPECT_EQ(status, 0);
    kelv::testing::write_file(
        path("repeated.py"),
        "import sys, zipfile\n"
        "block = open(sys.argv[1], 'rb').read()\n"
        "method = zipfile.ZIP_DEFLATED if sys.argv[5] == '1' else "
        "zipfile.ZIP_STORED\n"
        "with zipfile.ZipFile(sys.argv[2], 'w', method, compresslevel=1) as z:\n"
        "    with z.open(sys.argv[3], 'w') as entry:\n"
        "        for _ in range(int(sys.argv[4]) * 64):\n"
        "            entry.write(block)\n");
    shell_output("/usr/bin/python3 " + quote(path("repeated.py")) + " " + quote(path("block")) +
                     " " + quote(archive) + " " + quote(entry) + " " + std::to_string(mib) +
                     (deflated ? " 1" : " 0"),
                 &status);
    EXPECT_EQ(status, 0);
    return kelv::testing::read_file(path("block"));
  }
};

TEST_F(UnzipScale, UnpacksAnEntryFourTimesTheAddressSpaceLimit) {
  // A sanitizer reserves terabytes of address space, which a limit on it cannot leave room for.
  KELV_REQUIRE(kelv::testing::needs::no_sanitizer());
  const std::string block =
      make_repeated_archive(path("large.zip"), "large.bin", large_mib(), true);
  ASSERT_EQ(block.size(), 16384u);

  const int status = wait_child(unpack_in_child(path("large.zip"), path("out"), 256u << 20));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::file_size(path("out/large.bin")), large_mib() << 20);
  EXPECT_TRUE(holds_repeated(path("out/large.bin"), block, large_mib()));
}

TEST_F(UnzipScale, ArchiveCutShortWhileReadGivesAnErrorNotASignal) {
  KELV_REQUIRE(kelv::testing::needs::no_sanitizer());
  // Stored as it is: the archive is read until the entry's very end.
  const uint64_t mib = std::max<uint64_t>(large_mib() / 4, 16);
  const std::string block = make_repeated_archive(path("stored.zip"), "stored.bin", mib, false);
  ASSERT_EQ(block.size(), 16384u);
  fs::create_directories(path("out"));

  const pid_t child = unpack_in_child(path("stored.zip"), path("out"), 0);
  // Once the entry is being written, another process cuts the archive to its first megabyte.
  kelv::testing::wait_for([&] {
    for (const auto& entry : fs::directory_iterator(path("out"))) {
      if (entry.path().filename().string().rfind(".partial-", 0) == 0) return true;
    }
    return false;
  });
  int status = -1;
  shell_output("truncate -s 1M " + quote(path("stored.zip")), &status);
  EXPECT_EQ(status, 0);

  const int waited = wait_child(child);
  ASSERT_TRUE(WIFEXITED(waited)) << "ended by signal " << WTERMSIG(waited);
  if (WEXITSTATUS(waited) == 0) {
    // The whole archive had been read before the cut: the entry must then be right.
    EXPECT_TRUE(holds_repeated(path("out/stored.bin"), block, mib));
  } else {
    EXPECT_EQ(WEXITSTATUS(waited), 1);
    EXPECT_TRUE(fs::is_empty(path("out")));
  }
}

using file_list = std::vector<std::pair<std::string, std::string>>;

// Small files "d<i % 100>/f<i>" holding "file <i>\n", for i in [0, count): names and bytes.
file_list small_files(int count) {
  file_list files;
  files.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%02d/f%05d", i % 100, i);
    files.emplace_back(name, "file " + std::to_string(i) + "\n");
  }
  return files;
}

// The bytes of a small regular file; nullopt when it is a link, cannot be opened or read.
std::optional<std::string> small_file(const std::string& file) {
  const kelv::compat::unique_fd fd(
      ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string bytes;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) bytes.append(buffer, got);
  if (got < 0) return std::nullopt;
  return bytes;
}

// Whether `folder` holds exactly these files, each with its bytes, and the folders on their way:
// what `diff -r` against a tree of them would find equal. Each file is read under its name; the
// tree then holding as many entries as files and folders, none a link, there is nothing else.
::testing::AssertionResult holds_exactly(const std::string& folder, const file_list& files) {
  std::set<std::string> folders;
  for (const auto& [name, content] : files) {
    for (auto slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      folders.insert(name.substr(0, slash));
    }
    if (small_file(folder + "/" + name) != content) {
      return ::testing::AssertionFailure() << name << " is missing or differs";
    }
  }
  size_t entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // The types come from the folder listing: no entry needs a stat of its own.
    if (entry.is_symlink() || !(entry.is_directory() || entry.is_regular_file())) {
      return ::testing::AssertionFailure() << "unexpected " << entry.path();
    }
    ++entries;
  }
  if (entries != files.size() + folders.size()) {
    return ::testing::AssertionFailure() << entries << " entries, not " << files.size()
                                         << " files in " << folders.size() << " folders";
  }
  return ::testing::AssertionSuccess();
}

TEST_F(UnzipScale, UnpacksTheMostEntriesTheEndRecordCountsAndRefusesMore) {
  // 65,535 small files in 100 folders: the end record's largest count, no ZIP64 records.
  const auto files = small_files(65535);
  // Python's zipfile writes the same entries, then 4,465 more, past the end record's count, and
  // with them ZIP64 end records (stored: only the count matters). Built in memory: zipfile
  // goes back to each entry's header once its content is written, a flush each on a file.
  kelv::testing::write_file(
      path("make.py"),
      "import io, sys, zipfile\n"
      "archive = io.BytesIO()\n"
      "for name, mode, first, last in ((sys.argv[1], 'w', 0, 65535),\n"
      "                                (sys.argv[2], 'a', 65535, 70000)):\n"
      "    with zipfile.ZipFile(archive, mode) as z:\n"
      "        for i in range(first, last):\n"
      "            z.writestr('d%02d/f%05d' % (i % 100, i), 'file %d\\n' % i)\n"
      "    with open(name, 'wb') as f:\n"
      "        f.write(archive.getvalue())\n");
  int status = -1;
  shell_output("/usr/bin/python3 " + quote(path("make.py")) + " " + quote(path("python.zip")) +
                   " " + quote(path("zip64.zip")),
               &status);
  ASSERT_EQ(status, 0);

  kelv::zip::ZipWriter writer;
  for (const auto& [name, content] : files) ASSERT_TRUE(writer.AddFile(name, content).HasValue());
  kelv::testing::write_file(path("ours.zip"), writer.Zipped().Value());

  for (const char* archive : {"python.zip", "ours.zip"}) {
    SCOPED_TRACE(archive);
    fs::remove_all(path("out"));
    const auto result = kelv::zip::UnzipFilesToFolder(path(archive), path("out"));
    ASSERT_TRUE(result.HasValue()) << result.GetError().message;
    EXPECT_TRUE(holds_exactly(path("out"), files));
  }

  fs::remove_all(path("out"));
  kelv::testing::write_file(path("out/kept"), "kept");
  const auto refused = kelv::zip::UnzipFilesToFolder(path("zip64.zip"), path("out"));
  ASSERT_TRUE(refused.HasError());
  EXPECT_EQ(refused.GetError().message,
            "Refused zip archive " + path("zip64.zip") +
                ": FindAndReadCentralHeader: ZIP64 archives are not supported");
  EXPECT_EQ(shell_output("cd " + quote(path("out")) + " && find ."), ".\n./kept\n");
}

}  // namespace
