/*
 * Stores streams as files named by their SHA-256 digest in one folder, and hands them out again as
 * streams or hard links. The three ways of adding differ only in who computes the digest and who
 * may refuse it; they meet in `add_entry`, which deals with whatever already has the name, and
 * `write_entry`, which copies, verifies and commits. The folder path is shared state guarded by
 * `m_lock`, and a use count of living streams holds back pruning.
 */
#include "validators/cache_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <istream>
#include <system_error>
#include <vector>

#include "compat/core/replace_file.h"
#include "compat/core/unique_fd.h"
#include "dalvo/paths.h"
#include "filesystem/operations.h"
#include "log/log.h"
#include "utils/string.h"
#include "validators/depot_verifier.h"
#include "validators/detail/sha256_stream.h"

namespace kelv::pipeline {

namespace {

// Bounds the memory a copy needs, however large the content is.
constexpr std::size_t copy_piece = 1024 * 1024;

// Spelled out as ranges because `std::isalnum` depends on the locale and is undefined for negative
// `char` values.
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Letters and digits only: such a name can only ever be a file directly in the cache folder.
bool is_valid_hash(const std::string& hash) {
  if (hash.empty()) return false;
  for (char c : hash) {
    if (!is_ascii_alnum(c)) return false;
  }
  return true;
}

// A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits; both letter cases pass, and the later
// comparisons ignore case to match.
bool is_sha256_text(const std::string& hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!is_ascii_hex(c)) return false;
  }
  return true;
}

// The gate in front of every operation that takes a name. It is wider than what can be added:
// "abc" passes here and may be looked up, linked or removed, but `add_entry` refuses it for not
// being a digest.
bool check_hash(const std::string& hash) {
  if (is_valid_hash(hash)) return true;
  KELV_LOG_ERROR("Invalid depot hash: %s\n", hash.c_str());
  return false;
}

// Takes the value rather than reading `errno`, so that callers can save it before other calls
// change it.
std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

// Ties the use count to the stream's lifetime. The destructor deliberately works without `m_lock`:
// `prune` holds that lock while it waits for the count to reach zero, so a destructor that needed
// it could not finish during the wait.
class simple_cache_manager::returned_ifstream : public boost::filesystem::basic_ifstream<char> {
 public:
  returned_ifstream(simple_cache_manager& cache, const boost::filesystem::path& path)
      : boost::filesystem::basic_ifstream<char>(path, std::ios_base::in | std::ios_base::binary),
        m_cache(&cache) {
    m_cache->m_use_count.Increment();
  }
  ~returned_ifstream() override { m_cache->m_use_count.Decrement(); }

 private:
  simple_cache_manager* m_cache;
};

simple_cache_manager::simple_cache_manager()
    : simple_cache_manager(
          boost::filesystem::path(configuration::paths::updater_storage_directory()) / "cache") {}

simple_cache_manager::simple_cache_manager(const boost::filesystem::path& folder) {
  set_cache_folder(folder);
}

simple_cache_manager::~simple_cache_manager() = default;

void simple_cache_manager::set_cache_folder(const boost::filesystem::path& folder) {
  utils::threading::WriterLockGuard guard(m_lock);
  set_cache_folder_(folder);
}

void simple_cache_manager::set_cache_folder_(const boost::filesystem::path& folder) {
  boost::system::error_code error;
  const bool created = boost::filesystem::create_directories(folder, error);
  // `create_directories` also returns false when the folder already exists, so only the error code
  // tells a failure. The path is taken over even then, and later operations report their own
  // errors against it.
  if (!created && error) {
    KELV_LOG_WARN("Failed to create cache folder %s. Error code: %d Error message: %s\n",
                  folder.string().c_str(), error.value(), error.message().c_str());
  }
  KELV_LOG_DEBUG("Cache folder is %s\n", folder.string().c_str());
  m_cache_folder = folder.string();
}

bool simple_cache_manager::add(const std::string& hash, std::istream& content) {
  return add_entry(hash, content, nullptr, nullptr);
}

bool simple_cache_manager::add_verified(const std::string& hash, std::istream& content,
                                        const std::string& digest) {
  return add_entry(hash, content, &digest, nullptr);
}

bool simple_cache_manager::add_checked(
    const std::string& hash, std::istream& content,
    const std::function<bool(const std::string& digest)>& accept) {
  return add_entry(hash, content, nullptr, &accept);
}

