// Notifications to companion applications and the file-date touch.

#include "installer/src/companions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>

#include "compat/foundation/distributed_notifications.h"
#include "feature_flags/features.h"
#include "legacy/legacy.h"
#include "log/log.h"

namespace kelv::installer {
namespace {

constexpr char kOptionsNotification[] = "Excluded_Devices Updated";
constexpr char kPellamNotification[] = "Dalvo_Install_Uninstall";
constexpr char kPresenterFlag[] = "presenter_support_enabled";
constexpr std::uint32_t kOptionsMajor = 9;
constexpr std::uint32_t kOptionsMinor = 51;

void post(const char* name) {
  kelv::compat::foundation::DistributedNotificationCenter::default_center().post(name, "", "");
}

// The moment as a date's description: "2026-01-01 12:00:00 +0000".
std::string describe(const timespec& moment) {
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
  const bool current = major > kOptionsMajor || (major == kOptionsMajor && minor >= kOptionsMinor);
  if (!force && current) return;
  post(kOptionsNotification);
}

void _notify_pellam() {
  if (!kelv::util::feature_flags::is_enabled(kPresenterFlag, true)) return;
  if (kelv::util::legacy::is_pellam_handles_presenters()) return;
  post(kPellamNotification);
}

void poke_finder_for_path(const std::string& path) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec times[2] = {{0, UTIME_OMIT}, now};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    KELV_LOG_ERROR("error assigning mod date %s to %s\n", describe(now).c_str(), path.c_str());
  }
}

}  // namespace kelv::installer
