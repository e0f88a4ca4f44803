#pragma once
// A certificate authority for the tests of one program, made by the real `openssl` tool on first
// use and removed when the program ends: a root, an intermediate issued by it, and leaves on
// request (code-signing leaves, and a TLS server certificate for 127.0.0.1, 127.0.0.2 and
// localhost). Keys are P-256. The folder is readable by every user, so children run as nobody can
// use it too.
//
//   const auto& ca = kelv::testing::test_ca::get();
//   ca.leaf("signer", "Kelv Test Signer");   // pem("signer"), key("signer"), issued by "inter"
//   ca.pem("ca");                            // the root, to place among trusted anchors
//
// Under ctest every test is a process of its own, and making the root, the intermediate and the
// server certificate (five `openssl` runs) would cost each of them more than many tests take:
// ctest makes one authority per run instead (make_test_ca.cpp, cmake/Kelv.cmake) and names its
// folder in KELV_TEST_CA. Each process copies it into a folder of its own, so a test that changes
// or removes a file changes only its copy, and makes itself what the shared one does not hold.
//
// Not for use from several threads at once.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/files.h"
#include "support/shell.h"

namespace kelv::testing {

class test_ca {
 public:
  // The program's authority, made on the first call: copied from the folder KELV_TEST_CA names
  // when it holds a whole authority, made here otherwise. Throws std::runtime_error when
  // `openssl` fails.
  static test_ca& get() {
    static const std::unique_ptr<test_ca> instance([] {
      const char* shared = std::getenv("KELV_TEST_CA");
      return new test_ca(shared != nullptr ? shared : "");
    }());
    return *instance;
  }

