/*
 * Turns a downloaded capsule into a whole one on disk, choosing the route by its form. The xz and
 * delta routes share one order: reserve the target with create_private_file, let the writer reopen
 * it by name, and delete the input last, so that a throw on the way leaves the input in place.
 * They bound the output differently. The xz route checks the running count in its callback, while
 * the delta route, whose callback counts delta bytes, writes through limited_file_buf.
 */
#include "capsule/capsule_restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <streambuf>

#include "capsule/xdelta_patcher.h"
#include "capsule/xz_decompression.h"
#include "filesystem/extras.h"
#include "filesystem/operations.h"
#include "log/log.h"

namespace kelv::pipeline {

namespace {

// `path` is what gets unlinked and `named` is only what the log shows; the two differ when a
// failed xz restore drops its target but reports the source.
void remove_file(const std::string& path, const std::string& named) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // Saved first, because the calls made while logging may change errno.
    const int error = errno;
    KELV_LOG_WARN("Failed to remove compressed local file %s. Error code: %d Error message: %s",
                  named.c_str(), error, std::strerror(error));
  }
}

// Writes to a file and refuses (a short write) whatever would pass `limit` bytes.
class limited_file_buf : public std::streambuf {
 public:
  limited_file_buf(const std::string& path, std::uint64_t limit) : m_limit(limit) {
    m_file.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
  }
  bool is_open() const { return m_file.is_open(); }
  bool exceeded() const { return m_exceeded; }
  // Closing flushes what the filebuf still holds, so a write error can first show up here.
  bool close() { return m_file.close() != nullptr; }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    // A piece is refused whole, never cut. With a limit of 10 and 8 bytes written, a piece of 4
    // writes nothing and leaves the count at 8, while a piece of 2 still fits and reaches exactly
    // 10.
    if (m_written + static_cast<std::uint64_t>(count) > m_limit) {
      m_exceeded = true;
      return 0;
    }
    const auto put = m_file.sputn(data, count);
    m_written += static_cast<std::uint64_t>(put);
    return put;
  }
  // No put area is ever set, so single characters arrive here one by one and pass the same limit
  // check. An eof argument carries no character and is answered with success.
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

 private:
  std::filebuf m_file;
  std::uint64_t m_limit;
  std::uint64_t m_written = 0;
  // Tells a refusal at the limit from a failed disk write, since the stream sees a short write in
  // both cases.
  bool m_exceeded = false;
};

}  // namespace

std::string private_temp_file_name() {
  return (kelv::filesystem::temp_directory_path() /
          kelv::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%"))
      .string();
}

bool create_private_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

std::string restored_xz_path(const std::string& source) {
  return kelv::filesystem::path(source).replace_extension("decompressed").string();
}

std::string restore_from_xz(const std::string& source, std::uint64_t limit,
                            const restore_progress& progress) {
  const std::string target = restored_xz_path(source);
  // This stays outside the try block: when the name is already taken, the handler below would
  // delete a file this call did not make.
  if (!create_private_file(target)) {
    throw std::runtime_error("Cannot create the decompressed file " + target);
  }
  try {
    // The count includes the piece about to be written: nothing past the limit reaches the disk.
    xz_decompression::decompress(source, target, [&](unsigned long count) {
      // An output of exactly `limit` bytes passes; one byte more throws.
      if (count > limit) throw std::runtime_error(kUnpackedTooLarge);
      if (progress) progress(count);
    });
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Exception during XZ decompression: %s", e.what());
    remove_file(target, source);
    throw;
  }
  remove_file(source, source);
  return target;
}

std::string restore_from_delta(std::istream& installed, const std::string& delta,
                               std::uint64_t limit, const restore_progress& progress) {
  const std::string target = private_temp_file_name();
  if (!create_private_file(target)) {
    throw std::runtime_error("Cannot create the patched file " + target);
  }
  try {
    std::ifstream patch(delta, std::ios::binary);
    if (!patch) throw xdelta_exception("Cannot open the delta");
    limited_file_buf out_buf(target, limit);
    if (!out_buf.is_open()) throw xdelta_exception("Cannot open the patch target");
    std::ostream out(&out_buf);
    // The stream may come with eof or fail bits from earlier reading, and seekg does nothing on a
    // failed stream.
    installed.clear();
    installed.seekg(0);
    try {
      // The delta's bytes measure the progress; the output's size is bounded by out_buf.
      xdelta_patcher().patch(&installed, &patch, &out, [&progress](unsigned long count) {
        if (progress) progress(count);
      });
    } catch (...) {
      // Whatever the patcher threw after a refused write is only a consequence, so the size error
      // takes its place.
      if (out_buf.exceeded()) throw std::runtime_error(kUnpackedTooLarge);
      throw;
    }
    // Closed by hand because the destructor could not report a failed flush, and the delta would
    // then be removed although the output is incomplete.
    if (!out_buf.close()) throw xdelta_exception("Cannot write the patch target");
  } catch (const std::exception& e) {
    KELV_LOG_ERROR("Exception during XDelta3 patching: %s", e.what());
    remove_file(target, target);
    throw;
  } catch (...) {
    KELV_LOG_ERROR("General exception during XDelta3 patching: %s", "not a std::exception");
    remove_file(target, target);
    // Something that is no std::exception is replaced here, so callers need to catch only that
    // family.
    throw xdelta_exception("Caught general exception during XDelta3 patching");
  }
  remove_file(delta, delta);
  return target;
}

void remove_capsule_file(const std::string& path) {
  if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    KELV_LOG_WARN("Failed to remove temporary file %s (%d)", path.c_str(), errno);
  }
}

void copy_capsule(std::istream& entry, const std::string& path) {
  if (!create_private_file(path)) {
    throw std::runtime_error("the temporary file cannot be created");
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << entry.rdbuf();
}

std::string restore_capsule(capsule_form form, const std::string& file, std::istream* installed,
                            std::uint64_t limit, const restore_progress& progress) {
  switch (form) {
    case capsule_form::xz:
      return restore_from_xz(file, limit, progress);
    case capsule_form::delta:
      KELV_LOG_DEBUG("Unpacking differential download");
      if (installed == nullptr) throw xdelta_exception("No cached depot to patch");
      return restore_from_delta(*installed, file, limit, progress);
    case capsule_form::plain:
      break;
  }
  // A plain capsule is already whole: no file is made or removed, and neither `limit` nor
  // `progress` comes into play.
  return file;
}

}  // namespace kelv::pipeline
