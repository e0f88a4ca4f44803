// One depot installed through the engine in its signed host: the record it leaves, how often the
// record file is replaced, what reached launchd and the open tool, and the order of the phases.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "installer/tests/engine_e2e/e2e_fixture.h"
#include "support/wait.h"

namespace kelv::installer::testing {
namespace {

// Joins lines for failure messages, one per line, so that a failed search shows the whole list.
std::string testing_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// A launchd property list for `label` running `program` (a macOS path).
std::string plist(const std::string& label, const std::string& program, bool run_at_load) {
  // The program becomes the first argument and --service the second. demo_runs() drops the
  // program, so a job started by launchd as root shows up there as "0 --service".
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>Label</key><string>" +
         label + "</string><key>ProgramArguments</key><array><string>" + program +
         "</string><string>--service</string></array>" +
         (run_at_load ? "<key>RunAtLoad</key><true/>" : "") + "</dict></plist>\n";
}

// Counts the renames onto one name in a folder from construction until count().
class rename_counter {
 public:
  // The descriptor is non-blocking so that count() can drain the queue and return instead of
  // waiting for another event.
  rename_counter(const std::string& folder, std::string name)
      : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), m_name(std::move(name)) {
    // A watch can only be put on an existing folder, so it is created here, before the engine has
    // had a chance to do so.
    kelv::testing::make_folders(folder);
    // Both halves of a rename: the queue merges an event with an equal one just before it.
    m_watch = ::inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO);
  }
  ~rename_counter() { ::close(m_fd); }
  // Drains the queued events and adds them to a running total, so a second call returns all
  // renames since construction, not just the new ones. Call it after the work being measured has
  // finished.
  int count() {
    // The constructor keeps a failed watch as -1; it is reported here, where a count of 0 would
    // otherwise look like a real result.
    EXPECT_GE(m_watch, 0);
    // The buffer is read through inotify_event pointers, so it needs that type's alignment. One
    // read can return many events.
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Only the arriving half counts, so one rename adds one. A rename from a temporary name to
        // installation.json matches on its second event, and other files moved in the folder do
        // not match by name.
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && m_name == event->name) ++m_count;
        // An overflow means the kernel dropped events, and the total would be too low.
        EXPECT_FALSE(event->mask & IN_Q_OVERFLOW);
        // Events vary in size: len covers the name with its padding and is 0 without a name, so
        // the step must use it rather than the length of the string.
        at += sizeof(inotify_event) + event->len;
      }
    }
    return m_count;
  }

 private:
  int m_fd;
  int m_watch = -1;
  std::string m_name;
  int m_count = 0;
};

