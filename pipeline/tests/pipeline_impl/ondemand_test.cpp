// Depots of the installed build requested one by one and polled for, the owner's settings, the
// table of mounted files and content requests, against a forged build served by the test server.

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "background_queue.h"
#include "concurrent/dp_queue.h"
#include "depot_road_fixture.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/require.h"
#include "support/shell.h"
#include "support/wait.h"

namespace kelv::pipeline {

// The poll's delay and the engine's count of scheduled polls, for the tests.
class pipeline_impl_ondemand_access {
 public:
  // Taking the writer lock lets a test change the delay while a chain of polls is already running
  // on the queue's threads. The new value counts for polls scheduled afterwards; one that is
  // already waiting keeps its old due time.
  static void set_poll_delay(pipeline_impl& engine, std::chrono::milliseconds delay) {
    utils::threading::WriterLockGuard guard(engine);
    engine.m_depot_query.set_delay(delay);
  }
  // Complements depot_requests_polling, which tells whether a chain of polls is open. The tests
  // expect both to settle: a poll that is cancelled, refused or finished has to give its count
  // back.
  static bool no_poll_counted(pipeline_impl& engine) { return engine.m_pending_jobs.IsZero(); }
};

}  // namespace kelv::pipeline

namespace kelv::pipeline::testing {
namespace {

using namespace std::chrono_literals;
using access = pipeline_impl_ondemand_access;
using DS = updates::Depot_State;

// Has to match the name of the timer's thread exactly. With another text the thread counts would
// stay at 0 and the waits for a running timer would time out.
constexpr char kUpdateTimerThread[] = "(Periodic Timer) Update Check";
// Also has to outlast two download_depot calls in a row: DepotRequestsByState expects the one
// scheduled poll to be still waiting after the second request.
constexpr auto kPollDelay = 200ms;
constexpr char kBuild[] = "1001";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers slow the code down considerably, so the 8 readers make 80 rounds together here
// instead of 320.
constexpr int kReaderRounds = 10;
#else
constexpr int kReaderRounds = 40;
#endif

// Resolves links, so paths that reach the same file by different routes compare equal. A path that
// does not exist gives an empty string, and the buffer has the PATH_MAX size that realpath asks of
// its caller.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Without a background queue there is nothing to count, so a null queue gives 0 instead of being
// dereferenced.
std::size_t delayed_jobs() {
  auto queue = kelv::concurrent::dpBackgroundQueue();
  return queue ? queue->getNumberOfDelayedJobs() : 0;
}

// Fixture for an engine whose build is installed but whose depots are absent. SetUp writes the
// depot sources, forge publishes them as a build, installed_engine opens a store and an engine
// over that build, and bring fetches a single depot. A test calls serve before it requests
// anything, because the downloads come from that server.
class OnDemand : public depot_road_test {
 protected:
  void TearDown() override {
    // The base winds down first, so that lines logged meanwhile still reach the dump. Since take
    // empties the capture, a failed test prints what was logged after its last take.
    depot_road_test::TearDown();
    if (HasFailure()) std::fprintf(stderr, "%s\n", logs.take().c_str());
  }

