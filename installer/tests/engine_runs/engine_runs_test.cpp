// The engine's checks and runs of programs, from a signed copy of a host program that creates the
// engine: signature answers, runs and waits, the updater launch on the main loop, and the
// installation record under a writer killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "installer/src/engine.h"
#include "installer/src/pipeline_defaults.h"
#include "installer/tests/helper/signed_host.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "process/process.h"
#include "storage/pipeline_storage.h"
#include "support/files.h"
#include "support/shell.h"
#include "support/signing.h"

namespace stdfs = std::filesystem;
using kelv::testing::quote;

namespace {

// A host run with the answer the host printed last ("result=<0|1>").
struct HostRun : kelv::installer::testing::host_run {
  // Also false when the host ended without printing a result line, as after its usage message, so
  // the tests mostly pair a false answer with the log line that explains it.
  bool result = false;
};

// Each test gets its own signing root, signers and depot folder. The host program is signed too,
// because the engine's internal check depends on the signature of the program it runs in, which a
// plain test binary would not carry.
class EngineRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    signing.make_leaf("installer", "Kelv Installer Signer");
    signing.make_leaf("stranger", "Kelv Other Signer");
    // The signer must exist before this call. Programs signed by "installer" then share the host's
    // signer, while those signed by "stranger" are trusted but not internal.
    host = signing.signed_once(KELV_ENGINE_HOST, "engine_host", "installer");
    depot = signing.root + "/var/depots/core";
    kelv::testing::make_folders(depot);
  }

  // A copy of the demo program at `path`, signed by `leaf` ("" leaves it unsigned).
  std::string demo(const std::string& path, const std::string& leaf = "installer") {
    // Tests call this repeatedly for one path. copy_file without options fails on an existing
    // target, and a ".sig" left from an earlier call would still lie beside a copy that is meant
    // to be unsigned.
    stdfs::remove(path);
    stdfs::remove(path + ".sig");
    stdfs::copy_file(KELV_DEMO_CORE_INSTALLER, path);
    ::chmod(path.c_str(), 0755);
    if (!leaf.empty()) signing.codesign(path, leaf);
    return path;
  }

  // Each call starts a new host process, so the engine keeps nothing in memory from one call to
  // the next; what carries over lies in files.
  HostRun run(const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment = {}) {
    HostRun run{kelv::installer::testing::run_host(host, arguments, environment, "result=")};
    run.result = run.rest.find("result=1\n") != std::string::npos;
    return run;
  }

  // The command lines the demo program recorded, oldest first; the record file is emptied.
  std::vector<nlohmann::json> runs_recorded() {
    // Reading also removes the file, so a call returns just the runs since the previous call. A
    // test that starts the host several times must read after each run to tell them apart.
    const std::string file = signing.root + "/var/log/kelv-core-installer.jsonl";
    std::vector<nlohmann::json> found;
    const std::string text = kelv::testing::read_file(file);
    std::size_t start = 0;
    // `end` is set by the condition before its first use. For "{a}\n{b}\n" the line feeds are at 3
    // and 7: the pieces start at 0 and 4, and the search from 8 finds nothing and ends the loop.
    // Text after the last line feed is not parsed.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      found.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    ::unlink(file.c_str());
    return found;
  }

  kelv::testing::signing_fixture signing{KELV_CODESIGN};
  std::string host;
  std::string depot;
};

