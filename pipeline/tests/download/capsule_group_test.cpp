// The capsule group and its depot download jobs against the test server: the three forms of a
// capsule and their fallbacks, the errors when no form is left, retries with their countdown,
// and the progress reports the engine is given.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "../fixtures/build_forge.h"
#include "capsule/capsule_restore.h"
#include "download/capsule_download_group.h"
#include "download/depot_download_job.h"
#include "downloader/downloader.h"
#include "filesystem/operations.h"
#include "fixture.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace kelv::pipeline::testing {
namespace {

namespace updates = kelv::protocol::updates;
using kelv::testing::quote;

// What the group and its jobs tell the engine.
class depot_engine : public recording_context {
 public:
  // One set_progress() call as received, kept in order of arrival so that a test can check which
  // stage reported first.
  struct progress {
    updates::Status_ProgressType type;
    float percent;
    float rate;
    std::uint64_t now;
    std::uint64_t total;
  };

  // The road's first stages: the capsule restored from its form and its digest compared with
  // its `mac`; a capsule that is not the depot's is refused, as the road refuses it.
  void process_capsule(downloaded_capsule& capsule) override {
    auto& context = capsule.context;
    // From here on the context names the restored file, so the digest below covers the plain
    // capsule, whichever form was downloaded.
    context.set_downloaded_temp_file_path(
        restore_capsule(capsule.form, context.downloaded_temp_file_path(), capsule.installed,
                        context.size(), capsule.progress));
    const std::string digest = kelv::testing::shell(
        "sha256sum " + quote(context.downloaded_temp_file_path()) + " | cut -c1-64");
    // Thrown before anything is recorded, so a refused capsule leaves `processed` empty. The group
    // answers the exception with the next form, or with an error when none is left.
    if (digest != context.mac()) throw std::runtime_error("digest differs from the mac");
    // Locked only after the slow work. set_progress() takes the same mutex, so holding it during
    // the restore would block the reports made meanwhile.
    std::lock_guard lock(mutex);
    processed.push_back(context.depot_name() + ":ok");
    changed.notify_all();
  }
  bool update_depot_state(const updates::Depot_DownloadContext& context, updates::Depot_State from,
                          updates::Depot_State to) override {
    // Notes the change as "X:FROM>TO" and accepts it by returning true, whatever the two states
    // are.
    std::lock_guard lock(mutex);
    states.push_back(context.depot_name() + ":" + updates::Depot_State_Name(from) + ">" +
                     updates::Depot_State_Name(to));
    return true;
  }
  void set_error(int code, const std::string& message) override {
    // The base class is called before the lock is taken, because a std::mutex must not be locked
    // twice by one thread. The notification then wakes wait_outcome(), which counts errors as
    // outcomes too.
    recording_context::set_error(code, message);
    std::lock_guard lock(mutex);
    changed.notify_all();
  }
  void set_progress(updates::Status_ProgressType type, float percent, float rate, std::uint64_t now,
                    std::uint64_t total) override {
    // Does not notify: progress alone never ends a wait.
    std::lock_guard lock(mutex);
    progresses.push_back({type, percent, rate, now, total});
  }
  void set_retry_countdown(int result, unsigned seconds) override {
    std::lock_guard lock(mutex);
    countdowns.emplace_back(result, seconds);
  }
  void on_update_capsule_download() override {
    std::lock_guard lock(mutex);
    ++capsule_downloads_done;
  }
  void cache_manager_remove(const std::string& hash) override {
    std::lock_guard lock(mutex);
    removed.push_back(hash);
  }
  // Waits until a depot was processed or an error raised.
  bool wait_outcome(std::size_t count = 1) {
    // The predicate is checked before sleeping, so an outcome that came before this call is not
    // missed. Returns false if fewer than `count` outcomes arrive within 60 seconds.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60),
                            [&] { return processed.size() + errors.size() >= count; });
  }

  std::condition_variable changed;
  std::vector<std::string> processed;
  std::vector<std::string> states;
  std::vector<progress> progresses;
  std::vector<std::pair<int, unsigned>> countdowns;
  std::vector<std::string> removed;
  int capsule_downloads_done = 0;
};

class CapsuleGroup : public ::testing::Test {
 protected:
  // Forges two builds of depot X that differ only in a.txt; bin/data has the same size and seed in
  // both. Naming the old build as the previous one gives the new build a delta beside its plain
  // and xz forms.
  void SetUp() override {
    make_tree(src + "/v1/X", {{"a.txt", "first version\n"}, {"bin/data", noise(300000, 1)}});
    make_tree(src + "/v2/X", {{"a.txt", "second version\n"}, {"bin/data", noise(300000, 1)}});
    old_build = forge_build(www.path() + "/old", "1001", key, {{"X", src + "/v1/X"}});
    build = forge_build(www.path(), "1002", key, {{"X", src + "/v2/X"}},
                        "--previous " + quote(www.path() + "/old"));
  }

