/*
 * Checks the built-in keys in three ways: the form of each text with the openssl tool, their use
 * in verifying a signature, and the configure step that accepts or refuses a key set. The table of
 * expected sizes drives the loops, and files for the external tools go into the test's scratch
 * folder. The tests pass no results to each other, so they can run in any order.
 */
#include "encryption_keys/src/encryption_keys.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "compat/core/openssl_handles.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

using kelv::encryption_keys::EncryptionKeys;
using kelv::testing::quote;
using kelv::testing::shell_output;

// The line figure counts newline characters, so the last line is included only because the text
// ends in one.
const struct {
  const char* name;
  int bits;
  std::size_t bytes;
  long lines;
} kNamespaces[] = {
    {"common_core", 2048, 451, 9},
    {"nimbrel", 4096, 800, 14},
    {"pilvex", 2048, 451, 9},
};

class EncryptionKeysTest : public kelv::testing::scratch_test {};

TEST_F(EncryptionKeysTest, EachNamespaceHoldsAnRsaKeyOfItsSize) {
  std::set<std::string> distinct;
  for (const auto& ns : kNamespaces) {
    SCOPED_TRACE(ns.name);
    const std::string pem = EncryptionKeys::get_current_public(ns.name);
    EXPECT_EQ(pem.size(), ns.bytes);
    EXPECT_EQ(std::count(pem.begin(), pem.end(), '\n'), ns.lines);
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    EXPECT_TRUE(pem.ends_with("-----END PUBLIC KEY-----\n"));
    // Both slots are expected to hold the same text, so the checks on pem that follow cover the
    // next key too.
    EXPECT_EQ(EncryptionKeys::get_next_public(ns.name), pem);
    distinct.insert(pem);

    const std::string file = path(std::string(ns.name) + ".pem");
    kelv::testing::write_file(file, pem);
    const std::string text = shell_output("openssl pkey -pubin -noout -text -in " + quote(file));
    EXPECT_NE(text.find("Public-Key: (" + std::to_string(ns.bits) + " bit)"), std::string::npos)
        << text.substr(0, 80);
    EXPECT_NE(shell_output("openssl asn1parse -in " + quote(file)).find(":rsaEncryption"),
              std::string::npos);
  }
  // A set drops duplicates, so three entries show that no two namespaces share a key.
  EXPECT_EQ(distinct.size(), 3u);
  // Near misses in case, trailing blank, hyphen and newline show that names are neither folded nor
  // trimmed before the comparison.
  for (const char* other : {"PILVEX", "pilvex ", "common-core", "", "pilvex\n"}) {
    EXPECT_EQ(EncryptionKeys::get_current_public(other), "") << other;
    EXPECT_EQ(EncryptionKeys::get_next_public(other), "") << other;
  }
}

TEST_F(EncryptionKeysTest, SignatureByTheBuildTreesPrivateKeyVerifies) {
  const std::string keys = KELV_ENCRYPTION_PRIVATE_KEYS;
  // The signature needs the private half of the key, which is at hand only when the build tree
  // made the set itself.
  if (keys.empty()) GTEST_SKIP() << "built with a key set from outside: no private keys here";
  const std::string data = path("depot.bin");
  kelv::testing::write_file(data, "the bytes of a depot\n");
  int status = 0;
  shell_output("openssl dgst -sha256 -sign " + quote(keys + "/pilvex/private.pem") + " -out " +
                   quote(data + ".sig") + " " + quote(data),
               &status);
  // Without this stop, a failed signing command would show up later as a confusing verification
  // failure.
  ASSERT_EQ(status, 0);
  const std::string signature = kelv::testing::read_file(data + ".sig");
  const std::string message = kelv::testing::read_file(data);

  // Gives false both for a text that does not parse as a key and for a signature that does not
  // match. The two positive checks below therefore also show that the keys parse.
  const auto verifies = [&](const std::string& pem, const std::string& bytes) {
    // The buffer reads the text in place without copying it, so pem has to outlive it, as it does
    // for the length of this call.
    const kelv::compat::openssl::bio_ptr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    const kelv::compat::openssl::pkey_ptr key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return false;
    const kelv::compat::openssl::md_ctx_ptr context(EVP_MD_CTX_new());
    // Compared with 1 because these calls can also report errors with negative values, which would
    // count as true.
    return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size()) == 1;
  };
  EXPECT_TRUE(verifies(EncryptionKeys::get_current_public("pilvex"), message));
  EXPECT_TRUE(verifies(EncryptionKeys::get_next_public("pilvex"), message));
  // One refusal for changed data and one for another key. The common_core key has 2048 bits as
  // well, so the signature's length fits and only the key itself differs.
  EXPECT_FALSE(verifies(EncryptionKeys::get_current_public("pilvex"), message + "x"));
  EXPECT_FALSE(verifies(EncryptionKeys::get_current_public("common_core"), message));
}

