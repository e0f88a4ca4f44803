#pragma once
// Test helper: a scratch host root with a trust folder, and a CA, an intermediate and code-signing
// leaves made by the real `openssl` tool.
//
//   kelv::testing::signing_fixture f;        // sets KELV_HOST_ROOT and TMPDIR
//   f.make_leaf("leaf", "Kelv Test Signer");  // <dir>/leaf.pem, leaf.key, issued by the
//   intermediate f.codesign(path, "leaf");                 // kelv-codesign with the intermediate
//   as chain

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace kelv::testing {

class signing_fixture {
 public:
  // `codesign`: the kelv-codesign program.
  explicit signing_fixture(std::string codesign = "") : m_codesign(std::move(codesign)) {
    root = dir + "/root";
    trust = root + "/etc/kelv/trust";
    ::setenv("KELV_HOST_ROOT", root.c_str(), 1);
    ::setenv("TMPDIR", dir.c_str(), 1);
    write_file(dir + "/ca.ext",
               "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
    write_file(dir + "/leaf.ext",
               "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=codeSigning\n");
    expect_ok("mkdir -p " + trust);
    expect_ok(req("ca", "Kelv Test Root") +
              " -x509 -days 2 -addext basicConstraints=critical,CA:TRUE" +
              " -addext keyUsage=critical,keyCertSign");
    expect_ok("cp " + dir + "/ca.pem " + trust + "/ca.pem");
    make_cert("inter", "Kelv Test Intermediate", "ca", "ca.ext");
  }

  // <dir>/<name>.pem and .key: a code-signing leaf issued by `issuer` ("inter" or "ca").
  void make_leaf(const std::string& name, const std::string& common_name,
                 const std::string& issuer = "inter") {
    make_cert(name, common_name, issuer, "leaf.ext");
  }

  std::string pem(const std::string& name) const { return dir + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir + "/" + name + ".key"; }

  // Signs a file or bundle with kelv-codesign and the intermediate as chain.
  void codesign(const std::string& path, const std::string& leaf) {
    expect_ok(m_codesign + " --cert " + pem(leaf) + " --key " + key(leaf) + " --chain " +
              pem("inter") + " " + path);
  }

  // Signs a file with `openssl cms` the way a release engineer would.
  void cms_sign(const std::string& path, const std::string& leaf) {
    expect_ok("openssl cms -sign -binary -outform DER -in " + path + " -out " + path +
              ".sig -signer " + pem(leaf) + " -inkey " + key(leaf) + " -certfile " + pem("inter"));
  }

  static void expect_ok(const std::string& command) {
    int status = -1;
    shell_output("(" + command + ") >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0) << command;
  }

 private:
  scratch_dir m_scratch;

 public:
  std::string dir = m_scratch.path(), root, trust;

 private:
  std::string req(const std::string& name, const std::string& cn) const {
    return "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
           key(name) + " -out " + (cn == "Kelv Test Root" ? pem(name) : dir + "/" + name + ".csr") +
           " -subj '/CN=" + cn + "'";
  }
  void make_cert(const std::string& name, const std::string& cn, const std::string& issuer,
                 const std::string& ext) {
    expect_ok(req(name, cn));
    expect_ok("openssl x509 -req -in " + dir + "/" + name + ".csr -CA " + pem(issuer) + " -CAkey " +
              key(issuer) + " -CAcreateserial -CAserial " + dir + "/serial -days 2" + " -extfile " +
              dir + "/" + ext + " -out " + pem(name));
  }

  std::string m_codesign;
};

}  // namespace kelv::testing
