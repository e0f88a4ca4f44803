// Placing a depot's folder unpacked ahead of its checks.
#include "capsule/depot_unpack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capsule/iceberg_capsule.h"
#include "filesystem/operations.h"
#include "kelv/common_protocol/updates.pb.h"
#include "support/files.h"
#include "support/scratch.h"

namespace kelv::pipeline {
namespace {

namespace fs = std::filesystem;

class PlaceUnpackedDepot : public ::testing::Test {
 protected:
  void SetUp() override {
    context.set_build_id("200");
    context.set_depot_name("core");
    kelv::testing::write_file(placed + "/kept.txt", "kept");
    kelv::testing::write_file(staged + "/new.txt", "new");
  }

  kelv::testing::scratch_dir dir;
  const std::string storage = dir / "storage";
  const std::string placed = storage + "/depots/200/core";
  const std::string staged = dir / "staged.unpacking";
  kelv::protocol::updates::Depot_DownloadContext context;
};

TEST_F(PlaceUnpackedDepot, TheFolderTakesTheDepotsPlaceAndItsEntriesAreRecorded) {
  place_unpacked_depot(context, storage, staged, {file_entry{"new.txt", 0644, "", ""}});
  EXPECT_EQ(kelv::testing::read_file(placed + "/new.txt"), "new");
  EXPECT_FALSE(fs::exists(placed + "/kept.txt"));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(context.local_folder(), placed);
  ASSERT_EQ(context.files_size(), 1);
  EXPECT_EQ(context.files(0), "new.txt");
}

// Another hand of the same download may have placed it already, or it was removed: the depot
// that stands there keeps its files.
TEST_F(PlaceUnpackedDepot, AFolderThatIsGoneLeavesTheDepotsPlaceAsItWas) {
  fs::remove_all(staged);
  EXPECT_THROW(place_unpacked_depot(context, storage, staged, {}),
               kelv::filesystem::filesystem_error);
  EXPECT_EQ(kelv::testing::read_file(placed + "/kept.txt"), "kept");
  EXPECT_TRUE(context.local_folder().empty());
  EXPECT_EQ(context.files_size(), 0);
}

}  // namespace
}  // namespace kelv::pipeline