// A configure of a project that builds in the key set of `folder`, as the product's does.
std::string configure_with(const std::string& project, const std::string& folder, int* status) {
  // The project enables no language, so configuring looks for no compiler. The binary folder
  // variable is left for CMake to expand, which puts the generated source in the project's own
  // build folder.
  kelv::testing::write_file(project + "/CMakeLists.txt",
                            "cmake_minimum_required(VERSION 3.25)\nproject(key_set_check NONE)\n"
                            "include(\"" +
                                std::string(KELV_SOURCE_DIR) +
                                "/encryption_keys/src/key_set.cmake\")\n"
                                "kelv_encryption_key_set(\"" +
                                folder + "\" \"${CMAKE_BINARY_DIR}/key_data.cpp\" private)\n");
  // CMake writes its errors to the error stream, so that is joined to the output for the caller to
  // search.
  return shell_output(std::string(KELV_CMAKE_COMMAND) + " -G Ninja -S " + quote(project) + " -B " +
                          quote(project + "/build") + " 2>&1",
                      status);
}

TEST_F(EncryptionKeysTest, ConfigureRefusesAKeyOfTheWrongFormNamingIt) {
  // A set made of the built-in keys configures.
  const std::string good = path("good");
  // This set is also the template for the bad ones below, so it must be shown to configure first;
  // otherwise their refusals would prove nothing.
  for (const auto& ns : kNamespaces) {
    for (const char* which : {"current", "next"}) {
      kelv::testing::write_file(good + "/" + ns.name + "/" + which + ".pem",
                                EncryptionKeys::get_current_public(ns.name));
    }
  }
  int status = -1;
  const std::string output = configure_with(path("project-good"), good, &status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(kelv::testing::read_file(path("project-good/build/key_data.cpp")).find("private"),
            std::string::npos);

  const std::string pilvex = EncryptionKeys::get_current_public("pilvex");
  std::string crlf;
  // Turns each newline into two characters, so the 451 bytes with 9 line ends become 460 while the
  // key stays the same.
  for (const char c : pilvex) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string wide = path("rsa3072.pem");
  shell_output(
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 2>/dev/null | "
      "openssl pkey -pubout -out " +
      quote(wide));
  // Each text comes close to being right. The 3072-bit key is valid RSA of a size no namespace
  // uses, the 4096-bit one fits nimbrel but not pilvex, and the text of 451 letters has the exact
  // length of a pilvex key, so length alone cannot decide.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a 3072-bit key", kelv::testing::read_file(wide)},
      {"CRLF line endings", crlf},
      {"a 4096-bit key", EncryptionKeys::get_current_public("nimbrel")},
      {"a text that is no key", std::string(451, 'A')},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a full copy of the good set with one file replaced, so the refusal can only
    // come from that file. The project folder is new too, so no CMake cache carries over from an
    // earlier case.
    const std::string set = path("bad" + std::to_string(++index));
    std::filesystem::copy(good, set, std::filesystem::copy_options::recursive);
    const std::string bad = set + "/pilvex/next.pem";
    kelv::testing::write_file(bad, c.text);
    const std::string refused =
        configure_with(path("project-bad" + std::to_string(index)), set, &status);
    EXPECT_NE(status, 0);
    // The message names the file (CMake wraps long messages at blanks, never inside a path).
    EXPECT_NE(refused.find("Public key"), std::string::npos) << refused;
    EXPECT_NE(refused.find(bad + ":"), std::string::npos) << refused;
  }
}

}  // namespace
