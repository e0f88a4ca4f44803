// Commands and launchd services started by an engine whose program carries the suite's signer:
// what runs is exactly the checked file, standard error of a child cannot stall it, the console
// user's form goes through the open tool, and services are recorded and started only when their
// executable carries the same signer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "installer/tests/helper/signed_host.h"
#include "support/files.h"
#include "support/shell.h"
#include "support/signing.h"
#include "support/wait.h"

namespace stdfs = std::filesystem;
using kelv::testing::quote;

namespace {

using HostRun = kelv::installer::testing::host_run;

// The engine compares signers with that of its own running program, so each check starts a
// separately signed host and judges it by its log, its output and the files its children leave.
// Programs signed by "installer" share the host's signer; those signed by "stranger" have a valid
// signature of somebody else.
class SignedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    signing.make_leaf("installer", "Kelv Installer Signer");
    signing.make_leaf("stranger", "Kelv Other Signer");
    host = signing.signed_once(KELV_COMMANDS_HOST, "commands_host", "installer");
    kelv::testing::make_folders(signing.root + "/opt/svc");
    kelv::testing::make_folders(out);
    ::chmod(signing.root.c_str(), 0755);
  }

  // A copy of the small child program at `path`, signed by `leaf` ("" leaves it unsigned).
  std::string program(const std::string& path, const std::string& leaf = "installer") {
    // Both the program and its signature file have to go first: copy_file throws if the target
    // exists, and a leftover ".sig" would mean that the unsigned variant is not unsigned.
    stdfs::remove(path);
    stdfs::remove(path + ".sig");
    stdfs::copy_file(KELV_COMMANDS_CHILD, path);
    ::chmod(path.c_str(), 0755);
    if (!leaf.empty()) signing.codesign(path, leaf);
    return path;
  }

  HostRun run(const std::vector<std::string>& arguments) {
    // The host prints "done" last, after the engine has been destroyed, so a run that crashed or
    // stopped early lacks it.
    return kelv::installer::testing::run_host(host, arguments, {}, "done\n");
  }

  bool exists(const std::string& path) const {
    // lstat looks at the path itself, so even a link that points nowhere counts as existing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  // "/usr/bin/open" as a script that writes its arguments, one a line, to "<out>/open.args" and
  // says something on standard error.
  std::vector<std::string> open_tool() {
    // The exit status 4 and the line on standard error are there to be found again in the engine's
    // log, which shows that it waited for the tool and collected its output.
    const std::string script = signing.dir + "/open";
    kelv::testing::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " +
                                          quote(out + "/open.args") +
                                          "\necho 'open: said this' >&2\nexit 4\n");
    ::chmod(script.c_str(), 0755);
    return {"--tool", "/usr/bin/open", script};
  }
  // A run with "/bin/launchctl" as a script that appends its arguments to "<out>/launchctl".
  HostRun with_launchctl(std::vector<std::string> arguments) {
    const std::string script = signing.dir + "/launchctl";
    kelv::testing::write_file(script,
                              "#!/bin/sh\necho \"$*\" >> " + quote(out + "/launchctl") + "\n");
    ::chmod(script.c_str(), 0755);
    // The host reads its options before the operation, so they go to the front. The script
    // appends, which keeps several launchctl calls of one run in order; tests therefore delete the
    // file between runs.
    arguments.insert(arguments.begin(), {"--tool", "/bin/launchctl", script});
    return run(arguments);
  }
  void console_user(const std::string& name) {
    kelv::testing::write_file(signing.root + "/etc/kelv/host.json",
                              name.empty() ? "{}" : "{\"console_user\": \"" + name + "\"}");
  }

  // A launchd property list at the Mac path `mac` naming its program by `key`.
  void plist(const std::string& mac, const std::string& key, const std::string& program) {
    // "Program" takes a single string, "ProgramArguments" an array whose first element is the
    // program. The path is written as the Mac path, without the test's root, although the program
    // itself lies below that root.
    const std::string value = key == "Program" ? "<string>" + program + "</string>"
                                               : "<array><string>" + program +
                                                     "</string><string>-x</string>"
                                                     "</array>";
    kelv::testing::write_file(signing.root + mac,
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                              "<dict><key>Label</key><string>svc</string><key>" +
                                  key + "</key>" + value + "</dict></plist>\n");
  }

  kelv::testing::signing_fixture signing{KELV_CODESIGN};
  std::string host;
  // Initialized from `signing`, so it has to be declared after it.
  std::string out = signing.dir + "/out";
};

