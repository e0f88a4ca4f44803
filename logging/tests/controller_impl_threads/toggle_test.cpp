#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "../common/controller_fixture.h"
#include "controller_impl/controller_impl.h"
#include "log/log.h"

namespace kelv::logging {
namespace {

using namespace test;

TEST(ControllerImplThreads, TogglingUserLoggingWhileEightThreadsLog) {
  Scratch scratch;
  const std::string file = scratch / "logs/toggle.log";
  ControllerImpl impl(makeConfig(0x02, file), LogLevel(2));
  impl.InitInternals();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      auto router = getModuleLogger("router");
      for (int i = 0; !stop.load(); ++i) {
        if (t % 2 == 0) {
          KELV_LOG_INFO("writer %d message %d through the shim\n", t, i);
        } else {
          router->log(spdlog::source_loc{__FILE__, __LINE__, "w"}, spdlog::level::info,
                      "router message");
        }
      }
    });
  }
  // On a loaded machine the writers may get little time during 500 toggles: toggle on, in rounds
  // of 500, until the file holds enough lines to judge (or a generous bound).
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 500; ++i) {
      impl.EnableUserLogging();
      impl.DisableUserLogging();
    }
    if (test::lines(read_file(file)).size() >= 1000u) break;
  }
  stop = true;
  for (auto& writer : writers) writer.join();

  const auto lines = test::lines(read_file(file));
  EXPECT_GE(lines.size(), 1000u);
  const std::regex prefix(kLinePattern);
  for (const auto& line : lines) ASSERT_TRUE(std::regex_search(line, prefix)) << line;
}

}  // namespace
}  // namespace kelv::logging
