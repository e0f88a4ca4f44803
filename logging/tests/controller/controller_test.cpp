/*
 * Takes a Controller from creation to destruction, mostly through SharedSingleton, and checks what
 * that does to spdlog's process-wide loggers and to the log file. The tests cover shutdown and a
 * second start, a rejected type, loggers kept alive by a caller's handler, the expiry callback of
 * both kinds, and logging from other threads during destruction. Scratch comes first in each test,
 * so its folder and saved library state outlive the controller.
 */
#include "controller/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "../common/controller_fixture.h"
#include "log/log.h"

namespace kelv::logging {
namespace {

namespace stdfs = std::filesystem;
using namespace test;
using Singleton = utils::object_oriented::SharedSingleton<Controller>;

// Unlike makeConfig with its default argument, this names a user state file; the expiry tests fill
// that file before they create the controller.
Config facadeConfig(const Scratch& scratch) {
  return Config("installer", "pilvex", ConfigFlags{0x02}, scratch / "logs/facade.log",
                scratch / "state/user.json", {}, LogLevel(2),
                Config::s_default_log_message_pattern);
}

TEST(Controller, PlainControllerLogsToFileAndShutsTheLibraryDown) {
  Scratch scratch;
  Singleton::createSingleton(Type::Plain, facadeConfig(scratch));
  Singleton::s_instance->EnableUserLogging();
  EXPECT_TRUE(Singleton::s_instance->IsUserLoggingEnabled());
  EXPECT_FALSE(Singleton::s_instance->IsCfgLoggingEnabled());
  EXPECT_EQ(Singleton::s_instance->LogsPaths(),
            std::vector<kelv::filesystem::path>{scratch / "logs"});
  KELV_LOG_INFO("before the end");
  Singleton::destroySingleton();

  EXPECT_NE(read_file(scratch / "logs/facade.log").find("before the end"), std::string::npos);
  EXPECT_EQ(spdlog::default_logger(), nullptr);
  EXPECT_EQ(spdlog::get("router"), nullptr);
  // With no default logger left, the macro must still return normally, and the file must stay as
  // it was.
  KELV_LOG_ERROR("after the end");
  EXPECT_EQ(read_file(scratch / "logs/facade.log").find("after the end"), std::string::npos);

  // A second controller in the same process must bring the default logger back after the full
  // shutdown.
  Singleton::createSingleton(Type::Plain, facadeConfig(scratch));
  ASSERT_TRUE(spdlog::default_logger());
  EXPECT_EQ(spdlog::default_logger()->name(), "ControllerImplLogger");
  Singleton::destroySingleton();
}

TEST(Controller, UnknownTypeLeavesTheLibraryAlone) {
  Scratch scratch;
  auto initial = spdlog::default_logger();
  ASSERT_TRUE(initial);
  // spdlog's initial default logger has an empty name, so this shows that no controller has
  // replaced it yet.
  ASSERT_EQ(initial->name(), "");
  try {
    Singleton::createSingleton(static_cast<Type>(2), facadeConfig(scratch));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown logging type.");
  }
  // Same pointer and still one sink: the exception must come before the library's loggers are
  // touched.
  EXPECT_EQ(spdlog::default_logger(), initial);
  EXPECT_EQ(initial->sinks().size(), 1u);
  EXPECT_FALSE(Singleton::s_instance);
}

TEST(Controller, CallersHandlerKeepsTheLoggersUntilReleased) {
  Scratch scratch;
  auto handler = std::make_shared<DefaultLoggerHandler>();
  {
    // The handler is shared with the test, so the end of this scope destroys the controller but
    // not the handler. The loggers must then stay registered, switched off and without file sinks,
    // until the reset below drops the last reference.
    Controller controller(Type::Plain, facadeConfig(scratch), {}, handler);
    controller.EnableUserLogging();
  }
  ASSERT_TRUE(spdlog::default_logger());
  ASSERT_TRUE(spdlog::get("router"));
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::off);
  EXPECT_EQ(countFileSinks(spdlog::default_logger()), 0);
  handler.reset();
  EXPECT_EQ(spdlog::default_logger(), nullptr);
  EXPECT_EQ(spdlog::get("router"), nullptr);
}

TEST(Controller, AgentWithUsedUpStateCallsBackAtOnce) {
  Scratch scratch;
  write_file(scratch / "state/user.json", R"({"elapsedTime":86400})");
  std::atomic<int> calls{0};
  Singleton::createSingleton(Type::Agent, facadeConfig(scratch),
                             std::function<void()>([&] { ++calls; }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The callback may run on another thread, so the test polls every 10 ms and gives up after 3
  // seconds.
  while (calls == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(calls.load(), 1);
  Singleton::destroySingleton();
}

TEST(Controller, PlainKindNeverCallsTheExpiryCallback) {
  Scratch scratch;
  write_file(scratch / "state/user.json", R"({"elapsedTime":86400})");
  std::atomic<int> calls{0};
  Singleton::createSingleton(Type::Plain, facadeConfig(scratch),
                             std::function<void()>([&] { ++calls; }));
  // The state file alone has turned user logging on here, without a call to EnableUserLogging.
  EXPECT_TRUE(Singleton::s_instance->IsUserLoggingEnabled());
  // Nothing signals a callback that does not come, so the test leaves it 300 ms to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Singleton::destroySingleton();
  EXPECT_EQ(calls.load(), 0);
}

TEST(Controller, ThreadsLoggingWhileTheControllerIsDestroyed) {
  Scratch scratch;
  Singleton::createSingleton(Type::Plain, facadeConfig(scratch));
  Singleton::s_instance->EnableUserLogging();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!stop) {
        // Threads 0, 2 and 4 log through the macro; 1, 3 and 5 look the router up anew each time,
        // since spdlog::get returns null once the logger is dropped.
        if (t % 2 == 0) {
          KELV_LOG_INFO("shim %d", t);
        } else if (auto router = spdlog::get("router")) {
          router->info("router {}", t);
        }
      }
    });
  }
  // The 100 ms on either side of the destruction make the threads log before, during and after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Singleton::destroySingleton();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(spdlog::default_logger(), nullptr);
}

}  // namespace
}  // namespace kelv::logging
