/*
 * Tests the signature checks on files that are signed while the test runs, with leaf certificates
 * made by a scratch fixture. One part calls IsTrustedByOS in the test process and reads the
 * captured log. The other starts copies of a helper program, because the internal client check
 * compares a client with the signature of the executable that is running. The text and number of
 * the log records count as results here, next to the verdicts.
 */
#include "api/code_signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/signing_certificate.h"
#include "compat/utilkit/exception.h"
#include "support/log_capture.h"
#include "support/signing.h"

namespace {

using kelv::testing::shell_output;
using kelv::testing::signing_fixture;
using kelv::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Overlapping matches count separately, because each search resumes one character after the last
// hit: "aa" is found twice in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class CodeSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.make_leaf("L", "Kelv Test Signer");
    f.make_leaf("L2", "Kelv Other Signer");
    tool = f.dir + "/tool";
    // The script takes 17 bytes and the padding brings the file to 4113, so a byte written at
    // offset 100 lands in the '#' filler.
    write_file(tool, std::string("#!/bin/sh\nexit 0\n") + std::string(4096, '#'));
  }
  signing_fixture f{KELV_CODESIGN};
  std::string tool;
};

TEST_F(CodeSignatureTest, TrustedWhileSignedIntactAndAnchored) {
  kelv::testing::log_capture log;
  f.cms_sign(tool, "L");
  EXPECT_TRUE(kelv::api::IsTrustedByOS(tool));
  EXPECT_EQ(log.take(), "");

  // Only the CA file leaves the trust folder; the tool and its signature stay as they were. The
  // verdict follows the folder at each call, so moving the file back restores trust without
  // signing again.
  ASSERT_EQ(::rename((f.trust + "/ca.pem").c_str(), (f.dir + "/ca.moved").c_str()), 0);
  EXPECT_FALSE(kelv::api::IsTrustedByOS(tool));
  EXPECT_THAT(log.take(), StartsWith("error|[api_server] " + tool + " "));
  ASSERT_EQ(::rename((f.dir + "/ca.moved").c_str(), (f.trust + "/ca.pem").c_str()), 0);
  EXPECT_TRUE(kelv::api::IsTrustedByOS(tool));
}

TEST_F(CodeSignatureTest, FlippedByteGivesOneRecordWithTraceback) {
  kelv::testing::log_capture log;
  f.codesign(tool, "L");
  int fd = ::open(tool.c_str(), O_RDWR);
  // One '#' becomes 'X' and the length stays the same, so the size alone cannot reveal the change.
  ASSERT_EQ(::pwrite(fd, "X", 1, 100), 1);
  ::close(fd);
  EXPECT_FALSE(kelv::api::IsTrustedByOS(tool));
  std::string records = log.take();
  EXPECT_THAT(records, StartsWith("error|[api_server] " + tool + " "));
  EXPECT_THAT(records, HasSubstr("\nTraceback:\n"));
  EXPECT_THAT(records, HasSubstr("IsTrustedByOSInternal"));
  // The traceback belongs to the text of the one error record and is not logged as a second one.
  EXPECT_EQ(count(records, "error|"), 1);
}

TEST_F(CodeSignatureTest, UnsignedAndMissingFilesAreNotTrusted) {
  kelv::testing::log_capture log;
  EXPECT_FALSE(kelv::api::IsTrustedByOS(tool));
  EXPECT_THAT(log.take(), StartsWith("error|[api_server] " + tool + " "));
  const std::string missing = f.dir + "/missing";
  EXPECT_FALSE(kelv::api::IsTrustedByOS(missing));
  std::string records = log.take();
  EXPECT_THAT(records, StartsWith("error|[api_server] " + missing + " "));
  EXPECT_THAT(records, HasSubstr("\nTraceback:\n"));
  // The path is printed between two spaces, so an empty one leaves them side by side. Comparing
  // the whole text also rules out a traceback in this case and the next.
  EXPECT_FALSE(kelv::api::IsTrustedByOS(""));
  EXPECT_EQ(log.take(), "error|[api_server]  (url.get() != 0)\n");
  // The byte 0xff never occurs in valid UTF-8. A different condition fails than for the empty
  // path, and the record still repeats the raw byte.
  EXPECT_FALSE(kelv::api::IsTrustedByOS("/tmp/\xff"));
  EXPECT_EQ(log.take(), "error|[api_server] /tmp/\xff (path.get() != 0)\n");
}

TEST_F(CodeSignatureTest, SignedBundleIsTrustedUntilOneResourceChanges) {
  const std::string bundle = f.dir + "/Demo.app";
  for (const char* change : {"printf x >> Contents/Resources/data", "printf new > Contents/extra",
                             "rm Contents/Resources/data"}) {
    SCOPED_TRACE(change);
    // Building and signing the bundle anew in each round keeps the three changes apart: one
    // appends to a signed file, one adds a file and one removes a file.
    signing_fixture::expect_ok("rm -rf " + bundle + " && mkdir -p " + bundle + "/Contents/MacOS " +
                               bundle + "/Contents/Resources");
    write_file(bundle + "/Contents/MacOS/Demo", "program");
    write_file(bundle + "/Contents/Resources/data", "data");
    f.codesign(bundle, "L");
    // Without this check before the change, a bundle that was never trusted would pass the test as
    // well.
    EXPECT_TRUE(kelv::api::IsTrustedByOS(bundle));
    signing_fixture::expect_ok("cd " + bundle + " && " + change);
    EXPECT_FALSE(kelv::api::IsTrustedByOS(bundle));
  }
}

