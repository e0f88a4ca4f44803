#pragma once
// A scratch host root: KELV_HOST_ROOT points at a fresh, empty folder for the life of the object,
// with a host facts file of the test's own when one is given. The previous root (or its absence)
// and the host facts read under it come back at the end, so tests in one process do not see each
// other's roots; a root made inside another's lifetime gives the outer one back.
//
//   kelv::testing::host_root root(R"({"console_user": "nobody"})");
//   root.write("Users/Shared/x.json", "{}");
//
// host_root(host_root::at{folder}) names a folder the test made instead (a link to another root,
// a path with a shell's special characters): it is neither emptied nor removed.

#include <optional>
#include <string>
#include <utility>

#include "compat/core/host_facts.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/scratch.h"

namespace kelv::testing {

class host_root {
 public:
  // An existing folder the caller owns.
  struct at {
    std::string folder;
  };

  // Without facts no host.json is written: every fact takes its default.
  explicit host_root(std::optional<std::string> facts = std::nullopt)
      : m_dir(std::in_place), m_path(m_dir->path()) {
    start(facts);
  }
  explicit host_root(at existing, std::optional<std::string> facts = std::nullopt)
      : m_path(std::move(existing.folder)) {
    start(facts);
  }
  ~host_root() {
    m_variable.restore();
    kelv::compat::reload_host_facts();
  }
  host_root(const host_root&) = delete;
  host_root& operator=(const host_root&) = delete;

  // Writes "etc/kelv/host.json" and makes the next host facts query read it.
  void write_facts(const std::string& json) const { write("etc/kelv/host.json", json); }

  // Writes a file below the root (making its folders); host facts are read again afterwards.
  void write(const std::string& relative, const std::string& text) const {
    write_file(*this / relative, text);
    kelv::compat::reload_host_facts();
  }

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  void start(const std::optional<std::string>& facts) const {
    if (facts) {
      write_facts(*facts);
    } else {
      kelv::compat::reload_host_facts();
    }
  }

  std::optional<scratch_dir> m_dir;  // none for a folder of the caller's
  std::string m_path;
  scoped_environment m_variable{"KELV_HOST_ROOT", m_path};
};

}  // namespace kelv::testing