  // Starts a server over the forged tree, with faults scripted per path as JSON. It must run
  // before context(), which asks the server for its URL.
  void serve(const std::string& script = "{}") {
    server = std::make_unique<kelv::testing::test_server>(
        www.path(),
        std::vector<kelv::testing::test_server::listener>{{"main", "tls13", "127.0.0.1"}}, script);
    ASSERT_TRUE(server->running());
  }

  // The URL, size and mac are those of the plain capsule, even when a packed form is requested:
  // the group appends the suffix, and the restored file is what gets measured and hashed.
  updates::Depot_DownloadContext context(const std::string& name) const {
    updates::Depot_DownloadContext c;
    c.set_build_id(build.build_id);
    c.set_depot_name(name);
    c.set_url(server->url("main", build.url(name)));
    c.set_size(build.size(name));
    c.set_mac(build.mac(name));
    c.set_usage(updates::Depot_Usage_NEXT);
    return c;
  }

  // The installed version for a differential download: the old build's capsule.
  cached_depository_type* cached(const std::string& name) const {
    // The open stream supplies the bytes that the delta copies from, and the mac tells which delta
    // to ask for, since its file name ends in the old capsule's mac.
    auto* made = new cached_depository_type;
    made->stream =
        std::make_unique<std::ifstream>(old_build.file(old_build.url(name)), std::ios::binary);
    made->depot.set_name(name);
    made->depot.set_mac(old_build.mac(name));
    return made;
  }

  // Request targets for the depot's capsule paths, suffixes only ("", ".xz", ".delta-...").
  std::vector<std::string> requested(const std::string& name) const {
    // Keeps the server's order and any repeats, so comparing the list also checks the order of the
    // fallbacks. A request for the plain capsule gives the empty string.
    std::vector<std::string> suffixes;
    const std::string base = build.url(name);
    for (const auto& entry : server->requests()) {
      const std::string target = entry.value("target", "");
      if (target.rfind(base, 0) == 0) suffixes.push_back(target.substr(base.size()));
    }
    return suffixes;
  }

  std::string delta_suffix() const { return ".delta-" + old_build.mac("X"); }

  // Leaves no downloaded, decompressed or patched file behind once the jobs are gone.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    for (const auto& e :
         std::filesystem::directory_iterator(kelv::filesystem::temp_directory_path().string())) {
      names.push_back(e.path());
    }
    return names;
  }

  // The order of these members matters. Initialisers use earlier ones (`src` needs `work`, `group`
  // needs `downloader` and `engine`), and destruction runs backwards, so the group's reference
  // goes before the server, the scratch folders and the host root.
  kelv::testing::host_root root{ca_facts()};
  kelv::testing::log_capture log;
  short_countdowns short_steps;
  kelv::testing::scratch_dir work;
  kelv::testing::scratch_dir www;
  const std::string src = work.path() + "/src";
  const signing_key& key = shared_signing_key();
  forged_build old_build;
  forged_build build;
  std::unique_ptr<kelv::testing::test_server> server;
  std::shared_ptr<depot_engine> engine = std::make_shared<depot_engine>();
  std::shared_ptr<kelv::downloader::Downloader> downloader =
      kelv::downloader::Downloader::createDownloader({}, true);
  std::shared_ptr<capsule_download_group> group =
      std::make_shared<capsule_download_group>(downloader, engine);
};

struct form_case {
  const char* title;
  const char* first;    // "delta", "xz" or "plain"
  const char* script;   // faults; "@XZ" "@DELTA" "@PLAIN" stand for the capsule's paths
  const char* prepare;  // a shell line run in the depot folder before serving; may be empty
  std::vector<std::string> suffixes;  // "D" stands for the delta's suffix
  const char* outcome;                // "ok" processed, else "<code>|<message>"
};

