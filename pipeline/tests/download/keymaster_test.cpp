// The keymaster's passes over the real file store and the test server, its group bookkeeping and
// the keys an offline document embeds.

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/keymaster_download_jobs.h"
#include "keys_fixture.h"

namespace kelv::pipeline::testing {
namespace {

using kelv::protocol::updates::AccessGroup;

// Both helpers go through run(), which waits for one completion of the group and for
// checkers_count() to fall to zero. The tests read calls only after that, so they do it without
// the lock; the callback takes calls_mutex so that overlapping reports cannot damage the vector.
class Keymaster : public keys_test {
 protected:
  std::vector<access_group_def> calls;
  std::mutex calls_mutex;
  // The callback captures a bare this, so no pass may outlive the fixture. Results add up across
  // passes, and a test that counts them per pass has to clear calls in between.
  access_group_callback record() {
    return [this](const access_group_def& group) {
      std::lock_guard lock(calls_mutex);
      calls.push_back(group);
    };
  }
  // A check is given only a build; the keymaster works out the groups itself, the build's own one
  // plus the additional ones.
  std::shared_ptr<recording_group> check(const std::string& build) {
    return run(
        [&](const auto& group) { keys->check_available_keys(build, group, engine, record()); });
  }
  // A fetch works on the listed groups alone. A filled build_id addresses the group of that build,
  // an empty one an additional group, as in {"A1", ""}.
  std::shared_ptr<recording_group> fetch(const std::vector<access_group_def>& groups) {
    return run(
        [&](const auto& group) { keys->get_available_keys(groups, group, engine, record()); });
  }
};

constexpr auto npos = std::string::npos;

bool same(const access_group_def& a, const access_group_def& b) {
  return a.uuid == b.uuid && a.build_id == b.build_id;
}

// The store starts with G at 100 and A1 and A2 at 0. G's 101 is newer and gets reported, while
// A1's 0 is equal and therefore not newer.
TEST_F(Keymaster, CheckPassReportsOnlyNewerGroupsAndWritesNothing) {
  put("/pipeline/v2/access/G/iat.json", R"({"lastModified": 101})");
  put("/pipeline/v2/access/A1/iat.json", R"({"lastModified": 0})");
  // A quoted number is no time for this pass: read as a number, 50 would beat the stored 0 and A2
  // would be reported too.
  put("/pipeline/v2/access/A2/iat.json", R"({"lastModified": "50"})");
  const std::string groups_before = stored("groups.json");
  check(kBuild);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(same(calls[0], {"G", kBuild}));
  // Sorting makes the comparison independent of the order in which the three requests reach the
  // server.
  auto seen = targets();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"/pipeline/v2/access/A1/iat.json",
                                            "/pipeline/v2/access/A2/iat.json",
                                            "/pipeline/v2/access/G/iat.json"}));
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.dump().find("kelv-install-id"), std::string::npos);
  }
  // Finding a newer time must not record it. If the check moved G to 101, a later fetch of the
  // same content would no longer see it as newer.
  EXPECT_EQ(stored("groups.json"), groups_before);
}

// This test drives the group by hand instead of using run(), so that it can look at the state
// between queuing and starting. One checker covers the whole pass, and the three requests at the
// end are one for each of G, A1 and A2.
TEST_F(Keymaster, PassJobsWaitForTheCallerToStart) {
  auto group = std::make_shared<recording_group>(downloader);
  keys->check_available_keys(kBuild, group, engine, record());
  // Nothing runs before the caller starts the group.
  EXPECT_EQ(keys->checkers_count(), 1u);
  EXPECT_EQ(group->download_jobs_count(), 0u);
  group->start_download();
  ASSERT_TRUE(group->wait_completions(1));
  ASSERT_TRUE(kelv::testing::wait_for([&] { return keys->checkers_count() == 0; }));
  EXPECT_EQ(server.requests().size(), 3u);
}

