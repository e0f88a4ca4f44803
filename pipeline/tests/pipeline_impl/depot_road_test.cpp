// The engine's depot road against the test server: a forged build downloaded, verified, cached,
// unpacked and promoted; the errors that end a run; stop; the depot cache of a later engine; and
// concurrent processing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "capsule/capsule_restore.h"
#include "depot_road_fixture.h"
#include "pipeline.h"

namespace kelv::pipeline::testing {
namespace {

using State = updates::Status_State;
using DS = updates::Depot_State;

// The history of a depot that is fetched from the server, unpacked and installed. Tests compare it
// for equality, so a skipped, repeated or reordered state fails them. A depot taken from the cache
// has a shorter history, without DOWNLOADING and DOWNLOADED.
const std::vector<DS> kDownloaded = {
    updates::Depot_State_REQUESTED,  updates::Depot_State_DOWNLOADING,
    updates::Depot_State_DOWNLOADED, updates::Depot_State_VERIFYING,
    updates::Depot_State_VERIFIED,   updates::Depot_State_PRESENT};

class DepotRoad : public depot_road_test {
 protected:
  // The base fixture's members, among them the path src, are built before this runs. The trees are
  // only sources: a test still has to forge a build from them and serve it.
  void SetUp() override {
    make_tree(src + "/A", {{"a.txt", "depot A\n"}, {"sub/b.txt", "nested\n"}});
    // The target is relative to the link's own folder. differences() compares without following
    // links, so an unpacked copy of a.txt in place of the link would show up.
    std::filesystem::create_symlink("a.txt", src + "/A/link");
    // B is the largest depot, and larger than the 1 MiB between two reports of unpack progress.
    make_tree(src + "/B", {{"blob", noise(1024 * 1024 + 65536, 2)}, {"note", "B\n"}});
    make_tree(src + "/C", {{"c.txt", "optional\n"}});
  }

  // A needs B, and C stands alone as optional. The text in extra goes unquoted to the end of the
  // forge's command line, so callers quote the paths they put in it.
  forged_build forge(const std::string& build_id, const std::string& extra = "") {
    return forge_build(
        www.path(), build_id, key, {{"A", src + "/A"}, {"B", src + "/B"}, {"C", src + "/C"}},
        "--required A --depends A B --record-xz --access-key " + quote(access_key) + " " + extra);
  }

  // A cache folder that does not exist gives an empty list: with an error code passed, the
  // iterator starts at its end instead of throwing. The failure tests rely on this after they have
  // removed the store.
  std::vector<std::string> cache_entries() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(store + "/cache", ignored)) {
      names.push_back(e.path().filename());
    }
    // Directory order is unspecified; sorting lets callers compare with a sorted list of macs.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(DepotRoad, ABuildIsDownloadedVerifiedUnpackedAndReady) {
  const auto build = forge("1001");
  // B is the largest depot and its answer is slowed, which leaves time for the DOWNLOAD progress
  // reports counted below.
  serve(R"({"/depots/1001/B.xz": [{"trickle": 1000000}]})");
  auto e = engine(build);
  // download_updates is called from the state that a finished check would leave, so the engine is
  // moved there by hand.
  ASSERT_TRUE(
      e->modify_state(updates::Status_State_NO_UPDATES, updates::Status_State_UPDATE_AVAILABLE));
  // Drops the UPDATE_AVAILABLE report just caused; otherwise it would head the list of states
  // compared below.
  recorder.clear();
  // A is required and needs B; C is optional.
  EXPECT_EQ(e->download_updates(), updates::Status_State_UPDATE_DOWNLOADING);
  ASSERT_TRUE(recorder.wait_state(updates::Status_State_UPDATE_READY));
  // states() folds neighbouring repeats, so the many progress reports of one state count once. A
  // fall back from UNPACKING to DOWNLOADING would still appear as a further entry.
  EXPECT_EQ(recorder.states(), (std::vector<int>{updates::Status_State_UPDATE_DOWNLOADING,
                                                 updates::Status_State_UPDATE_UNPACKING,
                                                 updates::Status_State_UPDATE_READY}));
  float last_download = 0;
  int downloads = 0, unpacks = 0;
  for (const auto& status : recorder.statuses()) {
    if (!status.has_progress()) continue;
    const auto& p = status.progress();
    // An infinite percent would pass the rising check below, so it is ruled out separately.
    EXPECT_TRUE(std::isfinite(p.percent()));
    if (p.type() == updates::Status_ProgressType_DOWNLOAD) {
      EXPECT_EQ(status.state(), updates::Status_State_UPDATE_DOWNLOADING);
      // Progress over several parallel downloads may stand still but not fall. Starting from 0
      // also rules out a negative first value.
      EXPECT_GE(p.percent(), last_download);
      last_download = p.percent();
      ++downloads;
    } else if (p.type() == updates::Status_ProgressType_UNCOMPRESS) {
      EXPECT_EQ(status.state(), updates::Status_State_UPDATE_UNPACKING);
      // Unpack progress comes from B alone, since A is far smaller than the 1 MiB between two
      // reports.
      EXPECT_EQ(p.expected_size(), build.size("B"));
      EXPECT_EQ(p.rate(), 0.0f);
      ++unpacks;
    }
  }
  // Without these two counts the loop's checks would pass even if no progress had been reported at
  // all.
  EXPECT_GT(downloads, 0);
  EXPECT_GT(unpacks, 0);
  EXPECT_EQ(recorder.depot("A"), kDownloaded);
  EXPECT_EQ(recorder.depot("B"), kDownloaded);
  // C is neither required nor needed by A, so it is left alone entirely: not even a REQUESTED
  // report.
  EXPECT_TRUE(recorder.depot("C").empty());
  // The log of all depots together shows that a dependency is in place before the depot that needs
  // it. Both histories were compared above, so neither search can run off the end here.
  const auto order = recorder.order();
  EXPECT_LT(std::find(order.begin(), order.end(), "B:PRESENT"),
            std::find(order.begin(), order.end(), "A:PRESENT"));
  EXPECT_EQ(differences("1001", "A"), "");
  EXPECT_EQ(differences("1001", "B"), "");
  // A cache entry is named by the capsule's mac. Two entries also mean that C was not cached.
  std::vector<std::string> macs = {build.mac("A"), build.mac("B")};
  std::sort(macs.begin(), macs.end());
  EXPECT_EQ(cache_entries(), macs);
  for (const auto& mac : macs) {
    // The file's SHA-256 equals its name, so the cache keeps the full capsule although the server
    // sent the xz form. The cut keeps the 64 hex digits and drops the file name that sha256sum
    // prints after them.
    EXPECT_EQ(kelv::testing::shell("sha256sum " + quote(store + "/cache/" + mac) + " | cut -c1-64"),
              mac);
  }
  // Clean-up may finish after UPDATE_READY is reported, hence the polling instead of a single
  // look.
  EXPECT_TRUE(kelv::testing::wait_for([&] { return temp_files().empty(); }));
  // Parallel downloads reach the server in no fixed order, so the targets are sorted. One request
  // per depot shows that the plain form is not asked for once the xz form has worked.
  auto requests = capsule_requests(build);
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"A.xz", "B.xz"}));
  EXPECT_FALSE(recorder.overlapped());
}

