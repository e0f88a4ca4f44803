#include <gtest/gtest.h>
#include <unistd.h>

#include "random_bytes.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "zip/zip.h"

namespace {

namespace fs = std::filesystem;
using Scratch = kelv::testing::scratch_test;

class Unzip : public Scratch {
 protected:
  // A source tree with a nested folder, an empty file and a larger random one.
  void make_tree() {
    kelv::testing::write_file(path("src/top.txt"), "top\n");
    kelv::testing::write_file(path("src/empty"), "");
    kelv::testing::write_file(path("src/sub/deeper/data.bin"), zip_test::random_bytes(300'000, 9));
    kelv::testing::write_file(path("src/sub/text.txt"), std::string(50'000, 't'));
  }

  void zip_tree(const std::string& options, const std::string& archive) {
    int status = -1;
    kelv::testing::shell_output(
        "cd " + path("src") + " && zip -q " + options + " " + archive + " .", &status);
    ASSERT_EQ(status, 0);
  }

  // An archive made by Python holding entries with the given names.
  std::string python_archive(const std::vector<std::string>& names) {
    std::string script = "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n";
    for (const auto& name : names) script += "    z.writestr('" + name + "', 'payload')\n";
    kelv::testing::write_file(path("make.py"), script);
    const std::string archive = path("crafted.zip");
    int status = -1;
    kelv::testing::shell_output("/usr/bin/python3 " + path("make.py") + " " + archive, &status);
    EXPECT_EQ(status, 0);
    return archive;
  }

  bool same_trees(const std::string& a, const std::string& b) {
    int status = -1;
    kelv::testing::shell_output("diff -r '" + a + "' '" + b + "' 2>&1", &status);
    return status == 0;
  }
};

TEST_F(Unzip, UnpacksDeflatedAndStoredTreesIdentically) {
  make_tree();
  for (const char* options : {"-r -D", "-r -D -0"}) {
    SCOPED_TRACE(options);
    zip_tree(options, path("tree.zip"));
    const auto result = kelv::zip::UnzipFilesToFolder(path("tree.zip"), path("out"));
    ASSERT_TRUE(result.HasValue()) << result.GetError().message;
    EXPECT_TRUE(same_trees(path("src"), path("out")));
    fs::remove_all(path("out"));
    fs::remove(path("tree.zip"));
  }
}

TEST_F(Unzip, FolderEntriesEndTheRun) {
  make_tree();
  zip_tree("-r", path("tree.zip"));
  const auto result = kelv::zip::UnzipFilesToFolder(path("tree.zip"), path("out"));
  ASSERT_TRUE(result.HasError());
  EXPECT_EQ(result.GetError().message.rfind("Failed to extract ", 0), 0u);
  // "empty" sorts before the folder entry "sub/", which is written as a file and fails.
  EXPECT_EQ(result.GetError().message, "Failed to extract sub/to " + path("out") + "/sub/");
  EXPECT_EQ(kelv::testing::read_file(path("out/empty")), "");
}

TEST_F(Unzip, ExtractsSingleEntriesIntoBuffersAndFolders) {
  const std::string archive = python_archive({"d/x", "y"});
  std::string output = "stale";
  EXPECT_TRUE(kelv::zip::UnzipFileToBuffer(archive, "d/x", output).Value());
  EXPECT_EQ(output, "payload");
  EXPECT_EQ(kelv::zip::UnzipFileToBuffer(archive, "y").Value(), "payload");
  EXPECT_EQ(kelv::zip::UnzipFileToBuffer(archive, "z").GetError().message,
            "Cannot extract unknown file!");
  EXPECT_TRUE(kelv::zip::UnzipFileToFolder(archive, "d/x", path("out")).Value());
  EXPECT_EQ(kelv::testing::read_file(path("out/d/x")), "payload");

  const std::string missing = path("missing.zip");
  EXPECT_EQ(kelv::zip::UnzipFilesToFolder(missing, path("out")).GetError().message,
            "Failed to read zip archive: " + missing);
  EXPECT_EQ(kelv::zip::UnzipFileToBuffer(missing, "y").GetError().message,
            "Failed to read zip archive: " + missing);
}

TEST_F(Unzip, RefusesEntriesThatLeaveTheFolder) {
  fs::create_directories(path("deep/out"));
  const std::string target = path("deep/out");
  struct Case {
    std::string name;
    std::string outside;  // where an escape would have landed
  };
  const Case cases[] = {
      {"../evil", path("deep/evil")},
      {"a/../../evil2", path("deep/evil2")},
      {dir + "/abs", path("abs")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = python_archive({c.name});
    const auto all = kelv::zip::UnzipFilesToFolder(archive, target);
    ASSERT_TRUE(all.HasError());
    EXPECT_EQ(all.GetError().message,
              "Failed to extract " + c.name + "to " + (fs::path(target) / c.name).string());
    const auto one = kelv::zip::UnzipFileToFolder(archive, c.name, target);
    ASSERT_TRUE(one.HasError());
    EXPECT_EQ(one.GetError().message,
              "Failed to extract" + c.name + " to " + (fs::path(target) / c.name).string());
    EXPECT_FALSE(fs::exists(c.outside));
  }
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(Unzip, NeverWritesThroughALinkBelowTheFolder) {
  fs::create_directories(path("out"));
  fs::create_directories(path("elsewhere"));
  fs::create_directory_symlink(path("elsewhere"), path("out/d"));
  fs::create_symlink(path("elsewhere/leaf"), path("out/leaf"));
  const std::string archive = python_archive({"d/x", "leaf"});

  EXPECT_TRUE(kelv::zip::UnzipFilesToFolder(archive, path("out")).HasError());
  EXPECT_TRUE(kelv::zip::UnzipFileToFolder(archive, "d/x", path("out")).HasError());
  EXPECT_TRUE(kelv::zip::UnzipFileToFolder(archive, "leaf", path("out")).HasError());
  EXPECT_TRUE(fs::is_empty(path("elsewhere")));
}

TEST_F(Unzip, AcceptsNamesThatStayInsideAfterNormalisation) {
  const std::string archive = python_archive({"a/./b/../c.txt"});
  ASSERT_TRUE(kelv::zip::UnzipFilesToFolder(archive, path("out")).HasValue());
  EXPECT_EQ(kelv::testing::read_file(path("out/a/c.txt")), "payload");
}

}  // namespace