// Times of "iat.json": 64-bit stamps are compared whole; what is no time is never newer.
TEST_F(Keymaster, LastModifiedDocumentsAreReadAsUnsigned64Bits) {
  // The baseline lies far above the 32-bit limit of 4294967295, so the cases next to it differ by
  // a single unit in a 64-bit value. A check writes nothing, so the baseline holds for the whole
  // loop.
  store->set_application_group({"G", 1700000000000ull});
  // An equal time is not newer, and 1700000000001.9 still counts as newer despite its fraction.
  // The value -1 has to be refused before any conversion, since as an unsigned 64-bit number it
  // would become 18446744073709551615 and beat everything; 1e30 does not fit in 64 bits at all. A
  // bare array is refused even though it holds a newer number.
  struct time_case {
    std::string body;
    bool newer;
  } cases[] = {{R"({"lastModified": 1700000000001})", true},
               {R"({"lastModified": 1700000000000})", false},
               {R"({"lastModified": 1700000000001.9})", true},
               {R"({"lastModified": -1})", false},
               {R"({"lastModified": 1e30})", false},
               {R"({"lastModified": true})", false},
               {R"({"other": 1})", false},
               {"not json", false},
               {R"([1700000000001])", false}};
  for (const auto& one : cases) {
    SCOPED_TRACE(one.body);
    calls.clear();
    put("/pipeline/v2/access/G/iat.json", one.body);
    check(kBuild);
    EXPECT_EQ(calls.size(), one.newer ? 1u : 0u);
  }
}

// With the additional groups emptied and a build that has no group, the pass has nothing to ask
// for and must not leave a checker behind, or a wait for checkers_count() to reach zero would
// never end. An empty fetch list behaves the same way.
TEST_F(Keymaster, NoGroupsQueueNothing) {
  keys->set_additional_groups_uuids({});
  auto group = std::make_shared<recording_group>(downloader);
  keys->check_available_keys("unknown-build", group, engine, record());
  EXPECT_EQ(keys->checkers_count(), 0u);
  group->start_download();
  EXPECT_EQ(group->download_jobs_count(), 0u);
  keys->get_available_keys({}, group, engine, record());
  EXPECT_EQ(keys->checkers_count(), 0u);
}

// G goes from 100 to 101 on the first fetch, which stores both keys along with the time. The
// second fetch meets 101 against 101, so it reports nothing.
TEST_F(Keymaster, ContentPassStoresKeysOnceAndOnlyNewer) {
  publish("G", "101", {key_file("k1"), key_file("k2")});
  fetch({{"G", kBuild}});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(same(calls[0], {"G", kBuild}));
  EXPECT_EQ(keys->get_key("k1").name(), "k1");
  EXPECT_EQ(keys->get_key("k2").name(), "k2");
  EXPECT_EQ(store->get_build_access_group(kBuild).last_modified, 101u);
  struct stat status {};
  ASSERT_EQ(::stat((folder() + "/keys.json").c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write the
  // keys file, nobody else may open it.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  calls.clear();
  fetch({{"G", kBuild}});
  EXPECT_TRUE(calls.empty());

  // Without the keys file the same document is taken again.
  store->clear_keys();
  ASSERT_TRUE(store->are_keys_json_missing());
  fetch({{"G", kBuild}});
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(keys->get_key("k1").name(), "k1");
  // Key material must not reach the log. An empty key would be found in every line, so this loop
  // also fails if k1 came back without its value.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(keys->get_key("k1").key()), std::string::npos) << line;
  }
}

// The empty build_id makes the pass compare and update A1's own time, here from 0 to 7, and it
// comes back empty in the report.
TEST_F(Keymaster, AdditionalGroupContentMovesItsTime) {
  publish("A1", "7", {key_file("a")});
  fetch({{"A1", ""}});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(same(calls[0], {"A1", ""}));
  EXPECT_EQ(store->get_additional_group("A1").last_modified, 7u);
}

// Each fetch finishes before the next begins, so the errors arrive in a fixed order: X has no keys
// (702), E has an empty body (700) and U fails while its content is handled (601). U's document is
// well formed, but U is not one of the additional groups that SetUp registers.
TEST_F(Keymaster, RefusedContentSetsTheEngineErrorAndThePassEnds) {
  put("/pipeline/v2/access/X/content.json", R"({"accessGroup": "G", "unknown": 1})");
  put("/pipeline/v2/access/E/content.json", "");
  publish("U", "5", {key_file("u")});
  fetch({{"X", kBuild}});
  fetch({{"E", kBuild}});
  fetch({{"U", ""}});
  fetch({{"G404", kBuild}});
  EXPECT_TRUE(calls.empty());
  const auto errors = engine->taken_errors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], std::make_pair(702, std::string("Empty keys for group ")));
  EXPECT_EQ(errors[1].first, 700);
  EXPECT_EQ(errors[1].second,
            "Received empty contents for url: " + host() + "/pipeline/v2/access/E/content.json");
  EXPECT_EQ(errors[2].first, 601);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // text in between is left open.
  EXPECT_EQ(errors[2].second.rfind("Exception while parsing update content: ", 0), 0u);
  EXPECT_EQ(errors[2].second.back(), '!');
  const std::string url404 = host() + "/pipeline/v2/access/G404/content.json";
  EXPECT_TRUE(logged("Download error for " + url404 + " : 8"));
  // A failed download takes another route than refused content: it goes to the log and the
  // keymaster's own handler and adds no engine error. The three refusals go to the engine's
  // handler.
  const auto reports = handler->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "keymaster|Download error for " + url404 + " : 8");
  const auto engine_reports = engine->handler->reports();
  ASSERT_EQ(engine_reports.size(), 3u);
  EXPECT_EQ(engine_reports[0], "pipeline|keymaster_checker: Empty keys for group ");
  EXPECT_TRUE(store->are_keys_json_missing());
}

