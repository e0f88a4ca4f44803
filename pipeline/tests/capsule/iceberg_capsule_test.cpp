/*
 * Forges capsules and packed files with the Python fixture tool, reads them back through
 * iceberg_capsule and iceberg_file, and checks the tree, exception text or memory growth that
 * results. The usual path is a source tree or a JSON list of entries, then forge, then unpack,
 * then a comparison made with shell tools on the scratch folder. Every fixture test starts with
 * its own folder and a key storage that already holds key "k". Cases in a table share that folder,
 * so loops clear or recreate the destination where leftovers could change the next result.
 */
#include "capsule/iceberg_capsule.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "capsule/fuzz/capsule_input.h"
#include "capsule/io_exception.h"
#include "fixture.h"
#include "key_storage.h"
#include "support/log_capture.h"
#include "support/peak_memory.h"

namespace {

using namespace kelv::pipeline;
using namespace kelv::pipeline::testing;
namespace fs = std::filesystem;

using kelv::testing::tree_listing;

// A declared size that bounds nothing, for the cases about other things.
constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

// Joins the names in the order the reader returned them, so comparing the result also checks the
// order. No newline follows the last name, and an empty list gives an empty string.
std::string names(const std::vector<file_entry>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : "\n") + e.name;
  return out;
}

class capsule_test : public ::testing::Test {
 protected:
  // The key file has to exist before the storage is told to load it. Tests that use another key
  // add it to the same storage or build a second one.
  void SetUp() override {
    make_key("k", dir / "k.json");
    keys->add_key_file(dir / "k.json");
  }

  // The source tree of the round trips.
  void make_tree(const std::string& root, bool large) {
    // The tree covers what a round trip could lose: modes 0755, 0644 and 0600, an empty file,
    // names with blanks and non-ASCII letters, and links to a file and to a folder. For the large
    // file, 77 copies of 262144 bytes make 20185088, the fewest that reach the 20000000 bytes head
    // keeps; 76 copies would stop at 19922944.
    const std::string commands =
        "mkdir -p a/b/c 'ü folder' && printf 'exec' > a/run.sh && chmod 0755 a/run.sh && "
        "printf 'plain text\\n' > a/b/read.txt && chmod 0644 a/b/read.txt && "
        "printf 'secret' > a/b/c/private && chmod 0600 a/b/c/private && : > empty && "
        "chmod 0644 empty && printf 'blank and umlaut' > 'ü folder/naïve name.txt' && "
        "ln -s a/b/read.txt link-to-file && ln -s a/b link-to-folder" +
        // The large file repeats a random 256 KiB block: xz compresses it quickly (random data
        // throughout would take the fixture tool most of a minute per compressed form).
        std::string(large ? " && head -c 262144 /dev/urandom > block && for i in $(seq 77); do "
                            "cat block; done | head -c 20000000 > a/large.bin && rm block"
                          : "");
    // umask runs in the same shell before the commands, so folders and files without a chmod of
    // their own get the same modes whatever the caller's umask is.
    ASSERT_EQ(
        run("mkdir -p " + quote(root) + " && cd " + quote(root) + " && umask 022 && " + commands),
        0);
  }

  // Builds a new reader for each call, so no reader state passes from one capsule to the next;
  // only the key storage is shared. Tests about the size bound call unpack_archive themselves.
  std::vector<file_entry> unpack(const std::string& capsule, const std::string& destination) {
    return iceberg_capsule(capsule, keys).unpack_archive(destination, unbounded);
  }

  // Writes the list the tool reads through --entries. An entry has a name, a mode and either data
  // or a link target; modes are plain JSON numbers, so 0644 appears as 420 and 0777 as 511.
  void write_entries(const std::string& path, const nlohmann::json& entries) {
    const std::string text = entries.dump();
    write_file(path, std::vector<char>(text.begin(), text.end()));
  }

  // The fixture owns the folder, while tests reach it through a const reference and can't replace
  // it. The storage is held by shared_ptr because the readers are handed it in that form.
  scratch_dir m_dir;
  const scratch_dir& dir = m_dir;
  std::shared_ptr<key_storage> keys = std::make_shared<key_storage>();
};