TEST_F(EngineRuns, ValidateExecutableAnswersWithItsOwnLines) {
  const std::string program = signing.dir + "/program";
  const std::string untrusted = "error|[Launchable validation] Command has an executable '" +
                                program + "' with untrusted certificate!\n";
  const std::string not_internal = "error|[Launchable validation] Command has an executable '" +
                                   program + "' with invalid or not internal certificate!\n";
  // The cases share one path, so each `prepare` has to run just before its checks; the lambdas do
  // nothing while the table is built.
  const struct {
    const char* name;
    std::function<std::string()> prepare;  // gives the path to check
    bool trusted, internal;
  } cases[] = {
      {"signed by the host's signer", [&] { return demo(program); }, true, true},
      {"signed by another leaf", [&] { return demo(program, "stranger"); }, true, false},
      {"unsigned", [&] { return demo(program, ""); }, false, false},
      {"one byte changed",
       [&] {
         demo(program);
         // Replaces the byte at offset 100 and leaves the signature as it was made for the old
         // content. Without conv=notrunc, dd would cut the file off after that byte, which would
         // test a shortened program instead.
         kelv::testing::shell_output("printf 'X' | dd of=" + quote(program) +
                                     " bs=1 seek=100 conv=notrunc 2>/dev/null");
         return program;
       },
       false, false},
      {"authority removed",
       [&] {
         demo(program);
         ::unlink((signing.trust + "/ca.pem").c_str());
         return program;
       },
       false, false},
  };
  for (const auto& c : cases) {
    const std::string path = c.prepare();
    for (const bool internal : {false, true}) {
      const auto result = run({"validate", path, internal ? "1" : "0"});
      const bool expected = internal ? c.internal : c.trusted;
      EXPECT_EQ(result.result, expected) << c.name << " internal " << internal << result.log();
      // All validation lines are collected and compared as a list, so a repeated or unexpected
      // line fails as well as a missing one. An accepted program must produce none.
      std::vector<std::string> lines;
      for (const auto& record : result.records) {
        if (record.find("[Launchable validation]") != std::string::npos) lines.push_back(record);
      }
      std::vector<std::string> wanted;
      // The text follows from the question asked, not from what is wrong: an unsigned program
      // gives the "not internal" line when internal is asked and the "untrusted" line otherwise.
      if (!expected) wanted.push_back(internal ? not_internal : untrusted);
      EXPECT_EQ(lines, wanted) << c.name << " internal " << internal;
    }
    // Puts the authority back after the case that removed it. Doing so after each case keeps the
    // table's order free, since a case without the authority would make the later ones fail too.
    kelv::testing::shell("cp " + quote(signing.pem("ca")) + " " + quote(signing.trust + "/ca.pem"));
  }

  for (const char* internal : {"0", "1"}) {
    const auto result = run({"validate", "", internal});
    EXPECT_FALSE(result.result);
    EXPECT_TRUE(
        result.has("error|[Launchable validation] There's no command or executable. "
                   "Launchable is invalid!\n"))
        << result.log();
  }
}

TEST_F(EngineRuns, LaunchAndWaitRunsOnlyWhatCarriesTheSuitesSigner) {
  const std::string program = demo(depot + "/core");
  // The host takes 300 as the span in seconds and "0" as not a system program. Arguments before
  // "--" go into the command and those after it are passed as extras, which the engine appends.
  // The answer is true although the program ends with status 3, so a nonzero exit alone is no
  // failure here.
  auto result = run({"launch", "300", "0", program, "--a", "b c", "--", "--extra", "e 2"},
                    {"KELV_DEMO_EXIT_STATUS=3"});
  EXPECT_TRUE(result.result) << result.log();
  EXPECT_TRUE(result.has("info|Launching: \"" + program + "\" --a b c --extra e 2\n"))
      << result.log();
  auto recorded = runs_recorded();
  ASSERT_EQ(recorded.size(), 1u) << result.log();
  // The log line joins arguments with spaces and cannot show where "b c" begins or ends; the
  // recorded argv proves that it arrived as one argument.
  EXPECT_EQ(recorded[0]["argv"], nlohmann::json({program, "--a", "b c", "--extra", "e 2"}));

  const std::string missing = depot + "/missing";
  result = run({"launch", "300", "0", missing});
  EXPECT_FALSE(result.result);
  EXPECT_TRUE(result.has("error|Cannot find executable: " + missing)) << result.log();

  const std::string refused = "error|Invalid signature for " + program + ". Not executing it.\n";
  for (const char* leaf : {"", "stranger"}) {
    demo(program, leaf);
    // Marking the command as a system one does not excuse this program from the signature check,
    // so both values must be refused, before the "Launching" line is logged.
    for (const char* system : {"0", "1"}) {
      result = run({"launch", "300", system, program});
      EXPECT_FALSE(result.result) << leaf << system;
      EXPECT_TRUE(result.has(refused)) << leaf << system << result.log();
      EXPECT_FALSE(result.has_prefix("info|Launching:")) << leaf << system;
      EXPECT_TRUE(runs_recorded().empty()) << leaf << system;
    }
  }

  // A system program that only root can change runs unsigned; unmarked it is refused.
  result = run({"launch", "300", "1", "/usr/bin/true"});
  EXPECT_TRUE(result.result) << result.log();
  result = run({"launch", "300", "0", "/usr/bin/true"});
  EXPECT_FALSE(result.result) << result.log();
}

