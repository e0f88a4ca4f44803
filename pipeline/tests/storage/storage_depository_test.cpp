/*
 * Exercises the current and the next depository of a store: lookups by usage or build id, changes,
 * and which of those changes reach the disk. Most tests begin with with_builds, which leaves b1 as
 * current and b2 as next. They change the depositories through one store and read them back
 * through that store for its memory, or through a newly prepared one for the files. The last test
 * lets several threads compete for one state change and compares digests of next.json.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "support/shell.h"

namespace kelv::pipeline::testing {
namespace {

using D = updates::Depot;

class StorageDepositories : public file_store_test {
 protected:
  std::shared_ptr<pipeline_file_storage> with_builds() {
    auto store = prepared();
    // A depository becomes current by being stored as next and then switched, so b1 has to go
    // through both steps before b2 can take its place as next.
    store->store_as_next(depository("b1", {depot("a", D::PRESENT), depot("b", D::ABSENT)}));
    store->switch_next_to_current();
    // Depot a names b twice among its dependencies, so that removing b can be shown to take out
    // both entries.
    store->store_as_next(
        depository("b2", {depot("a", D::REQUESTED, {"b", "c", "b"}), depot("b", D::PRESENT, {"c"}),
                          depot("c", D::VERIFIED)}));
    return store;
  }
  std::string digest(const std::string& name) const {
    // The output also contains the path, but two digests of the same name differ just when the
    // bytes of the file differ.
    return kelv::testing::shell("sha256sum " + kelv::testing::quote(path(name)));
  }
};

TEST_F(StorageDepositories, QueriesSelectByUsageAndBuild) {
  auto store = with_builds();
  EXPECT_EQ(store->build_id(D::CURRENT), "b1");
  EXPECT_EQ(store->depository_info(D::NEXT).build_id(), "b2");
  EXPECT_EQ(store->find_depository("b2").depots_size(), 3);
  EXPECT_EQ(store->get_depot_state("b2", "c"), D::VERIFIED);
  EXPECT_EQ(store->get_depots("b2", D::PRESENT).size(), 1u);
  // The filter on REQUESTED leaves depot a out of the three in b2, and the entry carries its build
  // id so that it can be told apart from a depot of the same name in b1.
  const auto list = store->list_depots("b2", D::REQUESTED, true);
  ASSERT_EQ(list.depot_size(), 1);
  EXPECT_EQ(list.depot(0).build_id(), "b2");
  EXPECT_EQ(store->list_depots("b1", false).depot_size(), 2);

  // An invalid usage, an unknown build and an unknown depot raise the same exception type, so the
  // message is what tells them apart.
  const struct {
    std::function<void()> call;
    std::string message;
  } failures[] = {
      {[&] { store->depository_info(D::INVALID_USAGE); }, "Unsupported depository usage"},
      {[&] { store->region(D::INVALID_USAGE); }, "Unsupported depository usage"},
      {[&] { store->remove_depot(D::INVALID_USAGE, "a"); }, "Unsupported depository usage"},
      {[&] { store->find_depository("b9"); }, "Unknown depository : b9"},
      {[&] { store->list_depots("b9", false); }, "Unknown depository : b9"},
      {[&] { store->find_depot("b1", "zz"); }, "zz : unknown depot in b1"},
      {[&] { store->get_depot_info("b2", "zz", true); }, "zz : unknown depot in b2"},
  };
  for (const auto& failure : failures) {
    try {
      failure.call();
      // Reached when the call returns normally. Without it a call that stopped throwing would pass
      // unnoticed.
      ADD_FAILURE() << "no exception for " << failure.message;
    } catch (const pipeline_file_storage_exception& error) {
      EXPECT_EQ(error.what(), failure.message);
    }
  }

  // The same build id in both: the current depository wins.
  store->store_as_next(depository("b1", {depot("n", D::ABSENT)}));
  // Depot "a" belongs to the b1 stored as current, while the b1 just stored as next has "n".
  EXPECT_EQ(store->find_depository("b1").depots(0).name(), "a");
}

TEST_F(StorageDepositories, ChangesAreWrittenThrough) {
  auto store = with_builds();
  store->remove_depot_from_depot_dependencies(D::NEXT, "b");
  // The list was b, c, b. Both entries for b go and c remains.
  EXPECT_EQ(store->find_depot("b2", "a").depends_on_size(), 1);
  store->remove_depot(D::NEXT, "b");
  ::unlink(path("next.json").c_str());
  store->remove_depot(D::NEXT, "missing");  // nothing removed, still written
  auto fresh = prepared();
  // The file was deleted before the last call, so a fresh store can see two depots only because
  // removing an unknown depot wrote next.json again.
  EXPECT_EQ(fresh->find_depository(D::NEXT).depots_size(), 2);
  EXPECT_EQ(fresh->find_depot("b2", "a").depends_on(0), "c");

  updates::Depot::DownloadContext context;
  context.set_build_id("b1");
  context.set_depot_name("b");
  context.set_local_folder("/depots/b1/b");
  context.add_files("f1");
  // The context names its build, b1, so this change lands in the current depository and not in the
  // next one.
  EXPECT_TRUE(store->set_depot_files_from_context(context));
  EXPECT_EQ(prepared()->get_depot_info("b1", "b", true).files(0), "f1");

  store->update_state_of_all_depots(D::NEXT, D::ABSENT);
  EXPECT_EQ(prepared()->get_depots("b2", D::ABSENT).size(), 2u);

  // Fix-up stays in memory until the next write of that depository.
  store->update_state_of_all_depots(D::NEXT, D::DOWNLOADING);
  // DOWNLOADING turns back into REQUESTED in this store, while a fresh store still reads
  // DOWNLOADING from the file.
  store->fixup_depot_states(D::NEXT);
  EXPECT_EQ(store->get_depot_state("b2", "a"), D::REQUESTED);
  EXPECT_EQ(prepared()->get_depot_state("b2", "a"), D::DOWNLOADING);

  // Unlike the queries, this call does not throw on the invalid usage. It empties the next
  // depository, also on disk, and leaves the current one as it was.
  store->drop_depository(D::INVALID_USAGE);
  EXPECT_EQ(prepared()->build_id(D::NEXT), "");
  EXPECT_EQ(prepared()->build_id(D::CURRENT), "b1");
}

TEST_F(StorageDepositories, OfflineDepositoryStaysInMemory) {
  auto store = with_builds();
  store->save_offline_depository_as_next_depository(depository("off", {depot("o", D::DOWNLOADED)}));
  EXPECT_EQ(store->build_id(D::NEXT), "off");
  // next.json still describes b2, so a fresh store does not learn of the offline depository.
  EXPECT_EQ(prepared()->build_id(D::NEXT), "b2");
}

TEST_F(StorageDepositories, RegionOfTheNextBuildComesFromTheCurrent) {
  auto store = with_builds();
  store->update_depository_region(D::NEXT);  // both empty: copied anyway
  EXPECT_EQ(store->region(D::NEXT), "");
  auto current = depository("b1", {});
  current.set_region("DE");
  // Storing and switching makes this b1 with region DE the current one. The b2 stored after it has
  // no region and receives DE, which a fresh store then reads from disk.
  store->store_as_next(current);
  store->switch_next_to_current();
  store->store_as_next(depository("b2", {}));
  store->update_depository_region(D::NEXT);
  EXPECT_EQ(prepared()->region(D::NEXT), "DE");
  auto other = depository("b3", {});
  other.set_region("FR");
  store->store_as_next(other);
  store->update_depository_region(D::NEXT);
  // A region that the next depository already has is kept: FR is not overwritten with DE.
  EXPECT_EQ(store->region(D::NEXT), "FR");
  // Has no result to compare. The test passes as long as the call does not throw.
  store->update_depository_region(D::INVALID_USAGE);
}

TEST_F(StorageDepositories, StateChangeRaceHasOneWinner) {
  auto store = with_builds();
  // A change from REQUESTED to REQUESTED keeps the state, so the digest taken next belongs to a
  // file in which a is still waiting.
  store->update_depot_state("b2", "a", D::REQUESTED, D::REQUESTED);
  const std::string before = digest("next.json");

  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The expected old state makes this a compare and set. The first thread finds REQUESTED and
      // wins, and the other seven find DOWNLOADING and get false.
      if (store->update_depot_state("b2", "a", D::REQUESTED, D::DOWNLOADING)) ++winners;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(prepared()->get_depot_state("b2", "a"), D::DOWNLOADING);

  const std::string after = digest("next.json");
  EXPECT_NE(after, before);
  EXPECT_FALSE(store->update_depot_state("b2", "a", D::REQUESTED, D::DOWNLOADING));
  // A refused change must leave the file byte for byte as it was.
  EXPECT_EQ(digest("next.json"), after);

  EXPECT_THROW(
      {
        try {
          store->update_depot_state("b9", "a", D::DOWNLOADING, D::DOWNLOADED);
        } catch (const pipeline_file_storage_exception& error) {
          EXPECT_STREQ(error.what(), "Unknown depository : b9");
          // The exception is passed on after its message has been checked, because EXPECT_THROW
          // looks for it outside the block and would otherwise report that nothing was thrown.
          throw;
        }
      },
      pipeline_file_storage_exception);
  EXPECT_EQ(digest("next.json"), after);
  EXPECT_EQ(store->get_depot_state("b2", "a"), D::DOWNLOADING);
}

}  // namespace
}  // namespace kelv::pipeline::testing