// Packs one tree in six forms and expects the same tree and the same entry order from each, so a
// form can't pass by being merely self-consistent.
TEST_F(capsule_test, EveryFormUnpacksEqualToItsSource) {
  const std::string source = dir / "source";
  make_tree(source, true);
  const std::string key = " --key " + quote(dir / "k.json");
  const struct {
    const char* name;
    std::string options;
  } forms[] = {
      {"older form", "--form old"},
      {"empty filter header", "--filter '{}'"},
      {"xz", "--xz"},
      {"encrypted", key},
      {"encrypted xz", key + " --xz"},
      {"two xz streams a record", key + " --xz --xz-streams 2"},
  };
  // The expected order comes from the tool's own walk of the tree. It is asked for once, before
  // the loop, because the source doesn't change between forms.
  const std::string expected_order = python(
      "print(''.join(e['name'] + '\\n' for e in f.tree_entries(" + quote(source) + ")), end='')");
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string capsule = dir / "capsule";
    const std::string out = dir / "out";
    forge("capsule", "--tree " + quote(source) + " --out " + quote(capsule) + " " + form.options);
    const auto entries = unpack(capsule, out);
    EXPECT_EQ(names(entries), expected_order);
    // diff compares contents and, with --no-dereference, the links themselves rather than what
    // they point to. It ignores permission bits, and the two tree listings are compared as well.
    EXPECT_EQ(run("diff -r --no-dereference " + quote(source) + " " + quote(out)), 0);
    EXPECT_EQ(tree_listing(out), tree_listing(source));
    // Without this, files left by one form could make the next one pass even if it wrote nothing.
    ASSERT_EQ(run("rm -rf " + quote(out)), 0);
  }
}

// A record's vector is derived from its "sha" text, which the capsule may make of any length:
// texts past the HMAC key block (128 bytes) are hashed first.
TEST_F(capsule_test, RecordsDecryptWhateverTheLengthOfTheirShaText) {
  nlohmann::json entries = nlohmann::json::array();
  std::string expected;
  // 127, 128 and 129 sit on both sides of the block size, where the hashing of long texts begins;
  // 0 is the empty text and 300 needs more than two blocks.
  for (const std::size_t length : {0, 1, 64, 127, 128, 129, 300}) {
    const std::string name = "f" + std::to_string(length);
    // The fill letter changes with the length, so the texts differ in more than size: 128 % 26 is
    // 24 and gives 'y', 129 gives 'z'. The content names its file, so swapped records would show.
    entries.push_back({{"name", name},
                       {"mode", 420},
                       {"sha", std::string(length, 'a' + static_cast<char>(length % 26))},
                       {"data", "content " + name}});
    expected += (expected.empty() ? "" : "\n") + ("content " + name);
  }
  write_entries(dir / "e.json", entries);
  forge("capsule", "--entries " + quote(dir / "e.json") + " --key " + quote(dir / "k.json") +
                       " --out " + quote(dir / "c"));
  unpack(dir / "c", dir / "out");
  // The file list in the shell loop has to match the lengths above, in the same order. Each echo
  // supplies the newline that the expected text puts between contents.
  EXPECT_EQ(
      kelv::testing::shell("cd " + quote(dir / "out") +
                           " && for f in f0 f1 f64 f127 f128 f129 f300; do cat $f; echo; done"),
      expected);
}

// No entry asks for a folder here, so the destination must come from the unpacking itself. Neither
// "deep" nor "deep/out" exists beforehand, which covers missing parents too.
TEST_F(capsule_test, EmptyCapsuleMakesTheFolder) {
  write_entries(dir / "none.json", nlohmann::json::array());
  forge("capsule",
        "--entries " + quote(dir / "none.json") + " --form old --out " + quote(dir / "c"));
  EXPECT_TRUE(unpack(dir / "c", dir / "deep/out").empty());
  EXPECT_TRUE(fs::is_directory(dir / "deep/out"));
}