// Starts the helper as a separate process and judges it by its log output, since the helper drops
// the return values of IsInternalClient.
class InternalClientTest : public CodeSignatureTest {
 protected:
  void SetUp() override {
    CodeSignatureTest::SetUp();
    // Both are copies of one program and only the first gets a signature below, so the tests can
    // choose which kind of executable is running.
    signing_fixture::expect_ok(std::string("cp ") + KELV_API_HELPER + " " + helper);
    signing_fixture::expect_ok(std::string("cp ") + KELV_API_HELPER + " " + unsigned_helper);
    f.codesign(helper, "L");
    for (auto& [name, leaf] : {std::pair{&same, "L"}, std::pair{&other, "L2"}}) {
      write_file(*name, "client " + std::string(leaf));
      f.codesign(*name, leaf);
    }
    write_file(plain, "unsigned client");
  }
  // The command is joined without quoting, so program and args must hold no spaces or shell
  // characters inside a path.
  std::string run(const std::string& program, const std::string& args) {
    return shell_output(program + " " + args);
  }
  // These initialisers read f.dir, which works because the base class, and f with it, is
  // constructed before the members of this class.
  std::string helper = f.dir + "/helper";
  std::string unsigned_helper = f.dir + "/unsigned_helper";
  std::string same = f.dir + "/same";
  std::string other = f.dir + "/other";
  std::string plain = f.dir + "/plain";
};

TEST_F(InternalClientTest, PassesOnlyForTheRunningExecutablesLeaf) {
  // The OS accepts this client, so its failure below comes from the leaf, L2 against the helper's
  // L, and not from a bad signature.
  EXPECT_TRUE(kelv::api::IsTrustedByOS(other));
  std::string out = run(helper, "check " + same + " " + other + " " + plain + " " + helper);
  EXPECT_THAT(out, HasSubstr("info|[api_server] Signature check for " + same + " - PASSED\n"));
  EXPECT_THAT(out, HasSubstr("warning|[api_server] Signature check for " + other + " - FAILED\n"));
  EXPECT_THAT(out, HasSubstr("error|[api_server] " + plain + " "));
  EXPECT_THAT(out, HasSubstr("warning|[api_server] Signature check for " + plain + " - FAILED\n"));
  EXPECT_THAT(out, HasSubstr("info|[api_server] Signature check for " + helper + " - PASSED\n"));
}

TEST_F(InternalClientTest, UnsignedRunningExecutableNeverExaminesTheClient) {
  std::string out = run(unsigned_helper, "check " + same + " " + plain);
  const std::string invalid = " failed because current executable signature is invalid!\n";
  EXPECT_THAT(out, HasSubstr("info|[api_server] Signature check for " + same + invalid));
  EXPECT_THAT(out, HasSubstr("info|[api_server] Signature check for " + plain + invalid));
  // Two clients are checked but the helper's own failure is recorded once, so a failed result is
  // kept for later calls too.
  EXPECT_EQ(count(out, "error|[api_server] " + unsigned_helper + " "), 1);
  EXPECT_EQ(count(out, plain + " The code"), 0);  // the client's own check never ran
  EXPECT_THAT(out, Not(HasSubstr("PASSED")));
}

TEST_F(InternalClientTest, ConcurrentFirstCallsComputeTheOwnCertificateOnce) {
  std::string out = run(unsigned_helper, "threads " + same);
  EXPECT_EQ(count(out, "current executable signature is invalid!"), 8);
  // All eight threads report a verdict, yet the shared work leaves a single record. The unsigned
  // helper makes this visible, because its failure writes a record that can be counted.
  EXPECT_EQ(count(out, "error|[api_server] " + unsigned_helper + " "), 1);
  out = run(helper, "threads " + same);
  EXPECT_EQ(count(out, " - PASSED\n"), 8);
}

TEST_F(InternalClientTest, PreparedOwnCertificateServesTheLaterChecks) {
  const std::string args = same + " " + other + " " + plain;
  const std::string checked = run(helper, "check " + args);
  // Guards the comparison below, which two runs failing in the same way would also satisfy.
  EXPECT_THAT(checked, HasSubstr(same + " - PASSED"));
  // Prepared, the helper removes its own signature: the checks after it still know its leaf.
  EXPECT_EQ(run(helper, "prepare " + args), checked);
  // Unsigned from the start, it gives the same verdicts and records as without preparing.
  EXPECT_EQ(run(unsigned_helper, "prepare " + args), run(unsigned_helper, "check " + args));
}

TEST(SigningCertificateTest, ParsingErrorsCarryTheUtilityKitException) {
  try {
    kelv::api::ParseCertificate({});
    FAIL();
  } catch (const kelv::compat::utilkit::Exception& e) {
    EXPECT_EQ(e.code(), 22);
  }
  try {
    // For input that is not empty the test asks just for some message and does not fix a code.
    kelv::api::ParseCertificate({0x30, 0x03, 0x01, 0x01, 0x00});
    FAIL();
  } catch (const kelv::compat::utilkit::Exception& e) {
    EXPECT_STRNE(e.what(), "");
  }
  // A handler for std::runtime_error does not catch this exception, so callers must name its own
  // type or one of its bases.
  static_assert(!std::is_base_of_v<std::runtime_error, kelv::compat::utilkit::Exception>);
}

}  // namespace