// Runs under the writer lock from the look at the existing entry to the commit. At most one of
// `digest` and `accept` is set by the callers here: neither for `add`, the first for
// `add_verified`, the second for `add_checked`.
bool simple_cache_manager::add_entry(const std::string& hash, std::istream& content,
                                     const std::string* digest,
                                     const std::function<bool(const std::string&)>* accept) {
  if (!check_hash(hash)) return false;
  utils::threading::WriterLockGuard guard(m_lock);
  if (!is_sha256_text(hash)) {
    KELV_LOG_ERROR("Cache entry %s is not a SHA-256 digest, no content can match it.\n",
                   hash.c_str());
    return false;
  }
  // A digest the caller computed is checked before the folder is touched.
  if (digest && !utils::string::IEquals(utils::string::ToHexString(*digest), hash)) {
    KELV_LOG_ERROR(
        "Failed to add cache entry %s: %s\n", hash.c_str(),
        ("the content's SHA-256 digest is " + utils::string::ToHexString(*digest)).c_str());
    return false;
  }
  const std::string entry = (boost::filesystem::path(m_cache_folder) / hash).string();
  struct stat existing {};
  // `lstat` looks at the name itself, so a symbolic link counts as something other than a regular
  // file and is replaced, even if its target has the right content.
  if (::lstat(entry.c_str(), &existing) == 0) {
    // The stored file is hashed anew on each attempt to add it. A match answers false, meaning
    // nothing was written, not that the entry is absent; `content` stays unread.
    if (S_ISREG(existing.st_mode) &&
        utils::string::IEquals(utils::string::ToHexString(depot_verifier_rsa::calc_digest(entry)),
                               hash)) {
      KELV_LOG_INFO("Cache entry %s already exists, not overwriting.\n", hash.c_str());
      return false;
    }
    KELV_LOG_WARN("Cache entry %s does not hold the content its name promises, replacing it.\n",
                  hash.c_str());
    std::error_code error;
    // Has to come before the copy, since the commit in `write_entry` keeps whatever is under the
    // name and would leave the damaged entry in place. A directory under the name goes as well.
    kelv::filesystem::remove_all(entry, error);
    if (error) {
      KELV_LOG_ERROR("Failed to add cache entry %s: %s\n", hash.c_str(),
                     ("cannot remove the damaged entry: " + error.message()).c_str());
      return false;
    }
  }
  KELV_LOG_DEBUG("Adding entry %s to local cache.\n", entry.c_str());
  return write_entry(hash, entry, content, digest, accept);
}

