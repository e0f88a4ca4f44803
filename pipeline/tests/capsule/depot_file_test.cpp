/*
 * Exercises depot_file on a temporary depot: reading packed and plain files, replacing a packed
 * file by its content, and the texts of its failures. Every test starts with one registered key, a
 * random source file and its packed form `data.bin`. Capsules come from the external forge tool,
 * and expected content is checked against the source or through shell commands. Failure cases also
 * check that the depot's files and folder listing did not change.
 */
#include "capsule/depot_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "capsule/io_exception.h"
#include "fixture.h"
#include "key_storage.h"
#include "support/log_capture.h"

namespace {

using namespace kelv::pipeline;
using namespace kelv::pipeline::testing;
using kelv::util::pipeline_uri;
namespace fs = std::filesystem;

class depot_file_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key file has to exist before the key storage can load it, and pack() uses the same file,
    // so the storage can open what the forge packed.
    make_key("k", dir / "k.json");
    keys->add_key_file(dir / "k.json");
    fs::create_directories(depot);
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs on a missing
    // source.
    ASSERT_EQ(run("head -c 3000000 /dev/urandom > " + quote(dir / "source")), 0);
    pack(dir / "source", depot + "/data.bin");
  }

  void pack(const std::string& in, const std::string& out, const std::string& extra = "") {
    forge("packed", "--in " + quote(in) + " --xz --key " + quote(dir / "k.json") + " --out " +
                        quote(out) + " " + extra);
  }

  // Builds a new object on each call, so no state held in a depot_file passes from one step of a
  // test to the next.
  depot_file file(const std::string& uri) { return depot_file(pipeline_uri(uri), keys, depot); }

  // Members are built in this order: `dir` refers to `m_dir` and `depot` is made from `dir`, so
  // neither may move above the one it needs.
  scratch_dir m_dir;
  const scratch_dir& dir = m_dir;
  const std::string depot = dir / "depot";
  std::shared_ptr<key_storage> keys = std::make_shared<key_storage>();
};

TEST_F(depot_file_test, ReadsPackedAndPlainFiles) {
  std::ostringstream packed;
  // The result tells whether the file was packed; the content is written to the stream in both
  // cases, as the plain file below shows with false and "abc".
  EXPECT_TRUE(file("pipeline://d/data.bin").unpack_file(packed));
  EXPECT_TRUE(packed.str() == std::string(read_file(dir / "source").data(), 3000000));

  write_file(depot + "/three", {'a', 'b', 'c'});
  std::ostringstream plain;
  // The URI names "other" here and "d" below, yet both reach the same file: only the path part
  // picks it.
  EXPECT_FALSE(file("pipeline://other/three").unpack_file(plain));
  EXPECT_EQ(plain.str(), "abc");
  EXPECT_TRUE(file("pipeline://d/three").is_readable());
  EXPECT_TRUE(file("pipeline://d/data.bin").is_readable());
}