// Each case must throw capsule_exception and leave the folder beside the destination unchanged.
// Checking only the exception would miss a reader that writes first and refuses afterwards.
TEST_F(capsule_test, EntriesThatLeaveTheFolderAreRefused) {
  // This is a sibling of the destination, so "a/../../outside/canary" resolves from dest/a up to
  // the scratch folder and down to this canary.
  const std::string outside = dir / "outside";
  ASSERT_EQ(run("mkdir -p " + quote(outside) + " && echo canary > " + quote(outside + "/canary")),
            0);
  const nlohmann::json file = {{"mode", 420}, {"data", "evil"}};
  // Copies the template and sets only the name, so these cases differ in nothing but where the
  // entry would land.
  const auto entry = [&](const std::string& name) {
    nlohmann::json e = file;
    e["name"] = name;
    return e;
  };
  // json::array keeps a list of one entry a list, where bare braces around a single object can be
  // taken as that object. In the case of the link unpacked earlier the order matters: "l" must
  // come before the names that go through it. The mode 1e12 is past the largest 32-bit value,
  // 4294967295.
  const struct {
    const char* name;
    nlohmann::json entries;
    std::string extra;    // forge options
    std::string planted;  // target of a link "planted" already in the destination
  } cases[] = {
      {"absolute", nlohmann::json::array({entry(outside + "/canary")}), "", ""},
      {"dot dot in the middle", nlohmann::json::array({entry("a/../../outside/canary")}), "", ""},
      {"dot dot", nlohmann::json::array({entry("..")}), "", ""},
      {"through a link unpacked earlier",
       {{{"name", "l"}, {"mode", 511}, {"link", outside}}, entry("l/canary"), entry("l/evil")},
       "",
       ""},
      {"over a link already there", nlohmann::json::array({entry("planted")}), "",
       outside + "/canary"},
      {"into a link already there", nlohmann::json::array({entry("planted/evil")}), "", outside},
      {"header length beyond the file", nlohmann::json::array({entry("x")}),
       "--form old --header-length 0xFFFFFFFF", ""},
      {"mode beyond 32 bits",
       nlohmann::json::array({{{"name", "m"}, {"mode", 1e12}, {"data", "m"}}}), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string destination = dir / "dest";
    // A refused capsule may already have unpacked its earlier entries, such as the link "l", so
    // each case gets a new, empty destination.
    ASSERT_EQ(run("rm -rf " + quote(destination) + " && mkdir " + quote(destination)), 0);
    if (!c.planted.empty()) {
      fs::create_symlink(c.planted, destination + "/planted");
    }
    write_entries(dir / "entries.json", c.entries);
    forge("capsule", "--entries " + quote(dir / "entries.json") + " --out " + quote(dir / "c") +
                         " " + c.extra);
    // Taken after planting and forging, so a difference can come only from the unpacking.
    const std::string before = tree_listing(outside);
    EXPECT_THROW(unpack(dir / "c", destination), capsule_exception);
    EXPECT_EQ(tree_listing(outside), before);
  }
}

// What is in the destination already may stop an entry; each stop names the entry and the place.
TEST_F(capsule_test, EntriesStoppedOnTheirWayKeepTheirTexts) {
  const std::string destination = dir / "dest";
  // 300 characters is past the 255-byte limit for one name on the usual Linux file systems, so
  // creating the folder fails in the system call and not in a check of the path's form.
  const std::string long_name(300, 'n');
  // The text is compared as a prefix. A case may therefore stop before the system's message, as
  // the one for a link on the way does at "(", or spell the message out.
  const struct {
    const char* name;
    nlohmann::json entry;
    std::string plant;  // shell commands run in the destination first
    std::string text;   // up to the system's message
  } cases[] = {
      {"a link in the place of a file",
       {{"name", "l"}, {"mode", 420}, {"data", "x"}},
       "ln -s elsewhere l",
       "Refusing capsule entry 'l': a link is in its place"},
      {"a link on the way",
       {{"name", "./l/x"}, {"mode", 420}, {"data", "x"}},
       "ln -s . l",
       "Refusing capsule entry './l/x': 'l' is a link or not a folder ("},
      {"a file on the way",
       {{"name", "f/x"}, {"mode", 420}, {"data", "x"}},
       "echo f > f",
       "Refusing capsule entry 'f/x': 'f' is a link or not a folder (Not a directory)"},
      {"a folder name too long",
       {{"name", long_name + "/x"}, {"mode", 420}, {"data", "x"}},
       "",
       "Refusing capsule entry '" + long_name + "/x': cannot create folder '" + long_name +
           "' (File name too long)"},
      {"a folder in the place of a file",
       {{"name", "d"}, {"mode", 420}, {"data", "x"}},
       "mkdir -p d/inside",
       "Failed to write data to '" + destination + "/d' (Is a directory)"},
      {"a link with another target",
       {{"name", "k"}, {"mode", 511}, {"link", "t"}},
       "ln -s u k",
       "Failed to create link '" + destination + "/k' (File exists)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run("rm -rf " + quote(destination) + " && mkdir " + quote(destination) +
                  (c.plant.empty() ? "" : " && cd " + quote(destination) + " && " + c.plant)),
              0);
    // Listed after the planting, so what was planted counts as the starting state and must itself
    // survive the refusal.
    const std::string before = tree_listing(destination);
    write_entries(dir / "e.json", nlohmann::json::array({c.entry}));
    forge("capsule", "--entries " + quote(dir / "e.json") + " --out " + quote(dir / "c"));
    const std::string text = thrown_text([&] { unpack(dir / "c", destination); });
    // substr from position 0 shortens to what is there, so a message shorter than expected, or
    // none, fails the comparison instead of throwing.
    EXPECT_EQ(text.substr(0, c.text.size()), c.text);
    EXPECT_EQ(tree_listing(destination), before) << "nothing new, no temporary file";
  }
  // The same link as the entry's is kept.
  ASSERT_EQ(run("cd " + quote(destination) + " && rm -f k && ln -s t k"), 0);
  // The capsule is still the one from the last table row, a link "k" to "t", so that row must stay
  // last.
  EXPECT_EQ(names(unpack(dir / "c", destination)), "k");
}

