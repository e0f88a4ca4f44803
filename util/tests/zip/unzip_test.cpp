/*
 * Checks unpacking and in-memory reading of zip archives, from ordinary trees to damaged archives
 * and names that lead outside the folder. The tests build archives in a scratch folder with the
 * `zip` program, Python's zipfile or ZipWriter, pass them to kelv::zip, and compare the outcome
 * with the source tree, with what `unzip` makes, or with an error message. Damaged archives start
 * as well-formed ones whose header fields are then overwritten at the zip format's fixed offsets.
 * Most error texts are compared whole, so rewording one in the library means changing it here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "random_bytes.h"
#include "support/files.h"
#include "support/peak_memory.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "zip/zip.h"

namespace {

namespace fs = std::filesystem;
using Scratch = kelv::testing::scratch_test;

class Unzip : public Scratch {
 protected:
  // A source tree with a nested folder, an empty file and a larger random one.
  void make_tree() {
    kelv::testing::write_file(path("src/top.txt"), "top\n");
    kelv::testing::write_file(path("src/empty"), "");
    // Random bytes hardly deflate while the repeated letter below shrinks strongly, and both files
    // are longer than deflate's 32 KiB window. The fixed seed keeps the tree the same from run to
    // run.
    kelv::testing::write_file(path("src/sub/deeper/data.bin"), zip_test::random_bytes(300'000, 9));
    kelv::testing::write_file(path("src/sub/text.txt"), std::string(50'000, 't'));
  }

  // Runs zip inside `src`, so entry names are relative to it and `archive` has to be an absolute
  // path. zip updates an archive that already exists, which is why the callers' loops delete it
  // between runs.
  void zip_tree(const std::string& options, const std::string& archive) {
    int status = -1;
    kelv::testing::shell_output(
        "cd " + path("src") + " && zip -q " + options + " " + archive + " .", &status);
    // A fatal assertion leaves only this helper; the calling test goes on and fails at its next
    // step.
    ASSERT_EQ(status, 0);
  }

  // An archive made by Python holding entries with the given names.
  std::string python_archive(const std::vector<std::string>& names) {
    std::string script = "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n";
    // Names are pasted into a single-quoted Python literal, so they must hold no quote or
    // backslash. A name ending in a slash becomes a folder entry.
    for (const auto& name : names) script += "    z.writestr('" + name + "', 'payload')\n";
    kelv::testing::write_file(path("make.py"), script);
    const std::string archive = path("crafted.zip");
    int status = -1;
    kelv::testing::shell_output("/usr/bin/python3 " + path("make.py") + " " + archive, &status);
    EXPECT_EQ(status, 0);
    return archive;
  }

  // What `unzip -o` makes of the archive, unpacked by us into a fresh folder and then again over
  // the tree from the first run, compared without following links.
  void expect_same_as_unzip(const std::string& archive) {
    SCOPED_TRACE(archive);
    const std::string ours = path("ours");
    const std::string theirs = path("theirs");
    fs::remove_all(ours);
    fs::remove_all(theirs);
    int status = -1;
    // The UTF-8 locale lets unzip write non-ASCII names as they are in the archive, so they can
    // match ours.
    kelv::testing::shell_output("LC_ALL=C.UTF-8 unzip -o -q " + kelv::testing::quote(archive) +
                                    " -d " + kelv::testing::quote(theirs) + " 2>&1",
                                &status);
    ASSERT_EQ(status, 0);
    // Only `ours` is unpacked again: round 0 starts without the folder, round 1 has to replace the
    // files of round 0 and still end with the same tree.
    for (int round = 0; round < 2; ++round) {
      const auto result = kelv::zip::UnzipFilesToFolder(archive, ours);
      ASSERT_TRUE(result.HasValue()) << result.GetError().message;
      const std::string diff =
          kelv::testing::shell_output("diff -r --no-dereference " + kelv::testing::quote(ours) +
                                          " " + kelv::testing::quote(theirs) + " 2>&1",
                                      &status);
      // diff exits 0 only when it finds no difference, and its output becomes the failure text.
      EXPECT_EQ(status, 0) << diff;
    }
  }

  bool same_trees(const std::string& a, const std::string& b) {
    int status = -1;
    // diff exits 1 for a difference and 2 for trouble such as a missing folder; both count as not
    // the same.
    kelv::testing::shell_output("diff -r '" + a + "' '" + b + "' 2>&1", &status);
    return status == 0;
  }
};

TEST_F(Unzip, UnpacksDeflatedAndStoredTreesIdentically) {
  make_tree();
  // With -D zip writes no folder entries, so sub/deeper has to be created from the file names
  // alone. -0 stores the content instead of deflating it.
  for (const char* options : {"-r -D", "-r -D -0"}) {
    SCOPED_TRACE(options);
    zip_tree(options, path("tree.zip"));
    const auto result = kelv::zip::UnzipFilesToFolder(path("tree.zip"), path("out"));
    ASSERT_TRUE(result.HasValue()) << result.GetError().message;
    EXPECT_TRUE(same_trees(path("src"), path("out")));
    // The next pass must not succeed on files left from this one.
    fs::remove_all(path("out"));
    fs::remove(path("tree.zip"));
  }
}

TEST_F(Unzip, GivesTheTreeUnzipGivesForArchivesMadeByZip) {
  make_tree();
  // An empty folder is known to an archive only through an entry of its own, as no file name leads
  // to it.
  fs::create_directories(path("src/empty-folder"));
  fs::create_directories(path("src/sub/empty-too/"));
  kelv::testing::write_file(path("src/ünï/名前.txt"), "named in UTF-8\n");
  kelv::zip::ZipWriter inner;
  ASSERT_TRUE(inner.AddFile("inner.txt", "inside").HasValue());
  // Where this inner archive is stored as it is, with -0 or -n .zip, its own headers and end
  // record lie readable within the outer one, and must not be taken for the outer archive's.
  kelv::testing::write_file(path("src/inner.zip"), inner.Zipped().Value());

  const std::string archive = path("tree.zip");
  // -n .zip stores files with that suffix and lets zip deflate the others, so one archive mixes
  // both methods.
  for (const char* options : {"-r", "-r -0", "-r -n .zip"}) {
    SCOPED_TRACE(options);
    zip_tree(options, archive);
    expect_same_as_unzip(archive);
    fs::remove(archive);
  }
  // A comment after the central directory.
  int status = -1;
  // -z reads the comment from standard input. It follows the end record's fixed fields, so that
  // record no longer starts exactly 22 bytes before the end of the file.
  kelv::testing::shell_output(
      "cd " + path("src") + " && echo 'the comment' | zip -q -r -z " + archive + " . 2>&1",
      &status);
  ASSERT_EQ(status, 0);
  expect_same_as_unzip(archive);
  // Equal trees could both lack the empty folders, so they are looked for directly.
  EXPECT_TRUE(fs::is_directory(path("ours/empty-folder")));
  EXPECT_TRUE(fs::is_directory(path("ours/sub/empty-too")));
}

TEST_F(Unzip, GivesTheTreeUnzipGivesForManySmallFiles) {
  // Spreads the files over 20 folders of 100 each: file 21, for example, goes to d1/f21.
  for (int i = 0; i < 2000; ++i) {
    kelv::testing::write_file(path("src/d" + std::to_string(i % 20) + "/f" + std::to_string(i)),
                              "file " + std::to_string(i) + "\n");
  }
  zip_tree("-r", path("many.zip"));
  expect_same_as_unzip(path("many.zip"));
}

TEST_F(Unzip, FolderEntriesAreCheckedLikeFileNames) {
  fs::create_directories(path("out"));
  fs::create_directories(path("elsewhere"));
  // The link sits inside the output folder but leads out of it, so creating link/inner/ by
  // following it would put a folder in `elsewhere`.
  fs::create_directory_symlink(path("elsewhere"), path("out/link"));
  const std::string archive = python_archive({"link/inner/", "ok/"});
  const auto all = kelv::zip::UnzipFilesToFolder(archive, path("out"));
  ASSERT_TRUE(all.HasError());
  EXPECT_EQ(all.GetError().message,
            "Failed to extract link/inner/to " + path("out") + "/link/inner/");
  // The refusal belongs to the one entry: its neighbour from the same archive still unpacks by
  // itself.
  EXPECT_TRUE(kelv::zip::UnzipFileToFolder(archive, "ok/", path("out")).HasValue());
  EXPECT_TRUE(fs::is_directory(path("out/ok")));
  // Shows that `inner` was not made through the link before the error was returned.
  EXPECT_TRUE(fs::is_empty(path("elsewhere")));
}

TEST_F(Unzip, ExtractsSingleEntriesIntoBuffersAndFolders) {
  const std::string archive = python_archive({"d/x", "y"});
  // Old content shows that the call replaces the string rather than appending to it.
  std::string output = "stale";
  EXPECT_TRUE(kelv::zip::UnzipFileToBuffer(archive, "d/x", output).Value());
  EXPECT_EQ(output, "payload");
  EXPECT_EQ(kelv::zip::UnzipFileToBuffer(archive, "y").Value(), "payload");
  // An unknown name in a readable archive has an error of its own, unlike the archive that cannot
  // be read, below.
  EXPECT_EQ(kelv::zip::UnzipFileToBuffer(archive, "z").GetError().message,
            "Cannot extract unknown file!");
  EXPECT_TRUE(kelv::zip::UnzipFileToFolder(archive, "d/x", path("out")).Value());
  EXPECT_EQ(kelv::testing::read_file(path("out/d/x")), "payload");

  const std::string missing = path("missing.zip");
  EXPECT_EQ(kelv::zip::UnzipFilesToFolder(missing, path("out")).GetError().message,
            "Failed to read zip archive: " + missing);
  EXPECT_EQ(kelv::zip::UnzipFileToBuffer(missing, "y").GetError().message,
            "Failed to read zip archive: " + missing);
}

// An entry read into memory under a bound: one whose directory gives more is refused before any
// of it is read, in little memory, and so is one whose local header claims more than the
// directory says. The fastest deflate is enough to keep 256 MiB of zeros in about a megabyte.
TEST_F(Unzip, BoundedBufferRefusesLargerEntries) {
  // The entry "lying" is written last, so the last central header signature is its own. Offset 24
  // there is the uncompressed size, set to 10, while the local header keeps 1,048,576. Under the
  // bound of 1000 used below, the directory's figure passes and only the local one gives the entry
  // away.
  kelv::testing::write_file(path("make.py"), R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.writestr("small", "payload")
    with z.open("offline.json", "w") as big:
        for _ in range(256):
            big.write(bytes(1 << 20))
    z.writestr("lying", bytes(1 << 20))
data = bytearray(open(sys.argv[1], "rb").read())
at = data.rfind(b"PK\x01\x02")
data[at + 24:at + 28] = (10).to_bytes(4, "little")
open(sys.argv[1], "wb").write(bytes(data))
)");
  const std::string archive = path("offline.zip");
  int status = -1;
  kelv::testing::shell_output("/usr/bin/python3 " + path("make.py") + " " + archive, &status);
  ASSERT_EQ(status, 0);
  // Makes sure the archive itself is small, so memory growth measured below would come from
  // unpacked content.
  ASSERT_LT(fs::file_size(archive), 2'000'000u);
  constexpr uint64_t bound = 16 << 20;
  std::string message;
  // The message is kept in a variable outside the lambda so that it can be checked after the
  // measurement.
  const long growth = kelv::testing::peak_growth_kib([&] {
    message = kelv::zip::UnzipFileToBuffer(archive, "offline.json", bound).GetError().message;
  });
  EXPECT_EQ(message,
            "Refused zip entry offline.json of " + archive + ": it is larger than 16777216 bytes");
  // The growth is in KiB, so the limit is 64 MiB, a quarter of what the entry would fill if it
  // were unpacked.
  EXPECT_LT(growth, 64 * 1024);
  EXPECT_EQ(kelv::zip::UnzipFileToBuffer(archive, "lying", 1000).GetError().message,
            "Refused zip entry lying of " + archive + ": it is larger than 1000 bytes");
  // "payload" is 7 bytes long: a bound equal to the size is accepted, one byte less is refused.
  EXPECT_EQ(kelv::zip::UnzipFileToBuffer(archive, "small", 7).Value(), "payload");
  EXPECT_EQ(kelv::zip::UnzipFileToBuffer(archive, "small", 6).GetError().message,
            "Refused zip entry small of " + archive + ": it is larger than 6 bytes");
}

// A listing with digests of everything below `folder` but `skip`.
std::string snapshot(const std::string& folder, const std::string& skip) {
  // The first find lists names, folders and links included; the second digests regular files only.
  // Both are sorted because find promises no order, and two snapshots are compared as plain
  // strings.
  return kelv::testing::shell_output(
      "cd " + kelv::testing::quote(folder) + " && find . -path " +
      kelv::testing::quote("./" + skip) + " -prune -o -print | sort && find . -path " +
      kelv::testing::quote("./" + skip) + " -prune -o -type f -exec sha256sum {} + | sort");
}

TEST_F(Unzip, HostileArchivesChangeNothingOutsideAndLeaveNoFailedEntry) {
  kelv::testing::write_file(path("canary/file"), "canary\n");
  // The link case points at this folder, so writing ln/evil through a real link would overwrite
  // this file and change the snapshot.
  kelv::testing::write_file(path("canary/deep/evil"), "keep me\n");
  fs::create_directories(path("canary/target"));
  const std::string target = path("canary/target");
  struct Case {
    std::string script;   // Python building the archive `z`; `patch` edits its fields after
    std::string failing;  // the entry that must not be left under its name
    std::string message;  // the error, when not the refusal of the entry's name
  };
  // The quoted path is used as a Python string literal in the script below, not as a shell word.
  const std::string link = kelv::testing::quote(path("canary/deep"));
  // An empty message stands for the refusal of the name. The two patched cases change the local
  // and the central field alike, so the headers agree and only the content contradicts them: `big`
  // claims 2,147,483,647 bytes but holds 13, and `crc` has a wrong checksum.
  const Case cases[] = {
      {"z.writestr('../evil', 'x')", "../evil", ""},
      {"z.writestr('a/../../evil2', 'x')", "a/../../evil2", ""},
      {"z.writestr('" + path("canary/abs") + "', 'x')", path("canary/abs"), ""},
      // A link entry, then a file through it: the link is written as a plain file.
      {"i = zipfile.ZipInfo('ln'); i.external_attr = 0o120777 << 16\n"
       "    z.writestr(i, " +
           link +
           ")\n"
           "    z.writestr('ln/evil', 'x')",
       "ln/evil", ""},
      {"z.writestr('big', 'short content')\npatch('big', 22, 24, 0x7fffffff)", "big",
       "UncompressData : Size mismatch!"},
      {"z.writestr('crc', 'content ' * 100)\npatch('crc', 14, 16, 0x12345678)", "crc",
       "UncompressData : CRC-32 mismatch!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // A case's script is split at its "\npatch": the part before runs while the archive is open,
    // the rest once it is closed and read into `data`. `patch` finds the local header through
    // zipfile, then walks the central directory from the offset in the end record, stepping 46
    // bytes plus the name, extra and comment lengths until the name matches.
    kelv::testing::write_file(
        path("make.py"),
        "import struct, sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    " +
            c.script.substr(0, c.script.find("\npatch")) +
            "\n"
            "data = bytearray(open(sys.argv[1], 'rb').read())\n"
            "def patch(name, local, central, value):\n"
            "    i = zipfile.ZipFile(sys.argv[1]).getinfo(name)\n"
            "    struct.pack_into('<I', data, i.header_offset + local, value)\n"
            "    at = struct.unpack_from('<I', data, data.rfind(b'PK\\x05\\x06') + 16)[0]\n"
            "    while data[at + 46:at + 46 + len(name)] != name.encode():\n"
            "        n, m, k = struct.unpack_from('<HHH', data, at + 28)\n"
            "        at += 46 + n + m + k\n"
            "    struct.pack_into('<I', data, at + central, value)\n" +
            (c.script.find("\npatch") == std::string::npos
                 ? std::string()
                 : c.script.substr(c.script.find("\npatch") + 1) + "\n") +
            "open(sys.argv[1], 'wb').write(data)\n");
    int status = -1;
    // Lies outside `canary`, so building the archive does not alter the snapshot.
    const std::string archive = path("zips/crafted.zip");
    fs::create_directories(path("zips"));
    kelv::testing::shell_output("/usr/bin/python3 " + path("make.py") + " " + archive + " 2>&1",
                                &status);
    ASSERT_EQ(status, 0);
    // Written anew for each case, since the target is emptied at the end of the loop. A failed
    // extraction of `crc` has to leave this earlier file as it was.
    kelv::testing::write_file(target + "/crc", "old content");
    const std::string before = snapshot(path("canary"), "target");

    const auto all = kelv::zip::UnzipFilesToFolder(archive, target);
    ASSERT_TRUE(all.HasError());
    // Joining with an absolute name drops the left side, so for the `abs` case the destination is
    // canary/abs itself, not a path below the target.
    const std::string destination = (fs::path(target) / c.failing).string();
    EXPECT_EQ(all.GetError().message, c.message.empty()
                                          ? "Failed to extract " + c.failing + "to " + destination
                                          : c.message);
    // The same entry asked for alone has to fail as well, by the other entry point.
    const auto one = kelv::zip::UnzipFileToFolder(archive, c.failing, target);
    ASSERT_TRUE(one.HasError());
    EXPECT_EQ(one.GetError().message, c.message.empty()
                                          ? "Failed to extract" + c.failing + " to " + destination
                                          : c.message);

    // Taken after both calls, so a change by either one shows.
    EXPECT_EQ(snapshot(path("canary"), "target"), before);
    if (c.message.empty()) {
      // symlink_status does not follow links, so even a dangling link left under the name would be
      // found.
      EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(target) / c.failing)));
    } else {
      EXPECT_FALSE(fs::exists(fs::path(target) / "big"));
      EXPECT_EQ(kelv::testing::read_file(target + "/crc"), "old content");
    }
    // Files are written under a ".partial-" name first; none may stay behind after an error.
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
      EXPECT_EQ(entry.path().filename().string().rfind(".partial-", 0), std::string::npos);
    }
    fs::remove_all(target);
    fs::create_directories(target);
  }
}

TEST_F(Unzip, ArchivesWhoseDirectoryCannotBeReadWholeAreRefusedWhole) {
  // Python writes ZIP64 end records only past 65,535 entries. Built in memory: zipfile goes back
  // to each entry's header once its content is written, a flush each on a file.
  kelv::testing::write_file(path("make.py"),
                            "import io, sys, zipfile\n"
                            "archive = io.BytesIO()\n"
                            "with zipfile.ZipFile(archive, 'w', zipfile.ZIP_STORED) as z:\n"
                            "    for i in range(70000): z.writestr('f%05d' % i, str(i))\n"
                            "open(sys.argv[1], 'wb').write(archive.getvalue())\n");
  int status = -1;
  kelv::testing::shell_output("/usr/bin/python3 " + path("make.py") + " " + path("zip64.zip"),
                              &status);
  ASSERT_EQ(status, 0);
  // Our own archive of three entries with both counts of its end record patched.
  const auto with_count = [&](const std::string& name, char count) {
    // Without an archive comment the end record is the last 22 bytes, so these two positions are
    // its offsets 8 and 10: the low bytes of the entry count for this disk and of the total.
    kelv::zip::ZipWriter writer;
    for (const char* entry : {"a", "b", "c"}) EXPECT_TRUE(writer.AddFile(entry, entry).HasValue());
    std::string archive = writer.Zipped().Value();
    archive[archive.size() - 14] = archive[archive.size() - 12] = count;
    kelv::testing::write_file(path(name), archive);
    return path(name);
  };
  // The same archive with its directory cut after the first header: the second one's signature
  // overwritten, or the first one's comment running past the archive's end.
  const auto cut = [&](const std::string& name, bool comment) {
    kelv::zip::ZipWriter writer;
    for (const char* entry : {"a", "b", "c"}) EXPECT_TRUE(writer.AddFile(entry, entry).HasValue());
    std::string archive = writer.Zipped().Value();
    const auto first = archive.find("PK\x01\x02");
    if (comment) {
      // Offset 33 is the high byte of the header's comment length, which becomes at least 65,280,
      // far more than this small archive has left.
      archive[first + 33] = '\xff';
    } else {
      // Searching from just past the first signature finds the second header. The replacement has
      // the same length, so no offset in the archive shifts.
      archive.replace(archive.find("PK\x01\x02", first + 4), 4, "XXXX");
    }
    kelv::testing::write_file(path(name), archive);
    return path(name);
  };
  const struct {
    std::string archive, reason;
  } cases[] = {
      {path("zip64.zip"), "FindAndReadCentralHeader: ZIP64 archives are not supported"},
      {cut("signature.zip", false), "ReadFromStream : Did not find global header signature"},
      {cut("comment.zip", true), "ReadFromStream : Unexpected end of the archive!"},
      {with_count("more.zip", 2),
       "FindAndReadCentralHeader: The central directory holds more entries than the end record "
       "counts"},
      {with_count("fewer.zip", 4),
       "FindAndReadCentralHeader: The central directory holds fewer entries than the end record "
       "counts"},
  };
  // A file already in the output folder has to survive the refusals, and makes the listing below
  // exact.
  kelv::testing::write_file(path("out/kept"), "kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string message = "Refused zip archive " + c.archive + ": " + c.reason;
    const auto all = kelv::zip::UnzipFilesToFolder(c.archive, path("out"));
    ASSERT_TRUE(all.HasError());
    EXPECT_EQ(all.GetError().message, message);
    // In the archives made here "a" comes first, ahead of the damage, yet it is refused too: the
    // directory has to be read whole before an entry is given out. The ZIP64 archive has no "a",
    // so its error also shows that the archive is judged before the name is looked up.
    const auto one = kelv::zip::UnzipFileToFolder(c.archive, "a", path("out"));
    ASSERT_TRUE(one.HasError());
    EXPECT_EQ(one.GetError().message, message);
    const auto buffer = kelv::zip::UnzipFileToBuffer(c.archive, "a");
    ASSERT_TRUE(buffer.HasError());
    EXPECT_EQ(buffer.GetError().message, message);
    // The full listing also rules out temporary files and newly made folders.
    EXPECT_EQ(kelv::testing::shell_output("cd " + path("out") + " && find ."), ".\n./kept\n");
    // A reader over the bytes holds none of the entries.
    EXPECT_TRUE(kelv::zip::ZipReader(kelv::testing::read_file(c.archive)).Filenames().HasError());
  }
  // The counts left as written, the same archive unpacks.
  ASSERT_TRUE(kelv::zip::UnzipFilesToFolder(with_count("right.zip", 3), path("out")).HasValue());
  // Entries hold their own name as content, and "c" is the last one, so the directory was read to
  // its end.
  EXPECT_EQ(kelv::testing::read_file(path("out/c")), "c");
}

TEST_F(Unzip, AcceptsNamesThatStayInsideAfterNormalisation) {
  // Dropping "." and letting ".." cancel "b" turns the name into a/c.txt, so a ".." alone is no
  // ground for refusal while the path stays below the output folder.
  const std::string archive = python_archive({"a/./b/../c.txt"});
  ASSERT_TRUE(kelv::zip::UnzipFilesToFolder(archive, path("out")).HasValue());
  EXPECT_EQ(kelv::testing::read_file(path("out/a/c.txt")), "payload");
}

}  // namespace
