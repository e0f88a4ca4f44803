#include <gtest/gtest.h>

#include <random>
#include <string>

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

// The lookups as the record's lists define them: the first entry in list order.
void scan_track_file(Installation& record, const std::string& path, bool flag) {
  const std::string digest = kelv::util::crypto::sha256(path);
  for (auto& entry : *record.mutable_files()) {
    if (entry.sha256() == digest) {
      entry.set_register_library(flag);
      return;
    }
  }
  auto* entry = record.add_files();
  entry->set_path(path);
  entry->set_sha256(digest);
  entry->set_register_library(flag);
}

void scan_track_folder(Installation& record, const std::string& path) {
  for (const auto& entry : record.folders()) {
    if (entry.path() == path) return;
  }
  record.add_folders()->set_path(path);
}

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
  Installation scanned = indexed;
  installation_index index;

  for (int i = 0; i < 10000; ++i) {
    const std::string path = "/Library/Kelv/" + std::to_string(pick(random)) + (i % 7 ? "" : "/");
    const bool flag = coin(random) < 50;
    index.track_file(indexed, path, flag);
    scan_track_file(scanned, path, flag);
    index.track_folder(indexed, path);
    scan_track_folder(scanned, path);
    if (coin(random) == 0) {
      // An uninstall step that drops the last entries behind the index's back.
      for (Installation* record : {&indexed, &scanned}) {
        record->mutable_files()->RemoveLast();
        record->mutable_folders()->RemoveLast();
      }
    }
  }
  EXPECT_GT(scanned.files_size(), 2000);
  EXPECT_EQ(indexed.SerializeAsString(), scanned.SerializeAsString());
}

}  // namespace
}  // namespace kelv::installer
