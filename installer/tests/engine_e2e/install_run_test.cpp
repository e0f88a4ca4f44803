// A two-depot offline build installed and fully uninstalled through the engine in its signed
// host: what lands on disk, in the record and in launchd, and what an uninstall leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "installer/tests/engine_e2e/e2e_fixture.h"
#include "support/wait.h"

namespace kelv::installer::testing {
namespace {

using kelv::testing::quote;

std::string lines_of(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

class InstallRun : public engine_e2e {
 protected:
  void SetUp() override {
    engine_e2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The depots are signed with the private half of the development key set the programs are
    // built with; a key set given from outside has none here.
    if (std::string(KELV_ENCRYPTION_PRIVATE_KEYS).empty()) {
      GTEST_SKIP() << "needs the development key set's private keys";
    }
    m_umask = ::umask(022);
  }
  void TearDown() override {
    ::umask(m_umask);
    engine_e2e::TearDown();
  }

  // Two depot source trees: "kelvpilvex" (a bundle with nested folders and links, a signed agent
  // with a console-user plist, a signed daemon with its plist, the uninstaller, an uninstall
  // command, process control) and "kelvpilvex_extras", which depends on it (a deferred
  // launchable, a regional file, a file group).
  void make_sources() {
    const std::string pilvex = src + "/kelvpilvex";
    const std::string bundle = pilvex + "/KelvPilvexHelper.app/Contents";
    kelv::testing::write_file(bundle + "/Info.plist", "<plist><dict/></plist>\n");
    demo(bundle + "/MacOS/KelvPilvexHelper");
    kelv::testing::write_file(bundle + "/Resources/en.lproj/Localizable.strings",
                              "\"a\" = \"b\";\n");
    const std::string framework = bundle + "/Frameworks/Core.framework";
    kelv::testing::write_file(framework + "/Versions/A/Core", "core\n");
    stdfs::create_symlink("A", framework + "/Versions/Current");
    stdfs::create_symlink("Versions/Current/Core", framework + "/Core");
    demo(pilvex + "/support/bin/kelvpilvexd");
    demo(pilvex + "/support/bin/kelvpilvex_agentd");
    demo(pilvex + "/tools/uninstall");
    demo(pilvex + "/tools/cleanup");
    kelv::testing::write_file(pilvex + "/launchd/daemon.plist",
                              plist("com.kelv.pilvexd", kSupport + "/bin/kelvpilvexd"));
    kelv::testing::write_file(pilvex + "/launchd/agent.plist",
                              plist("com.kelv.pilvex.agent", kSupport + "/bin/kelvpilvex_agentd"));
    const nlohmann::json any = {{"conditional_mask", "UNCONDITIONAL"}};
    auto service = [&](const std::string& plist, bool console, const std::string& program) {
      auto launchable = any;
      launchable["service"] = plist;
      launchable["as_console_user"] = console;
      launchable["command"] = {{"executable", kSupport + "/bin/" + program}};
      return launchable;
    };
    manifest(
        pilvex,
        {{"product", {{"name", "Kelv Pilvex"}, {"version", "5.0.0"}}},
         {"uninstaller", {{"executable", "{depot}/tools/uninstall"}}},
         {"uninstall_commands",
          {{{"command", {{"executable", "{depot}/tools/cleanup"}, {"arguments", {"--cleanup"}}}}}}},
         {"files",
          {{{"source", "KelvPilvexHelper.app"}, {"destination", "/Applications"}},
           {{"source", "support"}, {"destination", "/Library/Application Support/Kelv Tools"}},
           {{"source", "launchd/daemon.plist"}, {"destination", kDaemonPlist}},
           {{"source", "launchd/agent.plist"}, {"destination", kAgentPlist}}}},
         {"process_control", {{"identifiers", {"kelvpilvex_agentd"}}}},
         {"launchables",
          {service(kDaemonPlist, false, "kelvpilvexd"),
           service(kAgentPlist, true, "kelvpilvex_agentd")}}});

    const std::string extras = src + "/kelvpilvex_extras";
    demo(extras + "/tools/hook");
    kelv::testing::write_file(extras + "/data/region.txt", "everywhere\n");
    kelv::testing::write_file(extras + "/data/region.zz.txt", "region ZZ\n");
    kelv::testing::write_file(extras + "/docs/guide.txt", "guide\n");
    auto deferred = any;
    deferred["deferred"] = true;
    deferred["command"] = {{"executable", "{depot}/tools/hook"}, {"arguments", {"--deferred"}}};
    manifest(extras,
             {{"regional_files",
               {{{"src", "data/region.txt"},
                 {"region_variants",
                  {{{"src", "data/region.zz.txt"},
                    {"region", {{"type", "ALLOW"}, {"codes", {"ZZ"}}}}}}}}}},
              {"files",
               {{{"source", "data"}, {"destination", "/Library/Application Support/Kelv Tools"}},
                {{"source", "docs/guide.txt"},
                 {"destination", "/Library/Application Support/Kelv Tools/docs/guide.txt"},
                 {"file_group", "docs"}}}},
              {"launchables", {deferred}}});
  }

  // The forge's offline build "1001" of both depots, signed with the development key, unpacked
  // as the installer does, and loaded by the engine as its next build.
  void load_build() {
    const std::string out = signing().dir + "/offline";
    std::string command =
        "/usr/bin/python3 " +
        quote(std::string(KELV_SOURCE_DIR) + "/pipeline/tests/fixtures/pipeline_fixture.py") +
        " offline --out " + quote(out) + " --build-id 1001 --version 5.0.0 --key " +
        quote(std::string(KELV_ENCRYPTION_PRIVATE_KEYS) + "/pilvex/private.pem") +
        " --required kelvpilvex --required kelvpilvex_extras" +
        " --depends kelvpilvex_extras kelvpilvex";
    for (const char* name : {"kelvpilvex", "kelvpilvex_extras"}) {
      command += " --depot " + std::string(name) + " " + quote(src + "/" + name);
    }
    const std::string unpacked = signing().dir + "/unpacked";
    kelv::testing::signing_fixture::expect_ok(
        command + " && mkdir -m 0700 " + quote(unpacked) + " && /usr/bin/unzip -q -o " +
        quote(out + "/depots.zip") + " -d " + quote(unpacked));
    const auto loaded = run({"load-offline", unpacked});
    ASSERT_NE(loaded.rest.find("result=1\n"), std::string::npos) << loaded.log();
  }

  host_run install(const nlohmann::json& options) {
    const std::string file = signing().dir + "/options.json";
    kelv::testing::write_file(file, options.dump());
    return run({"--step-ms", "100", "install", file});
  }

  // `find R -printf '%P %m %u:%g %y %l'`, sorted, without the pipeline's storage folder.
  std::vector<std::string> listing() const {
    std::vector<std::string> lines;
    std::istringstream text(kelv::testing::shell("find " + quote(root) +
                                                 " -mindepth 1 -printf '%P %m %u:%g %y %l\\n'"));
    for (std::string line; std::getline(text, line);) {
      if (line.rfind("Users/Shared/KelvPilvex ", 0) == 0 ||
          line.rfind("Users/Shared/KelvPilvex/", 0) == 0) {
        continue;
      }
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::string launchctl(const std::string& arguments) const {
    return kelv::testing::shell(std::string(KELV_LAUNCHCTL) + " " + arguments + " 2>&1");
  }

  static std::string plist(const std::string& label, const std::string& program) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Label</key><string>" +
           label + "</string><key>Program</key><string>" + program + "</string></dict></plist>\n";
  }
  static void manifest(const std::string& depot, const nlohmann::json& description) {
    kelv::testing::write_file(depot + "/manifest.json",
                              nlohmann::json({{"installer", description}}).dump(2));
  }

  const std::string kSupport = "/Library/Application Support/Kelv Tools/support";
  const std::string kDaemonPlist = "/Library/LaunchDaemons/com.kelv.pilvexd.plist";
  const std::string kAgentPlist = "/Library/LaunchAgents/com.kelv.pilvex.agent.plist";
  std::string src;

 private:
  mode_t m_umask = 022;
};

TEST_F(InstallRun, AnOfflineBuildIsInstalledAsGoldenThenFullyUninstalled) {
  src = signing().dir + "/src";
  make_sources();
  const auto before = listing();
  load_build();

  const auto installed = install({{"automatic", true}, {"quiet", true}, {"options_valid", true}});
  // The road's last line; the engine's own shutdown lines follow it.
  const std::size_t completed = installed.index_of("info|install completed.\n");
  ASSERT_LT(completed, installed.records.size()) << installed.log();
  for (std::size_t at = 0; at < completed; ++at) {
    EXPECT_NE(installed.records[at].rfind("error|Failed to install software", 0), 0u)
        << installed.records[at];
  }
  EXPECT_TRUE(installed.has("info|install\n")) << installed.log();

  // The deferred launchable ran (not waited for by the engine).
  EXPECT_TRUE(kelv::testing::wait_for(
      [&] {
        for (const auto& line : json_lines("var/log/kelv-core-installer.jsonl")) {
          if (line["argv"].size() == 2 && line["argv"][1] == "--deferred") return true;
        }
        return false;
      },
      std::chrono::seconds(30)));

  std::vector<std::string> after = listing();
  EXPECT_EQ(lines_of(after), kelv::testing::read_file(std::string(KELV_SOURCE_DIR) +
                                                      "/installer/tests/engine_e2e/golden/"
                                                      "install_listing.txt"));
  EXPECT_EQ(normalised_record(), golden("install_record.json")) << normalised_record().dump(2);

  // Every installed file is its depot's source.
  const std::string tools = root + "/Library/Application Support/Kelv Tools";
  for (const auto& [installed_at, source] : std::map<std::string, std::string>{
           {root + "/Applications/KelvPilvexHelper.app", src + "/kelvpilvex/KelvPilvexHelper.app"},
           {tools + "/support", src + "/kelvpilvex/support"},
           {tools + "/data/region.txt", src + "/kelvpilvex_extras/data/region.txt"},
           {tools + "/docs/guide.txt", src + "/kelvpilvex_extras/docs/guide.txt"},
           {root + kDaemonPlist, src + "/kelvpilvex/launchd/daemon.plist"},
           {root + kAgentPlist, src + "/kelvpilvex/launchd/agent.plist"}}) {
    int status = -1;
    const std::string differences = kelv::testing::shell_output(
        "diff -r --no-dereference " + quote(source) + " " + quote(installed_at) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << installed_at << "\n" << differences;
  }

  // launchd holds the daemon, and the agent in the console user's domain.
  EXPECT_NE(launchctl("list").find("com.kelv.pilvexd"), std::string::npos) << launchctl("list");
  const auto requests = journal();
  EXPECT_NE(std::find(requests.begin(), requests.end(),
                      "bootstrap gui/65534 @ROOT@" + kAgentPlist + " ok"),
            requests.end())
      << lines_of(requests);

  // The full uninstall takes back everything but what the stand-ins keep under var, the private
  // temporary folders and the shared folder the analytics folder lived in.
  const auto removed = run({"--step-ms", "100", "full-uninstall"});
  EXPECT_NE(removed.rest.find("result=1\n"), std::string::npos) << removed.log();
  const auto runs = json_lines("var/log/kelv-core-installer.jsonl");
  EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [](const nlohmann::json& line) {
    return line["argv"].size() == 2 && line["argv"][1] == "--cleanup" && line["uid"] == 0;
  })) << "the recorded uninstall command ran";
  const auto kept = [](std::vector<std::string> lines) {
    std::vector<std::string> left;
    for (const auto& line : lines) {
      if (line.rfind("tmp/", 0) == 0 || line.rfind("var/log", 0) == 0 ||
          line.rfind("var/run/", 0) == 0 || line.rfind("var/db", 0) == 0 ||
          line.rfind("Users/Shared/.kelvshrd ", 0) == 0) {
        continue;
      }
      // The backend's parent folder that held the app-permissions file stays: the uninstall
      // removes the file it recorded, and no list of the uninstall names the folders above it.
      if (line.rfind("Library/Application Support/Kelvora.localized ", 0) == 0 ||
          line.rfind("Library/Application Support/Kelvora.localized/KelvPilvex ", 0) == 0) {
        continue;
      }
      left.push_back(line);
    }
    return left;
  };
  EXPECT_EQ(lines_of(kept(listing())), lines_of(kept(before)));
  // The application registry of the stand-ins names only what is gone.
  const std::string registry = root + "/var/db/kelv/launchservices.json";
  if (stdfs::exists(registry)) {
    std::vector<std::string> named;
    const std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& value) {
      if (value.is_string() && value.get<std::string>().rfind(root + "/", 0) == 0) {
        named.push_back(value);
      }
      if (value.is_structured()) {
        for (const auto& item : value) walk(item);
      }
    };
    walk(nlohmann::json::parse(kelv::testing::read_file(registry)));
    EXPECT_FALSE(named.empty()) << kelv::testing::read_file(registry);
    for (const auto& path : named) EXPECT_FALSE(stdfs::exists(path)) << path;
  }
  EXPECT_EQ(launchctl("list").find("com.kelv."), std::string::npos) << launchctl("list");
  const auto later = journal();
  EXPECT_NE(std::find(later.begin(), later.end(), "bootout gui/65534 @ROOT@" + kAgentPlist + " ok"),
            later.end())
      << lines_of(later);
}

}  // namespace
}  // namespace kelv::installer::testing
