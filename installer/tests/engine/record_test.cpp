/*
 * Saves installation records to a scratch folder, loads them back, and judges each step by the
 * resulting data, the state of the disk and the captured log. The log matters because a rejected
 * record comes back empty, just as a missing one does, and only the logged line tells the two
 * apart. Tests that check for a message first take the log to drop what setup wrote, then act,
 * then take it again. The last two tests need root, since they depend on who owns a file or on
 * what root refuses to write through.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine_access.h"
#include "installer/src/installation_record.h"
#include "protobuf/compare.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/nobody.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace kelv::installer {
namespace {

using kelv::protocol::installer::Installation;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class InstallationRecord : public kelv::testing::scratch_test {
 protected:
  kelv::testing::log_capture m_log;
};

// An empty record alone does not mean an error: an absent or zero-length file gives one without a
// warning, broken JSON gives a warning, and JSON that does not fit the schema gives an error. The
// table pins which outcome belongs to which input.
TEST_F(InstallationRecord, LoadTakesStrictJsonAndGivesAnEmptyRecordOtherwise) {
  const std::string file = path("installation.json");
  const struct {
    const char* name;
    const char* content;  // null: no file
    int files;
    const char* first;
    const char* line;  // the start of the warning or error expected, or "" for none
  } cases[] = {
      {"a brace only", "{", 0, "",
       "warning|Failed to load depository from '{file}': [json.exception.parse_error"},
      {"a comment", "// kept\n{\"files\": [{\"path\": \"/a\"}]}", 0, "",
       "warning|Failed to load depository from '{file}': [json.exception.parse_error"},
      {"empty", "", 0, "", ""},
      {"missing", nullptr, 0, "", ""},
      {"a member the schema does not define", R"({"later": {"x": 1}, "files": [{"path": "/a"}]})",
       1, "/a", ""},
      {"a repeated member keeps the last",
       R"({"files": [{"path": "/a"}], "files": [{"path": "/b"}, {"path": "/c"}]})", 2, "/b", ""},
      {"a value of the wrong type", R"({"files": 5})", 0, "",
       "error|Error occured while parsing installation! Error code: '"},
  };
  for (const auto& c : cases) {
    ::unlink(file.c_str());
    // A null content leaves the file absent after the unlink above, while "" creates a file of
    // zero bytes.
    if (c.content) kelv::testing::write_file(file, c.content);
    m_log.take();
    const Installation record = installer::load_installation(file);
    EXPECT_EQ(record.files_size(), c.files) << c.name;
    // Reading entry 0 of an empty list is not allowed, so the first path is compared only where
    // entries are expected.
    if (c.files > 0) {
      EXPECT_EQ(record.files(0).path(), c.first) << c.name;
    }
    const std::string log = m_log.take();
    if (*c.line == '\0') {
      EXPECT_FALSE(contains(log, "warning|") || contains(log, "error|")) << c.name << log;
    } else {
      std::string line = c.line;
      // The scratch path is known only at run time, so the table holds a marker; 6 is the length
      // of "{file}".
      if (line.find("{file}") != std::string::npos) line.replace(line.find("{file}"), 6, file);
      EXPECT_TRUE(contains(log, line)) << c.name << log;
    }
  }
}

TEST_F(InstallationRecord, SavedFileIsSortedIndentedJsonThatLoadsBack) {
  Installation record;
  record.mutable_uninstaller()->set_executable("/Library/Kelv/Ünïnstall €");
  record.mutable_uninstaller()->add_arguments("--full");
  auto* file = record.add_files();
  file->set_path("/Library/Kelv/a \"quoted\"\\path\n");
  file->set_sha256("ff");
  file->set_register_library(true);
  record.add_folders()->set_path("/Library/Kelv");
  (*record.mutable_extensions())["b"];
  (*record.mutable_extensions())["a"];
  record.add_renamed_items("/Library/Kelv/old.3d9c");

  const std::string target = path("deep/er/installation.json");
  // A umask of 077 would cut a file created with 0644 down to 0600, so the mode check below passes
  // only if saving does not leave the mode to the umask.
  const mode_t previous = ::umask(077);
  installer::save_installation(record, target);
  ::umask(previous);

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0) << m_log.take();
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());

  // Python's own form of the file's JSON, byte for byte.
  int status = -1;
  // sys.stdout.write adds no newline, so the comparison also fixes that the saved file ends right
  // after its closing brace.
  const std::string python = kelv::testing::shell_output(
      "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], "
      "encoding=\"utf-8\")), indent=2, sort_keys=True, ensure_ascii=False))' " +
          kelv::testing::quote(target),
      &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(kelv::testing::read_file(target), python);

  const Installation loaded = installer::load_installation(target);
  // AS_LIST compares repeated fields by position, so a reordered list would count as a difference.
  EXPECT_TRUE(kelv::util::protobuf::equal_messages(
      loaded, record, google::protobuf::util::MessageDifferencer::AS_LIST));
  EXPECT_FALSE(contains(m_log.take(), "error|"));
}

// Lists are written even when empty, but the unset uninstaller message must not appear, so its
// name is missing from the expected members.
TEST_F(InstallationRecord, EmptyRecordWritesEveryListAndNoAbsentMessage) {
  const std::string target = path("installation.json");
  installer::save_installation(Installation(), target);
  const auto json = nlohmann::json::parse(kelv::testing::read_file(target));
  std::vector<std::string> members;
  // The parsed object iterates in key order whatever the order in the file, so this checks which
  // members exist, not how they are sorted.
  for (const auto& item : json.items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"autostartables", "drivers", "extensions", "files",
                                               "folders", "renamedItems", "services", "shortcuts",
                                               "uninstallCommands"}));
}

TEST_F(InstallationRecord, SaveReplacesALinkAndKeepsTheOldFileOnFailure) {
  const std::string target = path("installation.json");
  const std::string elsewhere = path("elsewhere.json");
  kelv::testing::write_file(elsewhere, "keep");
  ASSERT_EQ(::symlink(elsewhere.c_str(), target.c_str()), 0);
  Installation record;
  record.add_renamed_items("/x");
  installer::save_installation(record, target);
  struct stat st {};
  // lstat looks at the name itself; stat would follow a surviving link and report the regular file
  // behind it.
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(kelv::testing::read_file(elsewhere), "keep");
  EXPECT_EQ(installer::load_installation(target).renamed_items_size(), 1);

  // A folder under the name cannot be replaced by a file.
  const std::string blocked = path("blocked.json");
  // The folder is given a child so that it is not empty, which keeps a rename from replacing it.
  kelv::testing::make_folders(blocked + "/inside");
  m_log.take();
  installer::save_installation(record, blocked);
  EXPECT_TRUE(contains(m_log.take(),
                       "error|Failed to store pipeline configuration to '" + blocked + "'!\n"));
  EXPECT_TRUE(kelv::testing::read_file(blocked + "/inside").empty());
  // The three names are installation.json, elsewhere.json and blocked.json. The -A option also
  // lists dot files, so a hidden temporary file would raise the count.
  EXPECT_EQ(kelv::testing::shell_output("ls -A " + kelv::testing::quote(dir) + " | wc -l"), "3\n")
      << "no temporary file is left";
}

TEST_F(InstallationRecord, RootNeverWritesTheRecordThroughALinkedFolder) {
  KELV_REQUIRE(kelv::testing::needs::root());
  const std::string outside = path("outside");
  const std::string folder = path("storage");
  kelv::testing::make_folders(outside);
  ASSERT_EQ(::symlink(outside.c_str(), folder.c_str()), 0);
  Installation record;
  record.add_renamed_items("/x");
  m_log.take();
  installer::save_installation(record, folder + "/installation.json");
  EXPECT_TRUE(contains(m_log.take(), "error|The installation record '" + folder +
                                         "/installation.json' is not written: its folder is a "
                                         "link\n"));
  EXPECT_EQ(kelv::testing::shell_output("ls -A " + kelv::testing::quote(outside)), "");
}

TEST_F(InstallationRecord, RootReadsItsOwnRecordOnlyWhenNobodyElseCanChangeIt) {
  KELV_REQUIRE(kelv::testing::needs::root());
  const std::string folder = path("storage");
  const std::string file = folder + "/installation.json";
  const std::string elsewhere = path("elsewhere.json");
  Installation record;
  // The uninstaller serves as the marker: has_uninstaller() on the loaded record tells whether the
  // file was accepted.
  record.mutable_uninstaller()->set_executable("/bin/remove-everything");

  const struct {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers. A failed ASSERT
    // inside one leaves only that lambda, and the loop still goes on to load the file.
    void (*spoil)(const std::string& folder, const std::string& file, const std::string& elsewhere);
    const char* reason;
  } cases[] = {
      {"root's own", [](const std::string&, const std::string&, const std::string&) {}, nullptr},
      {"owned by nobody",
       [](const std::string&, const std::string& file, const std::string&) {
         ASSERT_EQ(::chown(file.c_str(), kelv::testing::kNobody, kelv::testing::kNobody), 0);
       },
       "it is not owned by root or is writable by others"},
      {"mode 0666",
       [](const std::string&, const std::string& file, const std::string&) {
         ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
       },
       "it is not owned by root or is writable by others"},
      {"in a folder of nobody",
       [](const std::string& folder, const std::string&, const std::string&) {
         ASSERT_EQ(::chown(folder.c_str(), kelv::testing::kNobody, kelv::testing::kNobody), 0);
       },
       "its folder is not owned by root or is writable by others"},
      {"in a group-writable folder",
       [](const std::string& folder, const std::string&, const std::string&) {
         ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
       },
       "its folder is not owned by root or is writable by others"},
      {"a link to root's file",
       [](const std::string&, const std::string& file, const std::string& elsewhere) {
         // The file moves with its owner and mode unchanged, so the link is the only thing left to
         // refuse.
         ASSERT_EQ(::rename(file.c_str(), elsewhere.c_str()), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
       },
       "it cannot be opened without following a link"},
  };
  for (const auto& c : cases) {
    // Each case starts from nothing, so damage from the case before cannot be the cause of a
    // refusal. The second path is removed because the link case moves the file there.
    kelv::testing::shell("rm -rf " + kelv::testing::quote(folder) + " " +
                         kelv::testing::quote(elsewhere));
    kelv::testing::make_folders(folder);
    // Set explicitly because the mode of a new folder depends on the umask, and a group-writable
    // one would spoil every case.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    installer::save_installation(record, file);
    // Spoiling comes after the save, so the record was written under good conditions and only the
    // read meets the changed owner, mode or link.
    c.spoil(folder, file, elsewhere);
    m_log.take();
    const Installation loaded = load_own_installation(file);
    const std::string log = m_log.take();
    if (c.reason == nullptr) {
      EXPECT_TRUE(loaded.has_uninstaller()) << c.name << log;
      EXPECT_FALSE(contains(log, "error|")) << c.name << log;
    } else {
      EXPECT_FALSE(loaded.has_uninstaller()) << c.name;
      EXPECT_TRUE(
          contains(log, "error|The installation record '" + file + "' is not read: " + c.reason))
          << c.name << log;
    }
  }
}

}  // namespace
}  // namespace kelv::installer
