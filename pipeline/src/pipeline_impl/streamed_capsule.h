#pragma once
// A compressed capsule restored, hashed and unpacked while its download still writes it.
//
//   streamed_capsule stream(name, xz_path, size, storage);   // as the download is queued
//   ...                                                        // the download writes xz_path
//   streamed_capsule::made made = stream.finish();             // once it ended whole
//
// Two threads follow the download once it started. One decodes the ".xz" file as it grows into the
// capsule "<stem>.decompressed" beside it (restored_xz_path), hashing every byte it writes; the
// other unpacks that capsule as it grows into the folder "<stem>.unpacking" beside it (private as
// long as its parent folder is).
// Nothing is checked here: the road checks the digest and a signature, and only then places the
// folder in the depot's (place_unpacked_depot) or drops it.
//
// A stage that fails stops quietly and leaves its part to the road, which then works from the
// download as it does without a stream and reports what fails: a failed restore leaves neither
// the capsule nor the folder, a failed unpack leaves no folder. The capsule may not pass `size`
// bytes ("Unpacked depot exceeds its size"), nor its entries the bound unpack_archive sets from it.
// Files an earlier stream of the same download left are removed first.
//
// Destruction stops both threads and removes what they made unless finish() handed it over. The
// ".xz" file itself is never changed. finish() is called once, from any thread; destruction may
// follow it or take its place.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capsule/iceberg_capsule.h"

namespace kelv::pipeline {

class growing_file;
class pipeline_read_only_storage;

class streamed_capsule {
 public:
  struct made {
    // The whole capsule and its SHA-256 digest (the raw bytes); both empty when its restore failed.
    std::string capsule;
    std::string digest;
    std::uint64_t size = 0;
    // The folder holding every entry of that capsule; empty when its unpack or restore failed.
    std::string folder;
    std::vector<file_entry> entries;
  };

  // `name` names the depot in log lines.
  streamed_capsule(std::string name, std::string xz, std::uint64_t size,
                   std::shared_ptr<pipeline_read_only_storage> storage);
  ~streamed_capsule();
  streamed_capsule(const streamed_capsule&) = delete;
  streamed_capsule& operator=(const streamed_capsule&) = delete;

  // The download ended and its file is whole: waits for both stages to end and hands over what
  // they made.
  made finish();

  // The folder a stream of the download `xz` unpacks into: "<stem>.unpacking".
  static std::string unpacking_folder(const std::string& xz);

 private:
  void restore();
  void unpack();
  void join();

  std::string m_name;
  std::string m_xz;
  std::string m_capsule;
  std::string m_folder;
  std::uint64_t m_size;
  std::shared_ptr<pipeline_read_only_storage> m_storage;
  std::shared_ptr<growing_file> m_download;
  std::shared_ptr<growing_file> m_restored;
  // Set by the stages before they end; read after they were joined.
  std::string m_digest;
  std::uint64_t m_written = 0;
  std::vector<file_entry> m_entries;
  std::string m_restore_failure;
  std::string m_unpack_failure;
  bool m_unpacked = false;
  bool m_handed = false;
  std::thread m_restorer;
  std::thread m_unpacker;
};

}  // namespace kelv::pipeline