// One way for both forms of depot C to fail: what the server answers, what is damaged on its disk,
// and the status that must end the run.
struct failure_case {
  const char* title;
  const char* script;
  const char* prepare;  // shell line in the build's depot folder
  // Error code and message of the last status; they come from the last form tried, not from the
  // first failure.
  int code;
  const char* message;
  const char* logged = "";  // a text the log holds; may be empty
};

// Each form fails at its first answer: no attempt is retried, so no countdown is reported.
TEST_F(DepotRoad, ARunThatEndsInAnErrorReportsItOnceAndLeavesTheDepotRequested) {
  // The xz form is tried first, then the plain one. In the flipped case the first gives 404 and
  // the second arrives complete but with the byte at offset 40 changed; notrunc keeps its length,
  // so only verification can notice, and the run ends with 900 instead of 8.
  const std::vector<failure_case> cases = {
      {"plain 404",
       R"({"/depots/1001/C.xz": [{"status": 404}], "/depots/1001/C": [{"status": 404}]})", "", 8,
       "Remote server reported file not found"},
      {"plain flipped", R"({"/depots/1001/C.xz": [{"status": 404}]})",
       // Z, or Y where the byte is Z already.
       "[ \"$(od -An -tx1 -j40 -N1 C)\" = ' 5a' ] && z=Y || z=Z; "
       "printf $z | dd of=C bs=1 seek=40 conv=notrunc status=none",
       900, "Depot C failed verification"},
      // 127.0.0.2 is no allowed host, whatever the port.
      {"every form redirected off the allowed hosts",
       R"({"/depots/1001/C.xz": [{"status": 302, "location": "https://127.0.0.2:{main}/C.xz"}],
           "/depots/1001/C": [{"status": 302, "location": "https://127.0.0.2:{main}/C"}]})",
       "", 11, "Remote server redirected to a location that is not allowed",
       "Downloader: Refused redirect to 'https://127.0.0.2:"},
  };
  const auto build = forge("1001");
  // A copy of the untouched build. Each case starts from it, so a byte flipped for one case cannot
  // affect the next.
  forge_run("cp -a " + quote(www.path()) + " " + quote(work.path() + "/pristine"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    forge_run("rm -rf " + quote(www.path() + "/depots") + " && cp -a " +
              quote(work.path() + "/pristine/depots") + " " + quote(www.path()));
    if (*c.prepare) forge_run("cd " + quote(www.path() + "/depots/1001") + " && " + c.prepare);
    // A store kept from the case before would bring its depot states and cache along, and the new
    // engine would not start from nothing.
    std::filesystem::remove_all(store);
    // The server must run before engine() is called, because the configuration and the channel
    // take their address from it. A new server also starts with an empty request log.
    serve(c.script);
    recorder.clear();
    auto e = engine(build);
    pipeline_impl_depot_access::download(*e, {"C"});
    ASSERT_TRUE(recorder.wait_state(updates::Status_State_UPDATER_ERROR));
    // This snapshot ends with the error; its size is compared again after the pause to catch a
    // second report.
    const auto statuses = recorder.statuses();
    EXPECT_EQ(statuses.back().error_code(), c.code);
    EXPECT_EQ(statuses.back().error_message(), c.message);
    // Not sorted, since the order matters here: the plain form is asked for only after the xz form
    // has failed, and neither is asked for twice.
    EXPECT_EQ(capsule_requests(build), (std::vector<std::string>{"C.xz", "C"}));
    for (const auto& status : statuses) EXPECT_EQ(status.retry_countdown(), 0u);
    if (*c.logged) {
      const auto lines = log.lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(c.logged) != std::string::npos;
      })) << c.logged;
    }
    // The depot's return to REQUESTED may be reported after the error status, so it is awaited.
    EXPECT_TRUE(kelv::testing::wait_for(
        [&] { return recorder.depot("C").back() == updates::Depot_State_REQUESTED; }));
    EXPECT_TRUE(kelv::testing::wait_for([&] { return temp_files().empty(); }));
    // Nothing follows the error.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recorder.statuses().size(), statuses.size());
    // The engine's own record must agree with the callback. A depot left REQUESTED is picked up by
    // the next run without being named again.
    EXPECT_EQ(e->find_depot("1001", "C").state(), updates::Depot_State_REQUESTED);
    EXPECT_TRUE(cache_entries().empty());
    // The engine goes before the server it talks to, and before the next case removes its store.
    e.reset();
    server.reset();
  }
}

