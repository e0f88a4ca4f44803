#pragma once
// A scratch host root for the platform-layer tests: KELV_HOST_ROOT points at a fresh folder
// (readable by every user) for the life of the object, with a host facts file of the test's own.

#include <stdlib.h>

#include <string>

#include "compat/iokit/host_facts.h"
#include "support/files.h"
#include "support/nobody.h"
#include "support/scratch.h"

namespace kelv::compat::testing {

class ScratchRoot {
 public:
  ScratchRoot() {
    ::setenv("KELV_HOST_ROOT", m_dir.path().c_str(), 1);
    reload_host_facts();
  }
  ~ScratchRoot() {
    ::unsetenv("KELV_HOST_ROOT");
    reload_host_facts();
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  // Writes the file (making its folders) and forgets the host facts read so far.
  void write(const std::string& relative, const std::string& text) const {
    kelv::testing::write_file(m_dir / relative, text);
    reload_host_facts();
  }
  void write_facts(const std::string& json) const { write("etc/kelv/host.json", json); }

  const std::string& path() const { return m_dir.path(); }
  std::string operator/(const std::string& name) const { return m_dir / name; }

 private:
  kelv::testing::scratch_dir m_dir;
};

// Runs `body` in a forked child as nobody.
using kelv::testing::run_as_nobody;

}  // namespace kelv::compat::testing
