// The streamed capsule stage alone: a download's ".xz" file written in pieces with pauses, as a
// transfer grows it, while the stream restores, hashes and unpacks it; then what finish() hands
// over goes through the road's next steps (the digest and signature checks, the placing) with the
// engine's own validators, placing and file store.

#include "pipeline_impl/streamed_capsule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../fixtures/build_forge.h"
#include "capsule/capsule_restore.h"
#include "capsule/depot_unpack.h"
#include "kelv/common_protocol/updates.pb.h"
#include "pipeline_configuration.h"
#include "storage/pipeline_storage.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/wait.h"
#include "utils/string.h"
#include "validators/depot_validators.h"

namespace kelv::pipeline::testing {
namespace {

using kelv::testing::quote;
using kelv::testing::shell;

// The download's file grows in this many pieces.
constexpr std::size_t kGrowthPieces = 5;
// The stream polls the download every few milliseconds: a pause of this length lets it see each
// piece on its own, more often than not. Nothing depends on it.
constexpr std::chrono::milliseconds kGrowthPause{5};
// Only bounds a failing test; a passing one goes on as soon as the stream got there.
constexpr std::chrono::seconds kStreamDeadline{60};

class StreamedCapsuleStage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blob spans several of the stream's reads, so the unpacker writes the first entry while
    // the download still has pieces to come.
    make_tree(src + "/A",
              {{"a.txt", "depot A\n"}, {"blob", noise(640 * 1024, 5)}, {"sub/b.txt", "nested\n"}});
    std::filesystem::create_symlink("a.txt", src + "/A/link");
    // The same depot's next build: one letter of a.txt differs, so its capsule is as large.
    make_tree(src + "/A-next",
              {{"a.txt", "depot Z\n"}, {"blob", noise(640 * 1024, 5)}, {"sub/b.txt", "nested\n"}});
    std::filesystem::create_symlink("a.txt", src + "/A-next/link");

    kelv::testing::make_folders(store);
    ASSERT_EQ(::mkdir(downloads.c_str(), 0700), 0);
    storage->prepare();
    updates::AccessGroup group;
    group.set_access_group("group");
    const auto key_json = nlohmann::json::parse(kelv::testing::read_file(access_key));
    auto* k = group.add_keys();
    k->set_name(key_json.at("name").get<std::string>());
    k->set_version(key_json.at("version").get<std::uint32_t>());
    k->set_key(key_json.at("key").get<std::string>());
    storage->add_keys(group);
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& line : log.lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
  }

  forged_build forge(const std::string& out, const std::string& tree, const signing_key& signer) {
    return forge_build(work.path() + "/" + out, "1001", signer, {{"A", tree}},
                       "--record-xz --access-key " + quote(access_key));
  }

  // Depot A's download context as the road prepares it from the build's details.
  static updates::Depot_DownloadContext context(const forged_build& build) {
    const auto& depot = build.depot("A");
    updates::Depot_DownloadContext made;
    made.set_build_id(build.build_id);
    made.set_depot_name("A");
    made.set_mac(depot.at("mac").get<std::string>());
    made.set_size(depot.at("size").get<std::uint64_t>());
    made.set_usage(updates::Depot_Usage_NEXT);
    made.mutable_signatures()->set_version(1);
    for (const auto& s : depot["signatures"]["signatures"]) {
      made.mutable_signatures()->add_signatures()->set_signature(
          s.at("signature").get<std::string>());
    }
    return made;
  }

  // Appends pieces [first, last) of `content`'s kGrowthPieces to `path`, each flushed and closed
  // before a pause, as a transfer writes its file. The first piece creates the file. Gives the
  // bytes written up to there.
  static std::size_t grow(const std::string& path, const std::string& content, std::size_t first,
                          std::size_t last) {
    const auto end_of = [&](std::size_t piece) { return content.size() * piece / kGrowthPieces; };
    for (std::size_t piece = first; piece < last; ++piece) {
      {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(content.data() + end_of(piece),
                  static_cast<std::streamsize>(end_of(piece + 1) - end_of(piece)));
      }
      std::this_thread::sleep_for(kGrowthPause);
    }
    return end_of(last);
  }