// Continues the search behind each inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty, or the loop would not end.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Runs each row with a fresh server, engine and group, and checks the exact requests, the outcome
// and the clean-up. The forms are tried in the order delta, xz, plain, starting from the row's
// first.
TEST_F(CapsuleGroup, FormsFallBackUntilOneIsProcessedOrNoneIsLeft) {
  // A missing file and a damaged one both lead to the next form. In "xz past size" the archive
  // itself is valid but unpacks to more bytes than the context's size. When no form is left a
  // single error is raised, whose code tells the cause: 8 for a file not found, 900 for a failed
  // verification.
  const std::vector<form_case> cases = {
      {"xz", "xz", "{}", "", {".xz"}, "ok"},
      {"plain", "plain", "{}", "", {""}, "ok"},
      {"delta", "delta", "{}", "", {"D"}, "ok"},
      {"delta 404 -> xz", "delta", R"({"@DELTA": [{"status": 404}]})", "", {"D", ".xz"}, "ok"},
      {"delta flipped -> xz", "delta", "{}", "flip X.delta-*", {"D", ".xz"}, "ok"},
      {"xz 404 -> plain", "xz", R"({"@XZ": [{"status": 404}]})", "", {".xz", ""}, "ok"},
      {"xz flipped -> plain", "xz", "{}", "flip X.xz", {".xz", ""}, "ok"},
      {"xz past size -> plain", "xz", "{}", "(cat X; echo more) | xz -c > X.xz", {".xz", ""}, "ok"},
      {"plain 404",
       "plain",
       R"({"@PLAIN": [{"status": 404}]})",
       "",
       {""},
       "8|Remote server reported file not found"},
      {"plain flipped", "plain", "{}", "flip X", {""}, "900|Depot X failed verification"},
      {"all gone",
       "delta",
       R"({"@DELTA": [{"status": 404}], "@XZ": [{"status": 404}], "@PLAIN": [{"status": 404}]})",
       "",
       {"D", ".xz", ""},
       "8|Remote server reported file not found"},
  };
  const std::string folder = www.path() + "/depots/1002";
  // The prepare lines change the served folder in place, so an untouched copy is kept to start
  // each row from.
  forge_run("cp -a " + quote(folder) + " " + quote(work.path() + "/pristine"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The folder is removed first because cp -a onto an existing directory would put the copy
    // inside it.
    forge_run("rm -rf " + quote(folder) + " && cp -a " + quote(work.path() + "/pristine") + " " +
              quote(folder));
    if (*c.prepare) {
      // Overwrites the middle byte of each file with 0x5a, at offset 500 for a file of 1000 bytes.
      // conv=notrunc keeps the rest, so the length still fits and only the content is wrong.
      const std::string flip =
          "flip() { for f in \"$@\"; do printf '\\x5a' | dd of=\"$f\" bs=1 seek=$(( $(stat -c %s "
          "\"$f\") / 2 )) conv=notrunc status=none; done; }; ";
      forge_run("cd " + quote(folder) + " && " + flip + c.prepare);
    }
    std::string script = replace_all(c.script, "@DELTA", build.url("X") + delta_suffix());
    script = replace_all(script, "@XZ", build.url("X") + ".xz");
    script = replace_all(script, "@PLAIN", build.url("X"));
    serve(script);
    // New objects for each row, so that the recorded lists start empty.
    engine = std::make_shared<depot_engine>();
    group = std::make_shared<capsule_download_group>(downloader, engine);
    const std::string first = c.first;
    if (first == "delta") {
      group->download_differential_depot_async(context("X"), cached("X"));
    } else {
      group->download_compressed_depot_async(context("X"),
                                             first == "xz" ? compression::lzma : compression::none);
    }
    // The download call only queues the job; nothing is requested until start_capsule_download().
    EXPECT_EQ(group->pending_capsule_jobs_count(), 1u);
    group->start_capsule_download();
    ASSERT_TRUE(engine->wait_outcome());
    // The group lets its last job go once it has been heard from.
    ASSERT_TRUE(kelv::testing::wait_for(
        [&] { return group->download_jobs_count() == 0 && group->uncompress_jobs_count() == 0; },
        std::chrono::seconds(30)));
    std::vector<std::string> expected;
    for (const auto& s : c.suffixes) expected.push_back(s == "D" ? delta_suffix() : s);
    EXPECT_EQ(requested("X"), expected);
    const std::string outcome = c.outcome;
    if (outcome == "ok") {
      EXPECT_EQ(engine->processed, std::vector<std::string>{"X:ok"});
      EXPECT_TRUE(engine->taken_errors().empty());
    } else {
      EXPECT_TRUE(engine->processed.empty()) << "a capsule that fails its digest is not processed";
      const auto errors = engine->taken_errors();
      ASSERT_EQ(errors.size(), 1u);
      const auto& [code, message] = errors.front();
      EXPECT_EQ(std::to_string(code) + "|" + message, outcome);
      ASSERT_FALSE(engine->states.empty());
      // After the final error the depot must have gone back to REQUESTED, as the last change
      // recorded.
      EXPECT_NE(engine->states.back().find(">REQUESTED"), std::string::npos)
          << engine->states.back();
    }
    EXPECT_TRUE(kelv::testing::wait_for([&] { return temp_files().empty(); }))
        << "downloaded, decompressed and patched files all go";
    server.reset();
  }
}

TEST_F(CapsuleGroup, AnUnknownFormIsRefused) {
  serve();
  // 7 is no form the group handles. The call must throw before it queues a job, hence the count of
  // 0 below, and log the number it was given.
  EXPECT_THROW(group->download_compressed_depot_async(context("X"), static_cast<compression>(7)),
               std::runtime_error);
  EXPECT_EQ(group->pending_capsule_jobs_count(), 0u);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error|Invalid compression type : 7"),
            lines.end());
}

