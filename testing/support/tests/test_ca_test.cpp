// The test authority taken from a shared folder: what a process copies, what it still makes
// itself, and when it makes everything itself.
#include "support/test_ca.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace kelv::testing {
namespace {

class TestCaTest : public scratch_test {
 protected:
  std::string shared_file(const std::string& name) const { return shared + "/" + name; }

  static std::string subject(const std::string& pem) {
    return shell("openssl x509 -noout -subject -in " + quote(pem));
  }
  // Whether `pem` verifies against the root of `ca`, through its intermediate unless `direct`.
  static bool verifies(const test_ca& ca, const std::string& name, bool direct = false) {
    int status = -1;
    shell_output("openssl verify -CAfile " + quote(ca.pem("ca")) +
                     (direct ? "" : " -untrusted " + quote(ca.pem("inter"))) + " " +
                     quote(ca.pem(name)) + " 2>&1",
                 &status);
    return status == 0;
  }
  static mode_t mode(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }

  const std::string shared = path("shared");
};

TEST_F(TestCaTest, CopiesTheSharedCertificatesAndMakesWhatTheyDoNotHold) {
  test_ca maker;
  maker.server();
  maker.leaf("installer", "Kelv Installer Signer");
  maker.leaf("stranger", "Kelv Other Signer");
  maker.share(shared);

  test_ca copy(shared);
  ASSERT_NE(copy.folder(), maker.folder());
  for (const std::string name : {"ca", "inter"}) {
    EXPECT_EQ(read_file(copy.pem(name)), read_file(shared_file(name + ".pem"))) << name;
    EXPECT_EQ(read_file(copy.key(name)), read_file(shared_file(name + ".key"))) << name;
    EXPECT_EQ(mode(copy.key(name)), mode(shared_file(name + ".key"))) << name;
  }
  // A shared leaf is the process's own only once asked for, with the values it was made with.
  EXPECT_FALSE(std::filesystem::exists(copy.pem("installer")));
  copy.server();
  copy.leaf("installer", "Kelv Installer Signer");
  for (const std::string name : {"server", "installer"}) {
    EXPECT_EQ(read_file(copy.pem(name)), read_file(shared_file(name + ".pem"))) << name;
    EXPECT_EQ(read_file(copy.key(name)), read_file(shared_file(name + ".key"))) << name;
    EXPECT_EQ(mode(copy.key(name)), 0644u) << name;
  }
  // Asked for with other values, or not shared at all: made here, by the shared chain.
  copy.leaf("stranger", "Kelv Stranger Signer");
  copy.leaf("direct", "Kelv Direct Signer", "ca");
  EXPECT_NE(read_file(copy.pem("stranger")), read_file(shared_file("stranger.pem")));
  EXPECT_EQ(subject(copy.pem("stranger")), "subject=CN = Kelv Stranger Signer");
  EXPECT_TRUE(verifies(copy, "stranger"));
  EXPECT_TRUE(verifies(copy, "direct", true));
  EXPECT_THROW(copy.leaf("installer", "Kelv Other Signer"), std::logic_error);

  // What a test does to its files stays in its copy.
  ASSERT_EQ(::unlink(copy.pem("ca").c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(shared_file("ca.pem")));
}

TEST_F(TestCaTest, MakesEverythingItselfUnlessTheSharedFolderIsWhole) {
  test_ca maker;
  const std::string root = read_file(maker.pem("ca"));
  struct Case {
    const char* name;
    const char* removed;  // from the shared folder, "" for the folder itself
  };
  const Case cases[] = {
      {"no folder", ""},
      {"no listing", "made"},
      {"a listed key missing", "inter.key"},
      {"no serial", "serial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    maker.share(shared);  // replaces the folder the case before damaged
    std::filesystem::remove_all(shared_file(c.removed));
    test_ca copy(shared);
    EXPECT_NE(read_file(copy.pem("ca")), root);
    EXPECT_EQ(subject(copy.pem("ca")), "subject=CN = Kelv Test Root");
    EXPECT_TRUE(verifies(copy, "inter"));
  }
  maker.share(shared);
  EXPECT_EQ(read_file(test_ca(shared).pem("ca")), root);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{"shared"});  // nothing half-made beside it
}

}  // namespace
}  // namespace kelv::testing