TEST_F(DepotRoad, ACapsuleSignedByAnotherKeyFailsEveryForm) {
  // The forge signs with another key; the configuration trusts the first one.
  std::filesystem::create_directories(work.path() + "/other");
  // The store's depository carries the foreign signatures, while configuration() passes the public
  // part of the fixture's own key. The bytes are intact, so it is the signature check that refuses
  // them, with the same code 900 as a damaged capsule.
  const auto foreign =
      forge_build(www.path(), "1001", signing_key(work.path() + "/other"), {{"C", src + "/C"}});
  serve();
  auto e = engine(foreign);
  pipeline_impl_depot_access::download(*e, {"C"});
  ASSERT_TRUE(recorder.wait_state(updates::Status_State_UPDATER_ERROR));
  EXPECT_EQ(recorder.statuses().back().error_code(), 900);
  EXPECT_EQ(capsule_requests(foreign), (std::vector<std::string>{"C.xz", "C"}));
  EXPECT_TRUE(kelv::testing::wait_for(
      [&] { return e->find_depot("1001", "C").state() == updates::Depot_State_REQUESTED; }));
  // What was unpacked while the capsule downloaded is gone with it.
  EXPECT_FALSE(std::filesystem::exists(store + "/depots/1001/C"));
  // Entries are unpacked into this folder while the capsule is still arriving, before its
  // signature can be checked. It has to go when the check fails.
  EXPECT_TRUE(kelv::testing::wait_for([&] {
    return !std::filesystem::exists(store + "/downloads/" + foreign.mac("C") + ".unpacking");
  }));
}

// A depot that cannot be decrypted goes to ABSENT, unlike one whose download failed, which stays
// REQUESTED. A depends on B, so it falls with it although its own capsule is good.
TEST_F(DepotRoad, AMissingKeyMakesANeededDepotAndItsDependantAbsent) {
  // engine() puts only the fixture's own access key into the store, so this second key stays
  // unknown to it.
  const std::string other_key = forge_access_key(work.path(), "withheld");
  const auto build = forge("1001", "--depot-key B " + quote(other_key));
  serve();
  auto e = engine(build);
  pipeline_impl_depot_access::download(*e, {"A", "B"});
  ASSERT_TRUE(recorder.wait_state(updates::Status_State_UPDATER_ERROR));
  EXPECT_EQ(recorder.statuses().back().error_code(), 901);
  EXPECT_EQ(recorder.statuses().back().error_message(), "Failed to unpack depot B");
  // The handler keeps each report as tag and text joined by a bar. Searching backwards from
  // position 0 amounts to a test for a prefix.
  const auto reports = handler->reports();
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const std::string& r) {
    return r.rfind("key_not_found_exception|No key to unpack capsule B", 0) == 0;
  }));
  EXPECT_TRUE(kelv::testing::wait_for([&] {
    return e->find_depot("1001", "A").state() == updates::Depot_State_ABSENT &&
           e->find_depot("1001", "B").state() == updates::Depot_State_ABSENT;
  }));
}

TEST_F(DepotRoad, AFeatureConfigurationThatCannotBeReadDuringACheckIsAnError) {
  // Both cases end with code 800; the message and the depot's final state tell them apart.
  struct Case {
    const char* title;
    const char* features_json;
    bool withheld_key;  // the capsule is encrypted with a key the engine does not have
    DS depot_after;
    const char* message;
  };
  // In the first case the depot cannot be decrypted and ends ABSENT. In the second it unpacks well
  // and stays PRESENT, and only reading its JSON fails.
  const std::vector<Case> cases = {
      {"fails to unpack", "{}", true, updates::Depot_State_ABSENT,
       "Depository misses `features_config` depot!"},
      {"does not parse", "{\"configurations\": [ not json", false, updates::Depot_State_PRESENT,
       "An error occurred while parsing features config file!"},
  };
  const std::string other_key = forge_access_key(work.path(), "withheld");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The store and the source tree are both made anew, so neither the depot state nor the JSON of
    // the first case reaches the second.
    std::filesystem::remove_all(store);
    std::filesystem::remove_all(src + "/features_config");
    make_tree(src + "/features_config", {{"features.json", c.features_json}});
    const auto build =
        forge_build(www.path(), "1001", key, {{"features_config", src + "/features_config"}},
                    "--record-xz --access-key " + quote(c.withheld_key ? other_key : access_key));
    serve();
    recorder.clear();
    auto e = engine(build);
    // The access class's download() would set UPDATE_DOWNLOADING and so hide the check. State and
    // depot are therefore set by hand and the road is run alone.
    ASSERT_TRUE(e->modify_state(updates::Status_State_NO_UPDATES,
                                updates::Status_State_CHECKING_FOR_UPDATES));
    ASSERT_TRUE(e->set_depot_state("1001", "features_config", updates::Depot_State_ABSENT,
                                   updates::Depot_State_REQUESTED));
    pipeline_impl_depot_access::process_requests(*e);
    ASSERT_TRUE(recorder.wait_state(updates::Status_State_UPDATER_ERROR));
    // Nothing follows, no update is announced.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The engine goes straight from the check to the error: no UPDATE_AVAILABLE, and no download
    // or unpack status for this depot.
    EXPECT_EQ(recorder.states(), (std::vector<int>{updates::Status_State_CHECKING_FOR_UPDATES,
                                                   updates::Status_State_UPDATER_ERROR}));
    EXPECT_EQ(recorder.statuses().back().error_code(), 800);
    EXPECT_EQ(recorder.statuses().back().error_message(), c.message);
    EXPECT_EQ(e->find_depot("1001", "features_config").state(), c.depot_after);
    e.reset();
    server.reset();
  }
}

