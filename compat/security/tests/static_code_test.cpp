/*
 * Exercises signing and checking end to end: real certificates and signatures are made in a
 * scratch host root, then StaticCode must report the status that fits what was done to the
 * content, the signature or the trust folder. The fixture has to come first, because it sets
 * KELV_HOST_ROOT, under which the anchors are looked up. Tests usually sign, confirm ok, change
 * one thing and check again, so that a failure can only come from that change. Expected digests
 * and listings come from sha256sum, find and sort rather than from the code under test.
 */
#include "compat/security/static_code.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/signing.h"

namespace sec = kelv::compat::security;
using kelv::testing::read_file;
using kelv::testing::shell_output;
using kelv::testing::signing_fixture;
using kelv::testing::write_file;

namespace {

// Opens the path anew on each call, so a check sees what the path names now and not what an
// earlier object holds open. A failed open gives the status set by create_with_path.
sec::Status check(const std::string& path) {
  sec::Status status = sec::Status::ok;
  auto code = sec::StaticCode::create_with_path(path, &status);
  return code ? code->check_validity() : status;
}

// Passing a null buffer makes i2d_X509 allocate one of the right size, which is why it is released
// with OPENSSL_free. The file must exist and hold a PEM certificate.
sec::Bytes der_of(const std::string& pem_file) {
  FILE* f = std::fopen(pem_file.c_str(), "r");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  sec::Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  X509_free(cert);
  return out;
}

// Flips the lowest bit in place, so length and inode stay the same and only the content differs.
// The offset must lie inside the file, or pread does not return 1.
void flip_byte(const std::string& path, off_t at) {
  int fd = ::open(path.c_str(), O_RDWR);
  char c = 0;
  ASSERT_EQ(::pread(fd, &c, 1, at), 1);
  c ^= 1;
  ASSERT_EQ(::pwrite(fd, &c, 1, at), 1);
  ::close(fd);
}

class StaticCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.make_leaf("leaf", "Kelv Test Signer");
    file = f.dir + "/tool";
    // 21 bytes of script and 10000 of filler make 10021, so offset 5000, flipped in a later test,
    // falls within the filler.
    write_file(file, std::string("#!/bin/sh\necho hello\n") + std::string(10000, 'x'));
  }
  signing_fixture f{KELV_CODESIGN};
  std::string file;
};

TEST_F(StaticCodeTest, FileSignedWithOpensslCmsIsValidAndNamesItsSigner) {
  f.cms_sign(file, "leaf");
  sec::Status status = sec::Status::no_file;
  auto code = sec::StaticCode::create_with_path(file, &status);
  ASSERT_TRUE(code);
  EXPECT_FALSE(code->is_bundle());
  ASSERT_EQ(code->check_validity(), sec::Status::ok);
  // The signer plus the intermediate that cms_sign adds with -certfile.
  ASSERT_GE(code->certificates().size(), 2u);
  EXPECT_EQ(code->certificates()[0], der_of(f.pem("leaf")));
  EXPECT_EQ(sec::copy_common_name(code->certificates()[0]), "Kelv Test Signer");
  EXPECT_EQ(code->cdhash(), shell_output("sha256sum < " + file).substr(0, 64));
}