TEST_F(SignedEngine, RunsOnlyTheCheckedProgramAndWaitsWhenAsked) {
  const std::string child = program(signing.root + "/opt/child");
  const std::string marker = out + "/ran";
  // The three digits are SYSTEM, CONSOLE and WAIT. What follows the program are its own arguments:
  // exit with 3, create the marker, write 0 bytes. The 3 has to come back as the return code
  // below.
  auto result = run({"detached", "0", "0", "1", child, "3", marker, "0"});
  EXPECT_TRUE(result.has("info|Launching Detached: \"" + child + "\" 3 " + marker + " 0\n"))
      << result.log();
  EXPECT_TRUE(result.has("info|Waiting for status\n"));
  EXPECT_TRUE(result.has("info|Status is 1, return code 3\n")) << result.log();
  EXPECT_TRUE(exists(marker));

  const std::string refused = "error|run_command_detached(): executable " + child +
                              " contains non approved certificate. Rejecting it.\n";
  // Each case is run with SYSTEM set to "1", so the mark as a system program does not help a file
  // whose signature is foreign, broken or absent.
  const struct {
    const char* name;
    std::function<void()> prepare;
  } refusals[] = {
      {"another signer", [&] { program(child, "stranger"); }},
      {"one byte changed",
       [&] {
         // Signed first and changed afterwards, so the signature no longer matches the content.
         // conv=notrunc keeps the rest of the file, leaving byte 100 as the only difference.
         program(child);
         kelv::testing::shell_output("printf 'X' | dd of=" + quote(child) +
                                     " bs=1 seek=100 conv=notrunc 2>/dev/null");
       }},
      {"unsigned, marked as a system program in a folder that is not root's own",
       [&] {
         // Being marked as a system program replaces a signature only where nobody but root can
         // change the file. As root the test has to give the folder to another user to break that
         // condition; otherwise the folder is not root's anyway. The owner is put back after each
         // case.
         program(child, "");
         if (::geteuid() == 0) ::chown(stdfs::path(child).parent_path().c_str(), 65534, 65534);
       }},
  };
  for (const auto& c : refusals) {
    ::unlink(marker.c_str());
    c.prepare();
    result = run({"detached", "1", "0", "1", child, "0", marker, "0"});
    EXPECT_TRUE(result.has(refused)) << c.name << "\n" << result.log();
    EXPECT_FALSE(exists(marker)) << c.name;
    ::chown(stdfs::path(child).parent_path().c_str(), ::geteuid(), ::getegid());
  }

  // A system tool only root can change runs without a signature.
  result = run({"detached", "1", "0", "1", "/usr/bin/touch", marker});
  EXPECT_TRUE(result.has("info|Status is 1, return code 0\n")) << result.log();
  EXPECT_TRUE(exists(marker));

  // An empty executable is refused before anything else.
  result = run({"detached", "0", "1", "1", ""});
  // The two blanks in the expected text are the empty path between them.
  EXPECT_TRUE(
      result.has("info|run_command_detached(): executable  is empty. Not executing the command.\n"))
      << result.log();
}

// A pipe holds far less than the 1048576 bytes written here, so a child whose output nobody reads
// would block, and one whose reader has gone would fail or die. The child creates its marker only
// after the last byte is written, so the marker proves that it got through.
TEST_F(SignedEngine, AChildWritingMuchToStandardErrorNeitherStallsNorDies) {
  const std::string child = program(signing.root + "/opt/child");
  const std::string errors = out + "/host.err";
  for (const char* wait : {"1", "0"}) {
    const std::string marker = out + "/wrote-" + wait;
    const auto result = run({"--stderr", errors, "detached", "0", "0", wait, child, "0", marker,
                             std::to_string(1 << 20)});
    if (std::string(wait) == "1") {
      EXPECT_TRUE(result.has("info|Status is 1, return code 0\n")) << result.log();
    }
    // Without the wait the host may return while the child is still writing, so the marker is
    // polled for.
    EXPECT_TRUE(kelv::testing::wait_for([&] { return exists(marker); }, std::chrono::seconds(30)))
        << "wait " << wait << "\n"
        << result.log();
  }
}

TEST_F(SignedEngine, AFileRenamedOverTheCheckedPathNeverRuns) {
  const std::string child = program(signing.root + "/opt/child");
  const std::string impostor = signing.root + "/opt/impostor";
  kelv::testing::write_file(impostor, "#!/bin/sh\ntouch " + quote(out + "/impostor") + "\n");
  ::chmod(impostor.c_str(), 0755);
  // The host renames the impostor over the program's path once the checks have passed and before
  // the start. Starting by path would then run the script and leave "impostor"; the marker
  // "checked" can only come from the program that was checked.
  const auto result =
      run({"--swap", impostor, "detached", "0", "0", "1", child, "0", out + "/checked", "0"});
  EXPECT_TRUE(result.has("info|Status is 1, return code 0\n")) << result.log();
  EXPECT_TRUE(exists(out + "/checked"));
  EXPECT_FALSE(exists(out + "/impostor"));
}