  void SetUp() override {
    // The supported-devices depot: a list of two parts (one packed), a plain file, a packed
    // file and a root file that does not parse.
    kelv::testing::write_file(work.path() + "/a.json", R"({"a": 1, "list": [1]})");
    // Both parts carry "list", so merging has to join [1] and [2] into [1, 2], while "a" and "b"
    // come from one part each. ContentRequestsReadFilesOfTheInstalledBuild compares against
    // exactly that result.
    kelv::testing::write_file(work.path() + "/b.json", R"({"b": "two", "list": [2]})");
    // The readable tail after the noise is a marker: if it can be found in the depot's packed.bin,
    // the file was stored unpacked and the packed case of the content requests would prove
    // nothing.
    kelv::testing::write_file(packed_source, noise(70000, 7) + "packed tail\n");
    const std::string devices = src + "/kelvpilvex";
    forge_once(devices, "npi --key " + quote(access_key) + " --part parts/a.json " +
                            quote(work.path() + "/a.json") + " --packed-part parts/b.json " +
                            quote(work.path() + "/b.json"));
    forge_once(devices + "/packed.bin",
               "packed --in " + quote(packed_source) + " --key " + quote(access_key) + " --xz");
    make_tree(devices, {{"plain.txt", "plain bytes\n"}, {"data/broken.json", "{ broken"}});
    // One file at the top and one in a subfolder, so that the file list of a present depot has to
    // show relative paths: "a.txt" and "sub/b.txt".
    for (const char* name : {"A", "B", "L", "I", "D"}) {
      make_tree(src + "/" + name,
                {{"a.txt", std::string("depot ") + name + "\n"}, {"sub/b.txt", "nested\n"}});
    }
  }

  // Builds forged in one test draw on the same source folders, so "1001" and "1002" hold equal
  // file contents. A test that has to tell them apart must compare depot folders, not contents.
  forged_build forge(const std::string& build_id) {
    std::vector<std::pair<std::string, std::string>> depots;
    for (const char* name : {"kelvpilvex", "A", "B", "L", "I", "D"}) {
      depots.emplace_back(name, src + "/" + name);
    }
    return forge_build(www.path(), build_id, key, depots, "--access-key " + quote(access_key));
  }

  // A store whose installed build is `installed` (nothing of it present, periodic checks off),
  // and an engine over it that polls every kPollDelay.
  std::shared_ptr<pipeline_impl> installed_engine(const updates::Depository& installed) {
    auto config = open_store();
    add_access_key();
    updates::PeriodicCheck quiet;
    // Stored before the engine is built, so the engine finds periodic checks switched off and
    // starts without an update timer that would disturb the thread and request counts.
    storage->set_periodic_check_configuration(quiet);
    // The build enters as the next one and is then promoted. In this order it becomes current
    // without any download, which leaves its depots absent.
    storage->store_as_next(installed);
    storage->switch_next_to_current();
    auto made = build_engine(config);
    access::set_poll_delay(*made, kPollDelay);
    return made;
  }

  // Requests the depot and waits until it is present.
  static void bring(pipeline_impl& engine, const std::string& name) {
    // The request returns before the files have arrived, hence the wait on the state. A fatal
    // assertion leaves just this helper, not the test that called it, so a test goes on after a
    // failed bring.
    engine.download_depot(name);
    ASSERT_TRUE(kelv::testing::wait_for(
        [&] { return engine.find_depot(kBuild, name).state() == updates::Depot_State_PRESENT; },
        60s))
        << name << " is " << engine.find_depot(kBuild, name).state();
  }

  // Every file of the store with its digest.
  std::string store_digests() const {
    // Sorting in the C locale gives the same order on any machine, so two results can be compared
    // as plain strings. With -r an empty store runs no sha256sum, which would otherwise wait on
    // its input.
    return kelv::testing::shell("cd " + quote(store) +
                                " && find . -type f | LC_ALL=C sort | xargs -r sha256sum");
  }

  // Compares the whole target, so a request for the ".xz" variant does not count as one for the
  // plain file. An entry without a target is read as an empty string.
  std::size_t requests_of(const std::string& target) const {
    std::size_t count = 0;
    for (const auto& entry : server->requests()) count += entry.value("target", "") == target;
    return count;
  }