TEST_F(EngineRuns, LaunchAndWaitReportsAnAbnormalEndAndStopsWhatOutlivesItsSpan) {
  // The shell itself: a program run by the engine is opened without following a link.
  const std::string shell = stdfs::canonical("/bin/sh").string();
  // The shell kills itself with SIGKILL. Unlike the exit with status 3 above, an end by a signal
  // has no exit status and makes the answer false.
  auto result = run({"launch", "300", "1", shell, "-c", "kill -9 $$"});
  EXPECT_FALSE(result.result);
  EXPECT_TRUE(result.has("error|Something bad happened: status:0 exit code:-1\n")) << result.log();

  // `exec` turns the shell into sleep under the same process id, so stopping that one process
  // leaves no sleeper behind. An ignored signal stays ignored across exec, so the second sleeper
  // outlasts SIGTERM and has to be ended by something stronger.
  const struct {
    const char* name;
    const char* script;
  } sleepers[] = {
      {"ends on SIGTERM", "exec sleep 30"},
      {"ignores SIGTERM", "trap '' TERM; exec sleep 30"},
  };
  for (const auto& sleeper : sleepers) {
    const auto start = std::chrono::steady_clock::now();
    result = run({"--step-ms", "50", "launch", "2", "1", shell, "-c", sleeper.script});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result.result) << sleeper.name;
    EXPECT_TRUE(result.has("warning|" + shell +
                           " is still running after its time limit of 2.000000000 s; stopping "
                           "it.\n"))
        << sleeper.name << result.log();
    EXPECT_FALSE(result.has_prefix("error|Something bad happened")) << sleeper.name;
    // The host prints this only when waitpid reports ECHILD, meaning that neither a running child
    // nor an uncollected dead one is left.
    EXPECT_NE(result.rest.find("reaped=1\n"), std::string::npos) << sleeper.name;
    // The bound lies below the 30 seconds of the sleep, so passing shows that the program was
    // stopped and did not end by itself.
    EXPECT_LT(took, std::chrono::seconds(20)) << sleeper.name;
  }
}

TEST_F(EngineRuns, AFileRenamedOverTheCheckedPathNeverRuns) {
  const std::string program = demo(depot + "/core");
  const std::string marker = signing.dir + "/swapped-in ran";
  const std::string swap = signing.dir + "/swap";
  kelv::testing::write_file(swap, "#!/bin/sh\ntouch " + quote(marker) + "\n");
  ::chmod(swap.c_str(), 0755);

  // The host renames the script over the program's path once the engine's checks are done and
  // before the start. An engine that opened the path again to run it would run the script and
  // create the marker.
  const auto result = run({"--swap", swap, "launch", "300", "0", program});
  EXPECT_TRUE(result.result) << result.log();
  const auto recorded = runs_recorded();
  ASSERT_EQ(recorded.size(), 1u);
  // Linux adds " (deleted)" to a process's exe link when its file no longer has that name, as
  // happens to the checked file once the rename takes its place.
  EXPECT_EQ(recorded[0]["exe"], program + " (deleted)") << "the checked file ran, since replaced";
  EXPECT_FALSE(stdfs::exists(marker));
  // The host merely prints an error if the rename fails, so this makes sure that the test had
  // something to withstand.
  EXPECT_EQ(kelv::testing::read_file(program).rfind("#!/bin/sh", 0), 0u) << "the swap happened";
}