// B's first answer stalls before its last byte. By then its entries are unpacked, but only into a
// private folder: none is in the depot's folder before the capsule is whole and checked. A stop
// removes them; the next run unpacks B from its new download.
TEST_F(DepotRoad, StopEndsTheRunSilentlyAndANewRunCompletes) {
  const auto build = forge("1001");
  // The stall comes one byte before the end: an answer of 1000 bytes would stop after 999. The
  // decoder then has nearly everything, yet the capsule is not whole.
  const auto size = std::filesystem::file_size(www.path() + "/depots/1001/B.xz");
  serve(R"({"/depots/1001/B.xz": [{"stall_after": )" + std::to_string(size - 1) + "}]}");
  auto e = engine(build);
  pipeline_impl_depot_access::download(*e, {"B"});
  // Staging folder for B, named by mac and not by depot name; the depot's final folder is the path
  // below it.
  const std::string staged = store + "/downloads/" + build.mac("B") + ".unpacking";
  const std::string depot = store + "/depots/1001/B";
  ASSERT_TRUE(kelv::testing::wait_for([&] {
    return std::filesystem::exists(staged + "/note") && std::filesystem::exists(staged + "/blob");
  }));
  EXPECT_EQ(kelv::testing::read_file(staged + "/note"), "B\n");
  EXPECT_EQ(recorder.depot("B").back(), updates::Depot_State_DOWNLOADING);
  EXPECT_FALSE(std::filesystem::exists(depot));
  // Counted while the transfer stands still, so that the reports caused by the stop can be told
  // from the earlier ones.
  const auto before = recorder.statuses().size();
  e->stop();
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return e->find_depot("1001", "B").state() == updates::Depot_State_REQUESTED; }));
  // Checked at once, without polling: the staged data must already be gone when the depot becomes
  // REQUESTED, or a new run could meet the leftovers of the old one.
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_FALSE(std::filesystem::exists(store + "/downloads/" + build.mac("B") + ".decompressed"));
  EXPECT_FALSE(std::filesystem::exists(depot));
  // Gives a late progress or error report time to arrive; the count below would then be too high.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto after = recorder.statuses();
  ASSERT_EQ(after.size(), before + 1) << "NO_UPDATES only";
  EXPECT_EQ(after.back().state(), updates::Status_State_NO_UPDATES);
  // No names are given: B is still REQUESTED from the stopped run, and that alone makes the road
  // fetch it.
  pipeline_impl_depot_access::download(*e, {});
  ASSERT_TRUE(recorder.wait_state(updates::Status_State_UPDATE_READY));
  EXPECT_EQ(differences("1001", "B"), "");
  EXPECT_FALSE(std::filesystem::exists(staged));
}

// Holds the first report of a depot that could not be unpacked, on the worker that unpacks it,
// until released; notes whether the pipeline had gone by then.
class holding_handler : public ireporting_handler {
 public:
  void report_info(const char*, const char*, ...) override {}
  // Blocks the calling worker, which is how the test keeps a thread inside the engine. Since held
  // is never reset, later reports pass straight through.
  void report_error(const char* tag, const char*, ...) override {
    std::unique_lock lock(mutex);
    if (std::string(tag) != "key_not_found_exception" || held) return;
    held = true;
    changed.notify_all();
    // Waiting gives up the mutex, so release() and the thread that sets gone can get in meanwhile.
    changed.wait(lock, [&] { return released; });
    // Read under the same lock that gone is set under. True here would mean that the pipeline's
    // destructor returned while this worker was still in the engine.
    gone_while_held = gone;
  }
  // One condition variable serves both directions, the test waiting for held and the worker
  // waiting for released, so all waiters are woken and each checks its own flag.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  // Guards the four flags. It is public because the test locks it directly to wait for held and to
  // set gone.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false, gone = false, gone_while_held = false;
};

// The threads of every downloader of the process.
std::size_t download_threads() {
  std::size_t count = 0;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    // The comparison adds 1 for a name that begins with the prefix and 0 otherwise, so numbered
    // workers count too.
    count += kelv::testing::read_file(task.path().string() + "/comm").rfind("downloader", 0) == 0;
  }
  return count;
}

