/*
 * Checks the depot verifier against openssl and sha256sum as independent references: which keys it
 * takes, which signatures it accepts and how it digests files. A valid signature covers the
 * SHA-256 of the file's raw 32-byte digest, so the file's content is hashed twice. The signing
 * tests make a key_pair, write a file into its scratch folder, hand over the public key and then
 * verify; the digest tests need no key.
 */
#include "validators/depot_verifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "support/log_capture.h"
#include "support/require.h"
#include "utils/string.h"

namespace kelv::pipeline {
namespace {

using testing::key_pair;
using testing::quote;
using testing::run;
using testing::sha256sum;

// Records without a final line feed run together in the capture: look for the record anywhere.
bool has_line(const kelv::testing::log_capture& log, const std::string& record) {
  for (const auto& line : log.lines()) {
    if (line.find(record) != std::string::npos) return true;
  }
  return false;
}

TEST(DepotVerifier, TakesOnlyTheRsaKeyOfAPublicKeyBlock) {
  key_pair keys;
  const std::string dir = keys.dir.path();
  const std::string key = quote(keys.private_key());
  // The certificate and the PKCS#1 block hold the same RSA key as public.pem, so they are refused
  // for their wrapping and not for the key inside.
  ASSERT_EQ(run("openssl req -x509 -new -key " + key + " -subj /CN=depots -days 1 -out " +
                quote(dir + "/cert.pem")),
            0);
  ASSERT_EQ(run("openssl rsa -in " + key + " -RSAPublicKey_out -out " + quote(dir + "/pkcs1.pem")),
            0);
  ASSERT_EQ(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                quote(dir + "/ec.pem") + " && openssl pkey -in " + quote(dir + "/ec.pem") +
                " -pubout -out " + quote(dir + "/ec_public.pem")),
            0);
  const std::string pem = keys.public_pem();
  // A 2048-bit key in this form is 294 bytes, or 392 base64 characters on 7 lines. With line feeds
  // that is 399, and the BEGIN and END lines add 27 and 25.
  ASSERT_EQ(pem.size(), 451u);

