#pragma once
// Where a settings store keeps its document text. An implementation holds no lock of its own:
// callers serialise their calls. Failures leave as exceptions derived from std::runtime_error.

#include <cstddef>
#include <string>
#include <utility>

namespace kelv::settings_storage {

class storage_base {
 public:
  storage_base(std::string identifier, bool snapshots_enabled)
      : m_identifier(std::move(identifier)), m_snapshots_enabled(snapshots_enabled) {}
  virtual ~storage_base() = default;
  storage_base(const storage_base&) = delete;
  storage_base& operator=(const storage_base&) = delete;

  // The document cut to at most `n` bytes.
  virtual std::string read(std::size_t n) = 0;
  // The document; "" when none was written yet.
  virtual std::string read_all() = 0;
  virtual void write(const std::string& text) = 0;
  // Keeps a copy of the current document under a new random identifier, which it returns.
  virtual std::string make_snapshot(const std::string& label) = 0;
  // Makes the snapshot with that identifier the current document.
  virtual void restore_snapshot(const std::string& uuid) = 0;
  // "Storage configuration:\n\tIdentifier: <identifier>\n\tSnapshots enabled: <1|0>\n".
  virtual std::string dump_configuration();

  const std::string& identifier() const { return m_identifier; }
  bool snapshots_enabled() const { return m_snapshots_enabled; }

 protected:
  std::string m_identifier;
  bool m_snapshots_enabled;
};

}  // namespace kelv::settings_storage
