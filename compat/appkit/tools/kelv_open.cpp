// Stands in for "/usr/bin/open":
//   open <bundle.app> [--args words...]   launches the bundle with the words as its arguments
//   open <url> [--args words...]          launches the scheme's handler with the URL
// and writes anything else as one JSON line to "<host root>/var/log/kelv-open.log". Run by root,
// it launches applications as the console user when there is one. Exit status 0, or 1 with a
// message on the standard error stream.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compat/appkit/workspace.h"
#include "compat/core/host.h"
#include "compat/core/host_facts.h"
#include "compat/coreservices/launch_services.h"

namespace {

namespace fs = std::filesystem;
namespace appkit = kelv::compat::appkit;

int fail(const std::string& message) {
  std::fprintf(stderr, "open: %s\n", message.c_str());
  return 1;
}

// The scheme of a URL text ("kelvt" of "kelvt://x"); "" when the text has none.
std::string scheme_of(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  for (std::size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return text.substr(0, colon);
}

bool is_bundle(const std::string& path) {
  std::error_code ec;
  return fs::path(path).extension() == ".app" && fs::is_directory(path, ec);
}

std::string launch_user() {
  if (::geteuid() != 0) return {};
  return kelv::compat::host_facts().console_user.value_or("");
}

int launch(const std::string& bundle, const std::vector<std::string>& arguments) {
  if (appkit::launch_application(bundle, arguments, launch_user()) < 0) {
    return fail("cannot launch " + bundle);
  }
  return 0;
}

int record(const std::vector<std::string>& arguments) {
  const std::string path = kelv::compat::host_path("/var/log/kelv-open.log");
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("cannot write " + path);
  const std::string line = nlohmann::json{{"arguments", arguments}, {"uid", ::getuid()}}.dump(
                               -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                           "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written ? 0 : fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::vector<std::string> passed_on;
  std::vector<std::string> targets;
  bool after_args = false;
  for (const std::string& argument : arguments) {
    if (after_args) {
      passed_on.push_back(argument);
    } else if (argument == "--args") {
      after_args = true;
    } else {
      targets.push_back(argument);
    }
  }
  if (targets.size() == 1) {
    const std::string& target = targets.front();
    if (is_bundle(target)) return launch(target, passed_on);
    const std::string scheme = scheme_of(target);
    if (!scheme.empty()) {
      if (const auto handler = kelv::compat::coreservices::default_handler_for_scheme(scheme)) {
        const std::string bundle =
            kelv::compat::coreservices::application_path_for_identifier(*handler);
        if (bundle.empty()) return fail("no application " + *handler + " for " + target);
        std::vector<std::string> handler_arguments{target};
        handler_arguments.insert(handler_arguments.end(), passed_on.begin(), passed_on.end());
        return launch(bundle, handler_arguments);
      }
    }
  }
  return record(arguments);
}
