/*
 * Runs the process dump from end to end in a scratch temporary folder and checks what is left on
 * disk and in the log. An origin and a reason become file names, the registered sampler writes a
 * report and its console output goes to a meta file, and what exists of these is packed into one
 * zip. Small shell scripts stand in for the real sampler where speed or a failure is wanted. The
 * tests also cover the clean-up that clears the dump folder, by itself and as a step of a dump.
 */
#include "dumps/sentry_dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/sample/sample.h"
#include "support/environment.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "zip/zip.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using kelv::util::platform::create_sentry_dump;
using kelv::util::platform::delete_sentry_dump;
using kelv::util::platform::write_current_process_dump_into_file;

// A file that cannot be opened reads as empty text, just like an empty file, so a test that cares
// about the difference has to check for existence as well.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Uses the file clock, the one last_write_time expects; system_clock may count from another epoch.
void age_by(const std::string& path, std::chrono::minutes age) {
  stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - age);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Gives each test its own temporary folder, sampler registration and log capture. Members are
// built in declaration order, so "root" has to stay above "scratch", which takes its path from it.
// They are destroyed in reverse, so the TMPDIR override ends before the folder's owner goes.
class SentryDump : public ::testing::Test {
 protected:
  // Registering the real sampler again for each test replaces a script that an earlier test in the
  // same process may have left registered.
  void SetUp() override {
    use_temp_folder("tmp");
    kelv::compat::sample::register_tool(KELV_SAMPLE_TOOL);
  }
  // A test may have moved into the scratch folder; leaving it here, before the members are
  // destroyed, keeps the process out of a folder about to go.
  void TearDown() override { ASSERT_EQ(::chdir("/"), 0); }

  // Points the private temporary folder (TMPDIR) at `name` below the scratch folder.
  void use_temp_folder(const std::string& name) {
    const std::string temp = scratch + "/" + name;
    stdfs::create_directories(temp);
    ::chmod(temp.c_str(), 0700);
    // emplace destroys the previous override before it builds the new one, so a second call in one
    // test does not nest the two.
    tmpdir.emplace("TMPDIR", temp);
    // Just the name is set. The folder is left for the code under test to create, and some tests
    // rely on its absence.
    dump = temp + "/com.kelv.xlog.temp";
  }

  std::string in_dump(const std::string& file) const { return dump + "/" + file; }

