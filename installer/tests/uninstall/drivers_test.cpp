// Driver packages: how each kind of driver is copied, loaded, unloaded, removed and its services
// restarted, which drivers are refused, and the store that tells whether a driver changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compat/core/host.h"
#include "dalvo/paths.h"
#include "installer/tests/launchd/tool_fixture.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/shell.h"
#include "uninstall_access.h"

namespace kelv::installer {
namespace {

using access = engine_test_access;
using Driver = access::Driver;
using DriverPackage = access::DriverPackage;
using kelv::testing::quote;

// A whole captured log line, level and newline included, because errors() returns its lines in
// that form.
constexpr char kNoTarget[] = "error|A driver has no source and/or install destination\n";
// The path as a driver package names it. It goes into a Driver unchanged, while checks on disk
// pass it through compat::host_path to reach the folder under the test's root.
constexpr char kHal[] = "/Library/Audio/Plug-Ins/HAL";

// Runs the engine against recorders: two shell scripts take the place of the kext tools and a
// scripted launchctl notes its calls, while copies and removals happen for real under the
// temporary root. A test calls the engine through its access class, then compares runs(),
// targets() and errors().
class Drivers : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown relies on this order: m_previous[0] is the load tool and m_previous[1] the unload
    // tool.
    for (const char* tool : {"/sbin/kextload", "/sbin/kextunload"}) {
      m_previous.push_back(compat::tool_path(tool));
      const std::string script = m_root / (std::string("tools") + tool);
      // tool + 6 skips "/sbin/", so the script for /sbin/kextload appends "kextload" and its
      // arguments to the runs file. $* stays literal here and is expanded by the shell when the
      // script runs.
      kelv::testing::write_file(script, std::string("#!/bin/sh\necho \"") + (tool + 6) +
                                            " $*\" >> " + quote(m_root / "runs") + "\n");
      ::chmod(script.c_str(), 0755);
      compat::register_tool(tool, script);
    }
    kelv::testing::write_file(m_root / "depot/Foo.plugin/Contents/x", "plug-in");
    kelv::testing::write_file(m_root / "depot/Bar.kext/Contents/Info.plist", "kext");
    // Upper case on purpose: the cases below expect this ending not to count as a kext.
    kelv::testing::write_file(m_root / "depot/Baz.KEXT/Contents/y", "upper case");
    m_engine = std::make_unique<installer>();
    // Drops whatever was logged during set-up, so that a test sees its own lines alone.
    m_log.take();
  }
  void TearDown() override {
    // The engine goes first, while the recording scripts are still registered, so nothing it does
    // on destruction can reach the previous tools.
    m_engine.reset();
    compat::register_tool("/sbin/kextload", m_previous[0]);
    compat::register_tool("/sbin/kextunload", m_previous[1]);
  }

  std::string source(const std::string& name) const { return m_root / ("depot/" + name); }
  // Kext tool runs and kickstarts, in order, the host root written as "R".
  std::vector<std::string> runs() const {
    // A missing file is normal, since no kext tool may have run; cat's complaint is dropped and
    // the text stays empty.
    std::string text =
        kelv::testing::shell_output("cat " + quote(m_root / "runs") + " 2>/dev/null");
    // Kickstarts are appended after all kext tool runs, whenever they happened. The result shows
    // the order within each kind, not between the two.
    for (const auto& call : m_launchctl.calls()) {
      // rfind with position 0 is a prefix test. The cut at the last " [" removes the bracketed
      // tail of a recorded call; a call without one is kept whole, because npos as a length means
      // the rest.
      if (call.rfind("kickstart", 0) == 0) text += call.substr(0, call.rfind(" [")) + "\n";
    }
    std::vector<std::string> lines;
    const std::string r = m_root.path();
    std::size_t start = 0;
    // Each pass takes the text up to the next newline; a last piece without a newline would be
    // left out.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start);
      for (auto at = line.find(r); at != std::string::npos; at = line.find(r)) {
        line.replace(at, r.size(), "R");
      }
      lines.push_back(line);
    }
    return lines;
  }
  // Every entry inside the two target folders, the host root written as "R".
  std::string targets() const {
    const std::string kexts = kelv::configuration::paths::kernel_extensions_folder();
    // The folders themselves are left out by -mindepth 1, and a folder that does not exist adds
    // nothing. Sorting by bytes puts a bundle ahead of its contents in any locale, which the
    // expected strings rely on. sed uses | as its delimiter because the paths contain slashes.
    return kelv::testing::shell_output(
        "find " + quote(compat::host_path(kHal)) + " " + quote(kexts) +
        " -mindepth 1 2>/dev/null | LC_ALL=C sort | sed " + quote("s|" + m_root.path() + "|R|"));
  }
  // Taking the log also empties it, so each call returns the error lines since the last one and
  // drops other levels. The newline stays on each line, and no errors give an empty string.
  std::string errors() {
    std::string lines;
    const std::string log = m_log.take();
    std::size_t start = 0;
    for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
      if (log.compare(start, 6, "error|") == 0) lines += log.substr(start, end + 1 - start);
    }
    return lines;
  }

  // Declared first because m_launchctl is built from it; members are destroyed in reverse, so the
  // root outlives the rest.
  kelv::testing::host_root m_root;
  kelv::testing::scripted_launchctl m_launchctl{m_root};
  kelv::testing::log_capture m_log;
  // A pointer, so that SetUp can build the engine after the tools are registered and TearDown can
  // end it before they are restored.
  std::unique_ptr<installer> m_engine;
  std::vector<std::string> m_previous;
};