TEST_F(StaticCodeTest, StatusForEachWayOfFailing) {
  f.codesign(file, "leaf");
  ASSERT_EQ(check(file), sec::Status::ok);

  EXPECT_EQ(check(f.dir + "/missing"), sec::Status::no_file);
  EXPECT_EQ(check(""), sec::Status::no_file);

  std::string unsigned_file = f.dir + "/plain";
  write_file(unsigned_file, "data");
  EXPECT_EQ(check(unsigned_file), sec::Status::not_signed);

  std::string garbage = f.dir + "/garbage";
  write_file(garbage, "data");
  write_file(garbage + ".sig", "not a signature");
  // A signature file that exists but does not parse counts as modified; not_signed is kept for one
  // that is absent.
  EXPECT_EQ(check(garbage), sec::Status::modified);

  // A signature moved onto another file.
  std::string other = f.dir + "/other";
  write_file(other, "other data");
  // The linked signature is well formed and from a trusted signer, so only the mismatch with the
  // content can fail it.
  ASSERT_EQ(::link((file + ".sig").c_str(), (other + ".sig").c_str()), 0);
  EXPECT_EQ(check(other), sec::Status::modified);

  // Self-signed signer outside the trust folder.
  signing_fixture::expect_ok(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=S"
      " -keyout " +
      f.dir + "/self.key -out " + f.dir + "/self.pem");
  std::string self = f.dir + "/self_signed";
  write_file(self, "data");
  signing_fixture::expect_ok("openssl cms -sign -binary -outform DER -in " + self + " -out " +
                             self + ".sig -signer " + f.dir + "/self.pem -inkey " + f.dir +
                             "/self.key");
  // The signature itself verifies here, which separates not_trusted from modified.
  EXPECT_EQ(check(self), sec::Status::not_trusted);

  for (auto s : {sec::Status::no_file, sec::Status::not_signed, sec::Status::modified,
                 sec::Status::not_trusted}) {
    EXPECT_STRNE(sec::status_text(s), "");
  }
}

TEST_F(StaticCodeTest, FlippedByteAndRemovedAnchorFail) {
  f.codesign(file, "leaf");
  ASSERT_EQ(check(file), sec::Status::ok);
  ASSERT_EQ(::unlink((f.trust + "/ca.pem").c_str()), 0);
  EXPECT_EQ(check(file), sec::Status::not_trusted);
  // The anchor returns under another name, since every regular file in the folder is read whatever
  // it is called. Trust must be restored before the byte is flipped, so that modified has the
  // content as its only cause.
  signing_fixture::expect_ok("cp " + f.pem("ca") + " " + f.trust + "/anchors.pem");
  EXPECT_EQ(check(file), sec::Status::ok);
  flip_byte(file, 5000);
  EXPECT_EQ(check(file), sec::Status::modified);
}

TEST_F(StaticCodeTest, CodesignFileSignatureVerifiesWithOpenssl) {
  f.codesign(file, "leaf");
  // Only the root is given as CAfile, so the intermediate must come from the signature itself. The
  // leaf is limited to code signing, which the default S/MIME purpose would refuse, hence "any".
  signing_fixture::expect_ok("openssl cms -verify -binary -inform DER -in " + file +
                             ".sig -content " + file + " -CAfile " + f.pem("ca") +
                             " -purpose any -out /dev/null");
}

TEST_F(StaticCodeTest, KeptDescriptorStillReadsWhatWasChecked) {
  f.codesign(file, "leaf");
  auto code = sec::StaticCode::create_with_path(file, nullptr);
  ASSERT_EQ(code->check_validity(), sec::Status::ok);
  // From here the test owns the descriptor, and destroying the object leaves it open.
  int fd = code->release_descriptor();
  code.reset();
  // The path now names another file; the descriptor still holds the checked one.
  write_file(f.dir + "/evil", "#!/bin/sh\necho evil\n");
  // The rename replaces the directory entry only; the old inode lives on while the descriptor is
  // open.
  ASSERT_EQ(::rename((f.dir + "/evil").c_str(), file.c_str()), 0);
  // 20 bytes are read into 21 zeroed ones, which leaves the terminator for std::string.
  char head[21] = {};
  ASSERT_EQ(::pread(fd, head, 20, 0), 20);
  EXPECT_EQ(std::string(head), "#!/bin/sh\necho hello");
  ::close(fd);
  // The old signature still lies beside the path, so the new content reads as modified and not as
  // not_signed.
  EXPECT_EQ(check(file), sec::Status::modified);
}

