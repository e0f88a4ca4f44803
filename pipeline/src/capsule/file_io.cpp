/*
 * Reads and writes files through C streams, and lets readers follow a file that is still being
 * written. Writer and readers share a growing_file, whose state changes under its mutex. Chunk
 * reads go through take() into the stream's buffer, while read_size() calls fill() directly; both
 * advance the same file position, so they must be called in the order the data is stored.
 */
#include "capsule/file_io.h"

#include <cerrno>

#include "filesystem/file_io.h"

namespace kelv::pipeline {

file_handler::file_handler(const std::string& path, const char* mode)
    : m_file(kelv::filesystem::fopen(path, mode)) {
  if (m_file == nullptr) {
    throw io_exception("Failed to open file");
  }
}

file_handler::~file_handler() {
  if (m_file != nullptr) {
    std::fclose(m_file);
  }
}

template <typename Change>
void growing_file::tell(Change change) {
  {
    std::lock_guard lock(m_mutex);
    change();
  }
  // Notified after the lock is released, so that woken readers do not block on it at once.
  m_changed.notify_all();
}

void growing_file::grew() {
  tell([this] { ++m_generation; });
}

void growing_file::end() {
  tell([this] { m_ended = true; });
}

void growing_file::abort() {
  tell([this] { m_aborted = true; });
}

bool growing_file::ended() {
  std::lock_guard lock(m_mutex);
  if (m_aborted) throw io_exception("Read aborted");
  return m_ended;
}

void growing_file::wait() {
  std::unique_lock lock(m_mutex);
  const std::uint64_t seen = m_generation;
  const auto changed = [&] { return m_aborted || m_ended || m_generation != seen; };
  // With a poll interval the wait can end though nothing changed, so the caller must look at the
  // file again, as fill() does by reading.
  if (m_poll.count() > 0) {
    m_changed.wait_for(lock, m_poll, changed);
  } else {
    m_changed.wait(lock, changed);
  }
  if (m_aborted) throw io_exception("Read aborted");
}

file_reader::file_reader(const std::string& path, std::size_t buffer_size,
                         std::shared_ptr<growing_file> growth)
    : file_handler(path, "rb"), buffered_stream(buffer_size), m_growth(std::move(growth)) {}

std::size_t file_reader::fill(std::uint8_t* at, std::size_t n, bool some, bool& at_end) {
  std::size_t got = 0;
  at_end = false;
  while (got < n) {
    // Asked before the read: once the writer is done, a short read is the end of the file.
    const bool whole = !m_growth || m_growth->ended();
    // The stream's end-of-file mark is sticky: unless it is cleared, fread may return nothing even
    // after the file has grown.
    std::clearerr(m_file);
    got += std::fread(at + got, 1, n - got, m_file);
    if (got < n && std::ferror(m_file)) {
      throw io_exception("Read error:" + std::to_string(errno));
    }
    if (got < n && whole) at_end = true;
    // Asked for 10 bytes with 4 there, a growing file returns 4 if `some` is set and waits
    // otherwise; a finished one returns 4 and reports the end.
    if (got == n || whole || (some && got > 0)) break;
    // Reached only while following a file: without m_growth, `whole` is true and the loop has
    // already ended.
    m_growth->wait();
  }
  return got;
}

bool file_reader::take(unsigned int n, bool some) {
  if (m_eof) {
    m_piece = false;
    return false;
  }
  m_buffer.resize(n);
  try {
    m_buffer.resize(fill(m_buffer.data(), n, some, m_eof));
  } catch (...) {
    m_buffer.clear();
    throw;
  }
  // A 10-byte file read in tens gives 10 bytes, then an empty piece that meets the end, and only
  // then false.
  m_piece = true;
  return true;
}

bool file_reader::read(unsigned int n) { return take(n, false); }

bool file_reader::read_some(unsigned int n) { return take(n, true); }

std::uint32_t file_reader::read_size() {
  unsigned char bytes[4];
  bool at_end = false;
  if (fill(bytes, sizeof bytes, false, at_end) != sizeof bytes) {
    throw io_exception("Failed to read_size");
  }
  // The bytes 01 02 00 00 give 1 + 2 * 256 = 513. Widening first keeps a top byte of 0x80 or more
  // from overflowing a signed int.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool file_reader::next() {
  const bool piece = m_piece;
  m_piece = false;
  return piece;
}

file_writer::file_writer(const std::string& path) : file_handler(path, "wb") {}

void file_writer::write(const std::vector<std::uint8_t>& data) {
  if (data.empty()) {
    return;
  }
  const std::size_t written = std::fwrite(data.data(), 1, data.size(), m_file);
  if (written != data.size() || std::ferror(m_file)) {
    throw io_exception("Write error:" + std::to_string(errno));
  }
}

// Written bytes may still sit in the C stream's buffer, so this must come before
// growing_file::grew(), and a full disk may show only here.
void file_writer::flush() {
  if (std::fflush(m_file) != 0) {
    throw io_exception("Write error:" + std::to_string(errno));
  }
}

}  // namespace kelv::pipeline
