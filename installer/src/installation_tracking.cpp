/*
 * Adds installed files and folders to the installation record without duplicates. The index
 * remembers digests with their positions, folder paths, and how many entries of each list it has
 * read, so a call reads only what was appended since. installer::install clears the record and
 * resets the index together, because the counts alone reveal only a list that became shorter.
 */
#include "installer/src/installation_tracking.h"

#include "digest/crypto.h"
#include "installer/src/engine.h"
#include "kelv/common_protocol/installer.pb.h"

namespace kelv::installer {

using kelv::protocol::installer::Installation;

void installation_index::reset() {
  m_files.clear();
  m_files_seen = 0;
  m_folders.clear();
  m_folders_seen = 0;
}

void installation_index::sync_files(const Installation& record) {
  // With 5 entries seen and 2 left, positions 2 to 4 would lie past the end, so indexing restarts
  // at 0.
  if (record.files_size() < m_files_seen) {
    m_files.clear();
    m_files_seen = 0;
  }
  for (; m_files_seen < record.files_size(); ++m_files_seen) {
    // emplace keeps an earlier position: the first entry with a digest is the one a scan finds.
    m_files.emplace(record.files(m_files_seen).sha256(), m_files_seen);
  }
}

void installation_index::sync_folders(const Installation& record) {
  if (record.folders_size() < m_folders_seen) {
    m_folders.clear();
    m_folders_seen = 0;
  }
  for (; m_folders_seen < record.folders_size(); ++m_folders_seen) {
    m_folders.insert(record.folders(m_folders_seen).path());
  }
}

void installation_index::track_file(Installation& record, const std::string& path,
                                    bool register_library) {
  const std::string digest = kelv::util::crypto::sha256(path);
  sync_files(record);
  auto found = m_files.find(digest);
  if (found != m_files.end() && record.files(found->second).sha256() != digest) {
    // The lists changed under the index: start again from the record itself.
    reset();
    sync_files(record);
    found = m_files.find(digest);
  }
  // Content decides, not path: a second file with the same digest adds no entry, the first path
  // stays, and the flag takes the latest value.
  if (found != m_files.end()) {
    record.mutable_files(found->second)->set_register_library(register_library);
    return;
  }
  auto* entry = record.add_files();
  entry->set_path(path);
  entry->set_sha256(digest);
  entry->set_register_library(register_library);
  // The old count is the new entry's position: with 3 seen, the digest maps to 3 and the count
  // becomes 4, so the next sync skips it.
  m_files.emplace(digest, m_files_seen++);
}

void installation_index::track_folder(Installation& record, const std::string& path) {
  sync_folders(record);
  // Paths are compared as exact text, so two spellings of one folder give two entries.
  if (m_folders.count(path) != 0) return;
  record.add_folders()->set_path(path);
  m_folders.insert(path);
  ++m_folders_seen;
}

void installer::_track_file(const kelv::filesystem::path& path, bool register_library) {
  m_installation_index.track_file(*m_installation, path.string(), register_library);
}

void installer::_track_folder(const kelv::filesystem::path& path) {
  m_installation_index.track_folder(*m_installation, path.string());
}

bool installer::_register_product(const kelv::protocol::installer::Installer&, const std::string&) {
  return true;
}

bool installer::_install_shortcut(const kelv::protocol::installer::Shortcut&) { return true; }

bool installer::_register_library(const kelv::protocol::installer::Installer_File&,
                                  const kelv::protocol::updates::Depot&) {
  return true;
}

bool installer::_install_driver(const kelv::protocol::installer::DriverPackage& package) {
  return _manage_driver(package, true);
}

}  // namespace kelv::installer
