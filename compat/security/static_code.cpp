/*
 * Checks and makes detached CMS signatures for single files and for bundle folders. A bundle is
 * reduced to a sorted text listing of digests and paths, and that text is what gets signed; a
 * single file is signed as its own bytes, with the signature beside it. StaticCode holds one open
 * descriptor and works from it, caching the listing and the certificates of the last check, while
 * sign_path builds its content through the same listing code so that signing and checking agree. A
 * signature counts as ok only when it matches the content and its one signer chains to a
 * certificate in the trust folder.
 */
#include "compat/security/static_code.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "compat/core/host.h"
#include "compat/core/openssl_handles.h"
#include "compat/core/process_path.h"
#include "compat/core/random_hex.h"
#include "compat/core/unique_fd.h"

namespace kelv::compat::security {
namespace {

constexpr const char* kSignatureFolder = "_CodeSignature";
constexpr const char* kDirectorySignature = "CodeDirectory.sig";
constexpr const char* kDirectoryText = "CodeDirectory";
// A signature file is small; anything larger is not one of ours.
constexpr off_t kMaxSignatureSize = 1 << 20;

using openssl::bio_ptr;
using openssl::cms_ptr;
using openssl::md_ctx_ptr;
using openssl::pkey_ptr;
using openssl::x509_ptr;
using openssl::x509_stack_ptr;
using openssl::x509_store_ctx_ptr;
using openssl::x509_store_ptr;

// A source BIO reading an open file from its start with pread, so the descriptor's offset is left
// alone and a file that shrinks while it is read ends early instead of faulting as a mapping would.
struct PreadSource {
  int fd;
  off_t offset;
};

// Returns 1 with a byte count, or 0 with none. End of file and a read error look alike to the
// reader, so check_validity afterwards compares the offset reached with the file's size.
int pread_read(BIO* bio, char* out, size_t size, size_t* done) {
  auto* source = static_cast<PreadSource*>(BIO_get_data(bio));
  for (;;) {
    ssize_t n = ::pread(source->fd, out, size, source->offset);
    // An interrupted read has moved nothing, so it is repeated at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *done = 0;
      return 0;
    }
    source->offset += n;
    *done = static_cast<size_t>(n);
    return 1;
  }
}

// Flushing has nothing to do on a read-only source but must report success; other requests are
// answered with 0, meaning unsupported.
long pread_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* pread_method() {
  // Built on the first call, with the language making that initialisation thread-safe, and then
  // kept for the life of the process. A failed allocation is kept as well, so pread_bio goes on
  // returning null.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelv pread");
    if (m) {
      BIO_meth_set_read_ex(m, pread_read);
      BIO_meth_set_ctrl(m, pread_ctrl);
    }
    return m;
  }();
  return method;
}

// A BIO over the bytes of `source->fd`, which must outlive it; null when none can be made.
bio_ptr pread_bio(PreadSource* source) {
  const BIO_METHOD* method = pread_method();
  bio_ptr bio(method ? BIO_new(method) : nullptr);
  if (!bio) return bio;
  BIO_set_data(bio.get(), source);
  BIO_set_init(bio.get(), 1);
  return bio;
}