TEST_F(SignedEngine, TheConsoleUsersFormGoesThroughTheOpenToolAndAlwaysWaits) {
  const std::string child = program(signing.root + "/opt/child");
  auto open = open_tool();
  console_user("nobody");
  // The recorded lines show the argument boundaries: "b c" stays one argument. "--args" is passed
  // only when there are arguments to follow it.
  const struct {
    std::vector<std::string> arguments;
    std::string recorded;
  } cases[] = {
      {{"a", "b c"}, child + "\n--args\na\nb c\n"},
      {{}, child + "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = open;
    // SYSTEM 0, CONSOLE 1, WAIT 0: the console user's form, without asking for a wait.
    for (const char* a : {"detached", "0", "1", "0"}) arguments.push_back(a);
    arguments.push_back(child);
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto result = run(arguments);
    // Read after the host returned: the wait was not skipped although it was not asked for.
    EXPECT_EQ(kelv::testing::read_file(out + "/open.args"), c.recorded) << result.log();
    EXPECT_TRUE(result.has("info|Collecting output\n"));
    // One newline comes from the script's echo and is part of the collected output, the other ends
    // the record.
    EXPECT_TRUE(result.has("info|Status is 1, return code 4, stderr output: open: said this\n\n"))
        << result.log();
    EXPECT_TRUE(result.has("info|Launching Detached as user nobody: \"/usr/bin/open\" " + child +
                           (c.arguments.empty() ? "" : " --args a b c") + "\n"))
        << result.log();
  }

  // Nobody at the console: nothing starts, while the same command as root does.
  ::unlink((out + "/open.args").c_str());
  console_user("");
  std::vector<std::string> arguments = open;
  for (const char* a : {"detached", "0", "1", "1"}) arguments.push_back(a);
  arguments.push_back(child);
  auto result = run(arguments);
  EXPECT_TRUE(
      result.has("error|run_command_detached(): unable to launch, since there is no user!\n"))
      << result.log();
  EXPECT_FALSE(exists(out + "/open.args"));
  // CONSOLE is 0 here, so no console user is needed and the open tool is not involved; the child
  // itself leaves the marker.
  result = run({"detached", "0", "0", "1", child, "0", out + "/as-root", "0"});
  EXPECT_TRUE(exists(out + "/as-root")) << result.log();
}

TEST_F(SignedEngine, ServicesOfTheSuitesSignerAreRecordedAndStarted) {
  program(signing.root + "/opt/svc/program");
  plist("/Library/LaunchDaemons/good.plist", "Program", "/opt/svc/program");
  plist("/Library/LaunchDaemons/args.plist", "ProgramArguments", "/opt/svc/program");
  const std::string calls = out + "/launchctl";

  for (const char* service :
       {"/Library/LaunchDaemons/good.plist", "/Library/LaunchDaemons/args.plist"}) {
    // "2x" makes the host install the service twice, and being other than "0" it also sets the
    // console user flag, shown as 1 in the entry. In the recorded command "{depot}" has become
    // empty and "{tag}" has become T.
    auto result = run({"install-service", service, "2x", "{depot}/bin/tool", "--x", "{tag}"});
    const std::string entry = std::string("service=") + service + "|1|\"/bin/tool\" --x T\n";
    // The entry directly followed by itself: installing the same service again adds a second
    // record and does not replace the first.
    EXPECT_NE(result.raw.find(entry + entry), std::string::npos) << result.log();

    result = with_launchctl({"run-service", service});
    const std::string mapped = signing.root + service;
    // A prefix test: the first two calls must be unload and then load, both with the path below
    // the test's root; calls after them are not checked.
    EXPECT_EQ(
        kelv::testing::read_file(calls).rfind("unload " + mapped + "\nload " + mapped + "\n", 0),
        0u)
        << result.log();
    ::unlink(calls.c_str());
    result = with_launchctl({"run-user-service", service});
    EXPECT_NE(kelv::testing::read_file(calls).find("bootstrap gui/"), std::string::npos);
    ::unlink(calls.c_str());
  }
}

TEST_F(SignedEngine, ServicesOfAnotherSignerAreNeitherRecordedNorStarted) {
  program(signing.root + "/opt/svc/stranger", "stranger");
  plist("/Library/LaunchDaemons/bad.plist", "Program", "/opt/svc/stranger");
  plist("/Library/LaunchDaemons/bad-args.plist", "ProgramArguments", "/opt/svc/stranger");
  const std::string calls = out + "/launchctl";

  for (const char* service :
       {"/Library/LaunchDaemons/bad.plist", "/Library/LaunchDaemons/bad-args.plist"}) {
    // The end shared by both messages; installing and running differ only in the words before it.
    const std::string reason = std::string("service '") + service +
                               "', because it has invalid certificate or invalid metadata!\n";
    auto result = run({"install-service", service, "0", "/bin/tool"});
    EXPECT_TRUE(result.has("error|Cannot install " + reason)) << result.log();
    EXPECT_EQ(result.raw.find("service="), std::string::npos);
    for (const char* operation : {"run-service", "run-user-service"}) {
      result = with_launchctl({operation, service});
      EXPECT_TRUE(result.has("error|Cannot run " + reason)) << operation << result.log();
      // The script creates this file on its first call, so its absence shows that launchctl was
      // not run at all.
      EXPECT_FALSE(exists(calls)) << operation;
    }
    // Trusted by the host, but not the suite's own signer.
    result = run({"validate-service", service});
    // The same service passes the plain check and fails the internal one, so the refusals above
    // come from the stricter, internal rule, which accepts only the suite's own signer.
    EXPECT_NE(result.raw.find("internal=0 result=1\n"), std::string::npos) << result.log();
    EXPECT_NE(result.raw.find("internal=1 result=0\n"), std::string::npos) << result.log();
  }
}

}  // namespace