// Labels are added in the given order, which matters to the store comparison. The version is left
// unset.
Driver driver(Driver::Type type, const std::string& source, const std::string& destination,
              std::vector<std::string> restart = {}) {
  Driver result;
  result.set_type(type);
  result.set_source(source);
  result.set_destination(destination);
  for (const auto& label : restart) result.add_restart_services(label);
  return result;
}

TEST_F(Drivers, EachKindIsInstalledAndRemovedOrRefused) {
  const auto KEXT = static_cast<Driver::Type>(2);
  const std::string kexts = "R/Library/Extensions";
  // The type is looked at first, then the ending. An INVALID_TYPE driver ending in .kext goes to
  // the extensions folder even when it names kHal, whereas Baz.KEXT is a plug-in with a
  // destination and is passed over without one. Refused drivers log kNoTarget in both directions
  // and run nothing.
  struct {
    const char* what;
    Driver driver;
    std::string error;                      // on install and on removal
    std::vector<std::string> install_runs;  // then the same for the removal
    std::vector<std::string> removal_runs;
    std::string installed;  // find of both folders after the install
  } cases[] = {
      {"kext by type",
       driver(KEXT, source("Bar.kext"), ""),
       "",
       {"kextload " + kexts + "/Bar.kext"},
       {"kextunload " + kexts + "/Bar.kext"},
       kexts + "/Bar.kext\n" + kexts + "/Bar.kext/Contents\n" + kexts +
           "/Bar.kext/Contents/Info.plist\n"},
      {"kext by ending",
       driver(Driver::INVALID_TYPE, source("Bar.kext"), kHal),
       "",
       {"kextload " + kexts + "/Bar.kext"},
       {"kextunload " + kexts + "/Bar.kext"},
       kexts + "/Bar.kext\n" + kexts + "/Bar.kext/Contents\n" + kexts +
           "/Bar.kext/Contents/Info.plist\n"},
      {"upper-case ending with a destination: a plug-in",
       driver(Driver::INVALID_TYPE, source("Baz.KEXT"), kHal, {"com.x.a"}),
       "",
       {"kickstart -k system/com.x.a"},
       {"kickstart -k system/com.x.a"},
       std::string("R") + kHal + "/Baz.KEXT\nR" + kHal + "/Baz.KEXT/Contents\nR" + kHal +
           "/Baz.KEXT/Contents/y\n"},
      {"upper-case ending without one: skipped silently",
       driver(Driver::INVALID_TYPE, source("Baz.KEXT"), ""),
       "",
       {},
       {},
       ""},
      {"plug-in, two labels, one a service target",
       driver(Driver::PLUGIN, source("Foo.plugin"), kHal, {"com.x.a", "gui/501/com.x.b"}),
       "",
       {"kickstart -k system/com.x.a", "kickstart -k gui/501/com.x.b"},
       {"kickstart -k system/com.x.a", "kickstart -k gui/501/com.x.b"},
       std::string("R") + kHal + "/Foo.plugin\nR" + kHal + "/Foo.plugin/Contents\nR" + kHal +
           "/Foo.plugin/Contents/x\n"},
      {"plug-in without destination",
       driver(Driver::PLUGIN, source("Foo.plugin"), ""),
       kNoTarget,
       {},
       {},
       ""},
      {"plug-in with a relative destination",
       driver(Driver::PLUGIN, source("Foo.plugin"), "Library/HAL"),
       kNoTarget,
       {},
       {},
       ""},
      {"kext with an empty source", driver(KEXT, "", ""), kNoTarget, {}, {}, ""},
      {"kext source ending in a slash",
       driver(KEXT, source("Bar.kext") + "/", ""),
       kNoTarget,
       {},
       {},
       ""},
      {"plug-in source '.'", driver(Driver::PLUGIN, source("."), kHal), kNoTarget, {}, {}, ""},
      {"plug-in source '..'", driver(Driver::PLUGIN, source(".."), kHal), kNoTarget, {}, {}, ""},
      {"another type", driver(Driver::INF, source("Bar.kext"), kHal), "", {}, {}, ""},
  };
  // All cases share one engine and one root, so each removal also clears the way for the next
  // install: the first two both install Bar.kext, and a copy onto an existing target fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((m_root / "runs").c_str());
    ::unlink((m_root / "launchctl/calls").c_str());
    DriverPackage package;
    *package.add_drivers() = c.driver;

    // True is expected for refused and skipped drivers as well, so the result does not tell
    // whether anything was installed; the error lines and the folders do.
    EXPECT_TRUE(access::manage(*m_engine, package, true));
    EXPECT_EQ(errors(), c.error);
    EXPECT_EQ(runs(), c.install_runs);
    EXPECT_EQ(targets(), c.installed);

    ::unlink((m_root / "runs").c_str());
    ::unlink((m_root / "launchctl/calls").c_str());
    EXPECT_TRUE(access::manage(*m_engine, package, false));
    EXPECT_EQ(errors(), c.error);
    EXPECT_EQ(runs(), c.removal_runs);
    const std::string left = targets();
    EXPECT_EQ(left.find(".kext/"), std::string::npos) << left;
    EXPECT_EQ(left.find(".plugin"), std::string::npos) << left;
    EXPECT_EQ(left.find(".KEXT"), std::string::npos) << left;
  }
}