// Whether two states of one file say it is unchanged.
bool same_state(const struct stat& a, const struct stat& b) {
  // The change time is compared too, because the modification time can be set back by whoever owns
  // the file, while setting it moves the change time.
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The whole content of a regular file through `fd` (read with pread); nothing on a read error.
std::optional<std::string> read_whole(int fd) {
  std::string out;
  char buffer[1 << 16];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

std::string hex(const unsigned char* p, unsigned n) { return hex_text(p, n); }

std::string sha256_hex(const void* data, size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data, size, md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

// SHA-256 of everything readable from `fd` from its start; nothing on a read error.
std::optional<std::string> sha256_of_descriptor(int fd) {
  md_ctx_ptr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  // One 256 KiB buffer per thread, reused from file to file, so hashing a large bundle neither
  // allocates per file nor puts the buffer on the stack.
  static thread_local std::vector<unsigned char> buffer(1 << 18);
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    offset += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return hex(md, len);
}

// The whole content of a small regular file opened at `dirfd`/`name` without following a link.
std::optional<std::string> read_small_file(int dirfd, const char* name, int* error) {
  // O_NONBLOCK keeps the open from waiting when the name turns out to be a pipe; the type test
  // below then refuses it.
  unique_fd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    *error = errno;
    return std::nullopt;
  }
  struct stat st {};
  // Tested on the open descriptor, so the type and size belong to the file that is read. The limit
  // also bounds the allocation below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSignatureSize) {
    *error = EINVAL;
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pread(fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank since fstat ends early here and the text is cut to what was read; bytes
    // added since then are not read.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return text;
}

bool is_directory_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

int open_directory_at(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
}

// One line of the listing to be: a path relative to the bundle's root and the hex SHA-256 of a
// file's bytes or of a link's target text.
struct Entry {
  std::string path;
  std::string digest;
};

// Goes depth first and appends in whatever order the file system gives; make_code_directory sorts
// afterwards. The prefix is empty at the root and ends in a slash below it. A false from any depth
// ends the whole walk, since a listing with gaps would describe a different bundle; the entries
// gathered so far are then useless.
bool walk(int dirfd, const std::string& prefix, std::vector<Entry>& out) {
  // closedir closes the descriptor it was given, so it gets a duplicate and dirfd stays usable for
  // the calls relative to it. The duplicate shares dirfd's read position, hence the rewind:
  // without it a second walk over the same descriptor would start at the end and find nothing.
  int dupfd = ::dup(dirfd);
  if (dupfd < 0) return false;
  DIR* dir = ::fdopendir(dupfd);
  if (!dir) {
    ::close(dupfd);
    return false;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  ::rewinddir(dir);
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    std::string rel = prefix + name;
    // A line feed in a name would make the listing ambiguous.
    if (rel.find('\n') != std::string::npos) return false;
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      // The signature cannot cover the folder it is written to. Only this exact path is left out:
      // a folder of that name deeper down, such as Contents/Frameworks/_CodeSignature, is listed,
      // and so is a plain file or link at this path.
      if (rel == std::string("Contents/") + kSignatureFolder) continue;
      unique_fd sub(open_directory_at(dirfd, name));
      if (sub.get() < 0 || !walk(sub.get(), rel + "/", out)) return false;
    } else if (S_ISLNK(st.st_mode)) {
      // One byte more than the reported length shows whether the target grew: for a length of 5
      // the buffer holds 6, and a result of 6 means there may be more, so the walk fails. Some
      // file systems report 0 for links, which gives a buffer of 4097.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      ssize_t n = ::readlinkat(dirfd, name, target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
      // A link is recorded by its target text, not by the content behind it, so pointing it
      // elsewhere changes the listing.
      out.push_back({rel, sha256_hex(target.data(), static_cast<size_t>(n))});
    } else if (S_ISREG(st.st_mode)) {
      // The entry may have been replaced since it was examined; a link put there makes the open
      // fail, and a pipe does not block it.
      unique_fd file(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (file.get() < 0) return false;
      auto digest = sha256_of_descriptor(file.get());
      if (!digest) return false;
      out.push_back({rel, std::move(*digest)});
    } else {
      return false;  // devices, sockets and pipes have no place in a bundle
    }
  }
  return true;
}

// Reads the folder afresh for each chain check, so added or removed anchors count from the next
// check on. A folder that cannot be opened leaves the store empty, and then no chain verifies.
void add_anchors(X509_STORE* store) {
  const std::string folder = trust_folder();
  unique_fd dirfd(::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (dirfd.get() < 0) return;
  DIR* dir = ::fdopendir(::dup(dirfd.get()));
  if (!dir) return;
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  while (dirent* e = ::readdir(dir)) {
    struct stat st {};
    // Flags of 0 follow links, so a link to a certificate file counts as an anchor file. The
    // entries "." and ".." drop out here as directories.
    if (::fstatat(dirfd.get(), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    bio_ptr bio(BIO_new_file((folder + "/" + e->d_name).c_str(), "r"));
    if (!bio) continue;
    // A file may hold several certificates one after another. Reading past the last leaves an
    // error in OpenSSL's queue, which is why the queue is cleared at the end.
    while (const x509_ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
      X509_STORE_add_cert(store, cert.get());  // takes its own reference
    }
  }
  ERR_clear_error();
}

// Whether `leaf` chains to an anchor, with `untrusted` as the intermediates on offer.
bool chain_to_anchor(X509* leaf, STACK_OF(X509) * untrusted) {
  x509_store_ptr store(X509_STORE_new());
  // The context borrows the store; being declared after it, it is freed first.
  x509_store_ctx_ptr ctx(X509_STORE_CTX_new());
  if (!store || !ctx) return false;
  add_anchors(store.get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted) != 1) return false;
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

Bytes to_der(X509* cert) {
  unsigned char* buf = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it must be freed with
  // OPENSSL_free. A failed encoding gives empty bytes.
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

x509_ptr from_der(const Bytes& der) {
  // d2i_X509 moves the pointer it is given, so it works on a local copy.
  const unsigned char* p = der.data();
  return x509_ptr(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Verifies the detached `signature` over `content`; on success fills `certs` (signer first).
Status verify_detached(const std::string& signature, BIO* content, std::vector<Bytes>& certs) {
  // The BIO reads the string's own memory without copying it, so the string must outlive the
  // parsing.
  bio_ptr sig(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
  cms_ptr cms(sig ? d2i_CMS_bio(sig.get(), nullptr) : nullptr);
  if (!cms) {
    ERR_clear_error();
    return Status::modified;
  }
  // The signer's chain is checked below with purpose any; CMS_verify would apply S/MIME's.
  if (CMS_verify(cms.get(), nullptr, nullptr, content, nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    ERR_clear_error();
    return Status::modified;
  }
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  // Exactly one signer is accepted: with none or with two, leaf is null and the result is
  // modified. It has to be unambiguous whose certificate comes first in the list.
  X509* leaf = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  x509_stack_ptr carried(CMS_get1_certs(cms.get()));
  // Frees only the stack; the certificates in it belong to cms, which keeps leaf valid to the end
  // of the function.
  sk_X509_free(signers);
  if (!leaf) return Status::modified;
  certs.push_back(to_der(leaf));
  for (int i = 0; carried && i < sk_X509_num(carried.get()); ++i) {
    X509* c = sk_X509_value(carried.get(), i);
    // The signature usually carries the signer's certificate too; it is already at the front, so
    // it is not added twice.
    if (X509_cmp(c, leaf) != 0) certs.push_back(to_der(c));
  }
  return chain_to_anchor(leaf, carried.get()) ? Status::ok : Status::not_trusted;
}

bool write_file(const std::string& path, const void* data, size_t size) {
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return false;
  const char* p = static_cast<const char*>(data);
  // write may take fewer bytes than offered, so the loop goes on from where it stopped. With a
  // size of 0 the file is still created or emptied.
  while (size > 0) {
    ssize_t n = ::write(fd.get(), p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string openssl_error(const std::string& what) {
  // Takes the oldest queued error, usually the root cause, and the later ones are discarded so
  // that they do not show up in an unrelated message.
  unsigned long code = ERR_get_error();
  char text[256] = "";
  if (code) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return code ? what + ": " + text : what;
}

}  // namespace

const char* status_text(Status status) {
  switch (status) {
    case Status::ok:
      return "";
    case Status::no_file:
      return "The code could not be opened: no such file or no access.";
    case Status::not_signed:
      return "The code carries no signature.";
    case Status::modified:
      return "The code or its signature was modified since it was signed.";
    case Status::not_trusted:
      return "The signer's certificate chain ends at no trusted anchor.";
  }
  return "Unknown error.";
}

std::string trust_folder() { return host_path("/etc/kelv/trust"); }

std::unique_ptr<StaticCode> StaticCode::create_with_path(const std::string& path, Status* status) {
  // An empty path gives no descriptor and ends as no_file. O_NONBLOCK keeps the open from hanging
  // on a pipe without a writer.
  unique_fd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  return create_with_descriptor(path, std::move(fd), status);
}

// Takes over the descriptor, which is closed if this fails. The status may be null.
std::unique_ptr<StaticCode> StaticCode::create_with_descriptor(const std::string& path,
                                                               unique_fd fd, Status* status) {
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    if (status) *status = Status::no_file;
    return nullptr;
  }
  if (S_ISREG(st.st_mode)) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // A directory is a bundle only when it holds a real Contents directory; a link of that name is
  // not enough. A directory without one still gets an object, which check_validity reports as
  // not_signed.
  bool bundle = S_ISDIR(st.st_mode) && is_directory_at(fd.get(), "Contents");
  if (status) *status = Status::ok;
  return std::unique_ptr<StaticCode>(new StaticCode(path, std::move(fd), bundle));
}

// Opens the process's own executable and treats it as a single file even when it lies inside a
// bundle, so its signature is looked for beside the file and not in the bundle's signature folder.
std::unique_ptr<StaticCode> StaticCode::create_for_process(pid_t pid, Status* status) {
  std::string path = executable_path(pid, deleted_mark::kept);
  unique_fd fd = path.empty() ? unique_fd() : open_executable(pid, O_RDONLY);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (status) *status = Status::no_file;
    return nullptr;
  }
  if (status) *status = Status::ok;
  return std::unique_ptr<StaticCode>(new StaticCode(std::move(path), std::move(fd), false));
}

StaticCode::StaticCode(std::string path, unique_fd fd, bool bundle)
    : m_path(std::move(path)), m_fd(std::move(fd)), m_bundle(bundle) {}

StaticCode::~StaticCode() = default;

// Ownership passes to the caller. Afterwards check_validity reports no_file; a bundle's listing
// that was already built stays available.
int StaticCode::release_descriptor() { return m_fd.release(); }

// Walks the bundle on first use and keeps the outcome, a failure included, until the next
// signature check drops it. The reference is to the member itself, so its text changes when the
// listing is rebuilt. A single file has no listing and gives an empty text.
const std::string& StaticCode::code_directory() {
  if (!m_have_directory && m_bundle && m_fd) {
    auto dir = make_code_directory(m_fd.get());
    m_have_directory = true;
    m_directory_ok = dir.has_value();
    m_directory = dir.value_or("");
  }
  return m_directory;
}

std::string StaticCode::cdhash() {
  if (m_bundle) {
    const std::string& dir = code_directory();
    // The flag tells a failed walk, which gives an empty cdhash, from a listing that is merely
    // empty, which has a digest like any other text.
    return m_directory_ok ? sha256_hex(dir.data(), dir.size()) : std::string();
  }
  if (!m_fd) return {};
  return sha256_of_descriptor(m_fd.get()).value_or("");
}

Status StaticCode::check_validity() {
  // Cleared before anything can fail, so certificates from an earlier check never accompany a new
  // result.
  m_certificates.clear();
  if (!m_fd) return Status::no_file;
  struct stat st {};
  if (::fstat(m_fd.get(), &st) != 0) return Status::no_file;
  if (m_bundle) {
    unique_fd contents(open_directory_at(m_fd.get(), "Contents"));
    unique_fd sigdir(contents.get() < 0 ? -1 : open_directory_at(contents.get(), kSignatureFolder));
    int error = 0;
    // A signature file that is missing, unreadable, too large or not a regular file counts the
    // same: not_signed.
    auto signature = sigdir.get() < 0 ? std::nullopt
                                      : read_small_file(sigdir.get(), kDirectorySignature, &error);
    if (!signature) return Status::not_signed;
    // Dropping the cache forces a new walk, so the signature is held against what is on disk now,
    // not against the CodeDirectory file stored beside it. Later calls of code_directory() and
    // cdhash() then describe the same listing that was checked.
    m_have_directory = false;
    const std::string& dir = code_directory();
    if (!m_directory_ok) return Status::modified;
    bio_ptr content(BIO_new_mem_buf(dir.data(), static_cast<int>(dir.size())));
    return verify_detached(*signature, content.get(), m_certificates);
  }
  if (!S_ISREG(st.st_mode)) return Status::not_signed;
  int error = 0;
  // The signature is found by path while the content comes from the descriptor, so the path must
  // still lead to the right place, and a relative one depends on the working directory.
  auto signature = read_small_file(AT_FDCWD, (m_path + ".sig").c_str(), &error);
  if (!signature) return Status::not_signed;
  // The file is streamed through the descriptor; whoever can write it may truncate or grow it
  // meanwhile, which must read as "modified", never as a fault or a partial check.
  PreadSource source{m_fd.get(), 0};
  bio_ptr content = pread_bio(&source);
  if (!content) return Status::modified;
  Status status = verify_detached(*signature, content.get(), m_certificates);
  struct stat after {};
  // Both results mean the signature matched the bytes read, so both need proof that those bytes
  // were the whole, unchanged file.
  if (status == Status::ok || status == Status::not_trusted) {
    // If the file had 100 bytes at the start and the reader stopped at 90, the offsets differ and
    // the result becomes modified, even if the signature matched those 90.
    if (::fstat(m_fd.get(), &after) != 0 || !same_state(st, after) || source.offset != st.st_size) {
      status = Status::modified;
    }
  }
  // Certificates survive a not_trusted result, so a caller can still see who signed; for other
  // failures they are dropped.
  if (status != Status::ok && status != Status::not_trusted) m_certificates.clear();
  return status;
}

std::optional<std::string> make_code_directory(int dir_fd) {
  std::vector<Entry> entries;
  if (!walk(dir_fd, "", entries)) return std::nullopt;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  std::string text;
  for (const auto& e : entries) {
    // An entry reads as its digest, two spaces, its path and a line feed. This is the signed text,
    // so the slightest change to the format invalidates existing bundle signatures.
    text += e.digest;
    text += "  ";
    text += e.path;
    text += '\n';
  }
  return text;
}

// Intermediates that do not parse are left out, which can only make a chain harder to complete; a
// certificate that does not parse gives false.
bool evaluate_trust(const Bytes& der, const std::vector<Bytes>& intermediates) {
  x509_ptr cert = from_der(der);
  x509_stack_ptr offered(sk_X509_new_null());
  for (const Bytes& bytes : intermediates) {
    x509_ptr other = from_der(bytes);
    // A successful push hands the certificate to the stack, so the pointer must let go of it or it
    // would be freed twice.
    if (other && offered && sk_X509_push(offered.get(), other.get()) > 0) other.release();
  }
  ERR_clear_error();
  return cert && chain_to_anchor(cert.get(), offered.get());
}

std::optional<std::string> copy_common_name(const Bytes& der) {
  x509_ptr cert = from_der(der);
  ERR_clear_error();
  if (!cert) return std::nullopt;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Searching from -1 starts at the beginning, so a subject with several common names gives the
  // first.
  int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (index < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Built from the returned length, so a zero byte inside the name does not cut it short.
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return name;
}

// Returns an empty text on success and a message otherwise. The certificate, key and chain are
// read before the target is touched, so a mistake in them leaves no half-made signature folder
// behind.
std::string sign_path(const std::string& path, const std::string& cert_file,
                      const std::string& key_file, const std::string& chain_file) {
  bio_ptr cert_bio(BIO_new_file(cert_file.c_str(), "r"));
  x509_ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return openssl_error("cannot read the certificate " + cert_file);
  bio_ptr key_bio(BIO_new_file(key_file.c_str(), "r"));
  pkey_ptr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)
                       : nullptr);
  if (!key) return openssl_error("cannot read the key " + key_file);
  x509_stack_ptr chain(sk_X509_new_null());
  if (!chain_file.empty()) {
    bio_ptr chain_bio(BIO_new_file(chain_file.c_str(), "r"));
    if (!chain_bio) return openssl_error("cannot read the chain " + chain_file);
    // The loop ends at the first failed read, normally the end of the file, and the error this
    // leaves is cleared.
    while (X509* c = PEM_read_bio_X509(chain_bio.get(), nullptr, nullptr, nullptr)) {
      sk_X509_push(chain.get(), c);
    }
    ERR_clear_error();
    // A chain file that was named but holds no certificate is refused, since the signature would
    // otherwise lack the intermediates the caller asked for.
    if (sk_X509_num(chain.get()) == 0) return "no certificate in the chain " + chain_file;
  }

  Status status = Status::ok;
  auto code = StaticCode::create_with_path(path, &status);
  if (!code) return "cannot open " + path;
  std::string content;
  std::string out_path;
  if (code->is_bundle()) {
    // The walk leaves out the signature folder, so signing a bundle a second time covers the same
    // listing as the first.
    const std::string& dir = code->code_directory();
    if (dir.empty()) return "cannot list the bundle " + path;
    content = dir;
    const std::string sig_folder = path + "/Contents/" + kSignatureFolder;
    // A folder left by an earlier signing is fine; its files are overwritten.
    if (::mkdir(sig_folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return "cannot create " + sig_folder + ": " + std::strerror(errno);
    }
    // The stored text is for reading only: check_validity makes its own listing and does not open
    // this file.
    if (!write_file(sig_folder + "/" + kDirectoryText, dir.data(), dir.size())) {
      return "cannot write the code directory in " + sig_folder;
    }
    out_path = sig_folder + "/" + kDirectorySignature;
  } else {
    struct stat st {};
    // A directory without Contents opens without error and is turned away here.
    if (::fstat(code->descriptor(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return path + " is not a regular file";
    }
    auto whole = read_whole(code->descriptor());
    if (!whole) return "cannot read " + path;
    content = std::move(*whole);
    out_path = path + ".sig";
  }
  bio_ptr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // Detached means the content stays out of the signature and must be supplied again when
  // checking. The chain's certificates travel inside it and become the intermediates offered in
  // verify_detached.
  cms_ptr cms(CMS_sign(cert.get(), key.get(), chain.get(), in.get(), CMS_DETACHED | CMS_BINARY));
  if (!cms) return openssl_error("signing failed");
  unsigned char* der = nullptr;
  // The encoder allocates the buffer, which is freed after the write whether or not that
  // succeeded.
  int n = i2d_CMS_ContentInfo(cms.get(), &der);
  if (n <= 0) return openssl_error("encoding the signature failed");
  bool written = write_file(out_path, der, static_cast<size_t>(n));
  OPENSSL_free(der);
  return written ? std::string() : "cannot write " + out_path;
}

}  // namespace kelv::compat::security