// Each row makes the first request fail and lets the second succeed, so the capsule is processed
// without falling back to another form.
TEST_F(CapsuleGroup, AFailedAttemptCountsDownAndIsRetried) {
  const auto half = build.size("X") / 2;
  struct retry_case {
    const char* title;
    std::string fault;
    int result;
    bool resumes;  // the second request asks for the rest only
  };
  const std::vector<retry_case> cases = {
      {"cut after half", R"({"close_after": )" + std::to_string(half) + "}", 4, true},
      {"server error", R"({"status": 500})", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The list for this path holds a single fault, so it is spent on the first request and the
    // retry is served normally.
    serve(R"({")" + build.url("X") + R"(": [)" + c.fault + "]}");
    engine = std::make_shared<depot_engine>();
    group = std::make_shared<capsule_download_group>(downloader, engine);
    group->download_compressed_depot_async(context("X"), compression::none);
    group->start_capsule_download();
    ASSERT_TRUE(engine->wait_outcome());
    EXPECT_EQ(engine->processed, std::vector<std::string>{"X:ok"});
    std::vector<std::pair<int, unsigned>> expected;
    // Expects eleven calls: the failure's result with 10 seconds down to 1, then (0, 0), which
    // clears the countdown.
    for (unsigned s = 10; s >= 1; --s) expected.emplace_back(c.result, s);
    expected.emplace_back(0, 0);
    EXPECT_EQ(engine->countdowns, expected);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    // After a cut the bytes already received are kept and the retry asks for the range from `half`
    // on. A 500 delivered nothing of the capsule, so that retry must carry no such range.
    const bool ranged =
        requests[1].dump().find("Range: bytes=" + std::to_string(half) + "-") != std::string::npos;
    EXPECT_EQ(ranged, c.resumes) << requests[1].dump();
    server.reset();
  }
}

TEST_F(CapsuleGroup, UnpackProgressComesOncePerMebibyteAfterTheDownloads) {
  // Noise hardly compresses, so the xz file stays near 3 MiB and the download lasts long enough to
  // be reported.
  make_tree(src + "/big/Y", {{"blob", noise(3 * 1024 * 1024, 5)}});
  build = forge_build(www.path(), "1003", key, {{"Y", src + "/big/Y"}});
  // Trickled, so that the download itself is reported too.
  serve(R"({")" + build.url("Y") + R"(.xz": [{"trickle": 2000000}]})");
  group->download_compressed_depot_async(context("Y"), compression::lzma);
  group->start_capsule_download();
  ASSERT_TRUE(engine->wait_outcome());
  EXPECT_EQ(engine->processed, std::vector<std::string>{"Y:ok"});
  EXPECT_EQ(engine->capsule_downloads_done, 1);
  int unpacking = 0;
  bool unpack_seen = false;
  // Walks the reports in order. Once an unpacking report was seen, a later download report fails
  // the test, so the two stages may not mix.
  for (const auto& p : engine->progresses) {
    // Catches a percentage or rate computed by dividing by zero, which would give infinity or NaN.
    EXPECT_TRUE(std::isfinite(p.percent));
    if (p.type == updates::Status_ProgressType_UNCOMPRESS) {
      ++unpacking;
      unpack_seen = true;
      // While unpacking, the total is the size of the plain capsule and not of the xz file, and no
      // transfer rate is given.
      EXPECT_EQ(p.total, build.size("Y"));
      EXPECT_EQ(p.rate, 0.0f);
    } else {
      EXPECT_FALSE(unpack_seen) << "download progress after unpacking began";
      EXPECT_GT(p.now, 0u);
    }
  }
  EXPECT_GE(unpacking, 1) << "3 MiB unpacked, reported after each MiB passed";
  // 3 MiB pass three marks of 1 MiB, so more than three reports would mean that they come more
  // often than once per MiB.
  EXPECT_LE(unpacking, 3);
  // The job takes its last file with it once the downloader lets it go.
  EXPECT_TRUE(kelv::testing::wait_for([&] { return temp_files().empty(); }));
  // Repeats the check as a comparison, so that a failure prints the names of the files left
  // behind.
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelv::pipeline::testing
