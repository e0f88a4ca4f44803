// The keys refresh group against the test server, its wait scaled down.

#include <chrono>
#include <memory>
#include <string>

#include "download/keys_refresh_download_group.h"
#include "keys_fixture.h"

namespace kelv::pipeline::testing {
namespace {

// Runs a keys_refresh_download_group against the server and judges it by the requests made, the
// log lines and the keys held afterwards. SetUp puts timestamp documents in place first; a test
// then makes a group newer, fills the list by hand or empties it, and starts the group with
// refresh_keys or redownload_keys. Processing can end before the content checkers do, so tests
// that must rule out later requests wait for checkers_count to reach zero before counting.
class KeysRefresh : public keys_test {
 protected:
  void SetUp() override {
    keys_test::SetUp();
    put("/pipeline/v2/access/G/iat.json", R"({"lastModified": 100})");
    put("/pipeline/v2/access/A1/iat.json", R"({"lastModified": 0})");
    put("/pipeline/v2/access/A2/iat.json", R"({"lastModified": 0})");
  }

  // Initialised while the fixture is constructed, before SetUp runs, so it takes downloader,
  // engine and keys as the base's construction leaves them.
  std::shared_ptr<keys_refresh_download_group> refresh =
      std::make_shared<keys_refresh_download_group>(downloader, engine, keys,
                                                    std::chrono::milliseconds(300));
};

TEST_F(KeysRefresh, NothingNewerEndsAfterTheTimestamps) {
  ASSERT_TRUE(refresh->refresh_keys(kBuild));
  ASSERT_TRUE(kelv::testing::wait_for([&] { return !refresh->is_processing_keys(); }));
  EXPECT_TRUE(refresh->wait_for_keys_processing());
  EXPECT_EQ(requests_for("/iat.json"), 3u);
  EXPECT_EQ(requests_for("/content.json"), 0u);
  // The group is idle by now and its list is empty, and that alone is enough for a refusal.
  EXPECT_FALSE(refresh->redownload_keys());
  EXPECT_TRUE(logged("keys_refresh_download_group: No new groups to fetch keys"));
  EXPECT_TRUE(logged("Cannot redownload_keys - Group is already processing keys download"));
}

TEST_F(KeysRefresh, NewerGroupsGetTheirContent) {
  // Stamp 101 against the 100 from SetUp makes G newer, so its content is fetched and G leaves the
  // list.
  publish("G", "101", {key_file("k1")});
  ASSERT_TRUE(refresh->refresh_keys(kBuild));
  ASSERT_TRUE(kelv::testing::wait_for([&] { return !refresh->is_processing_keys(); }));
  EXPECT_TRUE(refresh->wait_for_keys_processing());
  EXPECT_EQ(requests_for("/G/content.json"), 1u);
  EXPECT_EQ(keys->get_key("k1").name(), "k1");
  EXPECT_EQ(refresh->updatable_groups_size(), 0u);
}

TEST_F(KeysRefresh, ABuildWithoutGroupsTimesOut) {
  keys->set_additional_groups_uuids({});
  // With no group to ask about, the start still succeeds; the wait then runs out, which also ends
  // the processing state.
  EXPECT_TRUE(refresh->refresh_keys("no-groups"));
  EXPECT_FALSE(refresh->wait_for_keys_processing());
  EXPECT_TRUE(logged("keys_refresh_download_group: keys processing timeout"));
  EXPECT_FALSE(refresh->is_processing_keys());
  EXPECT_TRUE(targets().empty());
}

TEST_F(KeysRefresh, FailingContentRunsOneBatchAndKeepsTheList) {
  store->set_build_group_uuid(kBuild, "G404");
  store->set_application_group({"G404", 100});
  // 101 is newer than the stored 100, but no content document is put in place, so the content
  // request fails.
  put("/pipeline/v2/access/G404/iat.json", R"({"lastModified": 101})");
  ASSERT_TRUE(refresh->refresh_keys(kBuild));
  ASSERT_TRUE(kelv::testing::wait_for([&] { return !refresh->is_processing_keys(); }));
  // True here means that processing ended in time, not that the content arrived.
  EXPECT_TRUE(refresh->wait_for_keys_processing());
  ASSERT_TRUE(kelv::testing::wait_for([&] { return keys->checkers_count() == 0; }));
  EXPECT_EQ(requests_for("/G404/content.json"), 1u);
  EXPECT_EQ(refresh->updatable_groups_size(), 1u);
}

TEST_F(KeysRefresh, ALateContentEndStartsNothingAndABusyGroupRefuses) {
  publish("GS", "9", {key_file("s")});
  refresh->add_updatable_groups({"GS", ""});
  store->add_additional_group("GS");
  ASSERT_TRUE(refresh->redownload_keys());
  refresh->add_updatable_groups({"G", kBuild});
  EXPECT_FALSE(refresh->refresh_keys(kBuild));
  EXPECT_TRUE(logged("Cannot refresh_keys - Group is already processing keys download"));
  // G was added while GS was being fetched and is not on the list; the single content request
  // counted below belongs to GS.
  EXPECT_EQ(refresh->updatable_groups_size(), 0u);
  EXPECT_FALSE(refresh->redownload_keys());
  EXPECT_TRUE(logged("Cannot redownload_keys - Group is already processing keys download"));

  EXPECT_FALSE(refresh->wait_for_keys_processing());
  // The trickled document still arrives, and starts nothing more.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return keys->checkers_count() == 0; }));
  ASSERT_TRUE(kelv::testing::wait_for([&] { return refresh->download_jobs_count() == 0; }));
  EXPECT_FALSE(refresh->is_processing_keys());
  EXPECT_EQ(requests_for("/content.json"), 1u);
  EXPECT_EQ(keys->get_key("s").name(), "s");
}

TEST_F(KeysRefresh, AUuidListedTwiceIsFetchedTwice) {
  publish("G", "101", {key_file("k1")});
  refresh->add_updatable_groups({"G", kBuild});
  refresh->add_updatable_groups({"G", kBuild});
  ASSERT_TRUE(refresh->redownload_keys());
  refresh->wait_for_keys_processing();
  ASSERT_TRUE(kelv::testing::wait_for([&] { return keys->checkers_count() == 0; }));
  // Equal entries are not merged: two additions of G make two content requests.
  EXPECT_EQ(requests_for("/G/content.json"), 2u);
}

}  // namespace
}  // namespace kelv::pipeline::testing
