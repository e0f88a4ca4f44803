#pragma once
// Test helper: a scratch host root whose trust folder holds the test authority's root, and code
// signing with the authority's leaves (support/test_ca.h), by kelv-codesign or the real `openssl`.
//
//   kelv::testing::signing_fixture f{KELV_CODESIGN};  // host root and TMPDIR for its lifetime
//   f.make_leaf("leaf", "Kelv Test Signer");          // issued by the intermediate
//   f.codesign(path, "leaf");                         // with the intermediate as chain
//   host = f.signed_once(KELV_HOST, "host", "leaf");  // one signed copy for the program run

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/environment.h"
#include "support/host_root.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/test_ca.h"

namespace kelv::testing {

class signing_fixture {
 public:
  // `codesign`: the kelv-codesign program.
  explicit signing_fixture(std::string codesign = "") : m_codesign(std::move(codesign)) {
    expect_ok("mkdir -p " + quote(trust) + " && cp " + quote(pem("ca")) + " " +
              quote(trust + "/ca.pem"));
  }

  // pem(name) and key(name): a code-signing leaf issued by `issuer` ("inter" or "ca").
  void make_leaf(const std::string& name, const std::string& common_name,
                 const std::string& issuer = "inter") {
    m_ca.leaf(name, common_name, issuer);
  }

  // The authority's files: "ca" (the root), "inter" (the intermediate) and the leaves.
  std::string pem(const std::string& name) const { return m_ca.pem(name); }
  std::string key(const std::string& name) const { return m_ca.key(name); }

  // Signs a file or bundle with kelv-codesign and the intermediate as chain.
  void codesign(const std::string& path, const std::string& leaf) {
    expect_ok(m_codesign + " --cert " + quote(pem(leaf)) + " --key " + quote(key(leaf)) +
              " --chain " + quote(pem("inter")) + " " + quote(path));
  }

  // A copy of `program` named `name`, signed with `leaf`, made on the first call of the program
  // run and given again on later calls with the same values: for tests that only run the copy.
  // The authority and its leaves live as long as the program, so every test's trust folder trusts
  // it. A sanitized program is large, and signing it hashes all of it.
  std::string signed_once(const std::string& program, const std::string& name,
                          const std::string& leaf) {
    return once(program + "|" + name + "|" + leaf, [&](const std::string& folder) {
      const std::string copy = folder + "/" + name;
      std::filesystem::copy_file(program, copy);
      codesign(copy, leaf);
      return copy;
    });
  }

  // A copy in `dir` of the ".app" bundle holding `executable` (at X.app/Contents/MacOS/name),
  // signed with `leaf`; the path of the executable in the copy.
  std::string signed_bundle_copy(const std::string& executable, const std::string& leaf) {
    return bundle_copy(executable, leaf, dir);
  }
  // The same, made once per program run as signed_once is: for tests that leave the bundle as is.
  std::string signed_bundle_once(const std::string& executable, const std::string& leaf) {
    return once(executable + "|bundle|" + leaf,
                [&](const std::string& folder) { return bundle_copy(executable, leaf, folder); });
  }

  // Signs a file with `openssl cms` the way a release engineer would.
  void cms_sign(const std::string& path, const std::string& leaf) {
    expect_ok("openssl cms -sign -binary -outform DER -in " + quote(path) + " -out " +
              quote(path + ".sig") + " -signer " + quote(pem(leaf)) + " -inkey " +
              quote(key(leaf)) + " -certfile " + quote(pem("inter")));
  }

  static void expect_ok(const std::string& command) {
    int status = -1;
    shell_output("(" + command + ") >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0) << command;
  }

 private:
  std::string bundle_copy(const std::string& executable, const std::string& leaf,
                          const std::string& folder) {
    const std::filesystem::path program(executable);
    const auto bundle = program.parent_path().parent_path().parent_path();
    std::filesystem::copy(bundle, std::filesystem::path(folder) / bundle.filename(),
                          std::filesystem::copy_options::recursive);
    const std::string copy =
        folder + "/" + (bundle.filename() / "Contents/MacOS" / program.filename()).string();
    codesign(copy, leaf);
    return copy;
  }

  // What `make` made in a fresh folder of the program run's own on the first call with
  // `identity`, kept once made without a fatal failure.
  static std::string once(const std::string& identity,
                          const std::function<std::string(const std::string&)>& make) {
    static program_folder folder;
    static std::map<std::string, std::string> made;  // identity -> copy
    const auto found = made.find(identity);
    if (found != made.end()) return found->second;
    const std::string parent = folder / std::to_string(made.size());
    std::filesystem::remove_all(parent);
    std::filesystem::create_directories(parent);
    ::chmod(parent.c_str(), 0755);
    const std::string copy = make(parent);
    if (!::testing::Test::HasFatalFailure()) made.emplace(identity, copy);
    return copy;
  }

  test_ca& m_ca = test_ca::get();
  scratch_dir m_scratch;

 public:
  // A scratch folder for the test's files; the host root; its trust folder.
  const std::string dir = m_scratch.path();

 private:
  host_root m_root;
  scoped_environment m_tmpdir{"TMPDIR", dir};

 public:
  const std::string root = m_root.path();
  const std::string trust = root + "/etc/kelv/trust";

 private:
  std::string m_codesign;
};

}  // namespace kelv::testing
