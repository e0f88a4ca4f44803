#pragma once
// What the crash-reporting tests share: the client's spooled envelopes (the reports a run kept,
// uploaded or not), a main-loop pump, golden snapshots and the brand faces.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "SentryInstaller.h"
#include "compat/appkit/fonts.h"
#include "compat/core/temp_dir.h"
#include "compat/corefoundation/run_loop.h"
#include "compat/crashclient/crashclient.h"
#include "support/files.h"

namespace crash_testing {

namespace cf = kelv::compat::cf;

struct item {
  nlohmann::json header;
  std::string payload;
};
using envelope = std::vector<item>;

// The client's database folder under the current host root (its default place).
inline std::string database() {
  std::error_code ignored;
  return kelv::compat::private_temp_directory(ignored) + "/crashclient";
}

// The items of every envelope in the spool, oldest first; an envelope whose framing is broken
// fails the test.
inline std::vector<envelope> spooled() {
  std::vector<std::string> files;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator(database() + "/envelopes", ignored)) {
    if (entry.path().filename().string()[0] != '.') files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<envelope> result;
  for (const auto& file : files) {
    const std::string text = kelv::testing::read_file(file);
    envelope items;
    std::size_t at = text.find('\n') + 1;  // past the envelope header
    while (at > 0 && at < text.size()) {
      const std::size_t end = text.find('\n', at);
      auto header = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
      if (end == std::string::npos || !header.is_object() || !header["length"].is_number()) {
        ADD_FAILURE() << "broken envelope " << file;
        break;
      }
      const std::size_t length = header["length"].get<std::size_t>();
      items.push_back({header, text.substr(end + 1, length)});
      at = end + 1 + length + 1;
    }
    result.push_back(std::move(items));
  }
  return result;
}

// The spooled events (JSON) and user reports.
inline std::vector<nlohmann::json> spooled_of_type(const std::string& type) {
  std::vector<nlohmann::json> found;
  for (const auto& items : spooled()) {
    if (!items.empty() && items[0].header.value("type", "") == type) {
      found.push_back(nlohmann::json::parse(items[0].payload, nullptr, false));
    }
  }
  return found;
}

// Runs the main loop in short slices until `done` or the deadline.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    cf::RunLoop::main()->run_in_mode(cf::kDefaultMode, std::chrono::milliseconds(10), false);
  }
  return true;
}

// The brand faces as DejaVu files, forgotten again at the end.
struct brand_faces {
  brand_faces() {
    const std::string dir = "/usr/share/fonts/truetype/dejavu/";
    kelv::compat::appkit::register_font_face("Brown Kelvora Pan Light",
                                             dir + "DejaVuSans-ExtraLight.ttf");
    kelv::compat::appkit::register_font_face("Brown Kelvora Pan", dir + "DejaVuSans.ttf");
    kelv::compat::appkit::register_font_face("Brown Kelvora Pan Bold", dir + "DejaVuSans-Bold.ttf");
    kelv::compat::appkit::register_font_face("BrownPro-Bold", dir + "DejaVuSans-Bold.ttf");
  }
  ~brand_faces() { kelv::compat::appkit::clear_font_faces(); }
};

// Compares with the golden file beside the tests; KELV_REWRITE_GOLDENS=1 rewrites it instead.
inline void expect_golden(const std::string& name, const std::string& text) {
  const std::string path = std::string(KELV_GOLDEN_DIR) + "/" + name;
  if (const char* rewrite = std::getenv("KELV_REWRITE_GOLDENS"); rewrite && *rewrite == '1') {
    kelv::testing::write_file(path, text);
    return;
  }
  EXPECT_EQ(text, kelv::testing::read_file(path)) << "golden " << path;
}

// Closes the client and forgets the installer's crash-reporting state at the end of a test.
struct reporting_reset {
  ~reporting_reset() {
    kelv::compat::crashclient::close();
    SentryInstaller::reset();
  }
};

}  // namespace crash_testing