  // The names in the downloads folder, sorted, each without the `stem` it starts with: what a
  // stream of the download "<stem>.xz" made or left.
  std::vector<std::string> left(const std::string& stem) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
      std::string name = entry.path().filename().string();
      if (name.rfind(stem, 0) == 0) name.erase(0, stem.size());
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // `diff -r --no-dereference` of two trees: "" when equal.
  static std::string differences(const std::string& a, const std::string& b) {
    return shell("diff -r --no-dereference " + quote(a) + " " + quote(b) + " 2>&1");
  }

  // The stream's log lines about a stage it left to the road.
  std::vector<std::string> stage_failures() const {
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
      if (line.find("The capsule of A is ") != std::string::npos) found.push_back(line);
    }
    return found;
  }

  kelv::testing::host_root root;
  kelv::testing::log_capture log;
  kelv::testing::scratch_dir work;
  const std::string src = work.path() + "/src";
  const std::string store = root.path() + "/var/root/store";
  const std::string downloads = store + "/downloads";
  const signing_key& key = shared_signing_key();
  const std::string access_key = shared_access_key("depotkey");
  std::shared_ptr<pipeline_configuration> configuration = std::make_shared<pipeline_configuration>(
      store, "app", "https://default.example", "public", "", "12.0.0", key.public_pem(), "",
      std::vector<std::string>{}, pipeline_feature_flags{}, std::weak_ptr<ireporting_handler>{},
      false, nullptr);
  std::shared_ptr<pipeline_storage> storage =
      pipeline_storage::build_default_storage(configuration);
};