// Builds a depot on disk together with its manifest and reads back what the demo program recorded
// when it ran. The files written by make_depot() and the paths in the description must agree, as
// the manifest refers to them by name.
class DepotInstallRun : public engine_e2e {
 protected:
  // The depot "kelvpilvex" in the updater storage folder, using every field of a description.
  std::string make_depot() {
    // The depot sits two levels below the storage folder that the rename counter watches. An
    // inotify watch does not reach into subfolders, so changes in here are not counted.
    const std::string depot =
        kelv::configuration::paths::updater_storage_directory() + "/depots/kelvpilvex";
    const std::string payload = depot + "/Kelv Pilvex";
    demo(payload + "/bin/pilvexd");
    demo(payload + "/bin/pilvex-agent");
    // Signed by the other leaf, so the service that names this program is the one the engine must
    // refuse.
    demo(payload + "/bin/stranger", "stranger");
    demo(depot + "/tools/hook");
    demo(depot + "/tools/uninstall");
    kelv::testing::write_file(payload + "/share/readme.txt", "readme\n");
    kelv::testing::write_file(payload + "/share/nested/deep/data.txt", "data\n");
    // The target is relative to the link's own folder, so it still resolves after the payload is
    // copied elsewhere.
    stdfs::create_symlink("readme.txt", payload + "/share/latest");
    kelv::testing::write_file(
        depot + "/plists/daemon.plist",
        plist("com.kelv.pilvexd", "/Library/Application Support/Kelv Pilvex/bin/pilvexd", true));
    kelv::testing::write_file(
        depot + "/plists/agent.plist",
        plist("com.kelv.pilvex.agent", "/Library/Application Support/Kelv Pilvex/bin/pilvex-agent",
              false));
    kelv::testing::write_file(
        depot + "/plists/stranger.plist",
        plist("com.kelv.stranger", "/Library/Application Support/Kelv Pilvex/bin/stranger", true));
    kelv::testing::write_file(depot + "/drivers/KelvAudio.kext/Contents/Info.plist",
                              "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
                              "<key>CFBundleIdentifier</key><string>com.kelv.audio</string>"
                              "<key>CFBundleVersion</key><string>1.2</string></dict></plist>\n");
    kelv::testing::write_file(depot + "/drivers/KelvHal.plugin/Contents/Info.plist", "plug-in\n");
    // This bundle is listed under "files" without a destination; the test later checks that it is
    // gone from the depot.
    kelv::testing::write_file(depot + "/Kelv Pilvex.app/Contents/Info.plist", "old copy\n");

    const std::string daemons = "/Library/LaunchDaemons/";
    const nlohmann::json launchable_any = {{"conditional_mask", "UNCONDITIONAL"}};
    // Each call copies the shared base before adding to it, so one launchable's fields cannot leak
    // into the next.
    auto service = [&](const std::string& plist, bool console, const std::string& program) {
      auto launchable = launchable_any;
      launchable["service"] = plist;
      launchable["as_console_user"] = console;
      launchable["command"] = {
          {"executable", "/Library/Application Support/Kelv Pilvex/bin/" + program},
          {"arguments", {"--service"}}};
      return launchable;
    };
    // The phase goes into the arguments so that the recorded runs can be told apart:
    // command("now", false, false) run by root is found later as "0 --phase now".
    auto command = [&](const std::string& phase, bool console, bool deferred) {
      auto launchable = launchable_any;
      launchable["command"] = {{"executable", "{depot}/tools/hook"},
                               {"arguments", {"--phase", phase}}};
      launchable["as_console_user"] = console;
      launchable["deferred"] = deferred;
      return launchable;
    };
    // In these braces, a list made up only of pairs that start with a string becomes a JSON
    // object, and other lists become arrays. That is why a list of objects needs one more level of
    // braces; dropping a level can silently change the shape.
    const nlohmann::json description = {
        {"product", {{"name", "Kelv Pilvex"}, {"version", "4.2.0"}}},
        {"shortcuts", {{{"name", "Pilvex"}}, {{"name", "Pilvex Help"}}}},
        {"uninstaller",
         {{"executable", "{depot}/tools/uninstall"},
          {"arguments", {"--all", "{depot}/state"}},
          {"is_system", true}}},
        {"uninstall_commands",
         {{{"command",
            {{"executable", "{depot}/tools/hook"},
             {"arguments", {"--at", "{install_curr_time}"}}}}},
          {{"command",
            {{"executable", "{depot}/tools/hook"},
             {"arguments", {"--at", "{install_curr_time}"}}}}},
          {{"command",
            {{"executable", "{depot}/tools/hook"}, {"arguments", {"--at", "{install_curr_time}"}}}},
           {"run_during_the_upgrade", true}}}},
        {"files",
         {{{"source", "Kelv Pilvex"}, {"destination", "/Library/Application Support"}},
          {{"source", "plists/daemon.plist"}, {"destination", daemons + "com.kelv.pilvexd.plist"}},
          {{"source", "plists/stranger.plist"},
           {"destination", daemons + "com.kelv.stranger.plist"}},
          {{"source", "plists/agent.plist"},
           {"destination", "/Library/LaunchAgents/com.kelv.pilvex.agent.plist"}},
          {{"source", "kelvpilvex_agent.app"}},
          {{"source", "Kelv Pilvex.app"}}}},
        {"driver_packages",
         {{{"package_name", "Kelv Audio"},
           {"drivers",
            {{{"source", "{depot}/drivers/KelvAudio.kext"}},
             {{"source", "{depot}/drivers/KelvHal.plugin"},
              {"destination", "/Library/Audio/Plug-Ins/HAL"},
              {"type", "PLUGIN"}}}}}}},
        {"process_control", {{"identifiers", {"kelvpilvex", "kelvpilvex_agent"}}}},
        {"process_control_ex",
         {{"process_identifiers",
           {{{"process_name", "kelvpilvex"}, {"type", "KILL_USING_PROCESS_NAME"}}}}}},
        {"launchables",
         {command("now", false, false), command("console", true, false),
          command("later", false, true),
          service(daemons + "com.kelv.pilvexd.plist", false, "pilvexd"),
          service(daemons + "com.kelv.stranger.plist", false, "stranger"),
          service("/Library/LaunchAgents/com.kelv.pilvex.agent.plist", true, "pilvex-agent")}}};
    kelv::testing::write_file(depot + "/manifest.json",
                              nlohmann::json({{"installer", description}}).dump(2));
    return depot;
  }

  // The demo program's recorded runs as "<uid> <argv after the program>".
  std::vector<std::string> demo_runs() const {
    // Starts at argument 1 because argument 0 is the program's path, which differs between the
    // depot and the installed copy.
    std::vector<std::string> runs;
    for (const auto& line : json_lines("var/log/kelv-core-installer.jsonl")) {
      std::string text = std::to_string(line["uid"].get<int>());
      for (std::size_t i = 1; i < line["argv"].size(); ++i)
        text += " " + line["argv"][i].get<std::string>();
      runs.push_back(text);
    }
    return runs;
  }
};

