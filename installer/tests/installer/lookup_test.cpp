/*
 * Checks the path from a depository to a runnable installer command. find_installer walks the
 * depots in order, loads the manifest of those that are PRESENT and fills the process from the
 * first one with an installer command. The formatting functions, which replace placeholders in
 * paths, commands and driver packages, and both ways of loading a manifest are also tested on
 * their own. The fixture writes real manifest files and captures the log, whose lines show which
 * depots were looked at.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dalvo/paths.h"
#include "installer/src/installer.h"
#include "kelv/common_protocol/installer.pb.h"
#include "kelv/common_protocol/manifest.pb.h"
#include "kelv/common_protocol/updates.pb.h"
#include "process/process.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/scratch.h"
#include "support/wait.h"

namespace kelv::installer {
namespace {

using kelv::protocol::updates::Depository;
using kelv::protocol::updates::Depot;
using kelv::protocol::updates::Depot_State;
using kelv::protocol::updates::Depot_State_DOWNLOADED;
using kelv::protocol::updates::Depot_State_PRESENT;

// Has an installer section but no install command, so a lookup must report the section and still
// move on to the next depot.
constexpr char kUninstallerOnly[] =
    R"({"installer": {"uninstaller": {"executable": "{depot}/bin/remove"}}})";
// The placeholder in the arguments shows which functions replace it there: find_installer leaves
// it as written, format_command_line does not.
constexpr char kCoreInstaller[] =
    R"({"installer": {"installer": {"executable": "{depot}/bin/core",
                                    "arguments": ["--a", "{depot}/x"]}}})";

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class InstallerLookup : public kelv::testing::scratch_test {
 protected:
  // A depot folder `name` holding "manifest.json" with `manifest`, listed in the depot's files.
  Depot* add_depot(Depository& depository, const std::string& name, Depot_State state,
                   const std::string& manifest) {
    // The depository owns the new depot. The returned pointer lets a test change it afterwards and
    // must not be deleted.
    Depot* depot = depository.add_depots();
    depot->set_name(name);
    depot->set_state(state);
    depot->set_local_folder(path(name));
    // Listed but not written to disk; the lookup succeeds anyway, so it doesn't require the
    // executable to exist.
    depot->add_files("bin/core");
    depot->add_files("manifest.json");
    kelv::testing::write_file(path(name + "/manifest.json"), manifest);
    return depot;
  }

  kelv::testing::host_root m_root;
  kelv::testing::log_capture m_log;
};

TEST_F(InstallerLookup, FirstPresentDepotWithAnInstallerCommandWins) {
  Depository depository;
  // Never PRESENT, so never opened: reading the FIFO would block until a writer came.
  add_depot(depository, "waiting", Depot_State_DOWNLOADED, "");
  // add_depot has already written a regular file here, and mkfifo fails on a name that is taken.
  ASSERT_EQ(0, ::unlink(path("waiting/manifest.json").c_str()));
  ASSERT_EQ(0, ::mkfifo(path("waiting/manifest.json").c_str(), 0600));
  add_depot(depository, "remover", Depot_State_PRESENT, kUninstallerOnly);
  add_depot(depository, "core", Depot_State_PRESENT, kCoreInstaller);
  add_depot(depository, "later", Depot_State_PRESENT,
            R"({"installer": {"installer": {"executable": "{depot}/bin/other"}}})");

  kelv::platform::Process process;
  std::atomic<bool> done{false};
  bool found = false;
  // The lookup runs in a thread of its own so that a blocked open shows up as a timeout instead of
  // hanging the whole test.
  std::thread walker([&] {
    found = find_installer(depository, &process);
    done = true;
  });
  const bool returned = kelv::testing::wait_for([&] { return done.load(); });
  if (!returned) {
    // Let the blocked open finish so the thread can be joined.
    const int writer = ::open(path("waiting/manifest.json").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  // The join must come before the ASSERT, which leaves the test on failure: destroying a joinable
  // thread would end the process. It also makes `found` safe to read.
  walker.join();
  ASSERT_TRUE(returned) << "the manifest of a depot that is not PRESENT was opened";

  EXPECT_TRUE(found);
  EXPECT_EQ(path("core") + "/bin/core", process.getPath());
  // Only the executable had {depot} replaced by the depot's folder; the arguments arrive exactly
  // as in the manifest.
  EXPECT_EQ((std::vector<std::string>{"--a", "{depot}/x"}), process.getArguments());
  const std::string log = m_log.take();
  // Two of the four depots are checked: "waiting" is not PRESENT, and "later" comes after the
  // match in "core".
  EXPECT_EQ(2u, count_of(log, "info|  checking if depot "));
  EXPECT_NE(std::string::npos, log.find("info|  checking if depot remover has an installer...\n"));
  EXPECT_NE(std::string::npos, log.find("info|  checking if depot core has an installer...\n"));
  EXPECT_EQ(2u, count_of(log, "info|  found an installer section...\n"));
  EXPECT_EQ(std::string::npos, log.find("unable to find"));
}

TEST_F(InstallerLookup, NoPresentDepotWithAnInstallerLeavesTheProcessAlone) {
  Depository depository;
  add_depot(depository, "remover", Depot_State_PRESENT, kUninstallerOnly);
  add_depot(depository, "verified", kelv::protocol::updates::Depot_State_VERIFIED, kCoreInstaller);
  add_depot(depository, "plain", Depot_State_PRESENT, R"({"releaseNotes": {"content": "x"}})");

  // Filled beforehand so that a failed lookup that cleared or overwrote the process would be
  // noticed.
  kelv::platform::Process process("/bin/before");
  process.addArgument("kept");
  EXPECT_FALSE(find_installer(depository, &process));
  EXPECT_EQ("/bin/before", process.getPath());
  EXPECT_EQ(std::vector<std::string>{"kept"}, process.getArguments());
  const std::string log = m_log.take();
  // "remover" and "plain" are checked. "verified" is skipped although its manifest has a usable
  // command, since VERIFIED is not PRESENT.
  EXPECT_EQ(2u, count_of(log, "info|  checking if depot "));
  EXPECT_EQ(std::string::npos, log.find("checking if depot verified"));
  EXPECT_EQ(1u, count_of(log, "info|  found an installer section...\n"));
  EXPECT_NE(std::string::npos,
            log.find("info|  unable to find an installer for the depository!\n"));
}

TEST_F(InstallerLookup, TemplatesTakeFolderPlaceholdersThenTheDepotThenTags) {
  // Taken from the program's own dictionary instead of written out, so the expected paths follow
  // whatever root is in force.
  const std::string backend = kelv::configuration::paths::configuration_dictionary().at(
      kelv::configuration::paths::placeholders::backend_root);
  ASSERT_FALSE(backend.empty());
  struct row {
    std::string templ;
    tag_map tags;
    std::string expected;
  };
  // A tag wins over a built-in placeholder of the same name: with {depot} given as X the result is
  // "X/bin/core", not "/d/bin/core". Replacement is plain text, so "{own}/{depot}" becomes "O//d"
  // with both slashes kept, and unknown placeholders stay as they are.
  const std::vector<row> rows = {
      {"{depot}/bin/core", {}, "/d/bin/core"},
      {"{depot}/bin/core", {{"{depot}", "X"}}, "X/bin/core"},
      {"{backend_root}/lib", {}, backend + "/lib"},
      {"{backend_root}/lib", {{"{backend_root}", "B"}}, "B/lib"},
      {"{own}/{depot}", {{"{own}", "O"}}, "O//d"},
      {"{unknown}/a b", {}, "{unknown}/a b"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.templ);
    EXPECT_EQ(r.expected, format_path(r.templ, "/d", r.tags).string());
  }
}

TEST_F(InstallerLookup, CommandAndDriverFormattingKeepEverythingElse) {
  kelv::protocol::installer::CommandLine command;
  command.set_executable("{depot}/bin/core");
  command.add_arguments("--a");
  command.add_arguments("{depot}/x");
  command.add_arguments("{tag}");
  command.set_is_system(true);
  const auto formatted = format_command_line(command, "/d", {{"{tag}", "T"}});
  EXPECT_EQ("/d/bin/core", formatted.executable());
  EXPECT_EQ((std::vector<std::string>{"--a", "/d/x", "T"}),
            std::vector<std::string>(formatted.arguments().begin(), formatted.arguments().end()));
  EXPECT_TRUE(formatted.is_system());
  // Formatting returns a changed copy; the command passed in keeps its placeholders and can be
  // formatted again for another folder.
  EXPECT_EQ("{depot}/bin/core", command.executable());

  kelv::protocol::installer::DriverPackage package;
  package.set_package_name("{depot}");
  for (const char* source : {"{depot}/one.kext", "two.plugin", "{depot}/three"}) {
    auto* driver = package.add_drivers();
    driver->set_source(source);
    driver->set_destination("{depot}/dest");
  }
  // Only the driver sources are formatted. Destinations and the package name keep a literal
  // {depot}, and a source without a placeholder passes through unchanged.
  const auto drivers = format_driver_package(package, "/d");
  ASSERT_EQ(3, drivers.drivers_size());
  EXPECT_EQ("/d/one.kext", drivers.drivers(0).source());
  EXPECT_EQ("two.plugin", drivers.drivers(1).source());
  EXPECT_EQ("/d/three", drivers.drivers(2).source());
  EXPECT_EQ("{depot}/dest", drivers.drivers(0).destination());
  EXPECT_EQ("{depot}", drivers.package_name());
}

TEST_F(InstallerLookup, ManifestFilesFromMissingToMalformed) {
  struct row {
    std::string name;
    const char* content;  // null: no file
    std::string executable;
    std::string error;  // the error line expected, "" for none
  };
  // An empty file counts as an empty manifest and logs no error, whereas a lone brace is a parse
  // error. Unknown keys such as "later" and "newer" are skipped, so manifests with additional
  // fields still load.
  const std::vector<row> rows = {
      {"missing.json", nullptr, "", "error|manifest file does not exist: " + path("missing.json")},
      {"empty.json", "", "", ""},
      {"unknown.json",
       R"({"installer": {"installer": {"executable": "e", "later": 1}}, "newer": [1, 2]})", "e",
       ""},
      {"brace.json", "{", "", "error|Error occured while parsing manifest! Error code: '"},
      // The parser fills nothing in when it fails, also what it read before the fault.
      {"late_fault.json", R"({"installer": {"installer": {"executable": "e"}}, "releaseNotes": 5})",
       "", "error|Error occured while parsing manifest! Error code: '"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.content != nullptr) kelv::testing::write_file(path(r.name), r.content);
    const auto manifest = load_manifest(kelv::filesystem::path(path(r.name)));
    // Reading an unset protobuf message yields an empty default, so this comparison also works for
    // the rows that load nothing.
    EXPECT_EQ(r.executable, manifest.installer().installer().executable());
    EXPECT_EQ(!r.executable.empty(), manifest.has_installer());
    const std::string log = m_log.take();
    if (r.error.empty()) {
      EXPECT_EQ(std::string::npos, log.find("error|")) << log;
    } else {
      // A search rather than an exact match, because the parser's own error code follows the
      // expected text.
      EXPECT_NE(std::string::npos, log.find(r.error)) << log;
    }
  }
}

TEST_F(InstallerLookup, DepotManifestOnlyWhenPresentAndListedAtTheTop) {
  Depository depository;
  Depot* nested = add_depot(depository, "nested", Depot_State_PRESENT, kCoreInstaller);
  // Manifests exist on disk both at the top and in "sub", so the empty result comes from the file
  // list alone. Nothing is logged either, as no file is tried.
  nested->clear_files();
  nested->add_files("sub/manifest.json");
  kelv::testing::write_file(path("nested/sub/manifest.json"), kCoreInstaller);
  EXPECT_FALSE(load_manifest(*nested).has_installer());
  EXPECT_EQ("", m_log.take());

  Depot* listed = add_depot(depository, "listed", Depot_State_PRESENT, kCoreInstaller);
  EXPECT_TRUE(load_manifest(*listed).installer().has_installer());

  // Depot_Info has its own overload, which must follow the same rules. It points at the folder of
  // "listed", so the same manifest is read, and {depot} comes back unreplaced because loading does
  // no formatting.
  kelv::protocol::updates::Depot_Info info;
  info.set_state(Depot_State_PRESENT);
  info.set_local_folder(listed->local_folder());
  info.add_files("manifest.json");
  EXPECT_EQ("{depot}/bin/core", load_manifest(info).installer().installer().executable());
  info.set_state(Depot_State_DOWNLOADED);
  // Drops whatever the earlier loads logged, so the last check sees only the call made after the
  // state changed.
  m_log.take();
  EXPECT_FALSE(load_manifest(info).has_installer());
  EXPECT_EQ("", m_log.take());
}

}  // namespace
}  // namespace kelv::installer
