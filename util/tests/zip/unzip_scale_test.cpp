// Unpacking archives far larger than the memory the process may use, and archives that change
// while they are read.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

// Size of the large entry in MiB: 1024 unless KELV_ZIP_TEST_LARGE_MIB says otherwise.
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

// openssl's digest uses the processor's SHA instructions: several times faster than sha256sum on
// a gigabyte.
std::string sha256(const std::string& file) {
  return shell_output("openssl dgst -sha256 -r < " + quote(file) + " | cut -d' ' -f1");
}

class UnzipScale : public kelv::testing::scratch_test {
 protected:
  // `mib` MiB made of one random block from openssl repeated, so that it deflates well; gives its
  // SHA-256. The file is written a block at a time.
  std::string make_repeated(const std::string& file, uint64_t mib) {
    int status = -1;
    shell_output("openssl rand -out " + quote(path("block")) + " 16384", &status);
    EXPECT_EQ(status, 0);
    const std::string block = kelv::testing::read_file(path("block"));
    std::ofstream out(file, std::ios::binary);
    for (uint64_t i = 0; i < mib * 64; ++i) out.write(block.data(), block.size());
    out.close();
    EXPECT_TRUE(out);
    return sha256(file);
  }

  void zip(const std::string& options, const std::string& archive, const std::string& file) {
    int status = -1;
    shell_output("cd " + quote(dir) + " && zip -q " + options + " " + quote(archive) + " " +
                     quote(file) + " 2>&1",
                 &status);
    ASSERT_EQ(status, 0);
  }
};

TEST_F(UnzipScale, UnpacksAnEntryFourTimesTheAddressSpaceLimit) {
  // A sanitizer reserves terabytes of address space, which a limit on it cannot leave room for.
  KELV_REQUIRE(kelv::testing::needs::no_sanitizer());
  const std::string digest = make_repeated(path("large.bin"), large_mib());
  // The fastest deflate: the entry is still deflated, in a tenth of its size.
  zip("-1", path("large.zip"), "large.bin");
  fs::remove(path("large.bin"));

  const int status = wait_child(unpack_in_child(path("large.zip"), path("out"), 256u << 20));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::file_size(path("out/large.bin")), large_mib() << 20);
  EXPECT_EQ(sha256(path("out/large.bin")), digest);
}

TEST_F(UnzipScale, ArchiveCutShortWhileReadGivesAnErrorNotASignal) {
  KELV_REQUIRE(kelv::testing::needs::no_sanitizer());
  // Random content stored as it is: the archive is read until the entry's very end.
  int status = -1;
  const uint64_t mib = std::max<uint64_t>(large_mib() / 4, 16);
  shell_output(
      "head -c " + std::to_string(mib << 20) + " /dev/urandom > " + quote(path("random.bin")),
      &status);
  ASSERT_EQ(status, 0);
  const std::string digest = sha256(path("random.bin"));
  zip("-0", path("random.zip"), "random.bin");
  fs::remove(path("random.bin"));
  fs::create_directories(path("out"));

  const pid_t child = unpack_in_child(path("random.zip"), path("out"), 0);
  // Once the entry is being written, another process cuts the archive to its first megabyte.
  kelv::testing::wait_for([&] {
    for (const auto& entry : fs::directory_iterator(path("out"))) {
      if (entry.path().filename().string().rfind(".partial-", 0) == 0) return true;
    }
    return false;
  });
  shell_output("truncate -s 1M " + quote(path("random.zip")), &status);
  EXPECT_EQ(status, 0);

  const int waited = wait_child(child);
  ASSERT_TRUE(WIFEXITED(waited)) << "ended by signal " << WTERMSIG(waited);
  if (WEXITSTATUS(waited) == 0) {
    // The whole archive had been read before the cut: the entry must then be right.
    EXPECT_EQ(sha256(path("out/random.bin")), digest);
  } else {
    EXPECT_EQ(WEXITSTATUS(waited), 1);
    EXPECT_TRUE(fs::is_empty(path("out")));
  }
}

// Small files "d<i % 100>/f<i>" holding "file <i>\n", for i in [first, last).
void make_small_files(const std::string& root, int first, int last) {
  for (int d = 0; d < 100; ++d) {
    char name[8];
    std::snprintf(name, sizeof name, "/d%02d", d);
    fs::create_directories(root + name);
  }
  for (int i = first; i < last; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/d%02d/f%05d", i % 100, i);
    std::ofstream(root + name, std::ios::binary) << "file " << i << "\n";
  }
}

TEST_F(UnzipScale, UnpacksTheMostEntriesTheEndRecordCountsAndRefusesMore) {
  // 65,535 small files in 100 folders: the end record's largest count, no ZIP64 records.
  make_small_files(path("src"), 0, 65535);
  // Python's zipfile writes the same entries from memory, which is quicker than reading them back.
  kelv::testing::write_file(path("make.py"),
                            "import sys, zipfile\n"
                            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                            "    for i in range(65535):\n"
                            "        z.writestr('d%02d/f%05d' % (i % 100, i), 'file %d\\n' % i)\n");
  int status = -1;
  shell_output("/usr/bin/python3 " + quote(path("make.py")) + " " + quote(path("python.zip")),
               &status);
  ASSERT_EQ(status, 0);

  kelv::zip::ZipWriter writer;
  for (const auto& entry : fs::recursive_directory_iterator(path("src"))) {
    if (!entry.is_regular_file()) continue;
    ASSERT_TRUE(writer
                    .AddFile(entry.path().lexically_relative(path("src")).string(),
                             kelv::testing::read_file(entry.path().string()))
                    .HasValue());
  }
  kelv::testing::write_file(path("ours.zip"), writer.Zipped().Value());

  for (const char* archive : {"python.zip", "ours.zip"}) {
    SCOPED_TRACE(archive);
    fs::remove_all(path("out"));
    const auto result = kelv::zip::UnzipFilesToFolder(path(archive), path("out"));
    ASSERT_TRUE(result.HasValue()) << result.GetError().message;
    shell_output("diff -r " + quote(path("src")) + " " + quote(path("out")), &status);
    EXPECT_EQ(status, 0);
  }

  // 4,465 more: Info-ZIP then writes ZIP64 end records (stored: only the count matters).
  make_small_files(path("src"), 65535, 70000);
  shell_output(
      "cd " + quote(path("src")) + " && zip -q -0 -r " + quote(path("info.zip")) + " . 2>&1",
      &status);
  ASSERT_EQ(status, 0);
  fs::remove_all(path("out"));
  kelv::testing::write_file(path("out/kept"), "kept");
  const auto refused = kelv::zip::UnzipFilesToFolder(path("info.zip"), path("out"));
  ASSERT_TRUE(refused.HasError());
  EXPECT_EQ(refused.GetError().message,
            "Refused zip archive " + path("info.zip") +
                ": FindAndReadCentralHeader: ZIP64 archives are not supported");
  EXPECT_EQ(shell_output("cd " + quote(path("out")) + " && find ."), ".\n./kept\n");
}

}  // namespace
