/*
 * Finds older applications through bundle lookups and the list of running applications, and reads
 * their versions as dotted strings. Version lookups that fail yield "0", which the presenter check
 * leaves out before it compares the rest with a fixed threshold. That check may wait for an
 * installer to quit, pausing through a replaceable step, the only mutable state here, guarded by a
 * mutex.
 */
#include "legacy/legacy.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "application/application.h"
#include "compat/appkit/workspace.h"
#include "compat/coreservices/launch_services.h"
#include "compat/foundation/bundle.h"
#include "dalvo/paths.h"
#include "feature_flags/features.h"
#include "feature_flags/keys.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "log/log.h"

namespace kelv::util::legacy {
namespace {

constexpr char kPresenterId[] = "com.kelvora.presenter";
constexpr char kPresenterLiteId[] = "com.kelvora.presenterlite";
constexpr char kSeparateInstallerId[] = "com.kelvora.Installer-2";
constexpr char kPresenterThreshold[] = "2.00.130";
constexpr int kMaxInstallerWaits = 31;
constexpr char kNotFound[] = "0";

std::mutex g_step_mutex;
std::function<void()> g_step = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };

void wait_one_step() {
  std::function<void()> step;
  {
    // The step is copied under the lock and run after its release, so a long pause does not block
    // set_wait_step.
    std::lock_guard lock(g_step_mutex);
    step = g_step;
  }
  if (step) step();
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    // Empty parts are kept: "4..7" gives "4", "" and "7", and an empty text gives one empty part.
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Leading digits after optional blanks and a sign, 0 when there are none, kept in 32 bits.
std::uint32_t leading_number(const std::string& text) {
  // Parsing stops at the first character that does not fit, so "12b4" gives 12; the cast keeps the
  // low 32 bits, so 4294967297 becomes 1.
  return static_cast<std::uint32_t>(std::strtoll(text.c_str(), nullptr, 10));
}

bool separate_installer_running() {
  return !kelv::compat::appkit::running_applications_with_bundle_identifier(kSeparateInstallerId)
              .empty();
}

bool counts(const std::string& version) {
  // "0" has to be excluded explicitly: it sorts below the threshold and would pass for an old
  // version.
  return version != kNotFound && !is_newer_version_of_Pellam(version);
}

}  // namespace

// Walks both strings in step, comparing digit runs as whole numbers and other characters by byte
// value. For 2.00.99 against 2.00.130 the first two runs match, then 99 has two digits and 130
// three, so the result is -1. Runs are not converted to integers, so a very long one cannot
// overflow.
int compare_numeric(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t end_a = i;
      std::size_t end_b = j;
      while (end_a < a.size() && digit(a[end_a])) ++end_a;
      while (end_b < b.size() && digit(b[end_b])) ++end_b;
      // Compare the values: without leading zeros, the longer run is the greater.
      std::size_t from_a = i;
      std::size_t from_b = j;
      while (from_a + 1 < end_a && a[from_a] == '0') ++from_a;
      while (from_b + 1 < end_b && b[from_b] == '0') ++from_b;
      const std::size_t length_a = end_a - from_a;
      const std::size_t length_b = end_b - from_b;
      if (length_a != length_b) return length_a < length_b ? -1 : 1;
      if (const int order = a.compare(from_a, length_a, b, from_b, length_b); order != 0) {
        return order < 0 ? -1 : 1;
      }
      i = end_a;
      j = end_b;
      continue;
    }
    if (a[i] != b[j])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::function<void()> set_wait_step(std::function<void()> step) {
  std::lock_guard lock(g_step_mutex);
  std::swap(g_step, step);
  return step;
}

bool is_tessov_installed(std::uint32_t& major, std::uint32_t& minor, std::uint32_t& build) {
  KELV_LOG_DEBUG("is_tessov_installed...\n");
  major = minor = build = 0;
  const std::string bundle = kelv::configuration::paths::tessov_application_path();
  const kelv::filesystem::path info = kelv::filesystem::path(bundle) / "Contents" / "Info.plist";
  std::error_code ec;
  if (!kelv::filesystem::exists(info, ec)) {
    KELV_LOG_DEBUG("-- Tessov is NOT installed.\n");
    return false;
  }
  const auto values = kelv::compat::foundation::info_dictionary(bundle);
  if (!values) {
    KELV_LOG_DEBUG("-- Tessov appears to be installed, but we couldn't read its plist file!");
    return false;
  }
  const auto version = values->find("CFBundleVersion");
  if (version == values->end()) {
    KELV_LOG_DEBUG(
        "-- Tessov appears to be installed, but we couldn't find the version string in the plist "
        "file!");
    return false;
  }
  const std::vector<std::string> parts = split(version->second, '.');
  if (parts.size() < 3) return false;
  major = leading_number(parts[0]);
  minor = leading_number(parts[1]);
  build = leading_number(parts[2]);
  KELV_LOG_DEBUG("-- options is installed. Version number: %s\n", version->second.c_str());
  return true;
}

std::string get_version_by_info_plist_path(const std::string& bundle_id) {
  const std::string bundle = kelv::compat::coreservices::application_path_for_identifier(bundle_id);
  if (bundle.empty()) return kNotFound;
  const auto values = kelv::compat::foundation::info_dictionary(bundle);
  KELV_LOG_DEBUG("-- pellam info plist path: %s\n", (bundle + "/Contents/Info.plist").c_str());
  if (!values) return kNotFound;
  for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
    const auto found = values->find(key);
    if (found != values->end()) return found->second;
  }
  return kNotFound;
}

std::string get_pellam_lite_version() {
  const auto running =
      kelv::compat::appkit::running_applications_with_bundle_identifier(kPresenterLiteId);
  if (running.empty()) return kNotFound;
  // With several instances running, only the first in the list is asked.
  return kelv::util::application::get_app_version(running.front().bundle_path);
}

bool is_newer_version_of_Pellam(const std::string& version) {
  return compare_numeric(version, kPresenterThreshold) > 0;
}

bool is_pellam_handles_presenters() {
  if (!kelv::util::feature_flags::is_enabled(
          kelv::util::feature_flags::keys::presenter_support_enabled, true)) {
    return false;
  }
  std::string version = get_version_by_info_plist_path(kPresenterId);
  // Read once, before any waiting, and not refreshed when the installer quits.
  const std::string lite_version = get_pellam_lite_version();
  if (separate_installer_running()) {
    for (int waits = 0;;) {
      if (!separate_installer_running()) {
        KELV_LOG_INFO("Installer terminated, looking which version of Pellam was installed\n");
        // The installer may have replaced the application, so the earlier reading can be stale.
        version = get_version_by_info_plist_path(kPresenterId);
        break;
      }
      // The check comes before the limit, so after the 31st pause the installer is looked for once
      // more. If it still runs, the presenter version read before the wait is used.
      if (waits >= kMaxInstallerWaits) break;
      wait_one_step();
      ++waits;
    }
  }
  KELV_LOG_DEBUG("-- pellam version: %s\n", version.c_str());
  KELV_LOG_DEBUG("-- pellam lite version: %s\n", lite_version.c_str());
  // One old version is enough: a presenter at 2.00.99 gives true even when the lite variant is not
  // running.
  return counts(version) || counts(lite_version);
}

}  // namespace kelv::util::legacy
