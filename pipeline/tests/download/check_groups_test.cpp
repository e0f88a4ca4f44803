// The two stages of an update check against the test server: the check group with its group
// timestamps, the details group with the content of changed groups and of the build's own group.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/check_download_groups.h"
#include "keys_fixture.h"

namespace kelv::pipeline::testing {
namespace {

// Records the results the groups hand over.
class result_engine : public recording_context {
 public:
  using recording_context::recording_context;
  // The inherited `mutex` guards both result vectors as well as the errors and the channel. It is
  // not recursive, so code that already holds it must not call `taken_errors()` or `set_error()`.
  void on_update_check_result(const update_check_result& result) override {
    std::lock_guard lock(mutex);
    checks.push_back(result);
    changed.notify_all();
  }
  void on_update_details_result(const update_details& details) override {
    std::lock_guard lock(mutex);
    details_results.push_back(details);
    changed.notify_all();
  }
  template <typename Count>
  bool wait(Count&& count, std::size_t at_least) {
    // The predicate runs with `mutex` held, so `count` must read the vectors directly and not lock
    // again. A result that arrived before the wait is still seen, because the predicate is checked
    // before sleeping. After 60 seconds without enough results the call returns false.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return count() >= at_least; });
  }
  bool wait_checks(std::size_t n) {
    return wait([this] { return checks.size(); }, n);
  }
  bool wait_details(std::size_t n) {
    return wait([this] { return details_results.size(); }, n);
  }

  std::condition_variable changed;
  std::vector<update_check_result> checks;
  std::vector<update_details> details_results;
};

class CheckGroups : public keys_test {
 protected:
  void SetUp() override {
    keys_test::SetUp();
    put("/pipeline/v2/access/G/iat.json", R"({"lastModified": 101})");
    put("/pipeline/v2/access/A1/iat.json", R"({"lastModified": 0})");
    put("/pipeline/v2/access/A2/iat.json", R"({"lastModified": 3})");
    put("/update.json", R"({"buildId": 8, "version": "2.0"})");
    put("/held/update.json", R"({"buildId": 8, "version": "2.0"})");
  }
  // An empty `access_group` leaves out the whole "keys" object instead of writing an empty name.
  // With "G2" the document ends in `"keys": {"accessGroup": "G2"}}`. The name is pasted in without
  // escaping, so it must not contain quotes or backslashes.
  void details_document(const std::string& path, const std::string& access_group) {
    put(path, R"({"buildId": 8, "version": "2.0", "branch": "main", "depots": [])" +
                  (access_group.empty() ? std::string()
                                        : R"(, "keys": {"accessGroup": ")" + access_group + "\"}") +
                  "}");
  }

