/*
 * Covers the storage code that can be exercised without a store on disk: which field each
 * configuration argument reaches, what the storage exceptions say and which base catches them, and
 * two static helpers of pipeline_storage that fill or change protobuf messages in place. Each test
 * builds its own objects, so they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kelv/common_protocol/updates.pb.h"
#include "pipeline_configuration.h"
#include "storage/pipeline_storage.h"

namespace kelv::pipeline {
namespace {

namespace updates = kelv::protocol::updates;

// The constructor takes a long run of strings, and the compiler would accept two of them swapped.
// Distinct values such as "H", "C" and "pw" make a swap visible.
TEST(PipelineConfiguration, HostAndChannelLandInTheirOwnFields) {
  pipeline_configuration configuration("/store", "app", "H", "C", "pw", "12.0.0", "cur", "next",
                                       {"H", "h2"}, pipeline_feature_flags{false, true, false}, {},
                                       true, nullptr);
  EXPECT_EQ(configuration.default_host, "H");
  EXPECT_EQ(configuration.default_channel, "C");
  EXPECT_EQ(configuration.default_password, "pw");
  EXPECT_EQ(configuration.minimum_os_version, "12.0.0");
  EXPECT_EQ(configuration.allowed_hosts.size(), 2u);
  // Only the second of the three flags was set, so xdelta_enabled has to stay the second member of
  // the aggregate.
  EXPECT_TRUE(configuration.feature_flags.xdelta_enabled);
  EXPECT_FALSE(configuration.feature_flags.update_interval_from_config_file_enabled);
  EXPECT_TRUE(configuration.reserved_switch);
  EXPECT_EQ(configuration.reporting_handler.lock(), nullptr);
}

// Each catch names a base class, so the inheritance is tested along with the text: an exception
// that no longer derived from that base would escape the handler and fail the test.
TEST(PipelineStorageErrors, MessagesAndBases) {
  try {
    throw key_not_found("k1");
  } catch (const storage_error& error) {
    EXPECT_STREQ(error.what(), "Key k1 not found");
  }
  try {
    throw group_not_found("g");
  } catch (const storage_error& error) {
    EXPECT_STREQ(error.what(), "Can't find access group g");
  }
  try {
    throw pipeline_file_storage_exception("Unsupported depository usage");
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "Unsupported depository usage");
  }
}

// States from DOWNLOADING to VERIFIED stand for work under way and go back to REQUESTED, so that
// it is asked for again; INVALID becomes ABSENT. The others stay, including LOCKED and both
// signature states.
TEST(PipelineStorageTools, FixupResetsInterruptedStates) {
  const struct {
    updates::Depot::State before, after;
  } cases[] = {
      {updates::Depot::INVALID, updates::Depot::ABSENT},
      {updates::Depot::ABSENT, updates::Depot::ABSENT},
      {updates::Depot::PRESENT, updates::Depot::PRESENT},
      {updates::Depot::REQUESTED, updates::Depot::REQUESTED},
      {updates::Depot::DOWNLOADING, updates::Depot::REQUESTED},
      {updates::Depot::DOWNLOADED, updates::Depot::REQUESTED},
      {updates::Depot::VERIFYING, updates::Depot::REQUESTED},
      {updates::Depot::VERIFIED, updates::Depot::REQUESTED},
      {updates::Depot::LOCKED, updates::Depot::LOCKED},
      {updates::Depot::DOWNLOADING_SIGNATURE, updates::Depot::DOWNLOADING_SIGNATURE},
      {updates::Depot::SIGNATURE_PRESENT, updates::Depot::SIGNATURE_PRESENT},
  };
  updates::Depository depository;
  // All cases go into one depository, so a single call has to treat every depot and keep their
  // order: depot i is checked against case i.
  for (const auto& c : cases) {
    depository.add_depots()->set_state(c.before);
  }
  pipeline_storage::fixup_depository_depot_states(depository);
  for (int i = 0; i < depository.depots_size(); ++i) {
    EXPECT_EQ(depository.depots(i).state(), cases[i].after) << i;
  }
}

// Name, build id and state are filled in either way; the folder and the file list only with the
// last argument true. The build id comes from the argument, not from the depot.
TEST(PipelineStorageTools, FillDepotInfoAddsDetailsOnlyWhenAsked) {
  updates::Depot depot;
  depot.set_name("core");
  depot.set_state(updates::Depot::PRESENT);
  depot.set_local_folder("/d/core");
  depot.add_files("a");
  depot.add_files("b");
  updates::Depot::Info bare, full;
  pipeline_storage::fill_depot_info(bare, depot, "b1", false);
  pipeline_storage::fill_depot_info(full, depot, "b1", true);
  EXPECT_EQ(bare.name(), "core");
  EXPECT_EQ(bare.build_id(), "b1");
  EXPECT_EQ(bare.state(), updates::Depot::PRESENT);
  EXPECT_TRUE(bare.local_folder().empty());
  EXPECT_EQ(bare.files_size(), 0);
  EXPECT_EQ(full.local_folder(), "/d/core");
  // This has to stop the test on a mismatch, because files(1) below is valid only when two entries
  // exist.
  ASSERT_EQ(full.files_size(), 2);
  EXPECT_EQ(full.files(1), "b");
}

}  // namespace
}  // namespace kelv::pipeline