  struct refused {
    const char* what;
    std::string text;
  } cases[] = {
      {"certificate", testing::read_file(dir + "/cert.pem")},
      {"PKCS#1 block", testing::read_file(dir + "/pkcs1.pem")},
      {"EC key", testing::read_file(dir + "/ec_public.pem")},
      {"garbage", "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n"},
      {"empty", ""},
      {"truncated", pem.substr(0, 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelv::testing::log_capture log;
    // A new verifier and capture for each case keep an earlier message from satisfying the check.
    depot_verifier_rsa verifier;
    EXPECT_FALSE(verifier.set_public_key(c.text));
    EXPECT_TRUE(has_line(log, "error|Failed to read RSA public key from BIO.")) << log.take();
  }

  depot_verifier_rsa verifier;
  EXPECT_TRUE(verifier.set_public_key(pem));
  // A refused key leaves the previous one in place.
  EXPECT_FALSE(verifier.set_public_key(cases[0].text));
  testing::write_file(dir + "/depot", "capsule bytes");
  // This would fail if the refusal had cleared the stored key.
  EXPECT_TRUE(
      verifier.verify_depot(dir + "/depot", utils::string::DecodeHex(keys.sign(dir + "/depot"))));
}

TEST(DepotVerifier, VerifiesSignaturesOverTheFileDigestOnly) {
  key_pair keys;
  const std::string depot = keys.dir / "depot";
  ASSERT_EQ(run("head -c 300000 /dev/urandom > " + quote(depot)), 0);
  const std::string pipe_signed = keys.dir / "pipe.sig";
  // The first dgst emits the raw digest and the second hashes its input again before signing,
  // which gives the double digest. The pipeline's status is that of the signing command.
  ASSERT_EQ(run("openssl dgst -sha256 -binary " + quote(depot) + " | openssl dgst -sha256 -sign " +
                quote(keys.private_key()) + " -out " + quote(pipe_signed)),
            0);

  depot_verifier_rsa verifier;
  ASSERT_TRUE(verifier.set_public_key(keys.public_pem()));
  {
    kelv::testing::log_capture log;
    EXPECT_TRUE(verifier.verify_depot(depot, utils::string::DecodeHex(keys.sign(depot))));
    EXPECT_TRUE(has_line(log, "info|Verifying depot capsule: " + depot));
    EXPECT_TRUE(has_line(log, "info|Computed digest of depot capsule: " + sha256sum(depot)));
    EXPECT_TRUE(has_line(log, "info|Signature successfully verified for depot capsule."));
  }
  // openssl wrote this signature as raw bytes, so it needs no DecodeHex, unlike the hex text from
  // sign.
  EXPECT_TRUE(verifier.verify_depot(depot, testing::read_file(pipe_signed)));
  {
    kelv::testing::log_capture log;
    // sign_bytes hashes the file once, so its signature is valid for the same key but covers the
    // wrong message.
    EXPECT_FALSE(verifier.verify_depot(depot, utils::string::DecodeHex(keys.sign_bytes(depot))));
    EXPECT_TRUE(has_line(log, "error|Digest verification failed. Signature does not match."));
  }
  // One changed byte of the file.
  ASSERT_TRUE(kelv::testing::change_byte(depot, 1000));
  // The signature was accepted before the change, so only the file's content can cause this
  // refusal.
  EXPECT_FALSE(verifier.verify_depot(depot, testing::read_file(pipe_signed)));
}

TEST(DepotVerifier, ForgeSignatureIsWhatOpensslVerifiesOverTheDoubleDigest) {
  key_pair keys;
  const std::string depot = keys.dir / "depot";
  testing::write_file(depot, std::string(70000, 'd'));
  testing::write_file(keys.dir / "sig", utils::string::DecodeHex(keys.sign(depot)));
  // pkeyutl takes its input as a finished digest and does not hash it, so both rounds of dgst are
  // spelled out here, while signing with dgst needs only one before it.
  EXPECT_EQ(run("openssl dgst -sha256 -binary " + quote(depot) +
                " | openssl dgst -sha256 -binary | openssl pkeyutl -verify -pubin -inkey " +
                quote(keys.dir / "public.pem") + " -pkeyopt digest:sha256 -sigfile " +
                quote(keys.dir / "sig")),
            0);
}

TEST(DepotVerifier, RefusesWithoutKeyOrSignature) {
  key_pair keys;
  const std::string depot = keys.dir / "depot";
  testing::write_file(depot, "x");
  const std::string signature = utils::string::DecodeHex(keys.sign(depot));
  {
    kelv::testing::log_capture log;
    depot_verifier_rsa verifier;
    EXPECT_FALSE(verifier.verify_depot(depot, signature));
    // Comparing the whole capture also shows that the refusal comes before the "Verifying depot
    // capsule" record.
    EXPECT_EQ(log.take(), "error|Invalid public key or empty signature provided for verification.");
  }
  depot_verifier_rsa verifier;
  ASSERT_TRUE(verifier.set_public_key(keys.public_pem()));
  // Capturing starts after the key is set, so only verify_depot can add to the log.
  kelv::testing::log_capture log;
  EXPECT_FALSE(verifier.verify_depot(depot, ""));
  EXPECT_EQ(log.take(), "error|Invalid public key or empty signature provided for verification.");
}

TEST(DepotVerifier, DigestEqualsSha256sumAcrossPieceBoundaries) {
  kelv::testing::scratch_dir dir;
  // The sizes cover an empty file, one byte, both sides of 1 MiB and several whole MiB (3L << 20
  // is 3145728).
  for (const long size : {0L, 1L, 1024L * 1024 - 1, 1024L * 1024, 1024L * 1024 + 1, 3L << 20}) {
    SCOPED_TRACE(size);
    const std::string file = dir / "f";
    ASSERT_EQ(run("head -c " + std::to_string(size) + " /dev/urandom > " + quote(file)), 0);
    const std::string digest = depot_verifier_rsa::calc_digest(file);
    // This holds for the empty file too: it has a real digest, so an empty string can only mean
    // that reading failed.
    EXPECT_EQ(digest.size(), 32u);
    EXPECT_EQ(utils::string::ToHexString(digest), sha256sum(file));
  }
}

TEST(DepotVerifier, DigestOfWhatCannotBeReadIsEmpty) {
  kelv::testing::scratch_dir dir;
  testing::write_file(dir / "real", "content");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // The link points to a readable file and is still refused.
  for (const std::string& path : {dir / "missing", dir / "link", dir.path()}) {
    SCOPED_TRACE(path);
    kelv::testing::log_capture log;
    EXPECT_EQ(depot_verifier_rsa::calc_digest(path), "");
    EXPECT_TRUE(has_line(log, "error|depot_verifier_rsa::calc_digest: File '" + path +
                                  "' is empty or error while reading!"))
        << log.take();
  }
}

TEST(DepotVerifier, DigestOfALargeSparseFileStreamsInLittleMemory) {
  // Sanitizers add memory of their own, which would spoil the peak measured below.
  KELV_REQUIRE(kelv::testing::needs::no_sanitizer());
  kelv::testing::scratch_dir dir;
  const std::string file = dir / "sparse";
  // Eight times the memory bound: a digest that holds the file, or any part of it larger than the
  // bound, cannot stay below it, while one that streams it in pieces stays far below.
  ASSERT_EQ(run("truncate -s 256M " + quote(file)), 0);
  // Peak RSS never falls during a process's life, so the digest runs in a child whose figure holds
  // nothing from earlier tests.
  const std::string output =
      testing::shell(quote(std::string(VALIDATORS_DRIVER)) + " digest " + quote(file));
  const auto lines = utils::string::Split(output, '\n', true);
  ASSERT_GE(lines.size(), 2u) << output;
  EXPECT_EQ(lines[0], sha256sum(file));
  // Linux reports ru_maxrss in KiB, so the bound is 32 MiB against a file of 256 MiB.
  EXPECT_LT(std::stol(lines[1]), 32L * 1024) << "peak RSS in KiB";
}

}  // namespace
}  // namespace kelv::pipeline