  // An authority of its own, copied from `shared` (a folder share() wrote) when that holds a whole
  // one, made here otherwise.
  explicit test_ca(const std::string& shared = "") {
    m_dir = temporary_folder("/tmp/kelv-ca-XXXXXX");
    write_file(m_dir + "/ca.ext",
               "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
    write_file(m_dir + "/leaf.ext",
               "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=codeSigning\n");
    write_file(
        m_dir + "/server.ext",
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost\n");
    if (!shared.empty() && take(shared)) return;
    run("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-keyout " +
        quote(key("ca")) + " -out " + quote(pem("ca")) + " -subj '/CN=Kelv Test Root'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    make("inter", "Kelv Test Intermediate", "ca", "ca.ext");
    m_made = {{"ca", "ca"}, {"inter", "inter"}};
  }

  ~test_ca() {
    if (::getpid() != m_owner) return;  // a forked child leaving by exit()
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  test_ca(const test_ca&) = delete;
  test_ca& operator=(const test_ca&) = delete;

  // "<name>.pem" and "<name>.key" of a certificate made so far ("ca", "inter", leaves, "server").
  std::string pem(const std::string& name) const { return m_dir + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return m_dir + "/" + name + ".key"; }

  // A code-signing leaf `name` with `common_name`, issued by `issuer` ("inter" or "ca"); made once,
  // later calls with the same name give the same certificate (and must ask for the same one).
  const test_ca& leaf(const std::string& name, const std::string& common_name,
                      const std::string& issuer = "inter") {
    return made(name, common_name + "|" + issuer,
                [&] { make(name, common_name, issuer, "leaf.ext"); });
  }

  // The TLS server certificate "server" (127.0.0.1, 127.0.0.2 and localhost), issued by the root.
  const test_ca& server() {
    return made("server", "server", [&] { make("server", "127.0.0.1", "ca", "server.ext"); });
  }

  const std::string& folder() const { return m_dir; }

  // Writes the certificates made so far, with what each was made as, into `folder` for other
  // processes to copy (see get()). An earlier authority there is replaced whole: a process copying
  // meanwhile finds the old one, the new one or none, never a mix. Throws std::runtime_error.
  void share(const std::string& folder) const {
    namespace fs = std::filesystem;
    const std::string fresh = temporary_folder(folder + ".new-XXXXXX");
    std::string listing;
    for (const auto& [name, identity] : m_made) {
      fs::copy_file(pem(name), fresh + "/" + name + ".pem");
      fs::copy_file(key(name), fresh + "/" + name + ".key");
      listing += name + "\t" + identity + "\n";
    }
    fs::copy_file(m_dir + "/serial", fresh + "/serial");
    write_file(fresh + "/made", listing);
    const std::string old = temporary_folder(folder + ".old-XXXXXX");
    std::error_code absent;  // no earlier authority to replace
    fs::rename(folder, old, absent);
    fs::rename(fresh, folder);
    fs::remove_all(old);
  }

 private:
  struct file {
    std::string bytes;
    mode_t mode = 0644;
  };
  // A certificate of the shared authority, this one's own once asked for with its identity.
  struct offered {
    std::string identity;
    file pem;
    file key;
  };

  template <typename Make>
  const test_ca& made(const std::string& name, const std::string& identity, Make make_it) {
    const auto found = m_made.find(name);
    if (found == m_made.end()) {
      const auto shared = m_offered.find(name);
      if (shared != m_offered.end() && shared->second.identity == identity) {
        place(pem(name), shared->second.pem);
        place(key(name), shared->second.key);
      } else {
        make_it();
      }
      m_made.emplace(name, identity);
    } else if (found->second != identity) {
      throw std::logic_error("test certificate " + name + " was made with other values");
    }
    return *this;
  }

  void make(const std::string& name, const std::string& common_name, const std::string& issuer,
            const std::string& extensions) {
    const std::string request = m_dir + "/" + name + ".csr";
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
        quote(key(name)) + " -out " + quote(request) + " -subj " + quote("/CN=" + common_name));
    run("openssl x509 -req -in " + quote(request) + " -CA " + quote(pem(issuer)) + " -CAkey " +
        quote(key(issuer)) + " -CAcreateserial -CAserial " + quote(m_dir + "/serial") +
        " -days 2 -extfile " + quote(m_dir + "/" + extensions) + " -out " + quote(pem(name)));
    ::chmod(key(name).c_str(), 0644);
  }

  // Reads the authority share() wrote into `shared`: the root and the intermediate become this
  // one's own, the rest is offered to leaf() and server(). Everything is read through one handle
  // on the folder, so a run replacing it meanwhile cannot give a mix. False, with nothing placed,
  // when the folder holds no whole authority.
  bool take(const std::string& shared) {
    const int folder = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    file listing;
    file serial;
    std::map<std::string, offered> found;
    bool whole = read_at(folder, "made", &listing) && read_at(folder, "serial", &serial);
    std::istringstream lines(listing.bytes);
    for (std::string name, identity;
         whole && std::getline(lines, name, '\t') && std::getline(lines, identity);) {
      offered& certificate = found[name];
      certificate.identity = identity;
      whole = read_at(folder, name + ".pem", &certificate.pem) &&
              read_at(folder, name + ".key", &certificate.key);
    }
    ::close(folder);
    for (const std::string name : {"ca", "inter"}) {
      const auto entry = found.find(name);
      whole = whole && entry != found.end() && entry->second.identity == name;
    }
    if (!whole) return false;
    place(m_dir + "/serial", serial);
    m_offered = std::move(found);
    for (const std::string name : {"ca", "inter"}) made(name, name, [] {});
    return true;
  }

  static bool read_at(int folder, const std::string& name, file* read) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    bool ok = ::fstat(fd, &status) == 0;
    read->mode = status.st_mode & 07777;
    read->bytes.clear();
    char buffer[4096];
    for (ssize_t got; ok && (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
      ok = got > 0;
      if (ok) read->bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ok;
  }

  static void place(const std::string& path, const file& content) {
    write_file(path, content.bytes);
    ::chmod(path.c_str(), content.mode);
  }

  // A fresh folder from a mkdtemp pattern, readable by every user.
  static std::string temporary_folder(std::string pattern) {
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed: " + pattern);
    ::chmod(pattern.c_str(), 0755);
    return pattern;
  }

  static void run(const std::string& command) {
    int status = -1;
    const std::string output = shell_output("(" + command + ") 2>&1", &status);
    if (status != 0) throw std::runtime_error(command + ": " + output);
  }

  std::string m_dir;
  pid_t m_owner = ::getpid();
  std::map<std::string, std::string> m_made;  // name -> what it was made as
  std::map<std::string, offered> m_offered;   // name -> shared, taken when asked for as made
};

}  // namespace kelv::testing
