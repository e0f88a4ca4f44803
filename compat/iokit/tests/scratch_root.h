#pragma once
// A scratch host root for the platform-layer tests: KELV_HOST_ROOT points at a fresh folder
// (readable by every user) for the life of the object, with a host facts file of the test's own.

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "compat/iokit/host_facts.h"

namespace kelv::compat::testing {

class ScratchRoot {
 public:
  ScratchRoot() {
    char tmpl[] = "/tmp/kelv-compat-XXXXXX";
    if (const char* made = ::mkdtemp(tmpl)) path_ = made;
    ::chmod(path_.c_str(), 0755);
    ::setenv("KELV_HOST_ROOT", path_.c_str(), 1);
    reload_host_facts();
  }
  ~ScratchRoot() {
    ::unsetenv("KELV_HOST_ROOT");
    reload_host_facts();
    std::system(("rm -rf '" + path_ + "'").c_str());
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  // Writes the file (making its folders) and forgets the host facts read so far.
  void write(const std::string& relative, const std::string& text) const {
    const std::string file = path_ + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << text;
    reload_host_facts();
  }
  void write_facts(const std::string& json) const { write("etc/kelv/host.json", json); }

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs `body` in a forked child as nobody (65534); its exit code, -1 when it did not exit.
inline int run_as_nobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace kelv::compat::testing