// 04755 is a C++ octal literal, and dropping the setuid bit leaves 755. 420.9 is cut to 420, which
// is 0644; rounding up to 421 would give 645. true counts as 1, so the file ends with mode 1.
TEST_F(capsule_test, ModeKeepsPermissionBitsOnly) {
  write_entries(dir / "e.json", nlohmann::json::array({
                                    {{"name", "setuid"}, {"mode", 04755}, {"data", "x"}},
                                    {{"name", "fraction"}, {"mode", 420.9}, {"data", "x"}},
                                    {{"name", "boolean"}, {"mode", true}, {"data", "x"}},
                                }));
  forge("capsule", "--entries " + quote(dir / "e.json") + " --out " + quote(dir / "c"));
  unpack(dir / "c", dir / "out");
  EXPECT_EQ(kelv::testing::shell("cd " + quote(dir / "out") +
                                 " && stat -c '%n %a' setuid fraction boolean"),
            "setuid 755\nfraction 644\nboolean 1");
}

// Pins the exact text of each failure, so rewording a message in the reader needs the same change
// here.
TEST_F(capsule_test, FailuresKeepTheirTexts) {
  // This key has the same name as the fixture's but its own random bytes. The lookup succeeds, and
  // the mismatch is noticed only when the decrypted header doesn't parse.
  make_key("k", dir / "other-k.json");
  // The version 2 key goes into the storage without complaint; the refusal is expected later, when
  // a capsule that uses it is read.
  make_key("v2", dir / "v2.json", 2);
  keys->add_key_file(dir / "v2.json");
  auto wrong_keys = std::make_shared<key_storage>();
  wrong_keys->add_key_file(dir / "other-k.json");
  // "content" is 7 bytes long, the record length named by the case whose capsule is cut short by 2
  // bytes.
  write_entries(dir / "one.json",
                nlohmann::json::array({{{"name", "f"}, {"mode", 420}, {"data", "content"}}}));
  write_entries(
      dir / "link5.json",
      nlohmann::json::array({{{"name", "l"}, {"mode", 511}, {"link", "t"}, {"data", "12345"}}}));
  // Left out of both storages on purpose: the capsule can be forged with this key, but the reader
  // must fail to find it.
  make_key("unknown", dir / "unknown.json");
  write_file(dir / "three", {'a', 'b', 'c'});
  write_file(dir / "plain", {'p', 'l', 'a', 'i', 'n'});

  const std::string one = "--entries " + quote(dir / "one.json");
  const struct {
    const char* name;
    std::string forge_line;  // capsule or packed arguments; empty: the input exists already
    std::string input;
    std::shared_ptr<pipeline_read_only_storage> storage;
    std::string text;
  } cases[] = {
      {"wrong key", "capsule " + one + " --key " + quote(dir / "k.json"), "c", wrong_keys,
       "Failed to parse header!"},
      {"unknown key", "capsule " + one + " --key " + quote(dir / "unknown.json"), "c", keys,
       "Key unknown not found"},
      {"no storage", "capsule " + one + " --key " + quote(dir / "k.json"), "c", nullptr,
       "Null key storage"},
      {"key version 2", "capsule " + one + " --key " + quote(dir / "v2.json"), "c", keys,
       "Unsupported key version"},
      {"gz", "capsule " + one + " --filter '{\"compression\": \"gz\"}'", "c", keys,
       "Unsupported compression"},
      {"three bytes", "", "three", keys, "Failed to read_size"},
      {"link with data", "capsule --entries " + quote(dir / "link5.json"), "c", keys,
       "link with no null size !"},
      {"packed file", "packed --in " + quote(dir / "plain"), "c", keys,
       "Capsule magic header mismatch!"},
      {"stray byte after the header", "capsule " + one + " --form old --header '{\"files\": []}x'",
       "c", keys, "Failed to parse header!"},
      {"no files member", "capsule " + one + " --form old --header '{}'", "c", keys,
       "Capsule header has no \"files\" list"},
      {"key without header-sha", "capsule " + one + " --filter '{\"key-id\": \"k\"}'", "c", keys,
       "Filter header names a key but has no \"header-sha\""},
      {"cut data record", "capsule " + one + " --truncate -2", "c", keys,
       "Record of 7 bytes runs past the end of the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.forge_line.empty()) {
      // The first word picks the tool's command and the rest are its arguments. A line needs a
      // space after the command, or the second substr would start past the end and throw.
      const std::string command = c.forge_line.substr(0, c.forge_line.find(' '));
      forge(command, c.forge_line.substr(command.size() + 1) + " --out " + quote(dir / c.input));
    }
    EXPECT_EQ(thrown_text([&] {
                iceberg_capsule(dir / c.input, c.storage).unpack_archive(dir / "out", unbounded);
              }),
              c.text);
  }
  forge("capsule", one + " --out " + quote(dir / "c"));
  // is_file_packed has an answer for a file that isn't packed, false, but throws for a whole
  // capsule, which is a different kind of input.
  EXPECT_EQ(thrown_text([&] { iceberg_file(dir / "c", keys).is_file_packed(); }),
            "Is a capsule, not an individual file");
  EXPECT_FALSE(iceberg_file(dir / "plain", keys).is_file_packed());
}