  // The polls run on this queue. Being declared before the other members here, it is destroyed
  // after them.
  scoped_background_queue queue;
  kelv::testing::log_capture logs;
  const std::string packed_source = work.path() + "/packed.source";
};

// ---- Settings ----

TEST_F(OnDemand, ChannelKeepsTheServerAndHandsItsGroupsToTheKeyManager) {
  serve();
  auto e = installed_engine(depository(forge(kBuild)));
  const std::string host = server->url("main", "");

  updates::Channel given;
  // A host the caller must not be able to set: the checks below expect the stored channel to go on
  // naming the test server.
  given.set_pipeline_host("evil.example");
  given.set_name("beta");
  given.set_password("secret");
  given.add_access_groups("G1");
  given.add_access_groups("G2");
  e->set_channel(given);

  // The raw file is read as well as the parsed settings, so a host or group that slipped into
  // another field would still be found.
  const std::string text = kelv::testing::read_file(store + "/pipeline.json");
  EXPECT_EQ(std::string::npos, text.find("evil.example")) << text;
  EXPECT_EQ(std::string::npos, text.find("G1")) << text;
  auto stored = storage->get_channel_configuration();
  EXPECT_EQ(host, stored.pipeline_host());
  EXPECT_EQ("beta", stored.name());
  EXPECT_EQ(0, stored.access_groups_size());
  // The groups are missing from the stored channel but present in the engine's answer, so
  // channel() has to add them from somewhere other than the settings file.
  const auto channel = e->channel();
  EXPECT_EQ(host, channel.pipeline_host());
  EXPECT_EQ(
      (std::vector<std::string>{"G1", "G2"}),
      std::vector<std::string>(channel.access_groups().begin(), channel.access_groups().end()));

  logs.take();
  given.set_name("");
  e->set_channel(given);
  EXPECT_NE(std::string::npos,
            logs.take().find("Empty update channel name provided.\nProceeding with default name."));
  EXPECT_EQ("public", storage->get_channel_configuration().name());
}

// The first argument of enable_update is the permission, the second asks for a reset. A reset
// writes the permission into both stored switches; without one they stay as they are. The timer
// runs when both the permission and the stored periodic switch allow it, and the steps below go
// through these combinations.
TEST_F(OnDemand, UpdateSwitchRunsTheTimerAndGuardsTheChecks) {
  serve();
  auto e = installed_engine(depository(forge(kBuild)));
  // Threads of that name may already exist in the process, so the test counts the difference to
  // this starting value.
  const int before = threads_named(kUpdateTimerThread);
  auto timer_threads = [&] { return threads_named(kUpdateTimerThread) - before; };

  // A reset that enables writes both switches on and runs the timer.
  e->enable_update(true, true);
  EXPECT_TRUE(kelv::testing::wait_for([&] { return timer_threads() == 1; }, 10s));
  EXPECT_TRUE(e->periodic_check().check_periodically());

  logs.take();
  e->enable_update(false, true);
  const std::string lines = logs.take();
  EXPECT_NE(std::string::npos,
            lines.find("Update permission changed from 1 to 0 with reset = 1\n"));
  EXPECT_NE(std::string::npos, lines.find("reset periodic check\n"));
  const auto stored = storage->get_periodic_check_configuration();
  EXPECT_FALSE(stored.check_periodically());
  EXPECT_FALSE(stored.download_automatically());
  // A stopped timer's thread is joined, but the kernel may list it a moment longer.
  EXPECT_TRUE(kelv::testing::wait_for([&] { return timer_threads() == 0; }, 10s));
  EXPECT_FALSE(e->is_update_enabled());
  // A refused check must not even contact the server, so the number of requests is compared as
  // well as the returned state.
  const auto requests = server->requests().size();
  EXPECT_EQ(updates::Status_State_NO_UPDATES, e->check_for_updates());
  EXPECT_EQ(requests, server->requests().size());

  // Without a reset the stored switches stay: the timer comes back once they allow it.
  e->enable_update(true, false);
  EXPECT_TRUE(e->is_update_enabled());
  // Permission is back, but the last reset left the stored periodic switch off, so no timer may
  // appear.
  EXPECT_EQ(0, timer_threads());
  e->enable_update(true, true);
  EXPECT_TRUE(kelv::testing::wait_for([&] { return timer_threads() == 1; }, 10s));
  e->enable_update(false, false);
  EXPECT_TRUE(kelv::testing::wait_for([&] { return timer_threads() == 0; }, 10s));
  // Withdrawing permission without a reset stopped the timer but left the stored switch on, which
  // is why the next call brings the timer back without a reset.
  EXPECT_TRUE(e->periodic_check().check_periodically());
  e->enable_update(true, false);
  EXPECT_TRUE(kelv::testing::wait_for([&] { return timer_threads() == 1; }, 10s));
  e->enable_update(false, false);

  e->set_automatic_download(false);
  // auto_update_needed is asked with an update ready, so that its answer depends on the automatic
  // switch alone. Permission was withdrawn just above and does not keep it from being true.
  ASSERT_TRUE(e->modify_state(e->status().state(), updates::Status_State_UPDATE_READY));
  EXPECT_FALSE(e->auto_update_needed());
  e->set_automatic_download(true);
  EXPECT_TRUE(e->periodic_check().download_automatically());
  EXPECT_TRUE(e->auto_update_needed());
  e->stop();
}

// ---- On-demand depots ----

TEST_F(OnDemand, DepotRequestsByState) {
  serve();
  auto e = installed_engine(depository(forge(kBuild)));
  // States are forced from ABSENT, without any download behind them. Nothing will therefore move
  // "D" on from DOWNLOADING, and the end of the test relies on that.
  ASSERT_TRUE(e->set_depot_state(kBuild, "I", DS::Depot_State_ABSENT, DS::Depot_State_INVALID));
  ASSERT_TRUE(e->set_depot_state(kBuild, "L", DS::Depot_State_ABSENT, DS::Depot_State_LOCKED));
  ASSERT_TRUE(e->set_depot_state(kBuild, "D", DS::Depot_State_ABSENT, DS::Depot_State_DOWNLOADING));

  struct refused {
    const char* name;
    DS state;
    // An empty text asks for no particular line: searching for it succeeds at position 0 in any
    // log.
    const char* line;
  };
  for (const auto& c :
       {refused{"I", DS::Depot_State_INVALID, "Found invalid state for depot 'I'!\n"},
        refused{"L", DS::Depot_State_LOCKED, "Cannot request depot 'L', because it is locked!\n"},
        refused{"D", DS::Depot_State_DOWNLOADING, ""}}) {
    SCOPED_TRACE(c.name);
    const std::string before = store_digests();
    logs.take();
    const auto info = e->download_depot(c.name);
    EXPECT_EQ(c.state, info.state());
    EXPECT_EQ(c.name, info.name());
    EXPECT_NE(std::string::npos, logs.take().find(c.line));
    // A refused request must leave the store byte for byte as it was, so no state change may be
    // written either.
    EXPECT_EQ(before, store_digests());
    EXPECT_FALSE(pipeline_impl_test_access::depot_requests_polling(*e));
    EXPECT_TRUE(access::no_poll_counted(*e));
  }

  // Two absent depots requested at once: one poll.
  for (const char* name : {"A", "B"}) {
    const auto info = e->download_depot(name);
    // The request may already have moved on to a later state when the answer is made, so this
    // relies on the order of the enum values and accepts REQUESTED or anything after it.
    EXPECT_GE(info.state(), DS::Depot_State_REQUESTED) << name;
    EXPECT_TRUE(pipeline_impl_test_access::depot_requests_polling(*e));
    EXPECT_FALSE(access::no_poll_counted(*e));
    // Holds after the first and after the second request: the second joins the open chain instead
    // of scheduling a poll of its own.
    EXPECT_EQ(1u, delayed_jobs());
  }
  for (const char* name : {"A", "B"}) {
    EXPECT_TRUE(kelv::testing::wait_for(
        [&] { return e->find_depot(kBuild, name).state() == DS::Depot_State_PRESENT; }, 60s))
        << name;
  }
  // The chain ends once no depot is left in REQUESTED. "D" is still DOWNLOADING at that point and
  // does not keep it alive.
  EXPECT_TRUE(kelv::testing::wait_for(
      [&] {
        return !pipeline_impl_test_access::depot_requests_polling(*e) &&
               access::no_poll_counted(*e);
      },
      30s));
  EXPECT_EQ(0u, delayed_jobs());
  EXPECT_EQ(DS::Depot_State_DOWNLOADING, e->find_depot(kBuild, "D").state());

  // A depot that is present is answered at once with its folder and files, and no poll is
  // scheduled for it.
  const auto present = e->download_depot("A");
  EXPECT_EQ(DS::Depot_State_PRESENT, present.state());
  EXPECT_EQ(depot_folder(kBuild, "A"), present.local_folder());
  EXPECT_EQ((std::vector<std::string>{"a.txt", "sub/b.txt"}),
            std::vector<std::string>(present.files().begin(), present.files().end()));
  EXPECT_EQ(0u, delayed_jobs());
}

TEST_F(OnDemand, ShutdownBeforeTheFirstPollCancelsIt) {
  serve();
  auto e = installed_engine(depository(forge(kBuild)));
  // With an hour to go the poll is certain to be still waiting at the shutdown, so it can be
  // cancelled but not run.
  access::set_poll_delay(*e, 1h);
  e->download_depot("A");
  ASSERT_EQ(1u, delayed_jobs());
  kelv::concurrent::dpShutdown(false);
  EXPECT_NE(
      std::string::npos,
      logs.take().find("pipeline_impl::_download_depot : Depot request query was cancelled."));
  EXPECT_TRUE(access::no_poll_counted(*e));
}

// Both the plain and the packed file of depot "A" are removed before serving, so each try fails
// and the depot falls back to REQUESTED, which keeps the chain of polls going.
TEST_F(OnDemand, ADepotKeptRequestedIsPolledOncePerDelayUntilShutdown) {
  const auto build = forge(kBuild);
  std::filesystem::remove(build.file(build.url("A")));
  std::filesystem::remove(build.file(build.url("A") + ".xz"));
  serve();
  auto e = installed_engine(depository(build));
  const std::string plain = build.url("A");
  // A poll that finds the depot still on its way ends the chain: the delay leaves each failed
  // try ample time to set the depot back to REQUESTED first.
  constexpr auto delay = 1s;
  access::set_poll_delay(*e, delay);

  const auto started = std::chrono::steady_clock::now();
  e->download_depot("A");
  ASSERT_TRUE(kelv::testing::wait_for([&] { return requests_of(plain) >= 3; }, 60s));
  // Worked bound: after 2.3 s the quotient is 2, so at most 4 requests are allowed. One chain
  // makes 3 by then, the first try and the polls at 1 s and 2 s, which leaves one for a poll that
  // runs while this is evaluated. Two chains would make 5.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The first try and one per poll since; never a second chain of polls.
  EXPECT_LE(requests_of(plain), 2 + static_cast<std::size_t>(elapsed / delay));
  // Between tries the depot is REQUESTED and during one it may be DOWNLOADING, so both have to
  // pass.
  EXPECT_LE(e->find_depot(kBuild, "A").state(), DS::Depot_State_DOWNLOADING);
  EXPECT_TRUE(pipeline_impl_test_access::depot_requests_polling(*e));

  // The poll due next schedules its successor an hour away; shutting down cancels that one.
  access::set_poll_delay(*e, 1h);
  const auto seen = requests_of(plain);
  // One more request shows that the poll scheduled with the old delay has run. Its successor is
  // the first to get the hour.
  ASSERT_TRUE(kelv::testing::wait_for([&] { return requests_of(plain) > seen; }, 60s));
  // Both conditions are needed: the waiting job shows that the successor is scheduled, the state
  // that the failed try has finished and put the depot back.
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] {
        return delayed_jobs() == 1 &&
               e->find_depot(kBuild, "A").state() == DS::Depot_State_REQUESTED;
      },
      60s));
  logs.take();
  kelv::concurrent::dpShutdown(false);
  EXPECT_NE(std::string::npos,
            logs.take().find(
                "pipeline_impl::_query_depot_requests() : Depot request query was cancelled."));
  EXPECT_TRUE(access::no_poll_counted(*e));
}

