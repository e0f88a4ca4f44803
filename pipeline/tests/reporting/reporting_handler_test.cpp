/*
 * Drives a reporting_handler built on the real client through its ireporting_handler interface,
 * and watches the client's count of pending events and the captured log. The client is the
 * process-wide sentry::s_instance: a test that needs it creates it, and TearDown resets it, so the
 * next test starts without one. The envelope recorder supplies the DSN and counts connections,
 * which shows that a report alone opens none.
 */
#include "reporting_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pipeline_configuration.h"
#include "sentry/src/level.h"
#include "sentry/src/sentry.h"
#include "sentry/src/sentry_impl.h"
#include "support/envelope_recorder.h"
#include "support/host_root.h"
#include "support/log_capture.h"

namespace {

using kelv::crash_reporting::sentry;
using handler_t = kelv::pipeline::reporting_handler<sentry, kelv::crash_reporting::level_t>;

static_assert(handler_t::info_level == kelv::crash_reporting::info);
static_assert(handler_t::error_level == kelv::crash_reporting::error);

class ReportingHandler : public ::testing::Test {
 protected:
  void TearDown() override { sentry::s_instance.reset(); }

  kelv::testing::host_root root;
  kelv::testing::log_capture log;
  std::shared_ptr<kelv::pipeline::ireporting_handler> handler = std::make_shared<handler_t>();
};

// Before the client starts, every event waits in its queue and is logged with its level, tag and
// message: that is what the handler hands over.
TEST_F(ReportingHandler, ReportsBecomeEventsOfTheirLevel) {
  kelv::testing::envelope_recorder server;
  kelv::util::singleton<sentry>::create_singleton(server.dsn());
  auto& engine = sentry::s_instance->engine();
  log.take();

  handler->report_info("pipeline", "%s: %d", "x", 5);
  EXPECT_EQ(1u, engine.pending_events());
  EXPECT_EQ("info|Sentry simple event info pipeline - x: 5\n", log.take());

  // The argument itself holds printf directives and has to come out verbatim: formatting the
  // finished message a second time would read arguments that were not passed.
  handler->report_error("pipeline_storage", "failed %s", "%n%s");
  EXPECT_EQ(2u, engine.pending_events());
  EXPECT_EQ("info|Sentry simple event error pipeline_storage - failed %n%s\n", log.take());
  EXPECT_EQ(0, server.connections());
}

TEST_F(ReportingHandler, NothingWithoutTheClientOrTheHandler) {
  handler->report_error("pipeline", "%s", "lost");
  EXPECT_EQ("", log.take());

  // The only shared_ptr is a temporary that dies with this statement, so the weak pointer has
  // expired before the configuration takes it.
  std::weak_ptr<kelv::pipeline::ireporting_handler> gone = std::make_shared<handler_t>();
  const kelv::pipeline::pipeline_configuration record("", "", "", "", "", "", "", "", {}, {}, gone,
                                                      false, nullptr);
  EXPECT_EQ(nullptr, record.reporting_handler.lock());
}

}  // namespace