TEST_F(Drivers, TheInstallHookInstallsThroughTheDriverManager) {
  DriverPackage package;
  *package.add_drivers() = driver(static_cast<Driver::Type>(2), source("Bar.kext"), "");
  *package.add_drivers() = driver(Driver::PLUGIN, source("Foo.plugin"), kHal, {"com.x.a"});
  EXPECT_TRUE(access::install_hook(*m_engine, package));
  // The kext run would be listed first even if the plug-in had been handled before it, because
  // runs() appends kickstarts last. This checks that both happened, not their relative order.
  EXPECT_EQ(runs(), (std::vector<std::string>{"kextload R/Library/Extensions/Bar.kext",
                                              "kickstart -k system/com.x.a"}));
  EXPECT_EQ(kelv::testing::read_file(compat::host_path(kHal) + "/Foo.plugin/Contents/x"),
            "plug-in");
}

TEST_F(Drivers, ACopyOverAnExistingTargetFailsButTheKextIsStillLoaded) {
  const std::string kexts = kelv::configuration::paths::kernel_extensions_folder();
  // Different content from the depot's "kext", so the last check can tell an untouched target from
  // an overwritten one.
  kelv::testing::write_file(kexts + "/Bar.kext/Contents/Info.plist", "older");
  DriverPackage package;
  *package.add_drivers() = driver(static_cast<Driver::Type>(2), source("Bar.kext"), "");
  access::manage(*m_engine, package, true);
  // A prefix test, since the rest of the message is left open.
  EXPECT_EQ(errors().rfind("error|Copy error ", 0), 0u);
  EXPECT_EQ(runs(), std::vector<std::string>{"kextload R/Library/Extensions/Bar.kext"});
  EXPECT_EQ(kelv::testing::read_file(kexts + "/Bar.kext/Contents/Info.plist"), "older");
}

TEST_F(Drivers, AFailedRemovalStillRestartsEachService) {
  // A link on the way to the target is refused by the removal.
  const std::string outside = m_root / "elsewhere";
  kelv::testing::write_file(outside + "/Foo.plugin/keep", "kept");
  // symlink does not create parent folders, so the one that will hold the link must exist first.
  kelv::testing::make_folders(compat::host_path("/Library/Audio/Plug-Ins"));
  // The HAL folder itself becomes the link. A removal that followed it would delete Foo.plugin in
  // the outside folder, which the last check rules out.
  ASSERT_EQ(::symlink(outside.c_str(), compat::host_path(kHal).c_str()), 0);
  DriverPackage package;
  *package.add_drivers() =
      driver(Driver::PLUGIN, source("Foo.plugin"), kHal, {"com.x.a", "com.x.b"});
  access::manage(*m_engine, package, false);
  EXPECT_EQ(errors().rfind("error|Removal error Too many levels of symbolic links", 0), 0u);
  // Both labels are restarted although nothing was removed, so a failed removal must not end the
  // handling of a driver early.
  EXPECT_EQ(runs(), (std::vector<std::string>{"kickstart -k system/com.x.a",
                                              "kickstart -k system/com.x.b"}));
  EXPECT_EQ(kelv::testing::read_file(outside + "/Foo.plugin/keep"), "kept");
}