// Engines whose poll cannot run, or would never end, still let go.
TEST_F(OnDemand, RequestsWithoutAQueueOrSignaturesLetTheEngineGo) {
  const auto build = forge(kBuild);
  serve();
  // The first pass runs without a background queue, the second with a depot that has no
  // signatures. The queue shut down in the first pass is set up again at its end, because the
  // second pass needs it.
  for (bool unsigned_depot : {false, true}) {
    SCOPED_TRACE(unsigned_depot);
    // Wiping the store lets the second pass install its altered build without remains of the
    // first.
    std::filesystem::remove_all(store);
    auto installed = depository(build);
    if (unsigned_depot) {
      for (auto& depot : *installed.mutable_depots()) {
        if (depot.name() == "A") depot.clear_signatures();
      }
    } else {
      kelv::concurrent::dpShutdown(false);
    }
    auto e = installed_engine(installed);
    logs.take();
    const auto info = e->download_depot("A");
    const std::string lines = logs.take();
    if (unsigned_depot) {
      EXPECT_EQ(DS::Depot_State_REQUESTED, info.state());
      EXPECT_EQ(updates::Status_State_UPDATER_ERROR, e->status().state());
      EXPECT_NE(std::string::npos, lines.find("Missing Signature for depot 'A'")) << lines;
      // The missing signature leaves the depot REQUESTED, so the chain stays open and the engine
      // has to be released while a poll is still due.
      EXPECT_TRUE(pipeline_impl_test_access::depot_requests_polling(*e));
    } else {
      EXPECT_GE(info.state(), DS::Depot_State_REQUESTED);
      EXPECT_NE(std::string::npos,
                lines.find("pipeline_impl::_download_depot : Depot request query could not be "
                           "scheduled - no background queue."))
          << lines;
      EXPECT_TRUE(access::no_poll_counted(*e));
    }
    // The reference is moved into the task, so the test itself keeps none. Releasing on another
    // thread turns a hanging destructor into a failed wait after 30 s, although the future's own
    // destructor still waits for the task to end.
    auto gone =
        std::async(std::launch::async, [engine = std::move(e)]() mutable { engine.reset(); });
    EXPECT_EQ(std::future_status::ready, gone.wait_for(30s));
    EXPECT_TRUE(engines.wait_released());
    if (!unsigned_depot) kelv::concurrent::dpInitialize();
  }
}

