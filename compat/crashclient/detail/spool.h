#pragma once
// The envelope files of one database folder: "<database>/envelopes/", one file per kept event,
// named so that the names sort in capture order.
//
// The database folder is made when missing (0700, missing parents too); it and the envelopes
// folder must be real folders (a link is refused, never followed) owned by the caller, and the
// envelopes folder is kept at 0700. Every later operation goes through the descriptors opened
// here, so a folder swapped afterwards is never written through. A file is written under a
// temporary name made with O_CREAT|O_EXCL|O_NOFOLLOW (0600) and renamed into place, so a
// reader never sees half an envelope. Safe from any thread.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelv::compat::crashclient::detail {

class spool {
 public:
  // Throws std::runtime_error naming the folder and the cause when it cannot be used.
  explicit spool(const std::string& database);
  ~spool();
  spool(const spool&) = delete;
  spool& operator=(const spool&) = delete;

  // Descriptor of the database folder (owned by the spool).
  int database_fd() const { return m_database_fd; }
  const std::string& database() const { return m_database; }

  // Writes one envelope file; false when `limit` files are already there or the write failed.
  bool write(const std::string& envelope, std::size_t limit);
  // The envelope files' names, oldest first.
  std::vector<std::string> list() const;
  std::optional<std::string> read(const std::string& name) const;
  void remove(const std::string& name);

 private:
  std::string m_database;
  int m_database_fd = -1;
  int m_envelopes_fd = -1;
  std::mutex m_mutex;  // makes counting and writing one step for this process
  // Files counted when last listed, plus writes since; listed again when it reaches the limit
  // (other processes and the sender change the folder too).
  std::size_t m_count = 0;
};

}  // namespace kelv::compat::crashclient::detail