// Nonzero times are set first so that a reset can be told from the initial 0. Passing the same
// groups in another order removes nothing, so times and keys stay.
TEST_F(Keymaster, DroppingAnAdditionalGroupClearsTimesAndKeys) {
  store->update_additional_group({"A1", 5});
  store->update_additional_group({"A2", 6});
  publish("G", "101", {key_file("k1")});
  fetch({{"G", kBuild}});
  ASSERT_FALSE(store->are_keys_json_missing());

  keys->set_additional_groups_uuids({"A2", "A1"});
  EXPECT_EQ(store->get_additional_group("A1").last_modified, 5u);
  EXPECT_EQ(store->get_build_access_group(kBuild).last_modified, 101u);
  EXPECT_FALSE(store->are_keys_json_missing());

  const std::string removed =
      "Access group A1 was removed from the additional groups, all keys will be cleared\n";
  // Losing A1 resets everything, not just A1: A2 falls from 6 to 0, the build's group from 101 to
  // 0, and the keys file goes. With the times at 0, content for the remaining groups counts as
  // newer again and the keys can be refilled.
  keys->set_additional_groups_uuids({"A2", "A3"});
  std::size_t lines = 0;
  // The comparison adds 1 or 0, so lines counts the log lines with the message; the removal must
  // be logged once.
  for (const auto& line : log.lines()) lines += line.find("Access group A1 was removed") != npos;
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(logged(removed.substr(0, removed.size() - 1)));
  EXPECT_EQ(store->get_additional_group("A2").last_modified, 0u);
  EXPECT_EQ(store->get_additional_group("A3").last_modified, 0u);
  EXPECT_THROW(store->get_additional_group("A1"), group_not_found);
  EXPECT_EQ(store->get_build_access_group(kBuild).last_modified, 0u);
  EXPECT_TRUE(store->are_keys_json_missing());
  EXPECT_EQ(keys->get_additional_groups_uuids(), (std::vector<std::string>{"A2", "A3"}));

  keys->set_additional_groups_uuids({});
  EXPECT_TRUE(keys->get_additional_groups_uuids().empty());
}