TEST_F(depot_file_test, ReplacesAPackedFileOnce) {
  const std::string path = depot + "/data.bin";
  ::chmod(path.c_str(), 0640);
  file("pipeline://d/data.bin").unpack_and_replace_if_packed();
  EXPECT_EQ(run("cmp " + quote(path) + " " + quote(dir / "source")), 0);
  // The replacement must carry over the mode set above, and the listing after it shows that no
  // temporary file stays in the depot.
  EXPECT_EQ(kelv::testing::shell("stat -c %a " + quote(path)), "640");
  EXPECT_EQ(kelv::testing::shell("ls -A " + quote(depot)), "data.bin");

  struct stat before {};
  ::stat(path.c_str(), &before);
  file("pipeline://d/data.bin").unpack_and_replace_if_packed();
  struct stat after {};
  ::stat(path.c_str(), &after);
  // The second call finds a plain file and must not touch it: a swapped-in copy would change the
  // inode, a rewrite in place the modification time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(depot_file_test, FailedReplacementsLeaveTheFileAsItWas) {
  pack(dir / "source", depot + "/cut.bin", "--truncate 100000");
  write_file(dir / "empty-source", {});
  pack(dir / "empty-source", depot + "/empty-content.bin");
  // A few KiB on disk, one byte past the capsule reader's bound once unpacked.
  forge("bomb", "packed --expand 16777217 --out " + quote(depot + "/past-the-bound.bin"));
  const std::string outside = dir / "outside";
  fs::create_directories(outside);
  pack(dir / "source", outside + "/behind-link.bin");
  fs::create_directory_symlink(outside, depot + "/ext");

  // `text` is only the start of the expected message, since "Record of " goes on with details that
  // are not checked. The bound of 16777216 bytes is 16 MiB, and the forged file expands to one
  // byte more.
  const struct {
    const char* name;
    std::string file;  // below the depot
    std::string text;
  } cases[] = {
      {"truncated", "cut.bin", "Record of "},
      {"empty content", "empty-content.bin",
       "Invalid buffer, probably resource unpacking is failed. Can't replace the file "
       "empty-content.bin"},
      {"behind a link to an outside folder", "ext/behind-link.bin",
       "Can't replace the file ext/behind-link.bin"},
      {"content past the bound", "past-the-bound.bin",
       "Refusing packed file '" + depot +
           "/past-the-bound.bin': its content expands past 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hashing through the depot path also covers the file behind the link, so a write outside the
    // depot would show.
    const std::string before = sha256(depot + "/" + c.file);
    const std::string text =
        thrown_text([&] { file("pipeline://d/" + c.file).unpack_and_replace_if_packed(); });
    EXPECT_EQ(text.substr(0, c.text.size()), c.text);
    EXPECT_EQ(sha256(depot + "/" + c.file), before);
  }
  // Both folders are listed, since a leftover temporary file could lie beside the link's target as
  // well as in the depot.
  EXPECT_EQ(kelv::testing::shell("ls -A " + quote(depot) + " " + quote(outside)),
            kelv::testing::shell("printf '%s\\n' " + quote(depot + ":") +
                                 " cut.bin data.bin empty-content.bin ext past-the-bound.bin '' " +
                                 quote(outside + ":") + " behind-link.bin"));
  // Reading through a link inside the depot is fine.
  std::ostringstream out;
  EXPECT_TRUE(file("pipeline://d/ext/behind-link.bin").unpack_file(out));
}

TEST_F(depot_file_test, LocatingFailures) {
  write_file(depot + "/empty", {});
  // This key is never added to the storage, so the capsule made with it is well formed but cannot
  // be opened.
  make_key("unknown", dir / "unknown.json");
  forge("packed", "--in " + quote(dir / "source") + " --key " + quote(dir / "unknown.json") +
                      " --out " + quote(depot + "/unknown-key"));

  const struct {
    const char* uri;
    std::string text;
  } cases[] = {
      {"file://d/data.bin", "Pipeline URI is not valid"},
      {"pipeline://d/../x", "File not found in depot"},
      {"pipeline://d/missing", "File not found in depot"},
      {"pipeline://d/empty", "File is empty empty"},
      {"pipeline://d/unknown-key", "Key unknown not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    std::ostringstream out;
    EXPECT_EQ(thrown_text([&] { file(c.uri).unpack_file(out); }), c.text);
  }
  EXPECT_EQ(thrown_text([&] {
              depot_file(pipeline_uri("pipeline://d/data.bin"), keys, dir / "no-depot")
                  .unpack_and_replace_if_packed();
            }),
            "Depot folder not found");

  // Capturing starts after the throwing cases, so the log holds only what the queries below write.
  kelv::testing::log_capture log;
  // The queries answer false and log a warning where unpack_file throws. An empty file counts as
  // readable, although unpacking it is refused above.
  EXPECT_FALSE(file("file://d/data.bin").exists());
  EXPECT_FALSE(file("pipeline://d/unknown-key").is_readable());
  EXPECT_TRUE(file("pipeline://d/empty").is_readable());
  EXPECT_TRUE(file("pipeline://d/data.bin").exists());
  const std::string logged = log.take();
  EXPECT_NE(logged.find("warning|Uri does not exist file://d/data.bin"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("warning|Can't read uri pipeline://d/unknown-key"), std::string::npos)
      << logged;
}

}  // namespace
