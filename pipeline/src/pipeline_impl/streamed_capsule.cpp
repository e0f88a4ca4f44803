#include "pipeline_impl/streamed_capsule.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "capsule/capsule_restore.h"
#include "capsule/file_io.h"
#include "capsule/xz_decompression.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "log/log.h"
#include "validators/detail/sha256_stream.h"

namespace kelv::pipeline {

namespace {

// The download is read in pieces of at most this size: the decoder's output for a piece of the
// encrypted capsule is about as large, so the stream's buffers stay this small however far the
// download runs ahead of it.
constexpr std::size_t kPiece = 262144;
// How often the download's file is looked at again while nothing is written: the downloader does
// not say when it wrote.
constexpr std::chrono::milliseconds kDownloadPoll{2};
// How often a download queued behind others is looked for before it starts.
constexpr std::chrono::milliseconds kStartPoll{20};

void remove_folder(const std::string& folder) {
  std::error_code ignored;
  kelv::filesystem::remove_all(folder, ignored);
}

}  // namespace

streamed_capsule::streamed_capsule(std::string name, std::string xz, std::uint64_t size,
                                   std::shared_ptr<pipeline_read_only_storage> storage)
    : m_name(std::move(name)),
      m_xz(std::move(xz)),
      m_capsule(restored_xz_path(m_xz)),
      m_folder(unpacking_folder(m_xz)),
      m_size(size),
      m_storage(std::move(storage)),
      m_download(std::make_shared<growing_file>(kDownloadPoll)),
      m_restored(std::make_shared<growing_file>()) {
  remove_capsule_file(m_capsule);
  remove_folder(m_folder);
  if (!create_private_file(m_capsule)) {
    m_restore_failure = "Cannot create the decompressed file " + m_capsule;
    return;
  }
  m_restorer = std::thread([this] { restore(); });
}

std::string streamed_capsule::unpacking_folder(const std::string& xz) {
  return kelv::filesystem::path(xz).replace_extension("unpacking").string();
}

streamed_capsule::~streamed_capsule() {
  m_download->abort();
  m_restored->abort();
  join();
  if (!m_handed) {
    remove_capsule_file(m_capsule);
    remove_folder(m_folder);
  }
}

void streamed_capsule::join() {
  // The restorer starts the unpacker: joined first, it has done so or never will.
  if (m_restorer.joinable()) m_restorer.join();
  if (m_unpacker.joinable()) m_unpacker.join();
}

void streamed_capsule::restore() {
  try {
    // The download creates its file once its transfer starts; until then the stream holds no
    // buffer and no second thread.
    while (::access(m_xz.c_str(), F_OK) != 0) {
      if (m_download->ended()) throw io_exception("Failed to open file");
      std::this_thread::sleep_for(kStartPoll);
    }
    file_reader in(m_xz, kPiece, m_download);
    file_writer out(m_capsule);
    m_unpacker = std::thread([this] { unpack(); });
    xz_decompression decoder;
    detail::sha256_stream digest;
    const auto drain = [&] {
      bool grew = false;
      while (decoder.next()) {
        const auto& piece = decoder.buffer();
        if (piece.empty()) continue;
        if (piece.size() > m_size - m_written) throw std::runtime_error(kUnpackedTooLarge);
        m_written += piece.size();
        digest.update(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
        out.write(piece);
        grew = true;
      }
      if (grew) {
        out.flush();
        m_restored->grew();
      }
    };
    while (in.read_some(kPiece) && in.next()) {
      decoder.decompress(in.buffer());
      drain();
    }
    decoder.finalize();
    drain();
    m_digest = digest.finish();
    m_restored->end();
  } catch (const std::exception& e) {
    m_restore_failure = e.what();
    m_digest.clear();
    m_restored->abort();
  }
}

void streamed_capsule::unpack() {
  try {
    iceberg_capsule capsule(m_capsule, m_storage, m_restored, m_size);
    m_entries = capsule.unpack_archive(m_folder, m_size);
    m_unpacked = true;
  } catch (const std::exception& e) {
    m_unpack_failure = e.what();
    m_entries.clear();
  }
}

streamed_capsule::made streamed_capsule::finish() {
  m_download->end();
  join();
  m_handed = true;
  made result;
  if (m_restore_failure.empty()) {
    result.capsule = m_capsule;
    result.digest = m_digest;
    result.size = m_written;
  } else {
    KELV_LOG_DEBUG("The capsule of %s is restored from its whole download: %s", m_name.c_str(),
                   m_restore_failure.c_str());
    remove_capsule_file(m_capsule);
  }
  if (m_restore_failure.empty() && m_unpacked) {
    result.folder = m_folder;
    result.entries = std::move(m_entries);
  } else {
    if (m_restore_failure.empty()) {
      KELV_LOG_DEBUG("The capsule of %s is unpacked once it is checked: %s", m_name.c_str(),
                     m_unpack_failure.c_str());
    }
    remove_folder(m_folder);
  }
  return result;
}

}  // namespace kelv::pipeline