  // Directory order is unspecified, so the names are sorted before they are compared. A missing
  // dump folder throws here and fails the test.
  std::vector<std::string> dump_listing() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dump))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::vector<std::string> archive_entries(const std::string& archive) {
    kelv::zip::ZipReader reader(read_file(archive));
    auto names = reader.Filenames().Value();
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string archive_entry(const std::string& archive, const std::string& name) {
    kelv::zip::ZipReader reader(read_file(archive));
    return reader.FileData(name).Value();
  }

  // A sampler that fails after writing to both output streams.
  std::string failing_sampler() const {
    // Exit code 3 arrives in the log as the wait status 3 * 256 = 768. The script writes no
    // report, so just the meta file gets content.
    const std::string script = scratch + "/failing-sample";
    write_file(
        script,
        "#!/bin/sh\necho \"sampler called with: $*\"\necho \"no samples today\" >&2\nexit 3\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }

  // A sampler that answers at once: the report names the process, the console output says so.
  std::string quick_sampler() const {
    // The sampler is called as "<pid> 1 -file <path>", which makes $1 the process and $4 the
    // report path. The quotes around $4 keep a path with blanks in one piece.
    const std::string script = scratch + "/quick-sample";
    write_file(script, "#!/bin/sh\necho \"quick sample of $1\" > \"$4\"\necho sampled\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }

  kelv::testing::host_root root;
  const std::string scratch = root.path();
  std::optional<kelv::testing::scoped_environment> tmpdir;
  std::string dump;
  const std::string pid = std::to_string(::getpid());
  kelv::testing::log_capture log;
};

TEST_F(SentryDump, VoiceDumpWithEmptyReasonLeavesOnlyTheArchive) {
  ASSERT_TRUE(create_sentry_dump("voice", "", true));

  // An empty reason still keeps its place between the separators, hence the two underscores in a
  // row.
  const std::string archive = "kelvpilvex_" + pid + "__log.zip";
  EXPECT_EQ(dump_listing(), std::vector<std::string>{archive});
  // The sample and meta files are gone from the folder by now; these names serve to find their
  // entries in the archive. In sorted order ".txt" comes before "_meta.txt", as '.' is below '_'
  // in ASCII.
  const std::string sample = in_dump("kelvpilvex_" + pid + "_voice__sample.txt");
  const std::string meta = in_dump("kelvpilvex_" + pid + "_voice__sample_meta.txt");
  // Entries are named by the files' full paths.
  EXPECT_EQ(archive_entries(in_dump(archive)), (std::vector<std::string>{sample, meta}));

  // Reads the archive with a second, independent tool, so an error shared by the project's own zip
  // writer and reader would still show.
  FILE* listing = ::popen(("/usr/bin/unzip -l '" + in_dump(archive) + "'").c_str(), "r");
  ASSERT_NE(listing, nullptr);
  std::string listed;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, listing)) > 0;)
    listed.append(buffer, got);
  EXPECT_EQ(::pclose(listing), 0) << listed;
  // The leading slash is left out of the search, so the match holds whether or not unzip prints
  // it.
  EXPECT_TRUE(contains(listed, sample.substr(1))) << listed;
  EXPECT_TRUE(contains(listed, meta.substr(1))) << listed;

  const std::string report = archive_entry(in_dump(archive), sample);
  // On Linux the main thread's id equals the process id, so this line shows that the sampler
  // looked at this very process.
  EXPECT_TRUE(contains(report, "Thread " + pid + " \"")) << report;
  EXPECT_TRUE(contains(archive_entry(in_dump(archive), meta), "Sampling process " + pid));

  const std::string lines = log.take();
  // The logged line shows the sample path without quotes and the meta path with them; readers of
  // the log may depend on this exact text.
  EXPECT_TRUE(contains(
      lines, "info|System command to query the process snapshot: " + std::string(KELV_SAMPLE_TOOL) +
                 " " + pid + " 1 -file " + sample + " > \"" + meta + "\" 2>&1\n"))
      << lines;
  EXPECT_TRUE(contains(lines, "info|Process sampling result: 0\n")) << lines;
}

TEST_F(SentryDump, OriginChoosesTheFileNames) {
  kelv::compat::sample::register_tool(quick_sampler());
  // The origin "backend" appears in file names as "agent", while "updater" keeps its own name.
  const std::pair<const char*, const char*> origins[] = {{"backend", "_agent_"},
                                                         {"updater", "_updater_"}};
  for (const auto& [origin, part] : origins) {
    ASSERT_TRUE(create_sentry_dump(origin, "purple_screen", false)) << origin;
    const std::string archive = in_dump("kelvpilvex_" + pid + "_purple_screen_log.zip");
    const std::string prefix = in_dump("kelvpilvex_" + pid + part + "purple_screen_sample");
    EXPECT_EQ(archive_entries(archive),
              (std::vector<std::string>{prefix + ".txt", prefix + "_meta.txt"}))
        << origin;
    // The archive name carries no origin, so both rounds use the same one. Removing it makes the
    // second round prove that it wrote its own.
    stdfs::remove(archive);
  }
}

TEST_F(SentryDump, ProcessLogsArchiveJoinsOnlyHighCpuDumpsAndIsRemovedAlways) {
  struct Case {
    const char* reason;
    bool archived;
  };
  kelv::compat::sample::register_tool(quick_sampler());
  for (const Case c : {Case{"high_cpu", true}, Case{"purple_screen", false}}) {
    stdfs::create_directories(dump);
    // Both rounds plant the same file under its "high_cpu" name, so it is the reason passed to the
    // dump that decides whether the file is packed.
    const std::string logs = in_dump("KelvPilvex_high_cpu-logs.zip");
    write_file(logs, "the process logs");
    ASSERT_TRUE(create_sentry_dump("backend", c.reason, false)) << c.reason;

    const std::string archive = "kelvpilvex_" + pid + "_" + c.reason + "_log.zip";
    // The planted logs file is gone even in the round that did not pack it.
    EXPECT_EQ(dump_listing(), std::vector<std::string>{archive}) << c.reason;
    const auto entries = archive_entries(in_dump(archive));
    // Sample and meta make two entries; the process logs make the third.
    EXPECT_EQ(entries.size(), c.archived ? 3u : 2u) << c.reason;
    EXPECT_EQ(std::count(entries.begin(), entries.end(), logs), c.archived ? 1 : 0) << c.reason;
    if (c.archived) {
      EXPECT_EQ(archive_entry(in_dump(archive), logs), "the process logs");
    }
    const std::string sample = in_dump("kelvpilvex_" + pid + "_agent_" + c.reason + "_sample.txt");
    EXPECT_EQ(archive_entry(in_dump(archive), sample), "quick sample of " + pid + "\n");
    stdfs::remove(in_dump(archive));
  }
}

TEST_F(SentryDump, RefusesEmptyAndUnknownOrigins) {
  // Origins are matched exactly: a capital letter, the file name part "agent" and a trailing blank
  // are all refused.
  const std::pair<const char*, const char*> cases[] = {
      {"", "warning|An empty origin string has been provided\n"},
      {"Backend", "warning|Unsupported origin has been provided: Backend\n"},
      {"agent", "warning|Unsupported origin has been provided: agent\n"},
      {"voice ", "warning|Unsupported origin has been provided: voice \n"},
  };
  for (const auto& [origin, line] : cases) {
    EXPECT_FALSE(create_sentry_dump(origin, "purple_screen", true)) << origin;
    EXPECT_EQ(log.take(), line);
  }
  // The refusal comes before any work on disk, so not even the dump folder is made.
  EXPECT_FALSE(stdfs::exists(dump));
}

TEST_F(SentryDump, BlankAndSemicolonInPathsStayPartOfTheNames) {
  use_temp_folder("a b;c");
  // The working folder is moved to the scratch folder because a command line split at a semicolon
  // would act on relative names: "pwned" from the reason or "c" from the folder name. The checks
  // at the end look for exactly these two.
  ASSERT_EQ(::chdir(scratch.c_str()), 0);
  ASSERT_TRUE(create_sentry_dump("updater", "x;touch pwned", false));
  EXPECT_EQ(dump_listing(),
            std::vector<std::string>{"kelvpilvex_" + pid + "_x;touch pwned_log.zip"});
  const std::string sample = in_dump("kelvpilvex_" + pid + "_updater_x;touch pwned_sample.txt");
  EXPECT_TRUE(
      contains(archive_entry(in_dump("kelvpilvex_" + pid + "_x;touch pwned_log.zip"), sample),
               "Thread " + pid));
  EXPECT_FALSE(stdfs::exists(scratch + "/pwned"));
  EXPECT_FALSE(stdfs::exists(scratch + "/c"));
}

TEST_F(SentryDump, FailingOrMissingSamplerStillGivesADump) {
  struct Case {
    std::string tool;
    std::string meta;
    const char* result_line;
  };
  const std::string meta_name = "kelvpilvex_" + pid + "_voice_hang_sample_meta.txt";
  // The first script starts and exits with 3, giving 3 * 256 = 768 and a meta file holding both
  // output streams. The second tool does not exist, so the result is -1 and the meta file is there
  // but empty.
  const Case cases[] = {
      {failing_sampler(),
       "sampler called with: " + pid + " 1 -file " +
           in_dump("kelvpilvex_" + pid + "_voice_hang_sample.txt") + "\nno samples today\n",
       "info|Process sampling result: 768\n"},
      {scratch + "/no-such-sampler", "", "info|Process sampling result: -1\n"},
  };
  for (const auto& c : cases) {
    kelv::compat::sample::register_tool(c.tool);
    ASSERT_TRUE(create_sentry_dump("voice", "hang", false)) << c.tool;
    const std::string archive = in_dump("kelvpilvex_" + pid + "_hang_log.zip");
    // Neither case produces a report, so the archive is built from the meta file alone.
    EXPECT_EQ(archive_entries(archive), std::vector<std::string>{in_dump(meta_name)});
    EXPECT_EQ(archive_entry(archive, in_dump(meta_name)), c.meta);
    // Taking the log also empties it, so the next round cannot match a line from this one.
    EXPECT_TRUE(contains(log.take(), c.result_line)) << c.tool;
    EXPECT_EQ(dump_listing(), std::vector<std::string>{"kelvpilvex_" + pid + "_hang_log.zip"});
    stdfs::remove(archive);
  }
}

TEST_F(SentryDump, FolderFailuresAreLoggedNotThrown) {
  kelv::compat::sample::register_tool(quick_sampler());
  // A file in the dump folder's place: the folder cannot be made, the sampling still runs and
  // finds nowhere to write.
  write_file(dump, "in the way");
  // The result is true although no archive was made: a true result says that the steps ran, not
  // that a dump exists.
  EXPECT_TRUE(create_sentry_dump("backend", "purple_screen", true));
  std::string lines = log.take();
  EXPECT_TRUE(
      contains(lines, "error|An exception has been occurred during dump directory creation: "))
      << lines;
  EXPECT_TRUE(contains(lines, "info|Process sampling result: -1\n")) << lines;
  EXPECT_TRUE(contains(lines, "warning|Nothing to add to the dump archive\n")) << lines;
  // The clean-up asked for by the last argument must not remove the file that stands in the
  // folder's place.
  EXPECT_EQ(read_file(dump), "in the way");

  // No temporary folder at all: no names, no dump, and nothing thrown.
  setenv("TMPDIR", dump.c_str(), 1);
  // TMPDIR now names a regular file, so no dump path can be formed and the call gives up before
  // the sampler, unlike the case above.
  EXPECT_FALSE(create_sentry_dump("backend", "purple_screen", true));
  lines = log.take();
  EXPECT_TRUE(
      contains(lines, "error|An exception has been occurred during dump directory creation: "))
      << lines;
  EXPECT_FALSE(contains(lines, "System command")) << lines;
  EXPECT_NO_THROW(delete_sentry_dump(false));
  // The same kind of failure is logged as an error when creating the folder but as info when
  // cleaning up.
  EXPECT_TRUE(contains(log.take(), "info|An exception has been occurred during reports removal: "));
}

TEST_F(SentryDump, WritingNeedsBothPathsAndNeverFollowsLinks) {
  EXPECT_FALSE(write_current_process_dump_into_file("", scratch + "/meta"));
  EXPECT_EQ(log.take(), "warning|An empty dump path string has been provided\n");
  EXPECT_FALSE(write_current_process_dump_into_file(scratch + "/sample", ""));
  EXPECT_EQ(log.take(), "warning|An empty meta path string has been provided\n");
  // A refused call leaves nothing behind, not even the file whose path was given.
  EXPECT_FALSE(stdfs::exists(scratch + "/sample"));
  EXPECT_FALSE(stdfs::exists(scratch + "/meta"));

  // A link at the meta file's place stops the start; one at the sample's place stops the report.
  kelv::compat::sample::register_tool(failing_sampler());
  write_file(scratch + "/target", "kept");
  stdfs::create_symlink(scratch + "/target", scratch + "/meta-link");
  // The result is true even though the sampler did not start; in this test false comes with an
  // empty path and nothing else.
  EXPECT_TRUE(write_current_process_dump_into_file(scratch + "/sample", scratch + "/meta-link"));
  EXPECT_TRUE(contains(log.take(), "info|Process sampling result: -1\n"));
  // The failing sampler would have printed into the meta file, so an unchanged target shows that
  // the link was not opened for writing.
  EXPECT_EQ(read_file(scratch + "/target"), "kept");

  kelv::compat::sample::register_tool(KELV_SAMPLE_TOOL);
  stdfs::create_symlink(scratch + "/target", scratch + "/sample-link");
  EXPECT_TRUE(write_current_process_dump_into_file(scratch + "/sample-link", scratch + "/meta"));
  // This time the sampler does start and exits with 1, seen as the wait status 1 * 256 = 256.
  EXPECT_TRUE(contains(log.take(), "info|Process sampling result: 256\n"));
  EXPECT_EQ(read_file(scratch + "/target"), "kept");
  // The sampler's own error message ends up in the meta file, because standard error is sent there
  // too.
  EXPECT_TRUE(contains(read_file(scratch + "/meta"), "cannot open " + scratch + "/sample-link"));
}

TEST_F(SentryDump, CleanUpRemovesOnlyOldFilesAndNeverEntersFolders) {
  // Nothing to do and nothing logged without a dump folder.
  delete_sentry_dump(false);
  delete_sentry_dump(true);
  EXPECT_EQ(log.take(), "");

  stdfs::create_directories(in_dump("sub"));
  // The two ages place the limit for an old file somewhere from 59 to 120 minutes. "sub" is aged
  // last because creating a file inside it refreshes its modification time; it must be old, so
  // that it survives for being a folder and not for being recent.
  const auto populate = [&] {
    write_file(in_dump("two-hours"), "old");
    age_by(in_dump("two-hours"), 120min);
    write_file(in_dump("59-minutes"), "recent");
    age_by(in_dump("59-minutes"), 59min);
    write_file(in_dump("sub/inner"), "old");
    age_by(in_dump("sub/inner"), 120min);
    age_by(in_dump("sub"), 120min);
  };
  populate();
  // Made outside "populate", which runs twice: creating the link again would throw because it
  // already exists.
  stdfs::create_directory_symlink(in_dump("sub"), in_dump("sub-link"));

  // With true just the old file goes; with false the recent one goes as well. Folders and links to
  // folders stay in both modes.
  delete_sentry_dump(true);
  EXPECT_EQ(dump_listing(), (std::vector<std::string>{"59-minutes", "sub", "sub-link"}));
  delete_sentry_dump(false);
  EXPECT_EQ(dump_listing(), (std::vector<std::string>{"sub", "sub-link"}));
  // The inner file is two hours old and reachable through both "sub" and "sub-link", so its
  // survival shows that neither was entered.
  EXPECT_TRUE(stdfs::exists(in_dump("sub/inner")));
  EXPECT_EQ(log.take(), "");

  // The dump step cleans up first when asked: only the two-hour-old file goes.
  populate();
  kelv::compat::sample::register_tool(failing_sampler());
  ASSERT_TRUE(create_sentry_dump("backend", "purple_screen", true));
  EXPECT_EQ(dump_listing(),
            (std::vector<std::string>{"59-minutes", "kelvpilvex_" + pid + "_purple_screen_log.zip",
                                      "sub", "sub-link"}));
}

TEST_F(SentryDump, CleanUpNeverThrowsWhileFilesVanish) {
  // Another thread keeps making and deleting dump files, now and then the folder too, while the
  // clean-up runs round after round.
  std::atomic<bool> stop{false};
  // Counts finished turns. The main thread waits for the first one, so the clean-up does not spend
  // its rounds before the other thread has begun.
  std::atomic<unsigned> turns{0};
  std::thread churn([&] {
    constexpr int kFiles = 8;
    for (unsigned turn = 0; !stop; turns = ++turn) {
      ::mkdir(dump.c_str(), 0700);
      for (int i = 0; i < kFiles; ++i) {
        const std::string file = in_dump("f" + std::to_string(i));
        write_file(file, "x");
        if (i % 2 == 0) {
          // Files with even numbers are set 7200 seconds, or two hours, back, so the mode that
          // spares recent files also finds some to delete. UTIME_OMIT leaves the access time
          // alone.
          const timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 7200, 0}};
          ::utimensat(AT_FDCWD, file.c_str(), old, 0);
        }
      }
      // Results are ignored here on purpose of the race: the clean-up may have deleted a file
      // first, and unlink then just fails.
      for (int i = kFiles - 1; i >= 0; --i) ::unlink(in_dump("f" + std::to_string(i)).c_str());
      // Every fourth turn, the first being turn 3, removes the folder itself, so the clean-up can
      // also lose it in mid-scan.
      if (turn % 4 == 3) ::rmdir(dump.c_str());
    }
  });
  while (turns == 0) std::this_thread::yield();
  for (int round = 0; round < 1000; ++round) {
    // This has to stay an EXPECT: a fatal assertion would return with the thread still joinable,
    // and its destructor would then end the program.
    EXPECT_NO_THROW(delete_sentry_dump(round % 2 == 0));
  }
  // Must come before the join, which would otherwise wait forever.
  stop = true;
  churn.join();
  // Whatever each round ran into, every line is the clean-up's info line.
  std::istringstream lines(log.take());
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 tests for a prefix. An empty log passes too, since whether a round
    // meets a vanished file depends on timing.
    EXPECT_EQ(line.rfind("info|An exception has been occurred during reports removal: ", 0), 0u)
        << line;
  }
}

}  // namespace