bool simple_cache_manager::write_entry(const std::string& hash, const std::string& entry,
                                       std::istream& content, const std::string* digest,
                                       const std::function<bool(const std::string&)>* accept) {
  const std::string& folder_text = m_cache_folder;
  std::string failure;
  try {
    const compat::unique_fd folder(::open(folder_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    compat::file_replacement file(folder.get());
    std::error_code ec;
    if (!folder) {
      failure = "cannot open " + folder_text + ": " + errno_text(errno);
    } else if (!file.create("." + hash + ".", 0644, ec)) {
      failure = "cannot create a new file in " + folder_text + ": " + ec.message();
    }
    const std::string temporary = folder_text + "/" + file.name();
    detail::sha256_stream hashing;
    std::vector<char> buffer(copy_piece);
    // The last read usually comes up short, which sets both the end and fail bits and stops the
    // loop, while `gcount` still gives the bytes to keep. Content of 2.5 MiB takes reads of 1, 1
    // and 0.5 MiB; exactly 2 MiB takes a third read of 0 bytes.
    while (failure.empty() && content) {
      content.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const auto count = static_cast<std::size_t>(content.gcount());
      if (!digest) hashing.update(std::string_view(buffer.data(), count));
      if (!file.write(std::string_view(buffer.data(), count), ec)) {
        failure = "cannot write " + temporary + ": " + ec.message();
      }
    }
    // The loop also stops when the stream breaks, or never starts if it arrives failed. Only a
    // clean end of file proves that the copy is whole.
    if (failure.empty() && (content.bad() || !content.eof())) {
      failure = "reading the content failed";
    }
    if (failure.empty() && !digest) {
      const std::string computed = hashing.finish();
      // The caller's own checks of the copied bytes come first: a refusal is theirs to log.
      if (accept && !(*accept)(computed)) return false;
      const std::string actual = utils::string::ToHexString(computed);
      if (!utils::string::IEquals(actual, hash)) {
        failure = "the content's SHA-256 digest is " + actual;
      }
    }
    // An entry that appeared meanwhile under the name is kept: it went through the same checks.
    if (failure.empty() &&
        !file.commit(hash, compat::sync_rule::durable, ec, compat::existing_rule::kept)) {
      failure = "cannot store " + temporary + " as " + entry + ": " + ec.message();
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure.empty()) return true;
  KELV_LOG_ERROR("Failed to add cache entry %s: %s\n", hash.c_str(), failure.c_str());
  return false;
}

std::unique_ptr<std::istream> simple_cache_manager::find(const std::string& hash) {
  if (!check_hash(hash)) return nullptr;
  // A writer lock although this is a lookup: `prune` must not run between the check of the file
  // and the moment the stream is counted.
  utils::threading::WriterLockGuard guard(m_lock);
  const boost::filesystem::path entry = boost::filesystem::path(m_cache_folder) / hash;
  struct stat status {};
  if (::stat(entry.c_str(), &status) != 0) {
    const int error = errno;
    // A missing entry is an ordinary cache miss and is logged as information; other causes are
    // errors.
    if (error == ENOENT) {
      KELV_LOG_INFO("Entry %s doesn't exist in local cache.\n", hash.c_str());
    } else {
      KELV_LOG_ERROR("Cannot retrieve entry %s from local cache: %d: %s\n", hash.c_str(), error,
                     errno_text(error).c_str());
    }
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    KELV_LOG_ERROR("Cannot retrieve entry %s from local cache: %d: %s\n", hash.c_str(), 0,
                   "not a regular file");
    return nullptr;
  }
  KELV_LOG_DEBUG("Returning stream to %s from local cache.\n", entry.string().c_str());
  // Null times set the modification time to now, which restarts the age that `prune` measures. If
  // this fails the stream is still returned, only with the old age.
  if (::utimensat(AT_FDCWD, entry.c_str(), nullptr, 0) != 0) {
    const int error = errno;
    KELV_LOG_ERROR(
        "Could not update last write time for entry %s, this will likely result in the cached "
        "file being prematurely deleted: %d: %s\n",
        hash.c_str(), error, errno_text(error).c_str());
  }
  // If the file cannot be opened, the result is not null but a stream in a failed state, so
  // callers should test the stream as well as the pointer.
  return std::make_unique<returned_ifstream>(*this, entry);
}

// Does not refresh the entry's age. The new name shares the file itself, so its bytes stay
// reachable through `path` after `prune` or `remove` drops the cache's name, and writing through
// `path` would change the entry too.
bool simple_cache_manager::link(const std::string& hash, const std::string& path) {
  if (!check_hash(hash)) return false;
  utils::threading::WriterLockGuard guard(m_lock);
  const std::string entry = (boost::filesystem::path(m_cache_folder) / hash).string();
  // Only a regular file is an entry; linkat without AT_SYMLINK_FOLLOW links the name itself.
  struct stat status {};
  if (::lstat(entry.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      ::linkat(AT_FDCWD, entry.c_str(), AT_FDCWD, path.c_str(), 0) != 0) {
    const int error = errno;
    KELV_LOG_DEBUG("Cache entry %s cannot be linked as %s: %s\n", hash.c_str(), path.c_str(),
                   errno_text(error).c_str());
    return false;
  }
  return true;
}

bool simple_cache_manager::remove(const std::string& hash) {
  if (!check_hash(hash)) return false;
  utils::threading::WriterLockGuard guard(m_lock);
  const std::string entry = (boost::filesystem::path(m_cache_folder) / hash).string();
  std::error_code error;
  kelv::filesystem::remove_all(entry, error);
  // Only the error code decides the answer, so true does not prove that an entry existed.
  if (error) {
    KELV_LOG_WARN("Failed to remove local cache file %s. Error code: %d Error message: %s",
                  entry.c_str(), error.value(), error.message().c_str());
    return false;
  }
  KELV_LOG_DEBUG("Manually removed file %s from local cache.", entry.c_str());
  return true;
}

bool simple_cache_manager::prune() {
  utils::threading::WriterLockGuard guard(m_lock);
  // Holding the writer lock keeps `find` from handing out new streams, so during the wait the
  // count can only fall. Other operations are held up for as long as the wait lasts.
  if (!m_use_count.WaitForZero(std::chrono::milliseconds(500))) {
    KELV_LOG_WARN("Files from the cache are still in use, cannot prune.\n");
    return false;
  }
  try {
    // Collected first and deleted afterwards, so that the directory is not changed while the
    // iterator walks it.
    std::vector<boost::filesystem::path> candidates;
    const std::time_t now = std::time(nullptr);
    for (boost::filesystem::recursive_directory_iterator it(m_cache_folder), end; it != end; ++it) {
      if (!boost::filesystem::is_regular_file(it->status())) continue;
      const std::time_t written = boost::filesystem::last_write_time(it->path());
      // Strictly older: with the limit of 604800 seconds, a file aged exactly 604800 stays and one
      // aged 604801 goes. A time in the future gives a negative difference and stays too.
      if (std::difftime(now, written) > static_cast<double>(m_maximum_age)) {
        candidates.push_back(it->path());
        KELV_LOG_DEBUG("Added file %s from local cache to candidates for pruning...\n",
                       it->path().string().c_str());
      }
    }
    for (const auto& candidate : candidates) {
      boost::system::error_code error;
      // `remove` returns false without an error when the file is already gone, which counts as
      // pruned. A file that cannot be deleted is logged, and neither stops the others nor changes
      // the result.
      if (boost::filesystem::remove(candidate, error) || !error) {
        KELV_LOG_DEBUG("Pruned file %s from local cache.\n", candidate.string().c_str());
      } else {
        KELV_LOG_WARN(
            "Failed to remove old local cache file %s. Error code: %d Error message: %s\n",
            candidate.string().c_str(), error.value(), error.message().c_str());
      }
    }
  } catch (const boost::filesystem::filesystem_error& error) {
    KELV_LOG_WARN("Failed to prune local cache files: %s\n", error.what());
    return false;
  }
  KELV_LOG_DEBUG("Successfully pruned local cache.\n");
  return true;
}

}  // namespace kelv::pipeline
