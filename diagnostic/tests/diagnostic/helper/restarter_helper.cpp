// A suite process for the restarter tests, started under the suite's process names.
//   <program> listen    listens as the updater's restarter and prints "listening"
//   <program> request   asks, as the agent, to be restarted and prints "requested"
//   <program> agent     a routing agent with the flags of the "features.cfg" beside it, whose
//                       only route never answers; its heart-beat listener and actions journal
//                       watch with short waits, and one endpoint's heart beat never returns.
//                       With endpoint heart beats on it waits for that endpoint's dump, then
//                       sends one request to the route and prints "sent"
// Each then waits (to be killed) and ends.

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dalvo/paths.h"
#include "diagnostic/heart_beat_listener.h"
#include "diagnostic/process_restarter.h"
#include "feature_flags/features.h"
#include "feature_flags/loaders.h"
#include "router/actions_journal_watchdog.h"
#include "router/endpoint_base.h"
#include "router/message_queue_impl.h"
#include "router/router.h"
#include "router/send.h"
#include "sentry/src/sentry.h"

namespace {

using kelv::diagnostic::ProcessRestarter;
using namespace std::chrono_literals;

// Its heart beat never returns.
class hung_endpoint : public kelv::router::endpoint_base {
 public:
  hung_endpoint() : endpoint_base("hung", nullptr) {}
  bool on_heart_beat(kelv::diagnostic::heart_beat_check_type) override {
    std::unique_lock lock(m_mutex);
    m_never.wait(lock, [] { return false; });
    return true;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_never;
};

bool exists_within(const std::string& path, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void run_agent() {
  namespace flags = kelv::util::feature_flags;
  using kelv::router::actions_journal_watchdog;
  flags::features::create_singleton();
  flags::list_loader(flags::kDefaultListFile).load();
  // A client that is never started logs each event it is given.
  kelv::crash_reporting::sentry::create_singleton(
      "https://0123456789abcdef0123456789abcdef@127.0.0.1:9/1");

  kelv::diagnostic::heart_beat_timings timings;
  timings.initial_delay = 100ms;
  timings.answer_timeout = 300ms;
  kelv::diagnostic::heart_beat_listener::set_timings(timings);
  kelv::diagnostic::heart_beat_listener::create_singleton("backend");
  actions_journal_watchdog::set_look_interval(100ms);
  actions_journal_watchdog::set_router_record_limit(1s);
  ProcessRestarter::create_singleton(ProcessRestarter::backend);
  actions_journal_watchdog::create_singleton("backend");

  kelv::router::router::create_singleton("backend");
  auto& router = *kelv::router::router::s_instance;
  router.register_endpoint(std::make_unique<hung_endpoint>());
  auto queue =
      std::dynamic_pointer_cast<kelv::router::message_queue_impl>(router.create_message_queue("q"));
  static std::mutex held_lock;
  static std::vector<std::shared_ptr<kelv::router::request>> held;
  queue->register_handler(
      kelv::protocol::Message_Verb_GET, "/never",
      [](std::shared_ptr<kelv::router::request> served) {
        std::lock_guard lock(held_lock);
        held.push_back(served);
        return served->complete_later();
      },
      nullptr);
  router.perform_startup();
  kelv::diagnostic::start_heart_beat_listener();
  actions_journal_watchdog::s_instance->start_watching();

  if (flags::is_enabled("endpoint_heart_beat_enabled", false)) {
    const std::string dump = kelv::configuration::paths::dump_folder() + "/kelvpilvex_" +
                             std::to_string(::getpid()) + "__log.zip";
    if (!exists_within(dump, 20s)) std::printf("no heart beat dump\n");
  }
  kelv::router::send_get("/never", [](std::shared_ptr<kelv::router::request>) {});
  std::printf("sent\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  spdlog::set_level(spdlog::level::debug);
  spdlog::flush_on(spdlog::level::debug);
  if (mode == "listen") {
    ProcessRestarter::create_singleton(ProcessRestarter::updater);
    if (!ProcessRestarter::s_instance->listen_channel()) return 1;
    std::printf("listening\n");
  } else if (mode == "request") {
    ProcessRestarter::create_singleton(ProcessRestarter::backend);
    ProcessRestarter::s_instance->request_restart();
    std::printf("requested\n");
  } else if (mode == "agent") {
    run_agent();
  } else {
    return 2;
  }
  std::fflush(stdout);
  ::sleep(60);
  // Ends without tearing down: a hung heart beat would keep the listener's destruction waiting.
  std::fflush(stdout);
  ::_exit(0);
}