TEST_F(OnDemand, ARequestWhoseProcessingThrowsLeavesTheDepotRequested) {
  serve();
  auto installed = depository(forge(kBuild));
  for (auto& depot : *installed.mutable_depots()) {
    if (depot.name() == "A") depot.add_depends_on("Z");  // not in the build: the store throws
  }
  auto e = installed_engine(installed);
  logs.take();
  // The exception is expected to stay inside download_depot: it shows up as a log line and the
  // caller still gets the depot's state.
  const auto info = e->download_depot("A");
  EXPECT_EQ(DS::Depot_State_REQUESTED, info.state());
  EXPECT_NE(std::string::npos,
            logs.take().find("pipeline_impl::_download_depot : the request of depot 'A' failed: "));
  // Unlike a failed download, which is tried again at each poll, this failure ends the chain
  // although the depot stays REQUESTED.
  EXPECT_EQ(DS::Depot_State_REQUESTED, e->find_depot(kBuild, "A").state());
  // The poll meets the same failure and ends its chain.
  EXPECT_TRUE(kelv::testing::wait_for(
      [&] {
        return !pipeline_impl_test_access::depot_requests_polling(*e) &&
               access::no_poll_counted(*e);
      },
      30s));
}

// ---- Mounted files ----

TEST_F(OnDemand, MountedFilesFollowTheStartAndTheNextBuild) {
  serve();
  auto e = installed_engine(depository(forge(kBuild)));
  // The depots folder is reached through a link.
  const std::string elsewhere = work.path() + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The folder is replaced before the depot is fetched, so that its files land behind the link.
  std::filesystem::remove_all(store + "/depots");
  std::filesystem::create_directory_symlink(elsewhere, store + "/depots");
  bring(*e, "kelvpilvex");

  const std::string uri = "pipeline://kelvpilvex/plain.txt";
  // The depot is present by now, but the table of mounted files is filled by start, so the URI has
  // no answer yet.
  EXPECT_EQ("", e->pipeline_uri_to_local_url(uri));
  e->start();
  const std::string installed = real_path(depot_folder(kBuild, "kelvpilvex") + "/plain.txt");
  // rfind with position 0 tests for a prefix. It makes sure the file really lies behind the link,
  // since otherwise the comparisons below would not show that links are resolved.
  ASSERT_EQ(0u, installed.rfind(real_path(elsewhere), 0)) << installed;
  EXPECT_EQ("poster://" + installed, e->pipeline_uri_to_local_url(uri));
  EXPECT_EQ("poster://" + real_path(depot_folder(kBuild, "kelvpilvex") + "/data/devices.json"),
            e->pipeline_uri_to_local_url("pipeline://kelvpilvex/data/devices.json"));
  // In turn: a doubled slash, a file the depot lacks, a depot that is not present, a path without
  // the scheme and an empty text. Each gives an empty string instead of a guess.
  for (const char* other : {"pipeline://kelvpilvex//plain.txt", "pipeline://kelvpilvex/nothing",
                            "pipeline://A/a.txt", "plain.txt", ""}) {
    EXPECT_EQ("", e->pipeline_uri_to_local_url(other)) << other;
  }

  // The same depot of the next build turning present takes the file's URI.
  const auto next = forge("1002");
  storage->store_as_next(depository(next));
  storage->fixup_depot_states(updates::Depot_Usage_NEXT);
  pipeline_impl_depot_access::download(*e, {"kelvpilvex"});
  ASSERT_TRUE(kelv::testing::wait_for(
      [&] { return e->find_depot("1002", "kelvpilvex").state() == DS::Depot_State_PRESENT; }, 60s));
  // Build 1001 is still the installed one. The URI moves as soon as the newer depot is present,
  // without waiting for a switch of builds.
  EXPECT_EQ("poster://" + real_path(depot_folder("1002", "kelvpilvex") + "/plain.txt"),
            e->pipeline_uri_to_local_url(uri));
  e->stop();
}

