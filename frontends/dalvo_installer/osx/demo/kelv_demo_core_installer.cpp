// Plays the core installer of a build (and the installed updater) for the demo and the tests: it
// appends one JSON line {"argv": [...], "exe": <its /proc/self/exe>, "uid": <real uid>,
// "pid": <pid>} to "<KELV_HOST_ROOT>/var/log/kelv-core-installer.jsonl" and exits with the status
// in KELV_DEMO_EXIT_STATUS (0 when unset). It installs nothing and writes nothing outside the host
// root: exit status 70, with nothing written, when KELV_HOST_ROOT is not set or the record cannot
// be written.
//
// Its promoting form (kelv-demo-promoting-core-installer, built from this file with
// KELV_DEMO_PROMOTE) then takes the one step of the suite's core installer that the update pipeline
// sees: the next build becomes the current one (promote_build on the pipeline over the installer's
// storage, configured as the suite's programs configure it), which also writes the features cache
// from the build's feature configuration. Exit status 70 when the promotion throws.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compat/core/process_path.h"

#ifdef KELV_DEMO_PROMOTE
#include <exception>

#include "installer/src/pipeline_defaults.h"
#include "pipeline.h"
#endif

int main(int argc, char** argv) {
  const char* root = std::getenv("KELV_HOST_ROOT");
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr, "kelv-demo-core-installer: KELV_HOST_ROOT is not set\n");
    return 70;
  }
  std::string folder = root;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  folder += "/var/log";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);

  const nlohmann::json record = {
      {"argv", std::vector<std::string>(argv, argv + argc)},
      {"exe", kelv::compat::current_executable_path(kelv::compat::deleted_mark::kept)},
      {"uid", ::getuid()},
      {"pid", ::getpid()}};
  const std::string line =
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::string path = folder + "/kelv-core-installer.jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "kelv-demo-core-installer: cannot write %s\n", path.c_str());
    return 70;
  }
  ::close(fd);

#ifdef KELV_DEMO_PROMOTE
  try {
    kelv::pipeline::pipeline(kelv::pipeline::default_configuration({}, nullptr)).promote_build();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelv-demo-promoting-core-installer: %s\n", e.what());
    return 70;
  }
#endif

  const char* status = std::getenv("KELV_DEMO_EXIT_STATUS");
  return status ? std::atoi(status) : 0;
}
