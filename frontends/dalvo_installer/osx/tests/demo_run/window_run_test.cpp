// The installer run whole in window mode as root, on the real clock, from a signed copy whose
// window is driven through standard input: a build served over HTTPS is downloaded screen by
// screen and its core installer run; an update document that is not found ends at the error
// screen, whose button asks the server again. And the installer application itself showing a
// test screen, its main button clicked by root's driver script, while another process holds the
// installer lock and while nobody does.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../served_build.h"
#include "support/files.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/signing.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace stdfs = std::filesystem;
using kelv::testing::quote;

namespace {

constexpr const char* kChannel = kelv::testing::kSuiteChannel;
// Long enough for a loaded machine; a passing run never waits for it.
constexpr std::chrono::seconds kDeadline{120};

// One thing the child wrote: a screen ("screen <what>" with the window's snapshot) or the answer
// to a driver line ("done ok", "done failed").
struct Record {
  std::string head;
  std::string text;
};

// The child with its standard input and output on pipes, started from "/" without TMPDIR. Where
// the machine allows, it runs in process-id and mount namespaces of its own, with its own /proc:
// the window's first screen stops every running process of the suite's names, and those of tests
// running beside this one are none of its business.
class DrivenChild {
 public:
  DrivenChild(const std::string& program, const std::vector<std::string>& arguments) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> words;
    if (kelv::testing::needs::namespaces(CLONE_NEWNS | CLONE_NEWPID, "process-id").empty() &&
        ::access("/usr/bin/unshare", X_OK) == 0) {
      words = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
    }
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
      if (std::string(*entry).rfind("TMPDIR=", 0) != 0) variables.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    if (::posix_spawn(&m_pid, words[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      m_pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~DrivenChild() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_in >= 0) ::close(m_in);
    if (m_out >= 0) ::close(m_out);
  }
  DrivenChild(const DrivenChild&) = delete;
  DrivenChild& operator=(const DrivenChild&) = delete;

  bool started() const { return m_pid > 0; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next record; none at the end of the output or at the deadline.
  std::optional<Record> next() {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    std::optional<Record> open;
    for (;;) {
      for (std::size_t eol; (eol = m_buffer.find('\n')) != std::string::npos;) {
        const std::string line = m_buffer.substr(0, eol + 1);
        m_buffer.erase(0, eol + 1);
        if (line.rfind("\x1e ", 0) != 0) {
          if (open) open->text += line;
          continue;
        }
        const std::string head = line.substr(2, line.size() - 3);
        if (head == "end" && open) return open;
        if (head.rfind("screen ", 0) == 0) {
          open = Record{head, ""};
        } else if (!open) {
          return Record{head, ""};
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{m_out, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next screen, passing over answers to driver lines (which must be "done ok").
  std::optional<Record> nextScreen() {
    for (auto record = next(); record; record = next()) {
      if (record->head.rfind("screen ", 0) == 0) return record;
      EXPECT_EQ(record->head, "done ok");
    }
    return std::nullopt;
  }

  // The exit status once the child ended by itself; -1 when it did not within the deadline.
  int exitStatus() {
    int status = 0;
    const bool ended = kelv::testing::wait_for(
        [&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, kDeadline);
    if (!ended) return -1;
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buffer;
};

// The line of the control `name` in a snapshot.
std::string control(const Record& screen, const std::string& name) {
  const auto start = screen.text.find(" " + name + " ");
  if (start == std::string::npos) return "";
  return screen.text.substr(start + 1, screen.text.find('\n', start) - start - 1);
}

// The text a control shows in a snapshot.
std::string shownText(const Record& screen, const std::string& name) {
  const std::string line = control(screen, name);
  const auto start = line.find("text=\"");
  if (start == std::string::npos) return "";
  return line.substr(start + 6, line.find('"', start + 6) - start - 6);
}

std::string header(const Record& screen) { return shownText(screen, "headerText"); }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The snapshot without what depends on when it was taken: the banner's cross-fade runs on the real
// clock, so the pictures of its two views and the animations still registered are left out.
std::string steadyPart(const std::string& snapshot) {
  std::string kept;
  std::istringstream lines(snapshot);
  for (std::string line; std::getline(lines, line);) {
    if (contains(line, "DeviceImageView ")) continue;
    const auto animations = line.find(" animations=");
    if (animations != std::string::npos) line.erase(animations);
    kept += line + "\n";
  }
  return kept;
}

void expectGolden(const std::string& name, const std::string& snapshot) {
  const std::string text = steadyPart(snapshot);
  const std::string path = std::string(KELV_WINDOW_RUN_GOLDEN_DIR) + "/" + name;
  if (const char* rewrite = std::getenv("KELV_REWRITE_GOLDENS"); rewrite && *rewrite == '1') {
    kelv::testing::write_file(path, text);
    return;
  }
  EXPECT_EQ(text, kelv::testing::read_file(path)) << "golden " << path;
}

class WindowRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELV_REQUIRE(kelv::testing::needs::root());
    signing.make_leaf("installer", "Kelv Installer Signer");
    installer = signing.signed_bundle_once(KELV_WINDOW_RUN_CHILD, "installer");
    kelv::testing::make_folders(served);
    kelv::testing::write_file(
        signing.root + "/etc/kelv/host.json",
        nlohmann::json{{"tls_ca_file", kelv::testing::test_ca::get().server().pem("ca")}}.dump());
  }

  // The test server on 127.0.0.1 over `served`, and the service table that points the suite at it.
  void serve(const std::string& script = "{}") {
    server = std::make_unique<kelv::testing::test_server>(
        served, std::vector<kelv::testing::test_server::listener>{{"main", "tls", "127.0.0.1"}},
        script);
    ASSERT_TRUE(server->running());
    const std::string host = server->url("main", "");
    kelv::testing::write_file(signing.root + "/etc/kelv/services.json",
                              nlohmann::json{{"pipeline_allowed_hosts", {host, host}}}.dump());
  }

  // Build "200": one required depot "core" holding the signed demo core installer, its manifest
  // and `payload` zero bytes, made by the fixture forge and signed with the development pipeline
  // key; the update document offers it. The served core.xz stores the capsule as it is, so the
  // transfer is as large as the capsule whatever its bytes.
  void forgeBuild(std::size_t payload) {
    const std::string sources = signing.dir + "/sources";
    kelv::testing::served_build_request build;
    build.arguments = R"(["--depot", "{depot}"])";
    build.prepare = "mkdir -p " + quote(sources + "/core") + " && truncate -s " +
                    std::to_string(payload) + " " + quote(sources + "/core/payload");
    build.options = "--stored-xz";
    kelv::testing::forge_served_build(signing, "installer", sources, served, build);
  }

  // How many times the update document was asked for so far.
  int updateDocumentRequests() const {
    int count = 0;
    for (const auto& request : server->requests()) {
      if (contains(request.value("target", ""), std::string(kChannel) + "/update.json")) ++count;
    }
    return count;
  }

  std::unique_ptr<DrivenChild> start() {
    return std::make_unique<DrivenChild>(
        installer, std::vector<std::string>{"--log", signing.dir + "/installer.log"});
  }
  std::string log() const { return kelv::testing::read_file(signing.dir + "/installer.log"); }

  kelv::testing::signing_fixture signing{KELV_CODESIGN};
  std::string installer;
  const std::string served = signing.dir + "/served";
  std::unique_ptr<kelv::testing::test_server> server;
};

// Welcome, the click, initialising, downloading with a rising percentage while the server trickles
// the depot, downloaded, then the core installer from the downloaded depot and the end with its
// status.
TEST_F(WindowRunTest, ServedBuildIsDownloadedScreenByScreenThenItsCoreInstallerRuns) {
  if (std::string(KELV_ENCRYPTION_PRIVATE_KEYS).empty()) {
    GTEST_SKIP() << "needs the development key set's private keys";
  }
  // Transfers below 50,000,000 bytes never change the download screen.
  forgeBuild(50000000);
  if (HasFatalFailure()) return;
  serve(R"({"/depots/200/core.xz": [{"trickle": 16000000}]})");
  auto child = start();
  ASSERT_TRUE(child->started());

  auto screen = child->nextScreen();
  ASSERT_TRUE(screen) << log();
  EXPECT_EQ(screen->head, "screen first screen");
  EXPECT_EQ(header(*screen), "Welcome to Kelvora Pilvex") << screen->text;
  child->send("click button");

  std::vector<Record> screens;
  while ((screen = child->nextScreen())) screens.push_back(*screen);
  ASSERT_GE(screens.size(), 3u) << log();
  EXPECT_EQ(screens.front().head, "screen download");
  EXPECT_EQ(header(screens.front()), "Downloading Kelvora Pilvex") << screens.front().text;
  EXPECT_TRUE(contains(control(screens.front(), "descriptionField"), "hidden=1"));
  EXPECT_TRUE(contains(control(screens.front(), "progressBar"), "hidden=1"));
  EXPECT_EQ(screens[1].head, "screen downloading");
  EXPECT_EQ(shownText(screens[1], "descriptionField"), "Preparing the download...");
  EXPECT_EQ(screens.back().head, "screen downloaded");
  EXPECT_EQ(header(screens.back()), "Installing Pilvex...");

  // The header's percentage never goes back and rises while the depot arrives.
  const std::string downloading = "Downloading Kelvora Pilvex - ";
  std::vector<int> percentages;
  for (const auto& shown : screens) {
    const std::string text = header(shown);
    if (shown.head == "screen progress" && text.rfind(downloading, 0) == 0) {
      percentages.push_back(std::atoi(text.c_str() + downloading.size()));
      EXPECT_TRUE(contains(shownText(shown, "descriptionField"), " MB remaining   -   "))
          << shown.text;
    }
  }
  std::string seen;
  for (const int percentage : percentages) seen += std::to_string(percentage) + " ";
  ASSERT_GE(percentages.size(), 2u) << log();
  for (std::size_t i = 1; i < percentages.size(); ++i) {
    EXPECT_LE(percentages[i - 1], percentages[i]) << seen;
  }
  EXPECT_LT(percentages.front(), percentages.back()) << seen;

  EXPECT_EQ(child->exitStatus(), 0) << log();
  const std::string records =
      kelv::testing::read_file(signing.root + "/var/log/kelv-core-installer.jsonl");
  ASSERT_FALSE(records.empty()) << log();
  const auto record = nlohmann::json::parse(records.substr(0, records.find('\n')));
  const auto argv = record["argv"].get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(stdfs::path(argv[0]).filename(), "kelv-demo-core-installer");
  EXPECT_EQ(argv[1], "--depot") << "a window run passes no --quiet";
  EXPECT_EQ(argv.back(), "--attach") << "nor --admin";
  EXPECT_EQ(record["uid"], 0);
}

// An update document answered 404 ends at the error screen; its button asks again and ends there
// once more; closing the window ends the run.
TEST_F(WindowRunTest, MissingUpdateDocumentShowsTheErrorAndTheButtonAsksAgain) {
  serve();
  auto child = start();
  ASSERT_TRUE(child->started());
  auto screen = child->nextScreen();
  ASSERT_TRUE(screen) << log();
  EXPECT_EQ(header(*screen), "Welcome to Kelvora Pilvex");

  for (int attempt = 1; attempt <= 2; ++attempt) {
    child->send("click button");
    screen = child->nextScreen();
    ASSERT_TRUE(screen) << log();
    EXPECT_EQ(screen->head, "screen download");
    screen = child->nextScreen();
    ASSERT_TRUE(screen) << log();
    EXPECT_EQ(screen->head, "screen error") << screen->text;
    expectGolden("update_not_found.txt", screen->text);
    // One request a check; the server logs an answer before it goes out.
    EXPECT_EQ(updateDocumentRequests(), attempt);
  }
  EXPECT_TRUE(contains(log(), "Update error with code: ")) << log();
  EXPECT_FALSE(stdfs::exists(signing.root + "/var/log/kelv-core-installer.jsonl"));

  child->send("close");
  EXPECT_EQ(child->exitStatus(), 0) << log();
}

#ifdef KELV_UI_DRIVER_BUILT

constexpr const char* kRefusal =
    "Another Pilvex installer is running on this Mac. Try again when it has finished.";

// flock(1) holding a lock file while its sleep runs, as an administrator's script would hold it;
// both are killed at the end, with the process group they share.
class LockHolder {
 public:
  explicit LockHolder(const std::string& file) : m_file(file) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const char* argv[] = {"/usr/bin/flock", "--nonblock", file.c_str(),
                          "/bin/sleep",     "600",        nullptr};
    if (::posix_spawn(&m_pid, argv[0], nullptr, &attributes, const_cast<char**>(argv), environ) !=
        0) {
      m_pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
  }
  ~LockHolder() {
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Whether another open file of the lock is refused even a shared hold of it.
  bool holds() const {
    const int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool refused = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return refused;
  }

 private:
  std::string m_file;
  pid_t m_pid = -1;
};

// The installer application itself, signed, run with "--test <screen>" and root's driver script:
// the test screen shows, its main button is clicked, the next screen is written to a file and the
// run is ended through the window.
class TestScreenRunTest : public WindowRunTest {
 protected:
  void SetUp() override {
    WindowRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "needs flock(1)";
    application = signing.signed_bundle_once(KELV_INSTALLER_APP, "installer");
    kelv::testing::make_folders(signing.root + "/var/shots");
    kelv::testing::make_folders(signing.root + "/var/run");
    ::mkdir(lockFolder.c_str(), 0700);
    serve();
  }

  // The updater storage of a run that is under way: a download in flight and the records.
  void plantStorage() {
    stdfs::remove_all(storage);
    kelv::testing::write_file(storage + "/downloads/5d41402abc4b2a76.xz",
                              std::string(70000, '\x5d') + "in flight");
    kelv::testing::write_file(storage + "/depositories/current.bin", "current");
    kelv::testing::write_file(storage + "/keys.json", "{}");
  }

  void script(const std::string& text) {
    const std::string path = signing.root + "/etc/kelv/ui-driver/0.script";
    kelv::testing::write_file(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }

  // The run's exit status; it ends by itself once its script has ended it.
  int run(const std::string& screen, const std::string& log) {
    DrivenChild child(application, {"--test", screen, "--log", log});
    EXPECT_TRUE(child.started());
    return child.exitStatus();
  }

  std::string application;
  const std::string storage = signing.root + "/Users/Shared/KelvPilvex";
  const std::string lockFolder = signing.root + "/var/run/kelv_named_mutex";
};

// While another process holds the installer lock, a test screen still shows, but its main button,
// which would start a download (welcome) or clean up and check again (older application), is
// refused with the error screen: the storage is left byte for byte, the server is never asked, and
// the Close button ends the run with 1. With the lock free, the same clicks go on as ever: the
// download asks for the update document (answered 404: the error screen with Try Again), and the
// check again empties the storage before the welcome screen.
TEST_F(TestScreenRunTest, MainButtonStartsNoRoadWhileAnotherInstallerHoldsTheLock) {
  const struct {
    const char* screen;
    const char* button;  // the test screen's main button
    bool held;
    const char* next;  // the main button's caption on the screen after the click
    const char* end;   // the driver line that ends the run there
    int status;
    const char* header;
    const char* description;  // a part of it; none: not checked
  } rows[] = {
      {"welcome", "Install", true, "Close", "click mainView/button", 1, "Something went wrong",
       kRefusal},
      {"legacy", "I have updated Tessov", true, "Close", "click mainView/button", 1,
       "Something went wrong", kRefusal},
      {"welcome", "Install", false, "Try Again", "close mainView", 0, "Something went wrong",
       "The installer could not prepare the download."},
      {"legacy", "I have updated Tessov", false, "Install", "close mainView", 0,
       "Welcome to Kelvora Pilvex", nullptr},
  };
  int asked = 0;
  for (const auto& row : rows) {
    const std::string name = std::string(row.screen) + (row.held ? "-held" : "-free");
    SCOPED_TRACE(name);
    plantStorage();
    const std::string before = kelv::testing::tree_listing(storage);
    // A screen that never comes fails its wait and stops the script: the run is then killed at
    // the deadline and reported with -1.
    script("wait 60000 mainView/button " + std::string(row.button) +
           "\nclick mainView/button\nwait 30000 mainView/button " + row.next +
           "\nsnapshot /var/shots/" + name + ".txt\n" + row.end + "\n");
    const std::string log = signing.dir + "/" + name + ".log";

    std::optional<LockHolder> holder;
    if (row.held) {
      holder.emplace(lockFolder + "/kelvpilvex_installer.lock");
      ASSERT_TRUE(kelv::testing::wait_for([&] { return holder->holds(); }, kDeadline));
    }
    EXPECT_EQ(run(row.screen, log), row.status) << kelv::testing::read_file(log);

    Record shown{"screen " + name,
                 kelv::testing::read_file(signing.root + "/var/shots/" + name + ".txt")};
    EXPECT_EQ(header(shown), row.header) << shown.text;
    if (row.description) {
      EXPECT_TRUE(contains(shownText(shown, "descriptionField"), row.description)) << shown.text;
    }
    EXPECT_EQ(contains(kelv::testing::read_file(log), kRefusal), row.held);
    if (row.held) {
      EXPECT_TRUE(holder->holds()) << "the holder kept its lock";
      EXPECT_EQ(kelv::testing::tree_listing(storage), before);
    } else if (std::string(row.screen) == "legacy") {
      EXPECT_TRUE(stdfs::is_directory(storage));
      EXPECT_TRUE(stdfs::is_empty(storage));
    } else {
      ++asked;
    }
    EXPECT_EQ(updateDocumentRequests(), asked);
  }
}

#endif

}  // namespace