class UpdaterLaunch : public EngineRuns {
 protected:
  // The next build: one depot whose manifest names `program` as its installer with arguments.
  void store_next_build(bool with_installer) {
    // The engine fills in {depot} in the executable but passes it on unchanged in the arguments,
    // as the expected command lines below show.
    kelv::testing::write_file(depot + "/manifest.json",
                              with_installer
                                  ? R"({"installer": {"installer": {"executable": "{depot}/core",
                             "arguments": ["--depot", "{depot}"]}}})"
                                  : R"({"installer": {}})");
    kelv::protocol::updates::Depository next;
    next.set_build_id("200");
    auto* entry = next.add_depots();
    entry->set_name("core");
    entry->set_state(kelv::protocol::updates::Depot_State_PRESENT);
    entry->set_local_folder(depot);
    entry->add_files("manifest.json");
    entry->add_files("core");
    auto store = kelv::pipeline::pipeline_storage::build_default_storage(
        kelv::pipeline::default_configuration({}, nullptr));
    store->prepare();
    store->store_as_next(next);
  }
};

TEST_F(UpdaterLaunch, RunsTheNextBuildsInstallerOnTheMainLoop) {
  const std::string program = demo(depot + "/core");
  store_next_build(true);

  auto result = run({"updater", "1"});
  EXPECT_TRUE(result.result) << result.log();
  EXPECT_TRUE(result.has("info| running [\"" + program + "\" --depot {depot} --auto]...\n"))
      << result.log();
  auto recorded = runs_recorded();
  ASSERT_EQ(recorded.size(), 1u) << result.log();
  EXPECT_EQ(recorded[0]["argv"], nlohmann::json({program, "--depot", "{depot}", "--auto"}));

  // The caller's argument goes after the manifest's arguments and before "--auto", which is added
  // only for an automatic launch.
  result = run({"updater", "1", "--z"});
  EXPECT_TRUE(result.result) << result.log();
  recorded = runs_recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["argv"], nlohmann::json({program, "--depot", "{depot}", "--z", "--auto"}));

  result = run({"updater", "0"}, {"KELV_DEMO_EXIT_STATUS=5"});
  EXPECT_TRUE(result.result) << "whatever the installer's status";
  recorded = runs_recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["argv"], nlohmann::json({program, "--depot", "{depot}"}));
}