  // Members are initialised in declaration order, so `results` has to stay above the two groups
  // that are built from it.
  std::shared_ptr<result_engine> results =
      std::make_shared<result_engine>(host(), std::vector<std::string>{host()});
  std::shared_ptr<check_download_group> check =
      std::make_shared<check_download_group>(downloader, results);
  std::shared_ptr<details_download_group> details =
      std::make_shared<details_download_group>(downloader, results, keys);
};

TEST_F(CheckGroups, CheckRequestsTimestampsThenTheUpdateDocument) {
  ASSERT_TRUE(check->prepare_check_jobs(server.url("main", "/update.json"), kBuild, keys,
                                        {{"kelv-install-id", "id"}}));
  check->start_download();
  ASSERT_TRUE(results->wait_checks(1));
  // The result alone does not show that the key checkers are finished, so the test polls until
  // none is left before it counts requests.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return keys->checkers_count() == 0; }));
  const auto result = results->checks.at(0);
  EXPECT_EQ(result.next_build_id, "8");
  ASSERT_EQ(result.updated_groups.size(), 2u);
  // The order of the changed groups is left open: if G comes first, the second entry must be A2,
  // otherwise the first one must be.
  EXPECT_EQ(result.updated_groups[0].uuid == "G" ? result.updated_groups[1].uuid
                                                 : result.updated_groups[0].uuid,
            "A2");
  // Three iat.json documents, for G, A1 and A2, and one update.json make four requests. A repeated
  // request would raise the count.
  EXPECT_EQ(targets().size(), 4u);
  EXPECT_EQ(requests_for("/update.json"), 1u);
  EXPECT_EQ(results->checks.size(), 1u);
}

TEST_F(CheckGroups, ASecondCheckWaitsForTheFirstAndNoKeymasterMeansNoTimestamps) {
  // The script makes this server stall on the held document, so the first check is still open when
  // the second one is prepared and has to be refused. `reset()` then frees the group for a new
  // check.
  kelv::testing::test_server slow{www.path(),
                                  {{"main", "tls13", "127.0.0.1"}},
                                  R"({"/held/update.json": [{"stall_after": 1}]})"};
  ASSERT_TRUE(
      check->prepare_check_jobs(slow.url("main", "/held/update.json"), kBuild, nullptr, {}));
  check->start_download();
  EXPECT_FALSE(check->prepare_check_jobs(server.url("main", "/update.json"), kBuild, keys, {}));
  check->reset();

  ASSERT_TRUE(check->prepare_check_jobs(server.url("main", "/update.json"), kBuild, nullptr, {}));
  check->start_download();
  ASSERT_TRUE(results->wait_checks(1));
  // Without a keymaster there is nobody to ask for group timestamps, so the update document is the
  // only request to the main server and no group counts as changed.
  EXPECT_EQ(targets(), std::vector<std::string>{"/update.json"});
  EXPECT_TRUE(results->checks.at(0).updated_groups.empty());
}

// The two groups reach the job list by different ways: G is asked for up front through
// `prepare_groups_details`, while G2 becomes known only when the details document names it. Both
// contents must be fetched once before the result is handed over.
TEST_F(CheckGroups, DetailsFetchTheBuildsOwnGroupOnceAndMarkNewKeys) {
  publish("G", "101", {key_file("k1")});
  publish("G2", "5", {key_file("k2")});
  details_document("/details.json", "G2");
  ASSERT_TRUE(details->prepare_build_details(server.url("main", "/details.json"), {}));
  ASSERT_TRUE(details->prepare_groups_details({{"G", kBuild}}));
  details->start_download();
  ASSERT_TRUE(results->wait_details(1));
  ASSERT_TRUE(kelv::testing::wait_for([&] { return keys->checkers_count() == 0; }));
  const auto handed = results->details_results.at(0);
  EXPECT_EQ(handed.depository.build_id(), "8");
  EXPECT_EQ(handed.access_group, "G2");
  EXPECT_TRUE(handed.has_new_keys);
  EXPECT_EQ(requests_for("/pipeline/v2/access/G2/content.json"), 1u);
  EXPECT_EQ(requests_for("/pipeline/v2/access/G/content.json"), 1u);
  // The keymaster must have learned from the same download that build 8 belongs to G2, and must
  // now find the key that G2 published.
  EXPECT_EQ(keys->get_application_group_uuid("8"), "G2");
  EXPECT_EQ(keys->get_key("k2").name(), "k2");
  EXPECT_EQ(results->details_results.size(), 1u);
}

// In the first round the document names G, which is already queried, so no second content job may
// follow. In the second round it names no group at all. The final count of one request for G
// therefore covers both rounds. The group is prepared again without a `reset()`, which works
// because the first round has completed.
TEST_F(CheckGroups, DetailsOfAQueriedOrEmptyGroupAddNoContentJob) {
  publish("G", "101", {key_file("k1")});
  details_document("/details.json", "G");
  details_document("/plain/details.json", "");
  ASSERT_TRUE(details->prepare_build_details(server.url("main", "/details.json"), {}));
  ASSERT_TRUE(details->prepare_groups_details({{"G", kBuild}}));
  details->start_download();
  ASSERT_TRUE(results->wait_details(1));
  ASSERT_TRUE(details->prepare_build_details(server.url("main", "/plain/details.json"), {}));
  details->start_download();
  ASSERT_TRUE(results->wait_details(2));
  EXPECT_FALSE(results->details_results[1].has_new_keys);
  EXPECT_EQ(requests_for("/pipeline/v2/access/G/content.json"), 1u);
}

// Nothing was put at this path, so the download fails. The engine must still get a result, or it
// would wait forever; it carries an untouched depository, and the reason is found in the recorded
// errors.
TEST_F(CheckGroups, AFailedDetailsDocumentStillCompletesEmpty) {
  ASSERT_TRUE(details->prepare_build_details(server.url("main", "/missing/details.json"), {}));
  details->start_download();
  ASSERT_TRUE(results->wait_details(1));
  EXPECT_EQ(results->details_results[0].depository.build_id(), "");
  EXPECT_FALSE(results->taken_errors().empty());
}

TEST_F(CheckGroups, OfflineDetailsChangeNothing) {
  // The parsed details come back as the return value only. The group's own details, its job list
  // and the server's request list must stay as they were.
  const auto parsed = details->get_offline_depository_details(
      R"({"buildId": 9, "version": "3.0", "branch": "main", "depots": [],
          "keys": {"accessGroup": "G9"}})");
  ASSERT_FALSE(parsed.HasError());
  EXPECT_EQ(parsed.Value().depository.build_id(), "9");
  EXPECT_EQ(parsed.Value().access_group, "G9");
  EXPECT_EQ(details->get_details().depository.build_id(), "");
  EXPECT_EQ(details->download_jobs_count(), 0u);
  EXPECT_TRUE(targets().empty());
}

