#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine_fixture.h"
#include "filesystem/operations.h"
#include "storage/pipeline_storage.h"
#include "support/thrown.h"
#include "support/wait.h"

namespace kelv::pipeline::testing {
namespace {

using kelv::testing::thrown_text;

constexpr char kPeriodicThread[] = "(Periodic Timer) Update Check";

// Sets the umask for the scope.
class scoped_umask {
 public:
  explicit scoped_umask(mode_t mask) : m_previous(::umask(mask)) {}
  ~scoped_umask() { ::umask(m_previous); }

 private:
  mode_t m_previous;
};

class Builder : public engine_test {};

TEST_F(Builder, MakesTheMissingLevelsOfTheStorageFolder0755WhateverTheUmask) {
  for (mode_t mask : {000, 077}) {
    scoped_umask umask(mask);
    const std::string top = root.path() + "/levels" + std::to_string(mask);
    const std::string deepest = top + "/a/b";
    auto config = configuration();
    config->storage_directory = deepest;
    pipeline_impl_builder builder(config);
    for (const auto& level : {top, top + "/a", deepest}) {
      EXPECT_EQ(0755u, mode_of(level)) << level << " umask " << mask;
    }
  }
}

TEST_F(Builder, RefusesALinkAsTheStorageFolderAndMakesNothingAtItsTarget) {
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
  EXPECT_EQ("Invalid downloader",
            thrown_text([&] { pipeline_impl::create(config, storage, nullptr, 60); }));
  EXPECT_EQ("Invalid storage",
            thrown_text([&] { pipeline_impl::create(config, nullptr, downloader, 60); }));
  EXPECT_EQ("Invalid configuration",
            thrown_text([&] { pipeline_impl::create(nullptr, storage, downloader, 60); }));
}

TEST_F(Builder, DefaultIntervalIsADayOnAFreshStore) {
  auto made = engine();
  EXPECT_EQ(86400u, made->periodic_check().interval_in_seconds());
  EXPECT_TRUE(made->periodic_check().check_periodically());
  EXPECT_TRUE(made->periodic_check().download_automatically());
}

class Engine : public engine_test {};

TEST_F(Engine, NewEngineHasNoUpdatesAndHasCalledNobody) {
  auto made = engine();
  EXPECT_EQ(updates::Status_State_NO_UPDATES, made->status().state());
  EXPECT_TRUE(recorder.seen().empty());
  EXPECT_TRUE(handler->reports().empty());
}

TEST_F(Engine, StartTwiceRunsOneTimerThreadAndStopTwiceNone) {
  auto made = engine();
  const int before = threads_named(kPeriodicThread);
  made->start();
  made->start();
  // The thread names itself once it runs.
  EXPECT_TRUE(kelv::testing::wait_for([&] { return threads_named(kPeriodicThread) > before; },
                                      std::chrono::seconds(10)));
  EXPECT_EQ(before + 1, threads_named(kPeriodicThread));
  made->stop();
  made->stop();
  EXPECT_EQ(before, threads_named(kPeriodicThread));
  EXPECT_EQ(updates::Status_State_NO_UPDATES, made->status().state());
}

}  // namespace
}  // namespace kelv::pipeline::testing