TEST_F(StreamedCapsuleStage, AGrowingDownloadEndsPlacedOrLeavesNothingOfTheStream) {
  const forged_build build = forge("build", src + "/A", key);
  const forged_build next = forge("next", src + "/A-next", key);
  std::filesystem::create_directories(work.path() + "/other");
  const signing_key other_key(work.path() + "/other");
  const forged_build foreign = forge("foreign", src + "/A", other_key);
  ASSERT_EQ(foreign.mac("A"), build.mac("A")) << "the signer does not change the capsule";
  ASSERT_EQ(next.size("A"), build.size("A")) << "the next build's capsule fits the declared size";

  const std::vector<std::string> made_all = {".decompressed", ".unpacking", ".xz"};
  const std::vector<std::string> download_only = {".xz"};
  const std::string restored_whole = "debug|The capsule of A is restored from its whole download: ";
  struct row {
    const char* title;
    const forged_build* expected;  // the depot's details: mac, size, signatures
    std::string served;            // what the download writes
    std::string served_tree;       // the folder its capsule was made from
    std::int64_t size_change;      // to the details' size, for the stream
    bool cut_short;                // a first stream is destroyed part-way, a second one resumes
    // What finish() leaves in the downloads folder; with more than the ".xz", it was handed over.
    std::vector<std::string> after_finish;
    // The first check that refuses what was handed over, "" when it is placed.
    std::string refusal;
    std::string stage_failure;  // the stream's log line when it left a stage to the road
  };
  const std::vector<row> rows = {
      {"whole", &build, build.file(build.url("A") + ".xz"), src + "/A", 0, false, made_all, "", ""},
      {"cut short and resumed", &build, build.file(build.url("A") + ".xz"), src + "/A", 0, true,
       made_all, "", ""},
      {"another build's capsule", &build, next.file(next.url("A") + ".xz"), src + "/A-next", 0,
       false, made_all, "SHA of depot does not match its MAC - Depot: A", ""},
      {"signed by another key", &foreign, foreign.file(foreign.url("A") + ".xz"), src + "/A", 0,
       false, made_all, "Depot file does not match any of its signatures", ""},
      {"one byte past the declared size", &build, build.file(build.url("A") + ".xz"), src + "/A",
       -1, false, download_only, "", restored_whole + kUnpackedTooLarge},
      {"a plain capsule under the .xz name", &build, build.file(build.url("A")), src + "/A", 0,
       false, download_only, "",
       restored_whole +
           "LZMA Decompressor: File format not recognized, ensure this is a .xz file!"},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.title);
    std::filesystem::remove_all(store + "/depots");
    std::filesystem::remove_all(downloads);
    ASSERT_EQ(::mkdir(downloads.c_str(), 0700), 0);
    log.take();

    auto depot = context(*r.expected);
    const std::string stem = depot.mac();
    const std::string xz = downloads + "/" + stem + ".xz";
    const std::string staged = streamed_capsule::unpacking_folder(xz);
    const auto first_entry_unpacked = [&] {
      return kelv::testing::read_file(staged + "/a.txt") ==
             kelv::testing::read_file(r.served_tree + "/a.txt");
    };
    const std::string served = kelv::testing::read_file(r.served);
    const std::uint64_t size = depot.size() + r.size_change;
    const bool decodes = r.served.ends_with(".xz");
    // What a run killed during an earlier stream of this download left: no stream sees it.
    kelv::testing::write_file(restored_xz_path(xz), "left by a killed run");
    kelv::testing::write_file(staged + "/a.txt", "left by a killed run");

    std::size_t written = 0;
    if (r.cut_short) {
      auto failed = std::make_unique<streamed_capsule>("A", xz, size, storage);
      written = grow(xz, served, 0, 3);
      // The stream made something before its download failed: the destructor has to remove it.
      ASSERT_TRUE(kelv::testing::wait_for(first_entry_unpacked, kStreamDeadline));
      failed.reset();
      EXPECT_EQ(left(stem), download_only);
      EXPECT_EQ(kelv::testing::read_file(xz), served.substr(0, written)) << "the download is kept";
    }

    auto stream = std::make_unique<streamed_capsule>("A", xz, size, storage);
    const std::size_t resumed_at = r.cut_short ? 3 : 0;
    grow(xz, served, resumed_at, kGrowthPieces - 1);
    if (decodes) {
      // The stream follows the download: its first entry is unpacked before the last piece.
      EXPECT_TRUE(kelv::testing::wait_for(first_entry_unpacked, kStreamDeadline));
    }
    grow(xz, served, kGrowthPieces - 1, kGrowthPieces);
    streamed_capsule::made made = stream->finish();
    // The road lets the stream go at once; what it handed over stays.
    stream.reset();

    EXPECT_EQ(kelv::testing::read_file(xz), served) << "the stream never changes its download";
    EXPECT_EQ(left(stem), r.after_finish);
    const std::vector<std::string> failures = stage_failures();
    EXPECT_EQ(failures, r.stage_failure.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{r.stage_failure});
    const bool handed = r.after_finish != download_only;
    if (!handed) {
      EXPECT_EQ(made.capsule, "");
      EXPECT_EQ(made.digest, "");
      EXPECT_EQ(made.folder, "");
      EXPECT_TRUE(made.entries.empty());
      continue;
    }

    const std::string restored_digest = shell("xz -dc " + quote(xz) + " | sha256sum | cut -c1-64");
    ASSERT_EQ(restored_digest.size(), 64u);
    ASSERT_EQ(made.capsule, restored_xz_path(xz));
    EXPECT_EQ(utils::string::ToHexString(made.digest), restored_digest);
    EXPECT_EQ(shell("sha256sum " + quote(made.capsule) + " | cut -c1-64"), restored_digest);
    EXPECT_EQ(made.size, std::filesystem::file_size(made.capsule));
    EXPECT_EQ(made.folder, staged);
    EXPECT_EQ(differences(r.served_tree, made.folder), "");
    std::vector<std::string> names;
    for (const auto& entry : made.entries) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "blob", "link", "sub/b.txt"}));

    // The road's next steps: both checks against the digest handed over, then the placing; a
    // folder that is not placed is dropped.
    depot.set_downloaded_temp_file_path(made.capsule);
    std::string refusal;
    try {
      depot_validators::check_mac(depot, made.digest, nullptr);
      depot_validators::check_signature(configuration, depot, made.digest, nullptr);
      place_unpacked_depot(depot, store, made.folder, made.entries);
    } catch (const std::exception& e) {
      refusal = e.what();
      std::filesystem::remove_all(made.folder);
    }
    EXPECT_EQ(refusal, r.refusal);
    const std::string placed = store + "/depots/1001/A";
    if (r.refusal.empty()) {
      EXPECT_EQ(differences(r.served_tree, placed), "");
      EXPECT_EQ(depot.local_folder(), placed);
      EXPECT_EQ(std::vector<std::string>(depot.files().begin(), depot.files().end()), names);
    } else {
      EXPECT_FALSE(std::filesystem::exists(placed));
    }
    // Left are the download, which the road removes as it takes the stream's capsule, and that
    // capsule, which the road caches and its download job then removes.
    EXPECT_EQ(left(stem), (std::vector<std::string>{".decompressed", ".xz"}));
  }
}

}  // namespace
}  // namespace kelv::pipeline::testing
