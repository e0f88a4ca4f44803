/*
 * Controls launchd services by running launchctl, with plist paths mapped through
 * compat::host_path. The result of a command is not examined: start_service and uninstall_service
 * poll is_service_running to learn the outcome, while the other commands only log what was run.
 * User services and agents address a "gui/<id>" domain, whose id comes from the console user for
 * the former and from the user's name for the latter. The polling interval is the one piece of
 * shared changeable state.
 */
#include "installer/src/service_installer.h"

#include <atomic>
#include <regex>
#include <string_view>
#include <thread>

#include "compat/core/host.h"
#include "compat/systemconfiguration/console.h"
#include "host/users.h"
#include "log/log.h"
#include "process/process.h"

namespace kelv::darwin {
namespace {

constexpr char kTool[] = "/bin/launchctl";
constexpr char kNotFound[] = "Could not find service";
constexpr char kUserDomain[] = "gui/";
constexpr char kAgentLabel[] = "com.kelv.cp-dev-mgr";
constexpr int kPollCount = 10;

// Atomic because set_poll_interval may be called while another thread polls.
std::atomic<long long> g_poll_interval_ms{500};

platform::Process tool(std::initializer_list<std::string> arguments) {
  platform::Process process(kTool);
  for (const auto& argument : arguments) process.addArgument(argument);
  return process;
}

// Runs the tool and waits for it; what it answers plays no part.
std::string run(platform::Process process) {
  process.exec();
  return process.buildCommandLine();
}

std::string mac(const std::string& plist) { return compat::host_path(plist); }

std::string label_of(const std::string& name) {
  // "/Library/LaunchDaemons/com.a.b.plist" gives "com.a.b": the first group runs to the last
  // slash. A bare label doesn't match and is returned unchanged, so callers may pass either form.
  static const std::regex pattern(".+\\/(.+)\\.plist$", std::regex::ECMAScript);
  std::smatch match;
  if (std::regex_search(name, match, pattern)) return match[1].str();
  return name;
}

// The console user's domain from the system configuration (unsigned id, 0 without a user).
std::string console_domain() {
  // The start value marks an id that was never filled in; that case and a failed query both end as
  // "gui/0".
  uid_t uid = static_cast<uid_t>(-1);
  if (!compat::systemconfiguration::copy_console_user(&uid) || uid == static_cast<uid_t>(-1)) {
    uid = 0;
  }
  return kUserDomain + std::to_string(static_cast<unsigned>(uid));
}

// The console user's domain from the user's name (signed id, 0 for an unknown name).
std::string user_domain(const std::string& user) {
  return kUserDomain + std::to_string(static_cast<std::int32_t>(util::platform::userid(user)));
}

// Asks until the answer is `wanted` or the checks run out; true when it came.
bool poll(const std::string& plist, bool wanted) {
  // The check comes before the sleep, so a service already in the wanted state costs no wait.
  // Failure takes ten sleeps, about 5 seconds at 500 ms, plus the time of the ten launchctl runs.
  for (int check = 0; check < kPollCount; ++check) {
    if (is_service_running(plist) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(g_poll_interval_ms.load()));
  }
  return false;
}

}  // namespace

void install_service(const std::string& /*plist*/) {}

void start_service(const std::string& plist) {
  // Unloading first makes launchd read the plist anew. A service that wasn't loaded is no
  // obstacle, since the result is ignored.
  run(tool({"unload", mac(plist)}));
  const std::string command = run(tool({"load", mac(plist)}));
  KELV_LOG_INFO("Loaded LaunchDaemon: %s (%s)\n", plist.c_str(), command.c_str());
  if (poll(plist, true)) {
    KELV_LOG_INFO("%s service was started\n", plist.c_str());
  } else {
    KELV_LOG_WARN("%s service wasn't started\n", plist.c_str());
  }
}

bool is_service_running(const std::string& plist_or_label) {
  platform::Process process = tool({"list", label_of(plist_or_label)});
  if (!process.spawn(false, {platform::Channel::STDERR})) {
    KELV_LOG_ERROR("%s - spawn failed\n", plist_or_label.c_str());
    return false;
  }
  // The output is read to its end before waiting; the other way round, a child blocked on a full
  // pipe would never exit.
  const auto bytes = process.getChannel(platform::Channel::STDERR)->readAll();
  const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const bool exited = process.wait();
  KELV_LOG_INFO("launcnctl information about %s service: %s, status - %d\n", plist_or_label.c_str(),
                text.c_str(), exited ? 1 : 0);
  // Only the missing "not found" text decides, so a service that is loaded but has no live process
  // counts as running too. The exit status is merely logged.
  return text.find(kNotFound) == std::string::npos;
}

void start_user_service(const std::string& plist) {
  const std::string domain = console_domain();
  // launchd refuses to bootstrap a service already present in the domain, so an earlier instance
  // is booted out first.
  std::string command = run(tool({"bootout", domain, mac(plist)}));
  KELV_LOG_DEBUG("Bootout service from user domain: %s (%s)\n", plist.c_str(), command.c_str());
  command = run(tool({"bootstrap", domain, mac(plist)}));
  KELV_LOG_DEBUG("Bootstrap service on user domain: %s (%s)\n", plist.c_str(), command.c_str());
}

void uninstall_service(const std::string& plist) {
  const std::string command = run(tool({"unload", mac(plist)}));
  KELV_LOG_INFO("Unloaded LaunchDaemon %s: %s\n", plist.c_str(), command.c_str());
  if (poll(plist, false)) {
    KELV_LOG_INFO("%s service was stopped\n", plist.c_str());
  } else {
    KELV_LOG_WARN("%s service wasn't stopped\n", plist.c_str());
  }
}

// Takes the label itself, not a plist path, so nothing is mapped or extracted, and it doesn't wait
// for the service to disappear.
void remove_service(const std::string& label) {
  const std::string command = run(tool({"remove", label}));
  KELV_LOG_INFO("Removed LaunchDaemon %s: %s\n", label.c_str(), command.c_str());
}

void install_agent(const std::string& plist) {
  const std::string user = util::platform::username();
  // Stops before user_domain, which would turn an unknown name into id 0 and address "gui/0".
  if (user.empty()) {
    KELV_LOG_ERROR("Failed to install LaunchAgent since there is no user!\n");
    return;
  }
  const std::string domain = user_domain(user);
  // Has to precede bootstrap, because launchd won't bootstrap a disabled service. The label
  // enabled is the constant one, whatever plist is passed.
  std::string command = run(tool({"enable", domain + "/" + kAgentLabel}));
  KELV_LOG_INFO("Enabled LaunchAgent as user %s: %s\n", user.c_str(), command.c_str());
  command = run(tool({"bootstrap", domain, mac(plist)}));
  KELV_LOG_INFO("Bootstrapped LaunchAgent as user %s: %s\n", user.c_str(), command.c_str());
}

void uninstall_agent(const std::string& plist) {
  const std::string user = util::platform::username();
  if (user.empty()) {
    KELV_LOG_ERROR("Failed to uninstall LaunchAgent since there is no user!\n");
    return;
  }
  const std::string command = run(tool({"bootout", user_domain(user), mac(plist)}));
  KELV_LOG_INFO("Bootout LaunchAgent as user %s: %s\n", user.c_str(), command.c_str());
}

std::chrono::milliseconds set_poll_interval(std::chrono::milliseconds interval) {
  // exchange hands back the old interval in the same step, so a caller can restore it later.
  return std::chrono::milliseconds(g_poll_interval_ms.exchange(interval.count()));
}

}  // namespace kelv::darwin
