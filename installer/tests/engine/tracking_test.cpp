#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "digest/crypto.h"
#include "installer/src/installation_tracking.h"
#include "kelv/common_protocol/installer.pb.h"

namespace kelv::installer {
namespace {

using kelv::protocol::installer::Installation;

TEST(InstallationTracking, FileEntryIsFoundByTheDigestOfItsPathText) {
  Installation record;
  installation_index index;
  index.track_file(record, "abc", false);
  ASSERT_EQ(record.files_size(), 1);
  EXPECT_EQ(record.files(0).path(), "abc");
  EXPECT_EQ(record.files(0).sha256(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  index.track_file(record, "/Library/a.dylib", true);
  index.track_file(record, "/Library/a.dylib", false);
  ASSERT_EQ(record.files_size(), 2);
  EXPECT_FALSE(record.files(1).register_library()) << "the second call's flag wins";

  index.track_folder(record, "/a/b");
  index.track_folder(record, "/a/b/");
  index.track_folder(record, "/a/b");
  ASSERT_EQ(record.folders_size(), 2);
  EXPECT_EQ(record.folders(0).path(), "/a/b");
  EXPECT_EQ(record.folders(1).path(), "/a/b/");
}

// The record's lists as plain lists, with the lookups as those lists define them: the first entry
// in list order. The record's own accessors would make each scan several times slower under the
// thread sanitizer, for the same answer.
struct scanned_record {
  struct file {
    std::string path;
    std::string digest;
    bool flag = false;
  };
  std::vector<file> files;
  std::vector<std::string> folders;

  explicit scanned_record(const Installation& record) {
    for (const auto& entry : record.files()) {
      files.push_back({entry.path(), entry.sha256(), entry.register_library()});
    }
    for (const auto& entry : record.folders()) folders.push_back(entry.path());
  }

  void track_file(const std::string& path, bool flag) {
    const std::string digest = kelv::util::crypto::sha256(path);
    for (auto& entry : files) {
      if (entry.digest == digest) {
        entry.flag = flag;
        return;
      }
    }
    files.push_back({path, digest, flag});
  }
  void track_folder(const std::string& path) {
    for (const auto& entry : folders) {
      if (entry == path) return;
    }
    folders.push_back(path);
  }

  // `base` with these lists in place of its own.
  Installation record(Installation base) const {
    base.clear_files();
    base.clear_folders();
    for (const auto& entry : files) {
      auto* added = base.add_files();
      added->set_path(entry.path);
      added->set_sha256(entry.digest);
      added->set_register_library(entry.flag);
    }
    for (const auto& path : folders) base.add_folders()->set_path(path);
    return base;
  }
};

TEST(InstallationTracking, IndexGivesTheSameRecordAsAScan) {
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> pick(0, 2999);
  std::uniform_int_distribution<int> coin(0, 99);

  // A loaded record may already hold entries, repeated digests among them.
  Installation indexed;
  for (const char* path : {"/x/1", "/x/2", "/x/1"}) {
    auto* entry = indexed.add_files();
    entry->set_path(path);
    entry->set_sha256(kelv::util::crypto::sha256(path));
    indexed.add_folders()->set_path(path);
  }
  const Installation loaded = indexed;
  scanned_record scanned(loaded);
  installation_index index;

  for (int i = 0; i < 10000; ++i) {
    const std::string path = "/Library/Kelv/" + std::to_string(pick(random)) + (i % 7 ? "" : "/");
    const bool flag = coin(random) < 50;
    index.track_file(indexed, path, flag);
    scanned.track_file(path, flag);
    index.track_folder(indexed, path);
    scanned.track_folder(path);
    if (coin(random) == 0) {
      // An uninstall step that drops the last entries behind the index's back.
      indexed.mutable_files()->RemoveLast();
      indexed.mutable_folders()->RemoveLast();
      scanned.files.pop_back();
      scanned.folders.pop_back();
    }
  }
  EXPECT_GT(scanned.files.size(), 2000u);
  EXPECT_EQ(indexed.SerializeAsString(), scanned.record(loaded).SerializeAsString());
}

}  // namespace
}  // namespace kelv::installer