TEST_F(DepotInstallRun, ADepotUsingEveryFieldLeavesTheGoldenRecordAndReachesTheStandIns) {
  const std::string depot = make_depot();
  // Must exist before the run, as renames made earlier are not seen, and after make_depot(), so
  // that only the engine's work is measured.
  rename_counter renames(kelv::configuration::paths::updater_storage_directory(),
                         "installation.json");

  // The last argument gives the time placeholder a fixed value; with the real time the record
  // would differ from the golden file on every run.
  const auto result = run({"install-depot", depot, "kelvpilvex", "{install_curr_time}=T0"});
  EXPECT_NE(result.rest.find("result=1\n"), std::string::npos) << result.log();

  EXPECT_EQ(normalised_record(), golden("kelvpilvex_record.json")) << normalised_record().dump(2);
  // Product, two shortcuts, the uninstaller, the driver package, process control, services, and
  // install_depot's own save.
  EXPECT_EQ(renames.count(), 8);

  // The phases in order.
  const std::vector<std::string> phases = {
      "info|Installing depot: kelvpilvex\n",
      "info|Saving product information...\n",
      "info|Creating shortcuts...\n",
      "info|Saving uninstaller information...\n",
      "info|Adding uninstall commands for depot kelvpilvex...\n",
      "info|... done adding uninstall commands for depot kelvpilvex.\n",
      "info|Installing driver package Kelv Audio...\n",
      "debug|Launcher: _run_depot_launchables for depot: kelvpilvex\n",
      "info|Dalvo Mac installer - Found kelvpilvex_agent.app\n",
      "info|Dalvo Mac installer - Found Kelv Pilvex.app\n",
      "info|install_depot:: Deferred launchables not empty.\n",
  };
  // Holds the position of the last phase found. Each phase must lie at or after it, so other log
  // lines may come between two phases but the phases may not swap.
  std::size_t previous = 0;
  for (const auto& phase : phases) {
    const std::size_t at = result.index_of(phase);
    // A position at or past the end means the line was not logged. This stops the test, since the
    // order of the remaining phases would mean nothing.
    ASSERT_LT(at, result.records.size()) << phase << result.log();
    EXPECT_GE(at, previous) << phase;
    previous = at;
  }
  EXPECT_TRUE(
      result.has("error|Cannot install service '/Library/LaunchDaemons/"
                 "com.kelv.stranger.plist', because it has invalid certificate or invalid "
                 "metadata!\n"))
      << result.log();
  EXPECT_FALSE(stdfs::exists(depot + "/Kelv Pilvex.app"));

  // launchd got the signed daemon and agent, never the stranger's; the kernel extension was
  // asked for and refused; the plug-in was copied.
  const auto requests = journal();
  const std::string daemon_plist = "@ROOT@/Library/LaunchDaemons/com.kelv.pilvexd.plist";
  // The journal line is matched whole, outcome included, so a load that was requested but failed
  // does not pass.
  EXPECT_NE(std::find(requests.begin(), requests.end(), "load " + daemon_plist + " ok"),
            requests.end())
      << testing_text(requests);
  // The agent is marked for the console user, so it goes to that user's gui domain; 65534 is the
  // uid of nobody, whom the fixture puts at the console.
  EXPECT_NE(
      std::find(requests.begin(), requests.end(),
                "bootstrap gui/65534 @ROOT@/Library/LaunchAgents/com.kelv.pilvex.agent.plist ok"),
      requests.end())
      << testing_text(requests);
  EXPECT_NE(std::find(requests.begin(), requests.end(),
                      "kextload @ROOT@/Library/Extensions/KelvAudio.kext kernel extensions cannot "
                      "be loaded on this system"),
            requests.end())
      << testing_text(requests);
  // Searches every request for the name rather than one exact line, so a load, a bootstrap or any
  // other operation on the refused job would fail here.
  for (const auto& request : requests) {
    EXPECT_EQ(request.find("stranger"), std::string::npos) << request;
  }
  EXPECT_TRUE(
      stdfs::exists(root + "/Library/Audio/Plug-Ins/HAL/KelvHal.plugin/Contents/Info.plist"));

  // The commands ran as root, the deferred one after the others; the daemon started by launchd
  // ran its signed program; the console user's command went to the open tool.
  EXPECT_TRUE(
      kelv::testing::wait_for([&] { return demo_runs().size() >= 3; }, std::chrono::seconds(30)))
      << testing_text(demo_runs());
  // Read again after the wait, because launchd and the deferred command can add runs after the
  // host has answered. The three expected are now, later and the daemon's --service; the agent's
  // list has no RunAtLoad.
  auto runs = demo_runs();
  EXPECT_NE(std::find(runs.begin(), runs.end(), "0 --phase now"), runs.end()) << testing_text(runs);
  EXPECT_NE(std::find(runs.begin(), runs.end(), "0 --phase later"), runs.end())
      << testing_text(runs);
  EXPECT_NE(std::find(runs.begin(), runs.end(), "0 --service"), runs.end()) << testing_text(runs);
  const auto opened = json_lines("var/log/kelv-open.log");
  // Exactly one entry: of the three hook commands, only the one with as_console_user set may reach
  // the open tool.
  ASSERT_EQ(opened.size(), 1u);
  const std::string open_line = rooted(opened[0].dump());
  // The quotes belong to the search text, so it matches the whole JSON string "console" and not a
  // longer word that contains it.
  for (const char* part : {"tools/hook", "\"console\""}) {
    EXPECT_NE(open_line.find(part), std::string::npos) << open_line;
  }
}

}  // namespace
}  // namespace kelv::installer::testing
