/*
 * Runs real engines over storage folders below a temporary host root and checks what they leave in
 * memory, on disk and in the callbacks. Tests that need stored data write it through a separate
 * storage object before the engine is made, because a running engine does not notice later writes
 * until it is reset. Results come back through the engine's getters, the recorded statuses and
 * error reports, or a fresh storage object that reads the files again. Whether the periodic timer
 * runs is judged by counting the threads of this process that carry its name. The fixtures
 * separate building an engine, using it and destroying it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "background_queue.h"
#include "concurrent/dp_queue.h"
#include "dalvo/paths.h"
#include "engine_fixture.h"
#include "filesystem/operations.h"
#include "protobuf/protobuf.h"
#include "storage/pipeline_storage.h"
#include "support/log_capture.h"
#include "support/shell.h"
#include "support/thrown.h"
#include "support/wait.h"

namespace kelv::pipeline::testing {
namespace {

using kelv::testing::thrown_text;

// The kernel cuts thread names to 15 bytes, so threads_named really compares "(Periodic Timer".
// Tests therefore measure against a count taken beforehand rather than expect an absolute number.
constexpr char kPeriodicThread[] = "(Periodic Timer) Update Check";

// Sets the umask for the scope.
class scoped_umask {
 public:
  // umask returns the mask it replaces, so this one call both sets the new mask and saves the old
  // one.
  explicit scoped_umask(mode_t mask) : m_previous(::umask(mask)) {}
  // The mask belongs to the whole process, so it must be put back even when a failed assertion
  // leaves the test early.
  ~scoped_umask() { ::umask(m_previous); }

 private:
  mode_t m_previous;
};

class Builder : public engine_test {};

TEST_F(Builder, MakesTheMissingLevelsOfTheStorageFolder0755WhateverTheUmask) {
  // With mask 077 a plain mkdir asking for 0755 would give 0700, so the expected mode can only
  // come about if the builder does not rely on the mkdir mode alone.
  for (mode_t mask : {000, 077}) {
    scoped_umask umask(mask);
    // A separate tree for each mask, "levels0" and "levels63" (077 in decimal), so the second pass
    // also starts with every level missing.
    const std::string top = root.path() + "/levels" + std::to_string(mask);
    const std::string deepest = top + "/a/b";
    auto config = configuration();
    config->storage_directory = deepest;
    // Constructing the builder is enough to make the folders; no engine is created here.
    pipeline_impl_builder builder(config);
    for (const auto& level : {top, top + "/a", deepest}) {
      EXPECT_EQ(0755u, mode_of(level)) << level << " umask " << mask;
    }
  }
}

TEST_F(Builder, RefusesALinkAsTheStorageFolderAndMakesNothingAtItsTarget) {
  // The target is never made, so the link dangles. If the builder followed it, the folder would
  // appear here and the last check would fail.
  const std::string target = root.path() + "/elsewhere";
  const std::string link = root.path() + "/linked";
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  auto config = configuration();
  config->storage_directory = link;
  EXPECT_THROW(pipeline_impl_builder{config}, kelv::filesystem::filesystem_error);
  EXPECT_FALSE(kelv::filesystem::exists(target));
}

TEST_F(Builder, EmptyConfigurationThrowsBeforeAnythingIsMade) {
  EXPECT_EQ("Invalid configuration", thrown_text([] { pipeline_impl_builder builder(nullptr); }));
  EXPECT_EQ("Invalid configuration", thrown_text([] { pipeline_impl_builder::create(nullptr); }));
}

TEST_F(Builder, EngineRefusesWhatItLacksInOrder) {
  auto config = configuration();
  pipeline_impl_builder builder(config);
  auto storage = pipeline_storage::build_default_storage(config);
  // Each call leaves out exactly one argument, which ties each message to the piece that is
  // missing.
  EXPECT_EQ("Invalid downloader",
            thrown_text([&] { pipeline_impl::create(config, storage, nullptr, 60); }));
  EXPECT_EQ("Invalid storage",
            thrown_text([&] { pipeline_impl::create(config, nullptr, downloader, 60); }));
  EXPECT_EQ("Invalid configuration",
            thrown_text([&] { pipeline_impl::create(nullptr, storage, downloader, 60); }));
}

TEST_F(Builder, DefaultIntervalIsADayOnAFreshStore) {
  auto made = engine();
  // 24 * 60 * 60 seconds.
  EXPECT_EQ(86400u, made->periodic_check().interval_in_seconds());
  EXPECT_TRUE(made->periodic_check().check_periodically());
  EXPECT_TRUE(made->periodic_check().download_automatically());
}

class Engine : public engine_test {};

TEST_F(Engine, NewEngineHasNoUpdatesAndHasCalledNobody) {
  auto made = engine();
  EXPECT_EQ(updates::Status_State_NO_UPDATES, made->status().state());
  // The recorder is attached only after the engine is made, so this shows that setting a callback
  // does not replay the current state. The error handler is part of the configuration and so
  // covers construction as well.
  EXPECT_TRUE(recorder.seen().empty());
  EXPECT_TRUE(handler->reports().empty());
}

TEST_F(Engine, StartTwiceRunsOneTimerThreadAndStopTwiceNone) {
  auto made = engine();
  // Taken before the start, so that a timer thread left in the process by something else does not
  // count.
  const int before = threads_named(kPeriodicThread);
  made->start();
  made->start();
  // The thread names itself once it runs.
  EXPECT_TRUE(kelv::testing::wait_for([&] { return threads_named(kPeriodicThread) > before; },
                                      std::chrono::seconds(10)));
  // The wait above ends at the first new thread; the exact count here catches a second one made by
  // the repeated start.
  EXPECT_EQ(before + 1, threads_named(kPeriodicThread));
  made->stop();
  made->stop();
  // The kernel can list a joined thread a moment longer.
  EXPECT_TRUE(kelv::testing::wait_for([&] { return threads_named(kPeriodicThread) == before; }))
      << threads_named(kPeriodicThread);
  EXPECT_EQ(updates::Status_State_NO_UPDATES, made->status().state());
}

TEST_F(Engine, ModifyStateSetsOnlyFromTheExpectedStateAndClearsTheRest) {
  auto made = engine();
  // Fills the progress, error code and countdown first, so that the later check can tell a cleared
  // field from one that was never set.
  made->set_progress(updates::Status_ProgressType_UNCOMPRESS, 10, 2, 3, 4);
  made->set_retry_countdown(5, 6);
  const std::size_t before = recorder.seen().size();
  // The engine is in NO_UPDATES, not UPDATE_READY, so the call must change nothing: no report is
  // sent and error code 5 from the countdown stays.
  EXPECT_FALSE(made->modify_state(updates::Status_State_UPDATE_READY,
                                  updates::Status_State_UPDATE_INSTALLING));
  EXPECT_EQ(before, recorder.seen().size());
  EXPECT_EQ(5, made->status().error_code());

  EXPECT_TRUE(made->modify_state(updates::Status_State_NO_UPDATES,
                                 updates::Status_State_UPDATE_INSTALLING));
  auto seen = recorder.seen();
  ASSERT_EQ(before + 1, seen.size());
  updates::Status expected;
  expected.set_state(updates::Status_State_UPDATE_INSTALLING);
  // Comparing the serialized form with a status that has only its state set proves that every
  // other field was cleared, without naming each one.
  EXPECT_EQ(expected.SerializeAsString(), seen.back().SerializeAsString());
  EXPECT_EQ(expected.SerializeAsString(), made->status().SerializeAsString());

  // The same state again is announced again.
  EXPECT_TRUE(made->modify_state(updates::Status_State_UPDATE_INSTALLING,
                                 updates::Status_State_UPDATE_INSTALLING));
  EXPECT_EQ(before + 2, recorder.seen().size());
}

TEST_F(Engine, ProgressAndRetryCountdownKeepTheStateAndSetTheirFields) {
  auto made = engine();
  // The countdown comes first so that the second report can show its error code 3 surviving a
  // progress update.
  made->set_retry_countdown(3, 20);
  made->set_progress(updates::Status_ProgressType_DOWNLOAD, 50, 1e6f, 5, 10);
  const auto seen = recorder.seen();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(updates::Status_State_NO_UPDATES, seen[0].state());
  EXPECT_EQ(3, seen[0].error_code());
  EXPECT_EQ(20u, seen[0].retry_countdown());
  EXPECT_FALSE(seen[0].has_progress());
  const auto& progress = seen[1].progress();
  EXPECT_EQ(updates::Status_State_NO_UPDATES, seen[1].state());
  EXPECT_EQ(updates::Status_ProgressType_DOWNLOAD, progress.type());
  EXPECT_FLOAT_EQ(50, progress.percent());
  EXPECT_FLOAT_EQ(1e6f, progress.rate());
  EXPECT_EQ(5u, progress.download_size());
  EXPECT_EQ(10u, progress.expected_size());
  EXPECT_EQ(3, seen[1].error_code());  // kept: a progress report changes only the progress
}

TEST_F(Engine, ErrorReachesTheStatusAndTheHandlerWithTheTextAsAnArgument) {
  auto made = engine();
  made->set_progress(updates::Status_ProgressType_DOWNLOAD, 50, 1, 5, 10);
  // The text holds conversion specifiers on purpose. Used as a format it would make the handler
  // read arguments that do not exist; passed as an argument it arrives unchanged.
  made->set_error(702, "a %s %n");
  const auto status = made->status();
  EXPECT_EQ(updates::Status_State_UPDATER_ERROR, status.state());
  EXPECT_EQ(12, static_cast<int>(status.state()));
  EXPECT_EQ(702, status.error_code());
  EXPECT_EQ("a %s %n", status.error_message());
  EXPECT_FALSE(status.has_progress());
  // One report for the progress and one for the error: setting an error announces the state and
  // its details together.
  ASSERT_EQ(2u, recorder.seen().size());
  EXPECT_EQ(status.SerializeAsString(), recorder.seen().back().SerializeAsString());
  // The handler records the format unexpanded, so %d and %s stay visible and the code and message
  // follow as separate parts. It reads an int and then a string from the argument list, so the
  // engine must pass them in that order.
  const std::vector<std::string> expected = {
      "pipeline|Pipeline state is changed to UPDATER_ERROR! Error code: %d. Error message: "
      "%s|702|a %s %n"};
  EXPECT_EQ(expected, handler->reports());

  // A handler that is gone is skipped.
  handler.reset();
  made->set_error(kelv::downloader::ResultCode::TimedOut, "late");
  // The downloader's result code is stored as its plain number, 6 for TimedOut.
  EXPECT_EQ(6, made->status().error_code());
}

TEST_F(Engine, KeysNoticeLeavesOnlyFeatureKeysAvailable) {
  auto made = engine();
  // Counts with an int because an enum has no increment, and includes both end states.
  for (int state = updates::Status_State_INVALID;
       state <= updates::Status_State_UNSUPPORTED_OS_ERROR; ++state) {
    const auto from = static_cast<updates::Status_State>(state);
    // Passes the current state as the expected one, so the change is accepted whatever the
    // previous round left behind.
    ASSERT_TRUE(made->modify_state(made->status().state(), from));
    made->notify_protection_keys_used();
    const auto expected = from == updates::Status_State_FEATURE_KEYS_AVAILABLE
                              ? updates::Status_State_NO_UPDATES
                              : from;
    EXPECT_EQ(expected, made->status().state()) << state;
  }
}

TEST_F(Engine, AutoUpdateIsNeededOnlyWhenReadyAndDownloadingAutomatically) {
  auto made = engine();
  for (bool automatic : {true, false}) {
    made->set_automatic_download(automatic);
    for (auto state : {updates::Status_State_UPDATE_AVAILABLE, updates::Status_State_UPDATE_READY,
                       updates::Status_State_NO_UPDATES}) {
      ASSERT_TRUE(made->modify_state(made->status().state(), state));
      // True for one of the six combinations: automatic download on and the state UPDATE_READY.
      EXPECT_EQ(automatic && state == updates::Status_State_UPDATE_READY,
                made->auto_update_needed())
          << automatic << " " << state;
    }
  }
}

TEST_F(Engine, ReadyCheckNeedsNothingOfTheNextBuildOnItsWay) {
  struct row {
    const char* name;
    updates::Status_State state;
    std::vector<updates::Depot_State> depots;
    bool ready;
  };
  // The rows vary two conditions. The state must be downloading or unpacking, and no depot may
  // still be on its way: the VERIFIED and REQUESTED rows fail the second, and the "available" row
  // fails the first although its only depot is present.
  const row rows[] = {
      {"unpacking, nothing on its way",
       updates::Status_State_UPDATE_UNPACKING,
       {updates::Depot_State_ABSENT, updates::Depot_State_PRESENT, updates::Depot_State_LOCKED},
       true},
      {"downloading, nothing on its way",
       updates::Status_State_UPDATE_DOWNLOADING,
       {updates::Depot_State_PRESENT},
       true},
      {"unpacking, one verified",
       updates::Status_State_UPDATE_UNPACKING,
       {updates::Depot_State_PRESENT, updates::Depot_State_VERIFIED},
       false},
      {"downloading, one requested",
       updates::Status_State_UPDATE_DOWNLOADING,
       {updates::Depot_State_REQUESTED},
       false},
      {"available", updates::Status_State_UPDATE_AVAILABLE, {updates::Depot_State_PRESENT}, false},
  };
  // A stale cache entry that serves as a second witness: it must disappear exactly when the check
  // declares the build ready.
  const std::string old_entry = path("cache/0123abcd");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    updates::Depository next;
    next.set_build_id("200");
    next.set_version("2.0");
    for (std::size_t i = 0; i < r.depots.size(); ++i) {
      auto* depot = next.add_depots();
      depot->set_name("d" + std::to_string(i));
      depot->set_state(r.depots[i]);
    }
    auto config = configuration();
    auto store = pipeline_storage::build_default_storage(config);
    store->prepare();
    store->store_as_next(next);
    auto made = engine();
    // Written after the engine is made, so that construction cannot be what removed it, and then
    // backdated so that it counts as old.
    put("cache/0123abcd", "old");
    kelv::testing::shell("touch -d '8 days ago' " + kelv::testing::quote(old_entry));
    ASSERT_TRUE(made->modify_state(updates::Status_State_NO_UPDATES, r.state));
    made->check_for_updates_ready();
    // A row that is not ready must keep the state it was given, not fall back to another one.
    EXPECT_EQ(r.ready ? updates::Status_State_UPDATE_READY : r.state, made->status().state());
    EXPECT_EQ(!r.ready, kelv::filesystem::exists(old_entry));
  }
}

TEST_F(Engine, LoadingFixesInterruptedDepotsOfTheNextBuildWithoutAnnouncingThem) {
  updates::Depository next;
  next.set_build_id("200");
  next.set_version("2.0");
  for (auto [name, state] : {std::pair{"verifying", updates::Depot_State_VERIFYING},
                             {"invalid", updates::Depot_State_INVALID},
                             {"present", updates::Depot_State_PRESENT}}) {
    auto* depot = next.add_depots();
    depot->set_name(name);
    depot->set_state(state);
  }
  auto store = pipeline_storage::build_default_storage(configuration());
  store->prepare();
  store->store_as_next(next);
  auto made = engine();
  int depot_calls = 0;
  made->set_depot_callback([&](const updates::Depot_Info&) { ++depot_calls; });
  const auto loaded = made->next_depository();
  ASSERT_EQ(3, loaded.depots_size());
  // An interrupted verification goes back to REQUESTED so that the depot is handled again, an
  // INVALID depot becomes ABSENT, and a finished one is left alone.
  EXPECT_EQ(updates::Depot_State_REQUESTED, loaded.depots(0).state());
  EXPECT_EQ(updates::Depot_State_ABSENT, loaded.depots(1).state());
  EXPECT_EQ(updates::Depot_State_PRESENT, loaded.depots(2).state());
  EXPECT_EQ(0, depot_calls);

  // One depot's change is announced, also from a state to itself; a wrong start is not.
  std::vector<std::string> heard;
  made->set_depot_callback([&](const updates::Depot_Info& info) {
    heard.push_back(info.name() + ":" + std::to_string(info.state()));
  });
  // "invalid" was loaded as ABSENT, so a change that expects REQUESTED is refused and the callback
  // stays silent.
  EXPECT_FALSE(made->set_depot_state("200", "invalid", updates::Depot_State_REQUESTED,
                                     updates::Depot_State_DOWNLOADING));
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(made->set_depot_state("200", "invalid", updates::Depot_State_ABSENT,
                                    updates::Depot_State_REQUESTED));
  EXPECT_TRUE(made->set_depot_state("200", "present", updates::Depot_State_PRESENT,
                                    updates::Depot_State_PRESENT));
  // 3 is REQUESTED and 8 is PRESENT. The second entry is the change from PRESENT to itself.
  const std::vector<std::string> expected = {"invalid:3", "present:8"};
  EXPECT_EQ(expected, heard);
  EXPECT_EQ(updates::Depot_State_REQUESTED, made->find_depot("200", "invalid").state());
}

TEST_F(Engine, ChannelGroupsReachTheKeyManagerOnlyWithTheSwitch) {
  updates::Channel stored;
  stored.set_pipeline_host("https://allowed.example");
  stored.set_name("beta");
  // Stored as b, then a, and expected below as a, then b: callers of channel() must not count on
  // the stored order.
  stored.add_access_groups("group-b");
  stored.add_access_groups("group-a");
  auto store = pipeline_storage::build_default_storage(configuration());
  store->prepare();
  store->set_channel_configuration(stored);

  // The same stored channel is read by two engines that differ only in the flag, so the groups can
  // only be missing because of the flag.
  EXPECT_EQ(0, engine()->channel().access_groups_size());
  pipeline_feature_flags flags;
  flags.pipelinejson_accessgroups_enabled = true;
  const auto channel = engine(flags)->channel();
  EXPECT_EQ("beta", channel.name());
  ASSERT_EQ(2, channel.access_groups_size());
  EXPECT_EQ("group-a", channel.access_groups(0));
  EXPECT_EQ("group-b", channel.access_groups(1));
}

TEST_F(Engine, PurgeRestoresTheDefaultsAndRestarts) {
  pipeline_feature_flags flags;
  flags.pipelinejson_accessgroups_enabled = true;
  {
    auto store = pipeline_storage::build_default_storage(configuration());
    store->prepare();
    updates::Channel stored;
    stored.set_pipeline_host("https://allowed.example");
    stored.set_name("beta");
    stored.set_password("secret");
    stored.add_access_groups("group-a");
    store->set_channel_configuration(stored);
    updates::PeriodicCheck periodic;
    // Both values differ from the defaults, so a purge that left the stored settings in place
    // would show as false and 5 instead of true and 86400.
    periodic.set_check_periodically(false);
    periodic.set_interval_in_seconds(5);
    store->set_periodic_check_configuration(periodic);
    updates::Depository next;
    next.set_build_id("200");
    next.set_version("2.0");
    store->store_as_next(next);
  }
  auto made = engine(flags);
  // Makes sure the stored channel and build were really loaded. Without this, the checks for empty
  // values after the purge could pass with nothing purged.
  ASSERT_EQ(1, made->channel().access_groups_size());
  ASSERT_EQ("200", made->next_depository().build_id());
  const int timers_before = threads_named(kPeriodicThread);

  made->purge();

  EXPECT_EQ("", made->next_depository().build_id());
  updates::Depository on_disk;
  // A marker that must vanish: if the file were not read into the message, this text would remain
  // and the comparison with an empty build would fail.
  on_disk.set_build_id("not read");
  EXPECT_TRUE(kelv::util::protobuf::proto_from_json_file(path("next.json"), &on_disk, true, false));
  EXPECT_EQ(updates::Depository().SerializeAsString(), on_disk.SerializeAsString());

  EXPECT_EQ(0600u, mode_of(path("pipeline.json")));
  // A new storage object reads the files again, so these checks see what the purge wrote and not
  // what the engine holds in memory.
  auto fresh = pipeline_storage::build_default_storage(configuration());
  const auto channel = fresh->get_channel_configuration();
  EXPECT_EQ("https://default.example", channel.pipeline_host());
  EXPECT_EQ("public", channel.name());
  EXPECT_EQ("default-password", channel.password());
  EXPECT_EQ(0, channel.access_groups_size());
  // The access group flag is on for this engine, so the empty list comes from the purge and not
  // from the groups being withheld.
  EXPECT_EQ(0, made->channel().access_groups_size());

  const auto periodic = made->periodic_check();
  EXPECT_TRUE(periodic.check_periodically());
  EXPECT_TRUE(periodic.download_automatically());
  EXPECT_EQ(86400u, periodic.interval_in_seconds());
  // Memory and disk must agree, otherwise the defaults would be lost or changed at the next load.
  EXPECT_EQ(periodic.SerializeAsString(),
            fresh->get_periodic_check_configuration().SerializeAsString());

  // Started: the periodic timer runs.
  EXPECT_TRUE(
      kelv::testing::wait_for([&] { return threads_named(kPeriodicThread) == timers_before + 1; },
                              std::chrono::seconds(10)));
  EXPECT_EQ(updates::Status_State_NO_UPDATES, made->status().state());
}

TEST_F(Engine, ResetReadsTheNextBuildWrittenWhileStopped) {
  auto made = engine();
  made->start();
  made->stop();
  auto store = pipeline_storage::build_default_storage(configuration());
  store->prepare();
  updates::Depository next;
  next.set_build_id("300");
  next.set_version("3.0");
  auto* depot = next.add_depots();
  depot->set_name("d");
  depot->set_state(updates::Depot_State_DOWNLOADING);
  store->store_as_next(next);
  // The file has already changed, but the stopped engine still shows the build it loaded earlier;
  // only the reset below reads it again.
  EXPECT_EQ("", made->next_depository().build_id());
  made->reset();
  const auto loaded = made->next_depository();
  EXPECT_EQ("300", loaded.build_id());
  // Reset applies the same repair as a first load: a download that was under way becomes REQUESTED
  // again.
  EXPECT_EQ(updates::Depot_State_REQUESTED, loaded.depots(0).state());
}

class Destruction : public engine_test {
 protected:
  // A member of the derived fixture, so it is destroyed only after TearDown has waited for the
  // engines and before the host root goes. An engine that waits for a queued job thus still has
  // its queue.
  scoped_background_queue queue;
};

TEST_F(Destruction, FailedVerificationRemovesTheConfiguredNextFileOnly) {
  // A second next.json, in the directory the path table names instead of the configured folder. It
  // must survive both rounds, which shows that the destructor deletes by the engine's own
  // configuration.
  const std::string table_next =
      kelv::configuration::paths::updater_storage_directory() + "/next.json";
  for (bool passed : {true, false}) {
    SCOPED_TRACE(passed);
    kelv::testing::write_file(table_next, "{}");
    auto made = engine();
    // The engine has put the file there itself, so its absence later can only mean that it was
    // removed.
    ASSERT_TRUE(kelv::filesystem::exists(path("next.json")));
    made->set_depot_verification_passed(passed);
    EXPECT_EQ(passed, made->is_depot_verification_passed());
    // Drops the last strong reference, as the tracker keeps only weak ones, so the destructor has
    // finished when the files are checked.
    made.reset();
    EXPECT_EQ(passed, kelv::filesystem::exists(path("next.json")));
    EXPECT_TRUE(kelv::filesystem::exists(table_next));
  }
}

TEST_F(Destruction, WaitsForADeferredJobUntilTheQueueCancelsIt) {
  // Capturing starts before the query is requested, so the cancel message cannot be missed.
  kelv::testing::log_capture log;
  auto made = engine();
  pipeline_impl_test_access::request_depot_query(*made);
  ASSERT_TRUE(pipeline_impl_test_access::depot_requests_polling(*made));
  // The destructor is expected to block, so it runs on another thread and leaves this one free to
  // shut the queue down. The engine is moved into the lambda, which must be mutable to reset it; a
  // copy kept here would stop the destructor from running at all.
  auto destroyed =
      std::async(std::launch::async, [engine = std::move(made)]() mutable { engine.reset(); });
  // Still waiting after 300 ms: the pending query holds the destructor back.
  EXPECT_EQ(std::future_status::timeout, destroyed.wait_for(std::chrono::milliseconds(300)));
  // Shutting the queue down cancels the pending job, and that is what releases the destructor. The
  // log line checked below confirms that the job ended by being cancelled and not by running.
  kelv::concurrent::dpShutdown(false);
  ASSERT_EQ(std::future_status::ready, destroyed.wait_for(std::chrono::seconds(30)));
  EXPECT_NE(std::string::npos,
            log.take().find("pipeline_impl::_download_depot : Depot request query was cancelled."));
}

}  // namespace
}  // namespace kelv::pipeline::testing
