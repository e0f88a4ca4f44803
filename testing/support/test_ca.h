#pragma once
// A certificate authority for the tests of one program, made once by the real `openssl` tool on
// first use and removed when the program ends: a root, an intermediate issued by it, and leaves on
// request (code-signing leaves, and a TLS server certificate for 127.0.0.1 and localhost). Keys
// are P-256. The folder is readable by every user, so children run as nobody can use it too.
//
//   const auto& ca = kelv::testing::test_ca::get();
//   ca.leaf("signer", "Kelv Test Signer");   // pem("signer"), key("signer"), issued by "inter"
//   ca.pem("ca");                            // the root, to place among trusted anchors
//
// Not for use from several threads at once.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/files.h"
#include "support/shell.h"

namespace kelv::testing {

class test_ca {
 public:
  // The program's authority, made on the first call. Throws std::runtime_error when `openssl`
  // fails.
  static test_ca& get() {
    static const std::unique_ptr<test_ca> instance(new test_ca());
    return *instance;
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

  // The TLS server certificate "server" (127.0.0.1 and localhost), issued by the root.
  const test_ca& server() {
    return made("server", "server", [&] { make("server", "127.0.0.1", "ca", "server.ext"); });
  }

  const std::string& folder() const { return m_dir; }

 private:
  test_ca() {
    char pattern[] = "/tmp/kelv-ca-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
    ::chmod(m_dir.c_str(), 0755);
    write_file(m_dir + "/ca.ext",
               "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
    write_file(m_dir + "/leaf.ext",
               "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=codeSigning\n");
    write_file(m_dir + "/server.ext",
               "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-keyout " +
        quote(key("ca")) + " -out " + quote(pem("ca")) + " -subj '/CN=Kelv Test Root'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    make("inter", "Kelv Test Intermediate", "ca", "ca.ext");
    m_made = {{"ca", "ca"}, {"inter", "inter"}};
  }

  template <typename Make>
  const test_ca& made(const std::string& name, const std::string& identity, Make make_it) {
    const auto found = m_made.find(name);
    if (found == m_made.end()) {
      make_it();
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

  static void run(const std::string& command) {
    int status = -1;
    const std::string output = shell_output("(" + command + ") 2>&1", &status);
    if (status != 0) throw std::runtime_error(command + ": " + output);
  }

  std::string m_dir;
  pid_t m_owner = ::getpid();
  std::map<std::string, std::string> m_made;  // name -> what it was made as
};

}  // namespace kelv::testing
