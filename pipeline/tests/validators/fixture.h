#pragma once
// Keys, signatures and digests for the validator and cache tests, made with the real openssl and
// coreutils tools in a scratch folder.

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace kelv::pipeline::testing {

using kelv::testing::quote;
using kelv::testing::read_file;
using kelv::testing::shell;
using kelv::testing::write_file;

// Runs a command line of ours (scratch paths, fixed options); its exit status.
inline int run(const std::string& command) {
  int status = -1;
  kelv::testing::shell_output(command + " 2>/dev/null", &status);
  return status;
}

inline std::string fixture_tool() {
  return "/usr/bin/python3 " +
         quote(std::string(KELV_SOURCE_DIR) + "/pipeline/tests/fixtures/pipeline_fixture.py");
}

// `sha256sum` of the file, as lowercase hex.
inline std::string sha256sum(const std::string& path) {
  return shell("sha256sum " + quote(path) + " | cut -d' ' -f1");
}

inline std::string hex_of_file(const std::string& path) {
  return shell("od -An -v -tx1 " + quote(path) + " | tr -d ' \\n'");
}

// An RSA-2048 key pair in a scratch folder: key.pem (private) and public.pem
// (SubjectPublicKeyInfo).
class key_pair {
 public:
  key_pair() {
    EXPECT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                  quote(private_key())),
              0);
    EXPECT_EQ(run("openssl pkey -in " + quote(private_key()) + " -pubout -out " +
                  quote(dir / "public.pem")),
              0);
    m_public_pem = read_file(dir / "public.pem");
  }
  std::string private_key() const { return dir / "key.pem"; }
  const std::string& public_pem() const { return m_public_pem; }

  // The forge's signature of the file, as hex text.
  std::string sign(const std::string& file) const {
    return shell(fixture_tool() + " sign --key " + quote(private_key()) + " --in " + quote(file));
  }
  // A signature over the file's bytes themselves, as hex text: not a depot signature.
  std::string sign_bytes(const std::string& file) const {
    const std::string out = dir / "bytes.sig";
    EXPECT_EQ(run("openssl dgst -sha256 -sign " + quote(private_key()) + " -out " + quote(out) +
                  " " + quote(file)),
              0);
    return hex_of_file(out);
  }

  kelv::testing::scratch_dir dir;

 private:
  std::string m_public_pem;
};

}  // namespace kelv::pipeline::testing