TEST_F(StaticCodeTest, FileTruncatedAndRegrownDuringChecksReadsAsModifiedNeverAsAFault) {
  // Large enough that a check takes a while, so the writer lands inside most checks.
  std::string content(16 << 20, '\0');
  // The shift makes neighbouring 4096-byte blocks differ: 4096 * 7 is a multiple of 256, so i * 7
  // alone would repeat in every block.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + (i >> 12));
  write_file(file, content);
  f.codesign(file, "leaf");
  ASSERT_EQ(check(file), sec::Status::ok);

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread writer([&] {
    int fd = ::open(file.c_str(), O_WRONLY);
    // The flag is read only between rounds, so a writer that is told to stop has already put the
    // full content back. The last check of the test relies on this.
    while (!stop) {
      // Shrink, then put the same bytes back: only the timing says whether a check sees it.
      if (::ftruncate(fd, static_cast<off_t>(rounds % 3 == 0 ? 0 : content.size() / 3)) != 0) break;
      ::usleep(200);
      if (::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
        break;
      }
      ++rounds;
    }
    ::close(fd);
  });
  int ok = 0, modified = 0, other = 0;
  for (int i = 0; i < 60; ++i) {
    switch (check(file)) {
      case sec::Status::ok:
        ++ok;
        break;
      case sec::Status::modified:
        ++modified;
        break;
      default:
        ++other;
    }
  }
  stop = true;
  writer.join();
  // The signature file and the path are never touched, so neither not_signed nor no_file may
  // appear.
  EXPECT_EQ(other, 0);
  EXPECT_GT(modified, 0);
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(check(file), sec::Status::ok);
}

// Adds an unsigned bundle to the base fixture, whose SetUp must run first because it makes the
// leaf and the scratch folder.
class BundleTest : public StaticCodeTest {
 protected:
  void SetUp() override {
    StaticCodeTest::SetUp();
    bundle = f.dir + "/Demo.app";
    signing_fixture::expect_ok("mkdir -p " + bundle + "/Contents/MacOS " + bundle +
                               "/Contents/Resources/en.lproj " + bundle +
                               "/Contents/Resources/a.b");
    write_file(bundle + "/Contents/Info.plist", "<plist/>");
    write_file(bundle + "/Contents/MacOS/Demo", "binary");
    write_file(bundle + "/Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"b\";");
    write_file(bundle + "/Contents/Resources/a.b/x", "x");
    // "a-b" and "a.b/x" test byte order: '-' (0x2d) sorts before '.' (0x2e), whereas a locale's
    // collation may weigh punctuation differently.
    write_file(bundle + "/Contents/Resources/a-b", "dash");
    write_file(bundle + "/Contents/Resources/empty", "");
  }
  // Builds the expected code directory with standard tools. It takes regular files only, so it
  // matches just those bundles that hold no links.
  std::string listing() const {
    return shell_output("cd " + bundle +
                        " && find . -type f ! -path './Contents/_CodeSignature/*'"
                        " -printf '%P\\n' | LC_ALL=C sort | xargs -d '\\n' sha256sum");
  }
  std::string bundle;
};

TEST_F(BundleTest, CodeDirectoryIsTheSortedSha256sumListing) {
  f.codesign(bundle, "leaf");
  auto code = sec::StaticCode::create_with_path(bundle, nullptr);
  ASSERT_TRUE(code && code->is_bundle());
  ASSERT_EQ(code->check_validity(), sec::Status::ok);
  const std::string expected = listing();
  EXPECT_EQ(code->code_directory(), expected);
  EXPECT_EQ(read_file(bundle + "/Contents/_CodeSignature/CodeDirectory"), expected);
  // The cdhash is the digest of the listing text, hence the second sha256sum over the output of
  // the first.
  EXPECT_EQ(code->cdhash(),
            shell_output("cd " + bundle +
                         " && find . -type f ! -path './Contents/_CodeSignature/*'"
                         " -printf '%P\\n' | LC_ALL=C sort | xargs -d '\\n' sha256sum | sha256sum")
                .substr(0, 64));
  signing_fixture::expect_ok("openssl cms -verify -binary -inform DER -in " + bundle +
                             "/Contents/_CodeSignature/CodeDirectory.sig -content " + bundle +
                             "/Contents/_CodeSignature/CodeDirectory -CAfile " + f.pem("ca") +
                             " -purpose any -out /dev/null");
}

