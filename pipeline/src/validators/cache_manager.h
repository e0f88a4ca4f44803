#pragma once
// The depot cache: verified depot capsules kept in one folder, each under its SHA-256 digest (its
// depot's `mac`), so that a later build's depot can be patched against the installed one.
//
//   kelv::pipeline::simple_cache_manager cache;           // <updater storage>/cache
//   cache.add(mac, capsule_stream);                      // false when not added
//   if (auto entry = cache.find(mac)) { ... read *entry ... }
//
// Contract of simple_cache_manager:
//  - Names: a depot hash is usable when it is not empty and holds only ASCII letters and digits;
//    any other name is refused with false or null before the folder is touched, so no name can
//    reach outside the cache folder.
//  - Integrity: the cache keeps only entries whose content hashes to their name (letter case
//    ignored). `add` hashes the content while it copies it and keeps it only when the digest
//    equals the name; an entry already under the name is kept when its own content matches and
//    replaced by the verified copy otherwise. A name that is not 64 hexadecimal digits can never
//    be added. `add_verified` takes the digest its caller computed from the same bytes, checks it
//    against the name and copies without hashing again: it is for content the process has read
//    and hashed itself from a file no one else writes, never for a stream from outside.
//    `add_checked` hashes while it copies as `add` does and hands the digest to the caller's check
//    before the entry is stored, so content from outside is read once for the cache and the
//    caller's checks of the same bytes.
//  - What a failure leaves: `add` copies into a new temporary file in the cache folder and, only
//    when it is complete and verified, flushes it to the disk, renames it to the name (never over
//    an entry that appeared there meanwhile) and flushes the folder; any failure, or a process
//    killed while copying, leaves nothing under the name (a killed copy leaves a temporary file
//    whose name is no depot hash, pruned with the other old files).
//  - Nothing throws for filesystem trouble: every failure is logged and answered with false or
//    null.
//  - Links: an entry's file is never written again once stored (a replacement is a new file
//    renamed over it), so `link` hands out a second name for the same checked bytes instead of
//    a copy.
//  - Threads: every operation takes the cache's lock as writer, so they run one at a time from any
//    threads. A stream handed out by `find` keeps the cache's use count up until it is destroyed;
//    it may be read and destroyed on any thread, and the cache must outlive it. `prune` does
//    nothing while a stream lives; `remove` does not wait for streams (an open stream keeps
//    reading the removed file).
//  - Ages: an entry's last-modification time is its age, set when it is added and refreshed by
//    every `find`; `prune` removes the entries older than 7 days.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "utils/threading.h"

namespace boost::filesystem {
class path;
}

namespace kelv::pipeline {

class cache_manager {
 public:
  virtual ~cache_manager() = default;

  // Stores `content` under `hash`; true when the entry was written.
  virtual bool add(const std::string& hash, std::istream& content) = 0;
  // Stores `content` under `hash` when `digest` (the content's SHA-256 digest in bytes, computed
  // by the caller from these same bytes) is the one `hash` names; true when the entry was written.
  virtual bool add_verified(const std::string& hash, std::istream& content,
                            const std::string& digest) = 0;
  // Stores `content` under `hash` as `add` does, once `accept` returned true for the content's
  // SHA-256 digest (in bytes); `accept` is called once the copy is whole and before anything is
  // stored under the name. Not called when an entry under the name is kept or the copy fails.
  virtual bool add_checked(const std::string& hash, std::istream& content,
                           const std::function<bool(const std::string& digest)>& accept) = 0;
  // A stream over the entry, or null when there is none.
  virtual std::unique_ptr<std::istream> find(const std::string& hash) = 0;
  // Makes `path`, a name that does not exist yet, a hard link to the entry; false when there is no
  // entry or the link cannot be made (another file system, for one).
  virtual bool link(const std::string& hash, const std::string& path) = 0;
  // True when nothing by that name is left.
  virtual bool remove(const std::string& hash) = 0;
  // Removes old entries; true when the walk over the cache completed.
  virtual bool prune() = 0;
};

class simple_cache_manager : public cache_manager {
 public:
  class returned_ifstream;

  // A cache over the folder "cache" of the updater storage folder; creates the folder.
  simple_cache_manager();
  // A cache over `folder`; creates it.
  explicit simple_cache_manager(const boost::filesystem::path& folder);
  ~simple_cache_manager() override;

  // Creates `folder` with its missing parents (a failure is logged) and makes it the cache folder.
  void set_cache_folder(const boost::filesystem::path& folder);

  bool add(const std::string& hash, std::istream& content) override;
  bool add_verified(const std::string& hash, std::istream& content,
                    const std::string& digest) override;
  bool add_checked(const std::string& hash, std::istream& content,
                   const std::function<bool(const std::string& digest)>& accept) override;
  std::unique_ptr<std::istream> find(const std::string& hash) override;
  bool link(const std::string& hash, const std::string& path) override;
  bool remove(const std::string& hash) override;
  // Waits up to 500 ms for the streams handed out to be destroyed (false when some still live),
  // then removes every file of the cache folder older than the maximum age.
  bool prune() override;

 private:
  void set_cache_folder_(const boost::filesystem::path& folder);  // caller holds m_lock
  // Every add: `digest` is null when the content is to be hashed while it is copied; `accept`,
  // when not null, is asked with that digest before the entry is stored.
  bool add_entry(const std::string& hash, std::istream& content, const std::string* digest,
                 const std::function<bool(const std::string&)>* accept);
  // Copies `content` into `entry` through a verified temporary file; caller holds m_lock.
  bool write_entry(const std::string& hash, const std::string& entry, std::istream& content,
                   const std::string* digest,
                   const std::function<bool(const std::string&)>* accept);

  std::string m_folder_name = "cache";
  std::uint64_t m_maximum_age = 604800;  // seconds
  std::string m_cache_folder;
  utils::threading::RWLock m_lock;
  utils::threading::ReferenceCounter m_use_count;
};

}  // namespace kelv::pipeline