// A driver counts as changed unless the next store has an equal one in the package of the same
// name. A different source folder is ignored, while the version and the order of the restart
// labels count.
TEST_F(Drivers, TheStoreTellsWhetherADriverChanged) {
  const Driver installed =
      driver(Driver::PLUGIN, "/old/place/Foo.plugin", kHal, {"com.x.a", "com.x.b"});
  auto variant = [&](const std::function<void(Driver&)>& change) {
    Driver result = installed;
    change(result);
    return result;
  };
  // The folder differs but the file name is still Foo.plugin, so this is no change.
  const Driver moved = variant([](Driver& d) { d.set_source("/new/depot/Foo.plugin"); });
  const Driver newer = variant([](Driver& d) { d.set_version("2"); });
  const Driver reordered = variant([](Driver& d) {
    d.clear_restart_services();
    d.add_restart_services("com.x.b");
    d.add_restart_services("com.x.a");
  });

  EXPECT_TRUE(access::has_update(*m_engine, "P", installed)) << "no store yet";
  access::set_next_store(*m_engine, {});
  EXPECT_TRUE(access::has_update(*m_engine, "P", installed)) << "empty store";

  for (const auto& [next, changed] :
       {std::pair{moved, false}, std::pair{newer, true}, std::pair{reordered, true}}) {
    access::DriverStore store;
    // A package without drivers, placed before P: the search has to go past it by name, and asking
    // for "Other" itself reports an update because no driver matches.
    store.add_driver_packages()->set_package_name("Other");
    auto* package = store.add_driver_packages();
    package->set_package_name("P");
    *package->add_drivers() = next;
    access::set_next_store(*m_engine, store);
    EXPECT_EQ(access::has_update(*m_engine, "P", installed), changed) << next.DebugString();
    EXPECT_EQ(access::has_update(*m_engine, "Other", installed), true);
    // An unchanged driver is skipped unless the last argument or the engine's full setting is
    // true. The moved variant is the one that proves both overrides, since the other two are
    // changed and would not be skipped anyway.
    EXPECT_EQ(access::skip(*m_engine, "P", installed, false), !changed);
    EXPECT_FALSE(access::skip(*m_engine, "P", installed, true));
    access::set_full(*m_engine, true);
    EXPECT_FALSE(access::skip(*m_engine, "P", installed, false));
    // The engine is shared by the three variants, so the setting has to be off again before the
    // next one.
    access::set_full(*m_engine, false);
  }
}

TEST_F(Drivers, TheStoreHoldsThePackagesOfPresentDepotsInOrder) {
  kelv::protocol::updates::Depository depository;
  for (const auto& [name, present] :
       {std::pair{"a", true}, std::pair{"b", false}, std::pair{"c", true}}) {
    const std::string folder = m_root / ("depots/" + std::string(name));
    // For depot a this writes {"installer": {"driverPackages": [{"packageName": "a1"},
    // {"packageName": "a2"}]}}.
    kelv::testing::write_file(
        folder + "/manifest.json",
        std::string(R"({"installer": {"driverPackages": [{"packageName": ")") + name +
            R"(1"}, {"packageName": ")" + name + R"(2"}]}})");
    auto* depot = depository.add_depots();
    depot->set_name(name);
    depot->set_local_folder(folder);
    depot->add_files("manifest.json");
    depot->set_state(present ? kelv::protocol::updates::Depot_State_PRESENT
                             : kelv::protocol::updates::Depot_State_DOWNLOADED);
  }
  const auto store = access::store(depository);
  std::vector<std::string> names;
  for (const auto& package : store.driver_packages()) names.push_back(package.package_name());
  // Depot order first, then the order within each manifest. Depot b has a readable manifest too,
  // so it is its DOWNLOADED state that keeps b1 and b2 out.
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "c1", "c2"}));
}

}  // namespace
}  // namespace kelv::installer