TEST_F(UpdaterLaunch, RefusesAnUnsignedInstallerAndAnswersFalseWithoutOne) {
  const std::string program = demo(depot + "/core", "");
  store_next_build(true);
  auto result = run({"updater", "1"});
  EXPECT_FALSE(result.result);
  EXPECT_TRUE(
      result.has("error|Updater installer cannot be launched due to certificate "
                 "validation failure! Executable: '" +
                 program + "'\n"))
      << result.log();
  EXPECT_TRUE(runs_recorded().empty());

  store_next_build(false);
  result = run({"updater", "1"});
  EXPECT_FALSE(result.result);
  EXPECT_TRUE(result.has("info|  unable to find an installer for the depository!\n"))
      << result.log();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr int kKillRounds = 10;
#else
constexpr int kKillRounds = 200;
#endif

// The record (about 50 KB) is written over a dozen pages, and the delays reach past its first
// save: the kills land before, in and after the writing, the syncs and the rename.
TEST_F(EngineRuns, RecordKilledWhileBeingSavedLoadsAsTheOldOrTheNewOne) {
  const std::string file = signing.root + "/storage/installation.json";
  kelv::testing::make_folders(signing.root + "/storage");
  constexpr int kFiles = 300;
  // The fixed seed repeats the same delays in each run, though scheduling still moves the exact
  // moment of the kill.
  std::mt19937 random(1217);
  std::uniform_int_distribution<int> delay_ms(0, 20);
  kelv::platform::Process writers(host);
  writers.setArguments({"save-writers", file, std::to_string(kFiles)});
  ASSERT_TRUE(
      writers.spawn(false, {kelv::platform::Channel::STDIN, kelv::platform::Channel::STDOUT}));
  const auto in = writers.getChannel(kelv::platform::Channel::STDIN);
  const auto out = writers.getChannel(kelv::platform::Channel::STDOUT);
  // A failed ASSERT leaves the test at once, so the host is ended by a destructor. The check for
  // -1 is essential: kill with process id -1 would signal every process this user may signal.
  const struct ender {
    kelv::platform::Process& writers;
    ~ender() {
      if (writers.getProcessId() == -1) return;
      ::kill(writers.getProcessId(), SIGKILL);  // its writer dies with it
      writers.wait();
    }
  } end_writers{writers};
  // What the writers said this round, read until `done` holds.
  std::string said;
  // Reads can split or join lines, so `done` looks at all the text so far. An empty read means
  // that the host's output has ended and gives false, so the test fails instead of waiting
  // forever.
  const auto read_until = [&](const std::function<bool()>& done) {
    while (!done()) {
      const auto bytes = out->read(4096);
      if (bytes.empty()) return false;
      said.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return true;
  };

  std::string old_marker;
  int changes = 0;
  for (int round = 1; round <= kKillRounds; ++round) {
    const std::string marker = "round " + std::to_string(round);
    const std::string line = marker + "\n";
    ASSERT_EQ(in->write(reinterpret_cast<const std::byte*>(line.data()), line.size()), line.size());
    // A writer says "writer <pid>" and "saving" before its first save and "saved" after each one.
    // The last round waits for a whole save, so that some round surely changes the record.
    const std::string awaited = round == kKillRounds ? "saving\nsaved\n" : "saving\n";
    // Nothing of the last round is lost here: its reading went on to "ended", the last thing the
    // host prints before it waits for another marker.
    said.clear();
    ASSERT_TRUE(read_until([&] {
      // For "writer 4321\nsaving\n" the line feed is at 11 and `awaited` has 7 characters, so 19
      // are needed. The process id is then the 4 characters from position 7.
      const auto pid_end = said.find('\n');
      return pid_end != std::string::npos && said.size() >= pid_end + 1 + awaited.size();
    })) << said;
    ASSERT_EQ(said.rfind("writer ", 0), 0u) << said;
    const auto pid_end = said.find('\n');
    ASSERT_EQ(said.substr(pid_end + 1, awaited.size()), awaited);
    const pid_t writer = std::stoi(said.substr(7, pid_end - 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(writer, SIGKILL);
    // The host prints "ended" after it has collected the writer, so from here on nothing changes
    // the record while it is loaded.
    ASSERT_TRUE(read_until([&] { return said.ends_with("ended\n"); })) << said;
    // A killed writer cannot remove its temporary file; later writers clear only old ones.
    for (const auto& entry : stdfs::directory_iterator(stdfs::path(file).parent_path())) {
      if (entry.path().filename().string().rfind("installation.temp.", 0) == 0) {
        stdfs::remove(entry.path());
      }
    }

    const auto record = kelv::installer::installer::load_installation(file);
    const std::string name = record.product().name();
    // Before the first completed save `old_marker` is empty and an empty name passes. Once a save
    // has been seen, an empty name matches neither marker, so a lost record fails here.
    ASSERT_TRUE(name == old_marker || name == marker) << "round " << round << ": " << name;
    if (name.empty()) continue;  // nothing saved yet
    // A record cut short could still carry a valid product name; the file count shows that the
    // rest came with it.
    ASSERT_EQ(record.files_size(), kFiles) << "round " << round;
    if (name != old_marker) ++changes;
    old_marker = name;
  }
  EXPECT_GT(changes, 0);
  // The host reads markers until its input ends, so without this close the wait below would not
  // return.
  in->closeDescriptor(kelv::platform::Channel::WRITE);
  EXPECT_TRUE(writers.wait());
  EXPECT_EQ(writers.getReturnCode(), 0);
}

}  // namespace