TEST_F(DepotRoad, APipelineThatGoesWaitsForTheWorkerInsideItsEngineAndEndsItsDownloader) {
  // C is required and sealed with a key the store lacks: its unpacking fails on a worker.
  const std::string other_key = forge_access_key(work.path(), "otherkey");
  const auto build = forge("1001", "--required C --depot-key C " + quote(other_key));
  serve();
  // The store is filled by hand because a whole pipeline, not a bare engine, is to run over it.
  // The fixture lets go of its storage before the pipeline opens the same folder.
  open_store();
  add_access_key();
  storage->store_as_next(depository(build));
  storage.reset();
  // Taken before the pipeline exists, so that only threads it adds can raise the later count.
  const std::size_t threads_before = download_threads();
  auto holder = std::make_shared<holding_handler>();
  // No downloader given: the pipeline makes its own.
  auto made = std::make_unique<pipeline>(std::make_shared<pipeline_configuration>(
      store, "app", server->url("main", ""), "public", "", "12.0.0", key.public_pem(), "",
      std::vector<std::string>{server->url("main", "")}, pipeline_feature_flags{}, holder, false,
      nullptr));
  made->set_status_callback(recorder.status_callback());
  ASSERT_TRUE(
      made->modify_state(updates::Status_State_NO_UPDATES, updates::Status_State_UPDATE_AVAILABLE));
  made->download_updates();
  {
    // From here until release() a worker is known to stand inside the engine. The predicate also
    // covers a report that came before this wait began.
    std::unique_lock lock(holder->mutex);
    ASSERT_TRUE(
        holder->changed.wait_for(lock, std::chrono::seconds(60), [&] { return holder->held; }));
  }
  // The destructor has to wait for the held worker, so it runs on a thread of its own; on this
  // one, release() would never be reached. The flag gone is set only after the destructor has
  // returned.
  std::thread ending([&] {
    made.reset();
    std::lock_guard lock(holder->mutex);
    holder->gone = true;
  });
  // The pipeline's stop is under way: NO_UPDATES is reported before it waits.
  EXPECT_TRUE(recorder.wait_state(updates::Status_State_NO_UPDATES));
  // Released only now that the stop has been seen to begin. An earlier release could let the
  // worker leave before the destructor had anything to wait for.
  holder->release();
  ending.join();
  EXPECT_FALSE(holder->gone_while_held) << "the pipeline went while a worker was inside it";
  EXPECT_LE(download_threads(), threads_before) << "its downloader's workers still run";
  // Names that unfinished downloads would leave behind anywhere in the store.
  const std::string parts = kelv::testing::shell(
      "find " + quote(store) + " -name '*.part' -o -name '.partial-*' 2>/dev/null");
  EXPECT_EQ(parts, "");
}

// A cache entry is used only after verification, so its name alone is not enough: good entries
// save the download, a changed one is removed and fetched again.
TEST_F(DepotRoad, ALaterEngineTakesCachedCapsulesAndDownloadsAForgedEntry) {
  const auto build = forge("1001");
  serve();
  {
    auto first = engine(build);
    pipeline_impl_depot_access::download(*first, {"A", "B", "C"});
    ASSERT_TRUE(recorder.wait_state(updates::Status_State_UPDATE_READY));
  }
  // A fresh store beside the same cache; C's entry now holds other bytes.
  for (const auto& entry : std::filesystem::directory_iterator(store)) {
    // States, keys and channel go as well; engine() writes them again, so the cache is all that
    // the second engine inherits.
    if (entry.path().filename() != "cache") std::filesystem::remove_all(entry.path());
  }
  kelv::testing::write_file(store + "/cache/" + build.mac("C"), "planted");
  // The same server serves both runs and keeps one request log; this count marks where the second
  // run begins.
  const auto served_before = capsule_requests(build).size();
  recorder.clear();
  // Empties the log. The first run also logged a download of C, and the search for its position
  // below would find that one.
  log.take();
  auto second = engine(build);
  pipeline_impl_depot_access::download(*second, {"A", "B", "C"});
  ASSERT_TRUE(recorder.wait_state(updates::Status_State_UPDATE_READY));
  // The capsule is already on disk, so DOWNLOADING and DOWNLOADED are left out, but verification
  // is not.
  const std::vector<DS> from_cache = {updates::Depot_State_REQUESTED,
                                      updates::Depot_State_VERIFYING, updates::Depot_State_VERIFIED,
                                      updates::Depot_State_PRESENT};
  EXPECT_EQ(recorder.depot("A"), from_cache);
  EXPECT_EQ(recorder.depot("B"), from_cache);
  const auto requests = capsule_requests(build);
  EXPECT_EQ(std::vector<std::string>(requests.begin() + served_before, requests.end()),
            std::vector<std::string>{"C.xz"});
  for (const char* name : {"A", "B", "C"}) EXPECT_EQ(differences("1001", name), "") << name;
  EXPECT_EQ(kelv::testing::shell("sha256sum " + quote(store + "/cache/" + build.mac("C")) +
                                 " | cut -c1-64"),
            build.mac("C"));
  EXPECT_TRUE(kelv::testing::wait_for([&] { return temp_files().empty(); }));
  // The forged entry went before the download, which added the capsule afresh.
  const std::string text = log.take();
  // Asserted before the positions are compared. If the download line were absent its position
  // would be npos, the largest value, and the comparison would hold; the request for C.xz above
  // rules that case out.
  const auto removed = text.find("info|Removing cache entry for C since we had an issue.\n");
  ASSERT_NE(removed, std::string::npos) << text;
  EXPECT_LT(removed, text.find("info|Starting download of C...\n"));
  EXPECT_EQ(text.find("Removing cache entry for A"), std::string::npos);
}