TEST_F(BundleTest, AnyChangeToTheResourcesBreaksTheSignature) {
  struct Case {
    const char* name;
    std::string command;
  } cases[] = {
      {"change", "printf y > Contents/Resources/a.b/x"},
      {"add", "printf new > Contents/Resources/new"},
      {"remove", "rm Contents/Resources/empty"},
      {"add link", "ln -s Info.plist Contents/link"},
      {"add fifo", "mkfifo Contents/pipe"},
  };
  // Each case signs a fresh copy, so changes do not add up and the original stays unsigned. The
  // fifo case also shows that an entry which cannot be listed fails the check instead of blocking
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signing_fixture::expect_ok("rm -rf " + bundle + ".copy && cp -a " + bundle + " " + bundle +
                               ".copy");
    f.codesign(bundle + ".copy", "leaf");
    ASSERT_EQ(check(bundle + ".copy"), sec::Status::ok);
    signing_fixture::expect_ok("cd " + bundle + ".copy && " + c.command);
    EXPECT_EQ(check(bundle + ".copy"), sec::Status::modified);
  }
}

TEST_F(BundleTest, LinksAreListedByTheirTargetText) {
  ASSERT_EQ(::symlink("MacOS/Demo", (bundle + "/Contents/current").c_str()), 0);
  f.codesign(bundle, "leaf");
  ASSERT_EQ(check(bundle), sec::Status::ok);
  auto code = sec::StaticCode::create_with_path(bundle, nullptr);
  // printf adds no newline, so the digest covers exactly the link's target text and not the
  // content of the file it points to.
  std::string line =
      shell_output("printf MacOS/Demo | sha256sum").substr(0, 64) + "  Contents/current\n";
  EXPECT_NE(code->code_directory().find(line), std::string::npos);
  // Retargeting the link is a change.
  ASSERT_EQ(::unlink((bundle + "/Contents/current").c_str()), 0);
  ASSERT_EQ(::symlink("Info.plist", (bundle + "/Contents/current").c_str()), 0);
  EXPECT_EQ(check(bundle), sec::Status::modified);
}

TEST_F(BundleTest, UnsignedBundleAndPlainFolder) {
  EXPECT_EQ(check(bundle), sec::Status::not_signed);
  // A folder without "Contents/" can still be opened, so the answer is not_signed and not no_file.
  EXPECT_EQ(check(f.dir), sec::Status::not_signed);
}

TEST_F(StaticCodeTest, LeafAloneIsTrustedOnlyWhenIssuedByAnAnchor) {
  // Issued by the root itself, so the chain is complete without any intermediates on offer.
  f.make_leaf("direct", "Kelv Direct Signer", "ca");
  EXPECT_TRUE(sec::evaluate_trust(der_of(f.pem("direct"))));
  // Without its intermediate the leaf reaches no anchor.
  EXPECT_FALSE(sec::evaluate_trust(der_of(f.pem("leaf"))));
  EXPECT_FALSE(sec::evaluate_trust({}));
  // Bytes that are no certificate give a plain false, and below an empty optional, rather than a
  // fault.
  EXPECT_FALSE(sec::evaluate_trust({1, 2, 3}));
  EXPECT_EQ(sec::copy_common_name(der_of(f.pem("direct"))), "Kelv Direct Signer");
  EXPECT_EQ(sec::copy_common_name({1, 2, 3}), std::nullopt);
}

}  // namespace
