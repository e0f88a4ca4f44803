// Restoring a capsule from its ".xz" form stops at the depot's size, whoever hands it over.
#include "capsule/capsule_restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/files.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace kelv::pipeline {
namespace {

namespace fs = std::filesystem;
using kelv::testing::quote;

// Runs the same 1 MiB capsule against a limit one byte too small and one that fits exactly, which
// shows that the limit itself is still allowed.
TEST(RestoreCapsule, AnXzFormStopsAtTheLimitAndKeepsItsDownload) {
  KELV_REQUIRE(kelv::testing::needs::tool("xz"));
  kelv::testing::scratch_dir dir;
  const std::string xz = dir / "capsule.xz";
  // 1 MiB of zeros packs into a few hundred bytes.
  kelv::testing::shell("head -c 1048576 /dev/zero | xz -0 > " + quote(xz));
  // Kept in memory because a successful restore removes the .xz file; each row writes it anew and
  // so starts from the same state.
  const std::string packed = kelv::testing::read_file(xz);

  struct row {
    std::uint64_t limit;
    bool restored;
  };
  for (const row& r : {row{1048575, false}, row{1048576, true}}) {
    SCOPED_TRACE(r.limit);
    kelv::testing::write_file(xz, packed);
    if (!r.restored) {
      try {
        restore_capsule(capsule_form::xz, xz, nullptr, r.limit, {});
        ADD_FAILURE() << "restored past the limit";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kUnpackedTooLarge);
      }
      // A refused restore must leave no partial output, and the download must still hold its
      // original bytes.
      EXPECT_FALSE(fs::exists(restored_xz_path(xz)));
      EXPECT_EQ(kelv::testing::read_file(xz), packed);
      continue;
    }
    const std::string capsule = restore_capsule(capsule_form::xz, xz, nullptr, r.limit, {});
    // On success the returned path is the unpacked file, and the .xz form is gone.
    EXPECT_EQ(capsule, restored_xz_path(xz));
    EXPECT_EQ(fs::file_size(capsule), 1048576u);
    EXPECT_FALSE(fs::exists(xz));
  }
}

}  // namespace
}  // namespace kelv::pipeline