// The installed build 1001 and its successor 1002: A and B changed and their installed capsules
// are cached, C's installed capsule is no longer in the cache, D is new. A and B are patched from
// their deltas, C and D come as ".xz"; every capsule kept is the full form's bytes.
TEST_F(DepotRoad, EachDepotWhoseInstalledCapsuleIsCachedIsPatchedFromItsDelta) {
  const auto old_build = forge("1001");
  serve();
  {
    auto first = engine(old_build);
    pipeline_impl_depot_access::download(*first, {"A", "B", "C"});
    ASSERT_TRUE(recorder.wait_state(updates::Status_State_UPDATE_READY));
    // Makes 1001 the installed build, the one whose capsules can serve as a base for deltas to
    // 1002.
    first->promote_build();
  }
  // remove returns true only if the file existed, which also proves that C had been cached.
  ASSERT_TRUE(std::filesystem::remove(store + "/cache/" + old_build.mac("C")));
  // Saved before 1002 is forged into the same folder; the forge gets this copy as the previous
  // build.
  forge_run("cp -a " + quote(www.path()) + " " + quote(work.path() + "/old"));
  make_tree(src + "/A", {{"a.txt", "depot A, second version\n"}});
  make_tree(src + "/B", {{"note", "B, second version\n"}});
  make_tree(src + "/C", {{"c.txt", "optional, second version\n"}});
  make_tree(src + "/D", {{"d.txt", "new in 1002\n"}});
  const auto build =
      forge_build(www.path(), "1002", key,
                  {{"A", src + "/A"}, {"B", src + "/B"}, {"C", src + "/C"}, {"D", src + "/D"}},
                  "--required A --depends A B --record-xz --access-key " + quote(access_key) +
                      " --previous " + quote(work.path() + "/old"));
  pipeline_feature_flags flags;
  flags.xdelta_enabled = true;
  recorder.clear();
  log.take();
  // The storage object from the first run is kept, so it holds 1001 as installed and 1002 as next.
  // That is why build_engine is used here and not engine(), which would open the store again.
  storage->store_as_next(depository(build));
  auto second = build_engine(configuration(flags));
  pipeline_impl_depot_access::download(*second, {"A", "B", "C", "D"});
  ASSERT_TRUE(recorder.wait_state(updates::Status_State_UPDATE_READY));

  auto requests = capsule_requests(build);
  std::sort(requests.begin(), requests.end());
  // A delta's name ends in the mac of the installed capsule it applies to, so the server can offer
  // one for each older build.
  EXPECT_EQ(requests, (std::vector<std::string>{"A.delta-" + old_build.mac("A"),
                                                "B.delta-" + old_build.mac("B"), "C.xz", "D.xz"}));
  // The patched capsules must hash to the new build's macs, just as the downloaded ones do;
  // otherwise they could not serve as a base for the next delta.
  for (const char* name : {"A", "B", "C", "D"}) {
    EXPECT_EQ(differences("1002", name), "") << name;
    EXPECT_EQ(kelv::testing::shell("sha256sum " + quote(store + "/cache/" + build.mac(name)) +
                                   " | cut -c1-64"),
              build.mac(name))
        << name;
  }
  const std::string text = log.take();
  EXPECT_NE(text.find("info|No previous depot found for D"), std::string::npos) << text;
  // C was not patched either, but for another reason: its previous depot is known and only the
  // cached capsule is gone. The message must therefore name D alone.
  for (const char* name : {"A", "B", "C"}) {
    EXPECT_EQ(text.find("No previous depot found for " + std::string(name)), std::string::npos)
        << name;
  }
}

