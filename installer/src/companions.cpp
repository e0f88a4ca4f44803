// Notifications to companion applications and the file-date touch.

#include "installer/src/companions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "compat/appkit/workspace.h"
#include "compat/core/host_facts.h"
#include "compat/foundation/distributed_notifications.h"
#include "compat/foundation/process_info.h"
#include "dalvo/paths.h"
#include "feature_flags/features.h"
#include "installer/src/launch_and_wait.h"
#include "legacy/legacy.h"
#include "log/log.h"

namespace kelv::installer {
namespace {

constexpr char kOptionsNotification[] = "Excluded_Devices Updated";
constexpr char kPellamNotification[] = "Dalvo_Install_Uninstall";
constexpr char kPresenterFlag[] = "presenter_support_enabled";
constexpr std::uint32_t kOptionsMajor = 9;
constexpr std::uint32_t kOptionsMinor = 51;
constexpr char kDeactivate[] = "--deactivate";
// The driver extension's host: steps between checks, and the most steps each wait takes.
constexpr int kLaunchCheckSteps = 1;
constexpr int kQuitCheckSteps = 5;
constexpr int kLaunchLimitSteps = 60;
constexpr int kQuitLimitSteps = 300;

void post(const char* name) {
  kelv::compat::foundation::DistributedNotificationCenter::default_center().post(name, "", "");
}

// The moment as a date's description: "2026-01-01 12:00:00 +0000".
std::string describe(const timespec& moment) {
  // The time is broken down as UTC, not local time, which is what makes the fixed "+0000" in the
  // format correct.
  std::tm calendar{};
  ::gmtime_r(&moment.tv_sec, &calendar);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &calendar);
  return text;
}

}  // namespace

void _notify_options(bool force) {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  if (!kelv::util::legacy::is_tessov_installed(major, minor, build)) return;
  // The minor number counts only when the major ones are equal: 9.51 and 10.0 are current, 9.50
  // and 8.99 are not. Comparing the minor numbers alone would take 10.0 for an older version.
  const bool current = major > kOptionsMajor || (major == kOptionsMajor && minor >= kOptionsMinor);
  if (!force && current) return;
  post(kOptionsNotification);
}

void _notify_pellam() {
  // A flag that is not set counts as on, so the notification goes out unless something speaks
  // against it.
  if (!kelv::util::feature_flags::is_enabled(kPresenterFlag, true)) return;
  if (kelv::util::legacy::is_pellam_handles_presenters()) return;
  post(kPellamNotification);
}

void poke_finder_for_path(const std::string& path) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // utimensat takes the access time first and the modification time second. UTIME_OMIT leaves the
  // first alone.
  const timespec times[2] = {{0, UTIME_OMIT}, now};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    KELV_LOG_ERROR("error assigning mod date %s to %s\n", describe(now).c_str(), path.c_str());
  }
}

// The steps build on each other: running copies are told to end, a fresh one is started with the
// deactivation argument, and its end is taken as the sign that it has finished. Each wait has a
// limit, so a host that hangs delays the uninstall but does not stop it.
void uninstall_dext() {
  namespace appkit = kelv::compat::appkit;
  using kelv::configuration::paths;
  if (!kelv::compat::foundation::is_operating_system_at_least_version({12, 0, 0})) return;
  const std::string identifier = paths::dext_host_identifier();
  if (identifier.empty()) return;

  for (const auto& application : appkit::running_applications_with_bundle_identifier(identifier)) {
    if (appkit::terminate(application)) continue;
    if (!appkit::force_terminate(application)) {
      KELV_LOG_ERROR("Failed to force terminate a running DEXT host app\n");
    }
  }

  const std::string host = paths::dext_host_app_path();
  if (host.empty()) {
    KELV_LOG_ERROR("No DEXT host was found to deactivate during uninstallation\n");
    return;
  }

  // The launch completes on a thread of its own; the flag is shared with it, so it outlives a
  // caller that stopped waiting.
  auto pending = std::make_shared<std::atomic<bool>>(true);
  std::thread([pending, host] {
    const pid_t pid = appkit::launch_application(host, {kDeactivate});
    // The flag is cleared before the result is examined, so a failed launch also ends the wait
    // below at once, not after the full limit.
    pending->store(false);
    if (pid < 0) {
      KELV_LOG_ERROR("DEXT host app launch had error: %s\n",
                     "the application could not be started");
      KELV_LOG_ERROR("DEXT host app is nil\n");
    }
  }).detach();

  int waited = 0;
  // The limit is tested before each sleep: at 1 step a time and a limit of 60, there are at most
  // 60 sleeps before the error line.
  while (pending->load()) {
    if (waited >= kLaunchLimitSteps) {
      KELV_LOG_ERROR("The DEXT host app did not start within %d wait steps\n", kLaunchLimitSteps);
      return;
    }
    std::this_thread::sleep_for(wait_step() * kLaunchCheckSteps);
    waited += kLaunchCheckSteps;
  }
  // The count starts again, so time spent on the launch does not shorten this wait. At 5 steps a
  // time and a limit of 300, it also sleeps at most 60 times.
  waited = 0;
  while (!appkit::running_applications_with_bundle_identifier(identifier).empty()) {
    if (waited >= kQuitLimitSteps) {
      KELV_LOG_ERROR("The DEXT host app did not quit within %d wait steps\n", kQuitLimitSteps);
      return;
    }
    std::this_thread::sleep_for(wait_step() * kQuitCheckSteps);
    waited += kQuitCheckSteps;
  }
}

std::optional<std::string> get_dext_host_URL() {
  const std::string path = kelv::configuration::paths::dext_host_app_path();
  if (path.empty()) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // The bytes are taken as unsigned so that those above 127 stay positive and the shift below
  // gives an index from 0 to 15.
  for (const unsigned char c : path) {
    const bool ascii_alnum =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // strchr also finds the string's closing zero, so without the test for 0 a zero byte would
    // count as an allowed character.
    if (ascii_alnum || (c != 0 && std::strchr("/-._~!$&'()*+,;=:@", c))) {
      url += static_cast<char>(c);
    } else {
      // Each other byte becomes three characters: a blank (0x20) gives "%20", and a letter stored
      // as the two bytes C3 A9 gives "%C3%A9".
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  struct stat info {};
  // The folder test needs the plain path, since the encoded one may name nothing on disk. If stat
  // fails, the URL stays without the slash.
  if (!url.ends_with('/') && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) url += '/';
  return url;
}

}  // namespace kelv::installer