// ---- Content requests ----

TEST_F(OnDemand, ContentRequestsReadFilesOfTheInstalledBuild) {
  serve();
  auto e = installed_engine(depository(forge(kBuild)));
  bring(*e, "kelvpilvex");
  const std::string packed = kelv::testing::read_file(packed_source);
  ASSERT_EQ(std::string::npos,
            kelv::testing::read_file(depot_folder(kBuild, "kelvpilvex") + "/packed.bin")
                .find("packed tail"));
  // Parsing and dumping brings the expected text into the library's own key order and spacing, so
  // it can be compared with an answer treated the same way.
  const std::string merged =
      nlohmann::json::parse(R"({"a": 1, "b": "two", "list": [1, 2]})").dump();
  constexpr auto FILE = updates::ContentRequest_Type_FILE;
  constexpr auto ROOT = updates::ContentRequest_Type_ROOT_JSON_FILE;

  struct request_case {
    const char* name;
    updates::ContentRequest_Type type;
    std::string url;
    bool answered;
    std::string content;  // what `content` holds afterwards
    std::string line;     // a log line it gives
  };
  // Put into the request beforehand, so a refused request can be seen to leave the content
  // untouched rather than empty it.
  const std::string kept = "kept";
  // The path with ".." leads back to an existing file of the same depot and is refused all the
  // same: the form of the path decides, not where it ends.
  const std::vector<request_case> cases = {
      {"plain file", FILE, "pipeline://kelvpilvex/plain.txt", true, "plain bytes\n", ""},
      {"packed file", FILE, "pipeline://kelvpilvex/packed.bin", true, packed, ""},
      {"missing file", FILE, "pipeline://kelvpilvex/missing.txt", false, kept, ""},
      {"leaves the depot", FILE, "pipeline://kelvpilvex/../kelvpilvex/plain.txt", false, kept, ""},
      {"not a pipeline uri", FILE, "https://h/x", false, kept, "Invalid resource url https://h/x"},
      {"unknown depot", FILE, "pipeline://nosuch/x", false, kept, " in uri pipeline://nosuch/x "},
      {"root file", ROOT, "pipeline://kelvpilvex/data/devices.json", true, merged, ""},
      {"broken root", ROOT, "pipeline://kelvpilvex/data/broken.json", false, kept,
       "Invalid supported_devices_uri file formatting. Status: "},
      {"unknown type", static_cast<updates::ContentRequest_Type>(9),
       "pipeline://kelvpilvex/plain.txt", false, kept, "Unknown content type '9'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updates::ContentRequest request;
    request.set_type(c.type);
    request.set_pipeline_url(c.url);
    request.set_content(kept);
    logs.take();
    EXPECT_EQ(c.answered, e->get_content(request));
    if (c.type == ROOT && c.answered) {
      EXPECT_EQ(c.content, nlohmann::json::parse(request.content()).dump());
    } else {
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not some 70,000 bytes
      // of noise.
      EXPECT_TRUE(c.content == request.content()) << request.content().size();
    }
    const std::string lines = logs.take();
    EXPECT_NE(std::string::npos, lines.find(c.line)) << lines;
    if (c.url == "pipeline://nosuch/x") {
      EXPECT_NE(std::string::npos, lines.find("Exception: "));
    }
  }
}

// Readers of the mounted files and contents beside a thread that flips the switch and requests
// depots: every answer is whole.
TEST_F(OnDemand, ReadersBesideSettingsAndRequestsSeeWholeAnswers) {
  serve();
  auto e = installed_engine(depository(forge(kBuild)));
  bring(*e, "kelvpilvex");
  e->start();
  const std::string uri = "pipeline://kelvpilvex/plain.txt";
  const std::string url = e->pipeline_uri_to_local_url(uri);
  ASSERT_FALSE(url.empty());
  const std::string a_uri = "pipeline://A/a.txt";
  const std::string a_url = "poster://" + depot_folder(kBuild, "A") + "/a.txt";

  std::atomic<bool> done{false};
  // The readers count wrong answers instead of asserting, and the total is checked once after they
  // have been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < kReaderRounds; ++i) {
        updates::ContentRequest request;
        request.set_pipeline_url(uri);
        if (!e->get_content(request) || request.content() != "plain bytes\n") ++wrong;
        if (e->pipeline_uri_to_local_url(uri) != url) ++wrong;
        const std::string a = e->pipeline_uri_to_local_url(a_uri);
        if (!a.empty() && real_path(a.substr(9)) != real_path(a_url.substr(9))) ++wrong;
      }
    });
  }
  std::thread writer([&] {
    // Even rounds allow updates and request "A", odd rounds forbid them and request "B", so the
    // timer starts and stops while depots turn present.
    for (int i = 0; !done; ++i) {
      e->enable_update(i % 2 == 0, false);
      e->download_depot(i % 2 == 0 ? "A" : "B");
      std::this_thread::sleep_for(2ms);
    }
  });
  // The readers are joined before the flag is set, so the writer keeps running for as long as
  // anyone reads.
  for (auto& reader : readers) reader.join();
  done = true;
  writer.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_TRUE(kelv::testing::wait_for(
      [&] { return e->find_depot(kBuild, "A").state() == DS::Depot_State_PRESENT; }, 60s));
  EXPECT_EQ("poster://" + real_path(depot_folder(kBuild, "A") + "/a.txt"),
            e->pipeline_uri_to_local_url(a_uri));
  e->stop();
}

}  // namespace
}  // namespace kelv::pipeline::testing