// An empty build or an empty group is ignored without an exception. Assigning the known G keeps
// its time of 100, whereas H is new and starts at 0.
TEST_F(Keymaster, ApplicationGroupOfABuild) {
  keys->set_application_group_uuid("", "H");
  keys->set_application_group_uuid("C", "");
  EXPECT_EQ(keys->get_application_group_uuid("C"), "");
  keys->set_application_group_uuid("C", "G");
  EXPECT_EQ(keys->get_application_group_uuid("C"), "G");
  EXPECT_EQ(store->get_application_group("G").last_modified, 100u);
  keys->set_application_group_uuid("C", "H");
  EXPECT_EQ(store->get_application_group("H").last_modified, 0u);
}

TEST_F(Keymaster, OfflineKeys) {
  const auto parse = [&](const std::string& section, AccessGroup& out) {
    return keys->parse_offline_depository_keys(R"({"buildId": 1, "keys": )" + section + "}", out);
  };
  AccessGroup out;
  // The entry without a name is dropped and the rest is kept, so two entries give one key. Unlike
  // in the check pass, a quoted "123" is accepted as a time here.
  EXPECT_TRUE(parse(R"({"accessGroup": "G", "lastModified": "123", "keys": [
                         {"name": "k", "key": "S0VZ", "version": 2, "lastModified": 123},
                         {"key": "bm9uYW1l"}]})",
                    out));
  ASSERT_EQ(out.keys_size(), 1);
  EXPECT_EQ(out.keys(0).name(), "k");
  EXPECT_EQ(out.keys(0).version(), 2u);
  EXPECT_EQ(out.keys(0).last_modified(), 123u);
  EXPECT_EQ(out.last_modified(), 123u);
  EXPECT_EQ(out.access_group(), "G");

  // A bad time on the group refuses the whole section and empties out, which still held a key from
  // the parse before.
  EXPECT_FALSE(parse(R"({"lastModified": "12x", "keys": [{"name": "k", "key": "S0VZ"}]})", out));
  EXPECT_EQ(out.keys_size(), 0);

  // A bad time on a single key is milder: the key is kept with time 0 and the problem is logged.
  for (const char* time : {"1e30", "-1.5"}) {
    SCOPED_TRACE(time);
    EXPECT_TRUE(parse(
        std::string(R"({"keys": [{"name": "k", "key": "S0VZ", "lastModified": )") + time + "}]}",
        out));
    EXPECT_EQ(out.keys(0).last_modified(), 0u);
    EXPECT_TRUE(logged("Failed to parse the last modified date value"));
    EXPECT_EQ(out.access_group(), "");
  }
  EXPECT_FALSE(parse(R"({"keys": [{"name": "k"}]})", out));
  EXPECT_FALSE(keys->parse_offline_depository_keys(R"({"buildId": 1})", out));
  EXPECT_FALSE(keys->parse_offline_depository_keys("{", out));
  EXPECT_FALSE(parse(R"({"keys": [{"name": 1, "key": "S0VZ"}]})", out));

  publish("G", "101", {key_file("k1")});
  fetch({{"G", kBuild}});
  const std::string before = stored("keys.json");
  // Saving a group without keys must leave the file byte for byte as it was, so an empty offline
  // document cannot wipe fetched keys.
  keys->save_offline_keys(AccessGroup());
  EXPECT_EQ(stored("keys.json"), before);
  ASSERT_TRUE(parse(R"({"keys": [{"name": "off", "key": "S0VZ"}]})", out));
  keys->save_offline_keys(out);
  EXPECT_EQ(keys->get_key("off").key(), "S0VZ");
}

// A missing store and a missing third argument of the content job are refused at construction,
// before any pass can use them.
TEST_F(Keymaster, ConstructionFailures) {
  EXPECT_THROW(keymaster::create(nullptr, handler), std::invalid_argument);
  EXPECT_THROW(keymaster_content_job(engine, "u", nullptr, "G", ""), std::invalid_argument);
}

}  // namespace
}  // namespace kelv::pipeline::testing
