#pragma once
// A scratch host root: KELV_HOST_ROOT points at a fresh, empty folder for the life of the object,
// with a host facts file of the test's own when one is given. The previous root (or its absence)
// and the host facts read under it come back at the end, so tests in one process do not see each
// other's roots.
//
//   kelv::testing::host_root root(R"({"console_user": "nobody"})");
//   root.write("Users/Shared/x.json", "{}");

#include <optional>
#include <string>

#include "compat/core/host_facts.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/scratch.h"

namespace kelv::testing {

class host_root {
 public:
  // Without facts no host.json is written: every fact takes its default.
  explicit host_root(std::optional<std::string> facts = std::nullopt) {
    if (facts) {
      write_facts(*facts);
    } else {
      kelv::compat::reload_host_facts();
    }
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
    write_file(m_dir / relative, text);
    kelv::compat::reload_host_facts();
  }

  const std::string& path() const { return m_dir.path(); }
  std::string operator/(const std::string& name) const { return m_dir / name; }

 private:
  scratch_dir m_dir;
  scoped_environment m_variable{"KELV_HOST_ROOT", m_dir.path()};
};

}  // namespace kelv::testing