// A record whose length is right but whose xz stream was cut: the end of the record ends the
// stream, so the cut is found instead of giving short content.
TEST_F(capsule_test, CutXzStreamInsideACompleteRecordThrows) {
  // Random bytes don't compress, so the record stays far longer than the 40 bytes cut from it
  // below.
  ASSERT_EQ(run("head -c 300000 /dev/urandom > " + quote(dir / "plain")), 0);
  forge("packed", "--in " + quote(dir / "plain") + " --xz --key " + quote(dir / "k.json") +
                      " --out " + quote(dir / "p"));
  std::vector<char> packed = read_file(dir / "p");
  // Reads four bytes with the lowest first. The step through unsigned char matters where char is
  // signed: a byte 0x80 would otherwise widen to 0xFFFFFF80 and spoil the higher bytes.
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(packed[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(packed[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(packed[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(packed[at + 3])) << 24;
  };
  // The header's length is at offset 4 and the header starts at offset 8, so the content record's
  // length field follows the header. With a header of 100 bytes that field is at 108 and the
  // content starts at 112.
  const std::size_t length_at = 8 + u32(4);
  // The record loses its last 40 bytes, which takes in the 12-byte footer of the xz stream. The
  // file is then shortened and the stored length rewritten to agree; with the old length, reading
  // would fail because the record runs past the end of the file, a different case.
  const std::uint32_t cut = u32(length_at) - 40;
  packed.resize(length_at + 4 + cut);
  for (int i = 0; i < 4; ++i) packed[length_at + i] = static_cast<char>(cut >> (8 * i));
  write_file(dir / "cut", packed);

  // The uncut file has to unpack in full, which shows that the failure below comes from the cut
  // alone.
  std::ostringstream whole;
  iceberg_file(dir / "p", keys).unpack_file(whole);
  EXPECT_EQ(whole.str().size(), 300000u);
  std::ostringstream out;
  EXPECT_EQ(thrown_text([&] { iceberg_file(dir / "cut", keys).unpack_file(out); }),
            "LZMA Decompressor: File data is truncated/incomplete!");
}

// Small inputs that expand to 256 MiB: each stops at its bound, with a text naming the file and
// the bound, in far less memory than it expands to, and leaves no file of its content behind.
TEST_F(capsule_test, DecompressionBombsStopAtTheirBounds) {
  constexpr std::uint64_t expand = std::uint64_t{256} << 20;
  // Each row brings its own way of reading, because the three bounds are reached through different
  // calls. The packed row writes to memory and ignores the destination.
  const struct {
    const char* kind;
    std::function<void(const std::string& input, const std::string& destination)> read;
    std::string text;  // after "Refusing ... '<input>': "
  } cases[] = {
      {"header",
       [&](const std::string& input, const std::string& destination) {
         iceberg_capsule(input, keys).unpack_archive(destination, unbounded);
       },
       "its header record expands past 16777216 bytes"},
      {"data",
       [&](const std::string& input, const std::string& destination) {
         // Declared as its own size: an xz-compressed capsule may expand 64-fold.
         iceberg_capsule(input, keys).unpack_archive(destination, fs::file_size(input));
       },
       "its content passes its bound of "},
      {"packed",
       [&](const std::string& input, const std::string&) {
         std::ostringstream memory;
         iceberg_file(input, keys).unpack_file(memory);
       },
       "its content expands past 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string input = dir / (std::string(c.kind) + ".bomb");
    const std::string destination = dir / (std::string(c.kind) + ".out");
    ASSERT_EQ(run(fixture_tool() + " bomb " + c.kind + " --out " + quote(input) + " --expand " +
                  std::to_string(expand)),
              0);
    // The small input also fixes the meaning of the data case: 64 times 200000 is 12800000, far
    // below the 268435456 bytes the content would expand to, so the bound must be hit first.
    ASSERT_LT(fs::file_size(input), 200000u);
    std::string text;
    // Only the reading is measured. The exception is turned into text inside the measured call, so
    // the message can be checked afterwards.
    const long growth = kelv::testing::peak_growth_kib(
        [&] { text = thrown_text([&] { c.read(input, destination); }); });
    EXPECT_NE(text.find("'" + input + "': " + c.text), std::string::npos) << text;
    // The growth is in KiB, so the limit is 64 MiB, a quarter of the expanded size; holding the
    // whole expansion in memory would fail here.
    EXPECT_LT(growth, 64 * 1024);
    // The packed case has no destination folder, so the complaint ls makes is discarded and a
    // missing folder counts the same as an empty one.
    EXPECT_EQ(kelv::testing::shell("ls -A " + quote(destination) + " 2>/dev/null"), "");
  }
  // The data bound is the capsule's declared size 64 times over, counted over all its entries.
  const std::string input = dir / "data.bomb";
  // Reuses the input forged by the loop's "data" case. With a declared size of 1000 the bound is
  // 1000 * 64 = 64000 bytes, and the message also names the entry being written when it is passed.
  EXPECT_EQ(thrown_text([&] { iceberg_capsule(input, keys).unpack_archive(dir / "d2", 1000); }),
            "Refusing capsule '" + input +
                "': its content passes its bound of 64000 bytes at "
                "entry 'big'");
}

// A packed file unpacked to a file has the bound of one read into memory: content of exactly 16
// MiB is written whole, one byte more is refused, and the refusal leaves the target's folder as
// it was: no file under the target's name, an earlier file there with its old content, and no
// temporary file beside it.
TEST_F(capsule_test, PackedFileUnpackedToAFileStopsAtTheBound) {
  constexpr std::uint64_t bound = std::uint64_t{16} << 20;
  const struct {
    const char* name;
    std::uint64_t content;
    bool existing;  // the target holds an older file
  } cases[] = {
      {"at the bound", bound, false},
      {"past the bound, new target", bound + 1, false},
      {"past the bound, existing target", bound + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is named after its content size, so both cases past the bound share one forged
    // input and the second skips the forging.
    const std::string input = dir / ("zeros-" + std::to_string(c.content));
    if (!fs::exists(input)) {
      forge("bomb", "packed --expand " + std::to_string(c.content) + " --out " + quote(input));
    }
    const std::string folder = dir / "to";
    const std::string target = folder + "/target";
    fs::remove_all(folder);
    fs::create_directory(folder);
    if (c.existing) write_file(target, {'o', 'l', 'd'});
    if (c.content <= bound) {
      EXPECT_EQ(iceberg_file(input, keys).unpack_file(target), c.content);
      EXPECT_EQ(fs::file_size(target), c.content);
      // /dev/zero has no end, so cmp is given the number of bytes to compare. The size was checked
      // just before, so together they show the whole content is zeros.
      EXPECT_EQ(run("cmp -s -n " + std::to_string(c.content) + " " + quote(target) + " /dev/zero"),
                0);
    } else {
      EXPECT_EQ(thrown_text([&] { iceberg_file(input, keys).unpack_file(target); }),
                "Refusing packed file '" + input + "': its content expands past 16777216 bytes");
    }
    // One listing covers both promises: the target is there only if it was written or existed
    // before, and a temporary file left beside it would appear as an extra name.
    EXPECT_EQ(kelv::testing::shell("ls -A " + quote(folder)),
              c.existing || c.content <= bound ? "target" : "");
    if (c.existing) {
      EXPECT_EQ(read_file(target), (std::vector<char>{'o', 'l', 'd'}));
    }
  }
}

// A record is read through a window of a fixed size, whatever its file's size: a 40 MiB encrypted
// file costs the reader no more memory than a small one.
TEST_F(capsule_test, LargeRecordIsReadThroughAFixedWindow) {
  ASSERT_EQ(run("mkdir " + quote(dir / "src") + " && head -c 41943040 /dev/urandom > " +
                quote(dir / "src/large.bin")),
            0);
  forge("capsule", "--tree " + quote(dir / "src") + " --key " + quote(dir / "k.json") + " --out " +
                       quote(dir / "c"));
  // The 40 MiB file is made and compared by separate processes and never loaded here, so the
  // growth measured is the reader's. The limit of 8 MiB is a fifth of the record.
  const long growth = kelv::testing::peak_growth_kib([&] { unpack(dir / "c", dir / "out"); });
  EXPECT_EQ(run("cmp " + quote(dir / "src/large.bin") + " " + quote(dir / "out/large.bin")), 0);
  EXPECT_LT(growth, 8 * 1024);
}

// Entries deeper than 128 folders, or with names a path cannot hold, are refused before any
// folder is made for them.
TEST_F(capsule_test, DeepEntriesAreRefused) {
  // 127 folders and the final "f" make 128 parts, the deepest name still accepted. The file's own
  // name thus counts towards the limit, and one more "d/" is refused.
  std::string deep_128;
  for (int i = 0; i < 127; ++i) deep_128 += "d/";
  const struct {
    const char* name;
    std::string entry;
    std::string text;  // empty: unpacked
  } cases[] = {
      {"128 deep", deep_128 + "f", ""},
      {"129 deep", deep_128 + "d/f",
       "Refusing capsule entry '" + deep_128 +
           "d/f': it is deeper "
           "than 128 folders"},
      {"3,000 deep",
       [] {
         // 3000 times "d/" plus "f" is 6001 bytes, so this name breaks both limits. The expected
         // text shows that the length is checked before the depth, and that a long name is
         // shortened in the message.
         std::string name;
         for (int i = 0; i < 3000; ++i) name += "d/";
         return name + "f";
       }(),
       "Refusing capsule entry "
       "'d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/...': "
       "its name is longer than 4095 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_entries(dir / "e.json",
                  nlohmann::json::array({{{"name", c.entry}, {"mode", 420}, {"data", "x"}}}));
    forge("capsule", "--entries " + quote(dir / "e.json") + " --out " + quote(dir / "c"));
    const std::string destination = dir / "deep";
    ASSERT_EQ(run("rm -rf " + quote(destination)), 0);
    if (c.text.empty()) {
      unpack(dir / "c", destination);
      EXPECT_TRUE(fs::exists(destination + "/" + c.entry));
    } else {
      EXPECT_EQ(thrown_text([&] { unpack(dir / "c", destination); }), c.text);
      // An empty destination shows that the refusal came before even the first "d" was created.
      EXPECT_EQ(kelv::testing::shell("ls -A " + quote(destination)), "");
    }
  }
}

// A process whose files may not grow beyond 1 MiB unpacks a capsule with a 2 MiB file.
TEST_F(capsule_test, WriteFailureThrowsAndLeavesNothingUnderTheName) {
  ASSERT_EQ(run("mkdir " + quote(dir / "src") + " && head -c 2097152 /dev/urandom > " +
                quote(dir / "src/big") + " && echo small > " + quote(dir / "src/small")),
            0);
  forge("capsule", "--tree " + quote(dir / "src") + " --out " + quote(dir / "c"));
  const std::string capsule = dir / "c";
  const std::string out = dir / "out";
  // The file size limit applies to a whole process and a lowered hard limit can't normally be
  // raised again, so it is set in a child. The capsule is forged beforehand, outside the limit.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGXFSZ would end the process at the first write past the limit. Ignoring it makes that
    // write fail with an error, which the reader can report as an exception.
    const rlimit limit{1048576, 1048576};
    ::signal(SIGXFSZ, SIG_IGN);
    // The exit code carries the result to the parent: 0 for the expected capsule_exception, 1 if
    // unpacking succeeded, 2 for another exception and 3 if the limit couldn't be set. The child
    // leaves through _exit, so it runs neither the fixture's destructors nor the rest of the test
    // program.
    int code = 0;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      code = 3;
    } else {
      try {
        // This capsule was forged without a key, so no key storage is needed to read it.
        iceberg_capsule(capsule, nullptr).unpack_archive(out, unbounded);
        code = 1;
      } catch (const capsule_exception&) {
        code = 0;
      } catch (...) {
        code = 2;
      }
    }
    ::_exit(code);
  }
  int status = 0;
  // The exit code means something only after a normal exit, so a child ended by a signal already
  // fails at the WIFEXITED check.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The failure stops the whole unpacking: neither "big", in part or under a temporary name, nor
  // "small" may be there.
  EXPECT_EQ(kelv::testing::shell("ls -A " + quote(out)), "");
}

// What the fuzz target runs, over its seeds and every truncation of a small capsule: only the
// reader's own failures, nothing written outside the destination.
TEST_F(capsule_test, SeedsAndTruncationsFailCleanly) {
  const std::string key_text =
      R"({"name": "fuzz", "version": 1, "key": "AAECAwQFBgcICQoLDA0ODw=="})";
  write_file(dir / "fuzz.json", std::vector<char>(key_text.begin(), key_text.end()));
  const std::string source = dir / "small";
  ASSERT_EQ(
      run("mkdir -p " + quote(source + "/d") + " && echo one > " + quote(source + "/d/1") +
          " && printf two > " + quote(source + "/2") + " && ln -s d/1 " + quote(source + "/l")),
      0);
  const std::string key = " --key " + quote(dir / "fuzz.json");
  std::vector<std::string> seeds;
  // The fourth line names hostile.json, which is written further down; it has to be on disk before
  // the loop forges from these lines.
  const std::string seed_lines[] = {
      "capsule --tree " + quote(source) + key + " --xz",
      "capsule --tree " + quote(source) + " --form old",
      "packed --in " + quote(source + "/2") + key + " --xz",
      "capsule --entries " + quote(dir / "hostile.json"),
  };
  const std::string hostile =
      R"([{"name": "/abs", "mode": 420, "data": "x"}, {"name": "a/../../x", "mode": 420, "data": "x"},
          {"name": "l", "mode": 511, "link": "/tmp"}, {"name": "l/evil", "mode": 420, "data": "x"}])";
  write_file(dir / "hostile.json", std::vector<char>(hostile.begin(), hostile.end()));
  for (const auto& line : seed_lines) {
    const std::string command = line.substr(0, line.find(' '));
    // The number is the count of seeds so far, so seed0 to seed3 follow the order of seed_lines,
    // and the truncation loop can rely on seed0 being the encrypted xz capsule.
    const std::string seed = dir / ("seed" + std::to_string(seeds.size()));
    forge(command, line.substr(command.size() + 1) + " --out " + quote(seed));
    seeds.push_back(seed);
  }
  const std::string outside = tree_listing(dir.path() + "/small");
  const std::vector<char> whole = read_file(seeds[0]);
  // Both ends are included: n = 0 gives an empty file and n = whole.size() the complete capsule,
  // so a capsule of 500 bytes is read 501 times.
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    write_file(dir / "cut", std::vector<char>(whole.begin(), whole.begin() + static_cast<long>(n)));
    seeds.push_back(dir / "cut");
    SCOPED_TRACE(n);
    ASSERT_NO_THROW(kelv::pipeline::fuzzing::read_both_ways(dir / "cut", dir / "out"));
    // Files and links left by one prefix could stop the next one early, so each read starts
    // without a destination.
    fs::remove_all(dir / "out");
  }
  // Indexes 0 to 3 are the forged seeds, one for each entry of seed_lines.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(seeds[i]);
    ASSERT_NO_THROW(kelv::pipeline::fuzzing::read_both_ways(seeds[i], dir / "out"));
    fs::remove_all(dir / "out");
  }
  EXPECT_EQ(tree_listing(dir.path() + "/small"), outside);
  // The full listing catches a stray file anywhere at the top of the scratch folder. The hostile
  // name "a/../../x", for example, would resolve from "out" to an "x" here.
  EXPECT_EQ(kelv::testing::shell("ls -A " + quote(dir.path())),
            "cut\nfuzz.json\nhostile.json\nk.json\nseed0\nseed1\nseed2\nseed3\nsmall");
}

}  // namespace