// The disk as a kill would leave it once every capsule is downloaded: the store and the
// temporary folder copied when the last depot reports DOWNLOADED, before B (the largest) is
// unpacked. A later engine over that copy asks the server for no capsule that was whole; one
// whose kept download was changed fetches it again; one cut at half, as a kill during its download
// leaves it, asks for the second half only, and for the whole once more when its first half was
// changed.
TEST_F(DepotRoad, ARunKilledAfterItsDownloadsFetchesNothingWholeAgain) {
  const auto build = forge("1001");
  serve(R"({"/depots/1001/B.xz": [{"trickle": 1000000}]})");
  const std::string tmp = kelv::filesystem::temp_directory_path().string();
  const std::string saved = work.path() + "/saved";
  {
    auto first = engine(build);
    // Atomic because the callback runs on the engine's threads while the test reads the count on
    // its own.
    std::atomic<int> downloaded{0};
    // Replaces the recorder's depot callback for this engine; statuses still reach the recorder,
    // which the wait below needs.
    first->set_depot_callback([&](const updates::Depot_Info& info) {
      // The third DOWNLOADED is the moment when all capsules are on disk. The copy is made inside
      // the callback, before the engine gets control back.
      if (info.state() == updates::Depot_State_DOWNLOADED && ++downloaded == 3) {
        forge_run("mkdir -p " + quote(saved) + " && cp -a " + quote(store) + " " +
                  quote(saved + "/store") + " && cp -a " + quote(tmp) + " " +
                  quote(saved + "/tmp"));
      }
    });
    pipeline_impl_depot_access::download(*first, {"A", "B", "C"});
    ASSERT_TRUE(recorder.wait_state(updates::Status_State_UPDATE_READY));
    ASSERT_EQ(downloaded.load(), 3);
  }
  // An engine may outlive the test's reference on a download thread, and the store is about to be
  // replaced beneath it.
  ASSERT_TRUE(engines.wait_released());
  const std::string kept = "/downloads/" + build.mac("B") + ".xz";
  ASSERT_TRUE(std::filesystem::is_regular_file(saved + "/store" + kept));
  const std::string half = std::to_string(std::filesystem::file_size(saved + "/store" + kept) / 2);
  const std::string cut = "truncate -s " + half + " \"$f\"";
  // Overwrites four bytes and keeps the file's length. Offset 4096 lies well inside the first
  // half, so the same command also damages a file already cut in two.
  const std::string change = "printf XXXX | dd of=\"$f\" bs=1 seek=4096 conv=notrunc";
  struct rerun {
    const char* title;
    std::string change;  // shell line run on the kept download, named $f
    // Each request for B: the first byte asked for ("" for no range) and the answer's status.
    std::vector<std::pair<std::string, int>> fetched;
    bool checked;  // the kept download went on the road as it was
  };
  // A file of full length is checked first and fetched whole, with status 200, only if that fails.
  // A short one is resumed: cut from 1000 to 500 bytes, it asks for the rest from byte 500 and
  // gets 206. If the joined result then fails its check, one request for the whole follows.
  const std::vector<rerun> reruns = {
      {"changed", change, {{"", 200}}, true},
      {"whole", "true", {}, true},
      {"cut at half", cut, {{half, 206}}, false},
      {"cut at half and changed", cut + " && " + change, {{half, 206}, {"", 200}}, false},
  };
  for (const auto& run : reruns) {
    SCOPED_TRACE(run.title);
    forge_run("rm -rf " + quote(store) + " " + quote(tmp) + " && cp -a " + quote(saved + "/store") +
              " " + quote(store) + " && cp -a " + quote(saved + "/tmp") + " " + quote(tmp));
    // The row's command finds the file through the shell variable f. The redirection silences the
    // statistics that dd prints.
    forge_run("f=" + quote(store + kept) + "; " + run.change + " 2>/dev/null");
    const auto served_before = server->requests().size();
    log.take();
    // Neither the key nor the next build is stored again: both must come from the copied store, as
    // do the depot states that tell the road what is left to do.
    auto second = build_engine(open_store());
    pipeline_impl_depot_access::process_requests(*second);
    // Depot states are polled instead of the recorder, which is not cleared between runs and may
    // still end with a status from an earlier engine.
    ASSERT_TRUE(kelv::testing::wait_for([&] {
      for (const char* name : {"A", "B", "C"}) {
        if (second->find_depot("1001", name).state() != updates::Depot_State_PRESENT) return false;
      }
      return true;
    }));
    std::vector<std::pair<std::string, int>> fetched;
    const auto requests = server->requests();
    for (auto at = requests.begin() + static_cast<long>(served_before); at != requests.end();
         ++at) {
      const std::string target = at->value("target", "");
      // Both sides are false for a request outside the depots folder, which passes. A request for
      // A's capsule gives false against true and fails, so B is the only depot that may be
      // fetched.
      EXPECT_EQ(target.rfind("/depots/1001/B.xz", 0) == 0, target.rfind("/depots/", 0) == 0)
          << target;
      if (target.rfind("/depots/", 0) != 0) continue;
      std::string from;
      for (const auto& line : (*at)["headers"]) {
        const std::string text = line.get<std::string>();
        // The prefix is 13 characters long and the range is open, ending in a dash. "Range:
        // bytes=500-" has 17 characters, so 17 - 14 = 3 are taken from position 13: "500".
        if (text.rfind("Range: bytes=", 0) == 0) from = text.substr(13, text.size() - 14);
      }
      fetched.emplace_back(from, (*at)["status"].get<int>());
    }
    EXPECT_EQ(fetched, run.fetched);
    for (const char* name : {"A", "B", "C"}) EXPECT_EQ(differences("1001", name), "") << name;
    EXPECT_EQ(kelv::testing::shell("sha256sum " + quote(store + "/cache/" + build.mac("B")) +
                                   " | cut -c1-64"),
              build.mac("B"));
    const std::string text = log.take();
    EXPECT_EQ(text.find("info|Checking the capsule of B left by an earlier download") !=
                  std::string::npos,
              run.checked)
        << text;
    EXPECT_EQ(text.find("The download of B left by an earlier run was cut short; it resumes") !=
                  std::string::npos,
              !run.checked)
        << text;
    // Holds for the first row only: the kept file had its full length, was checked and refused,
    // and a download followed.
    EXPECT_EQ(text.find("earlier download is not used") != std::string::npos,
              run.checked && !run.fetched.empty())
        << text;
    // Two requests after a cut file mean that the resumed one did not yield a good capsule.
    EXPECT_EQ(
        text.find("The resumed download of B failed; it is downloaded whole") != std::string::npos,
        !run.checked && run.fetched.size() == 2)
        << text;
    EXPECT_EQ(text.find("Starting download of B") != std::string::npos, !run.fetched.empty())
        << text;
    // The kept download, its decompressed form and the staging folder may outlast the PRESENT
    // state for a moment.
    EXPECT_TRUE(kelv::testing::wait_for([&] {
      return !std::filesystem::exists(store + kept) &&
             !std::filesystem::exists(store + "/downloads/" + build.mac("B") + ".decompressed") &&
             !std::filesystem::exists(store + "/downloads/" + build.mac("B") + ".unpacking");
    }));
    second.reset();
    ASSERT_TRUE(engines.wait_released());
  }
}