TEST_F(CheckGroups, GoneEngineRefusesEverything) {
  auto orphan_engine = std::make_shared<result_engine>(host(), std::vector<std::string>{host()});
  auto orphan_check = std::make_shared<check_download_group>(downloader, orphan_engine);
  auto orphan_details = std::make_shared<details_download_group>(downloader, orphan_engine, keys);
  // This drops the last owner, so the refusals below also show that the groups do not keep their
  // engine alive.
  orphan_engine.reset();
  EXPECT_FALSE(orphan_check->prepare_check_jobs("u", kBuild, keys, {}));
  EXPECT_FALSE(orphan_details->prepare_build_details("u", {}));
  EXPECT_FALSE(orphan_details->prepare_groups_details({}));
  EXPECT_TRUE(orphan_details->get_offline_depository_details("{}").HasError());
}

// An engine that starts the next stage from its result handlers while holding its own lock, as
// the pipeline's engine does.
class chaining_engine : public result_engine {
 public:
  using result_engine::result_engine;
  // `lock` is not recursive, so a group that called this handler on the same thread from inside
  // `start_download()` would block itself. The base handler is not called, so `checks` stays empty
  // in this engine.
  void on_update_check_result(const update_check_result& result) override {
    std::lock_guard engine_lock(lock);
    if (details->prepare_build_details(details_url, {})) {
      details->prepare_groups_details(result.updated_groups);
      details->start_download();
    }
  }
  void on_update_details_result(const update_details& handed) override {
    std::lock_guard engine_lock(lock);
    result_engine::on_update_details_result(handed);
    // The test starts the first check itself and this line starts the others. With `wanted` at 3,
    // rounds 1 and 2 each start another check and round 3 stops, which makes three checks in all.
    // The count is tested first, so the last round prepares nothing.
    if (++rounds < wanted && check->prepare_check_jobs(check_url, "B", keys, {})) {
      check->start_download();
    }
  }

  std::mutex lock;
  std::size_t rounds = 0;
  std::size_t wanted = 0;
  std::string check_url;
  std::string details_url;
  std::shared_ptr<check_download_group> check;
  std::shared_ptr<details_download_group> details;
  std::shared_ptr<keymaster> keys;
};

// Each round is a check and a details download from the test server; the sanitizers slow every
// one of them down, and a few dozen rounds already call back into the groups many times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kChainedChecks = 50;
#else
constexpr std::size_t kChainedChecks = 200;
#endif

TEST_F(CheckGroups, EngineCallingBackUnderItsLockRunsManyChecks) {
  publish("G", "101", {key_file("k1")});
  publish("G2", "5", {key_file("k2")});
  details_document("/details.json", "G2");
  auto chain = std::make_shared<chaining_engine>(host(), std::vector<std::string>{host()});
  chain->wanted = kChainedChecks;
  chain->check_url = server.url("main", "/update.json");
  chain->details_url = server.url("main", "/details.json");
  chain->check = std::make_shared<check_download_group>(downloader, chain);
  chain->details = std::make_shared<details_download_group>(downloader, chain, keys);
  chain->keys = keys;
  {
    // The block must end before the wait below: the handlers need this lock, and no round could
    // finish while the test held it.
    std::lock_guard engine_lock(chain->lock);
    ASSERT_TRUE(chain->check->prepare_check_jobs(chain->check_url, kBuild, keys, {}));
    chain->check->start_download();
  }
  ASSERT_TRUE(chain->wait_details(chain->wanted));
  ASSERT_TRUE(kelv::testing::wait_for([&] { return keys->checkers_count() == 0; }));
  EXPECT_EQ(requests_for("/update.json"), chain->wanted);
  EXPECT_EQ(requests_for("/pipeline/v2/access/G2/content.json"), chain->wanted);
  // Break the cycles between the engine and its groups.
  std::lock_guard engine_lock(chain->lock);
  // The base handler wakes the waiting test while the last handler still holds `lock`, so the
  // groups may only be dropped once that lock has been taken here.
  chain->check.reset();
  chain->details.reset();
}

}  // namespace
}  // namespace kelv::pipeline::testing