// Run in a child process of its own by the test below: the file size limit is process-wide.
TEST_F(DepotRoad, DISABLED_WriteErrorChild) {
  const auto build = forge("1001");
  serve();
  auto e = engine(build);
  // The default action of this signal ends the process. With it ignored, a write past the limit
  // fails with an error that the engine can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  // Only the soft limit is lowered, to 524288 bytes, about half of B. It is set after the build is
  // forged and the store opened, as those steps write files too.
  limit.rlim_cur = 512 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  pipeline_impl_depot_access::download(*e, {"B"});
  ASSERT_TRUE(recorder.wait_state(updates::Status_State_UPDATER_ERROR));
  EXPECT_EQ(recorder.statuses().back().error_code(), 5);
  EXPECT_EQ(recorder.statuses().back().error_message(), "Failed to write data to disk");
  EXPECT_TRUE(kelv::testing::wait_for(
      [&] { return e->find_depot("1001", "B").state() == updates::Depot_State_REQUESTED; }));
  // The server logs an answer the client gave up on only when it sees the connection end.
  EXPECT_TRUE(kelv::testing::wait_for([&] { return !capsule_requests(build).empty(); }));
  // A full disk would stop the plain form as well, so this error ends the run at once, whereas a
  // 404 leads on to the second form.
  EXPECT_EQ(capsule_requests(build), std::vector<std::string>{"B.xz"}) << "no other form";
  EXPECT_TRUE(kelv::testing::wait_for([&] { return temp_files().empty(); }));
}

TEST_F(DepotRoad, ACompressedCapsuleThatCannotBeWrittenEndsTheRunWithCode5) {
  int status = -1;
  // The shell starts the child, so the path names this process by its number; /proc/self/exe would
  // be the shell's own program. The disabled test runs only because the flag asks for it.
  const std::string output = kelv::testing::shell_output(
      "/proc/" + std::to_string(::getpid()) +
          "/exe --gtest_also_run_disabled_tests --gtest_filter=DepotRoad.DISABLED_WriteErrorChild "
          "2>&1",
      &status);
  // The child's failures come first, then the log it captured.
  const auto failure = output.find(": Failure");
  // Shows up to 6000 characters starting 200 before the first failure, or from the beginning if
  // there is none or it comes earlier than that.
  EXPECT_EQ(status, 0) << output.substr(
      failure == std::string::npos || failure < 200 ? 0 : failure - 200, 6000);
  // A filter that matches no test also exits with 0, so the summary line is needed to prove that
  // the child did its work.
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << "the child ran its test";
}

TEST_F(DepotRoad, EightDepotsReportOneAtATimeInTheirOrder) {
  std::vector<std::pair<std::string, std::string>> depots;
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "D" + std::to_string(i);
    // Sizes rise from 50000 bytes for D0 to 400000 for D7, so the depots take different times to
    // arrive and unpack.
    make_tree(src + "/" + name, {{"data", noise(50000 * (i + 1), 10 + i)}, {"name", name}});
    depots.emplace_back(name, src + "/" + name);
    names.push_back(name);
  }
  const auto build =
      forge_build(www.path(), "1001", key, depots, "--record-xz --access-key " + quote(access_key));
  serve();
  auto e = engine(build);
  pipeline_impl_depot_access::download(*e, names);
  ASSERT_TRUE(recorder.wait_state(updates::Status_State_UPDATE_READY));
  EXPECT_FALSE(recorder.overlapped()) << "callbacks ran on two threads at once";
  for (const auto& name : names) {
    // Each depot must go through its states in order; how the eight histories mix with each other
    // is left open.
    EXPECT_EQ(recorder.depot(name), kDownloaded) << name;
    EXPECT_EQ(differences("1001", name), "") << name;
  }
}

TEST_F(DepotRoad, OneCapsuleHandedOverTwiceAtOnceIsUnpackedOnce) {
  const auto build = forge("1001");
  serve();
  auto e = engine(build);
  // Nothing is downloaded here: the depot is made REQUESTED by hand and the capsule is put where
  // the road would have left it.
  ASSERT_TRUE(
      e->set_depot_state("1001", "C", updates::Depot_State_ABSENT, updates::Depot_State_REQUESTED));
  auto context = pipeline_impl_depot_access::context(*e, "C");
  // The file is created first and then filled through redirection, which keeps the permissions it
  // was created with.
  ASSERT_TRUE(create_private_file(context.downloaded_temp_file_path()));
  forge_run("cat " + quote(build.file(build.url("C"))) + " > " +
            quote(context.downloaded_temp_file_path()));
  downloaded_capsule first, second;
  // Both hand-overs name the same depot and the same temporary file, so the two threads compete
  // for one piece of work.
  first.context = second.context = context;
  std::thread a([&] { e->process_capsule(first); });
  std::thread b([&] { e->process_capsule(second); });
  a.join();
  b.join();
  // A single VERIFYING shows that the second hand-over found the depot already taken and left
  // without a report.
  EXPECT_EQ(recorder.depot("C"),
            (std::vector<DS>{updates::Depot_State_REQUESTED, updates::Depot_State_VERIFYING,
                             updates::Depot_State_VERIFIED, updates::Depot_State_PRESENT}));
  // C holds one file, c.txt. The call that unpacks it lists that file in its context and the other
  // lists none, so the sum is 1 whichever thread wins.
  EXPECT_EQ(first.context.files_size() + second.context.files_size(), 1)
      << "one of the two unpacked";
  EXPECT_EQ(differences("1001", "C"), "");
  // The test made this file itself, so it also removes it.
  std::filesystem::remove(context.downloaded_temp_file_path());
}

}  // namespace
}  // namespace kelv::pipeline::testing
