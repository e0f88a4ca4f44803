/*
 * Checks xdelta_patcher against pairs of files and deltas made by the fixture tool, with the
 * xdelta3 command as reference decoder. Most tests share one path: a pair is made in a scratch
 * directory, a delta is encoded from it, patch_files() writes the target, and that target is
 * compared with the new file by digest or byte for byte. The rest feed damaged, foreign, refused
 * or empty deltas, a wrong or absent source, or a target that stops accepting bytes, and pin the
 * exception or log text. The last one runs a separate driver program to measure peak memory.
 */
#include "capsule/xdelta_patcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "support/log_capture.h"

namespace {

using kelv::pipeline::xdelta_exception;
using kelv::pipeline::xdelta_patcher;
using namespace kelv::pipeline::testing;

// Patches files through std::ifstream/std::ofstream as the depot download job does.
std::vector<unsigned long> patch_files(const std::string& source, const std::string& delta,
                                       const std::string& target) {
  std::ifstream src(source, std::ios::binary);
  std::ifstream patch(delta, std::ios::binary);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  std::vector<unsigned long> progress;
  // Collects the value of each progress call in order. The file streams close when this function
  // returns, so callers can hash or read the target straight away, even after an exception.
  xdelta_patcher().patch(&src, &patch, &out, [&](unsigned long n) { progress.push_back(n); });
  return progress;
}

using kelv::testing::log_capture;

struct pair_kind {
  const char* name;
  std::uint64_t size;  // 0: the fixture tool's default
};

struct patch_case {
  pair_kind input;
  const char* options;  // "nosource": no -s
};

// Test names may hold only letters, digits and underscores and must be unique. Replacing the other
// characters could make two names equal, so the index is appended: "random-edits" with "-S none"
// at index 1 becomes "random_edits__S_none_1".
std::string case_name(const ::testing::TestParamInfo<patch_case>& info) {
  std::string name = std::string(info.param.input.name) + "_" +
                     (info.param.input.size ? std::to_string(info.param.input.size) + "_" : "") +
                     (*info.param.options ? info.param.options : "default");
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return name + "_" + std::to_string(info.index);
}

// xdelta3 -e -D -R options whose deltas differ in shape (see the header indicator test).
const char* const option_table[] = {"",         "-S none",   "-A", "-n", "-A -n -S none",
                                    "-W 16384", "-B 524288", "-0", "-9", "nosource"};

// Builds 60 cases: 6 inputs times 10 option rows, less the 2 skipped for shuffled-blocks, plus 2
// for the large pair.
std::vector<patch_case> patch_cases() {
  std::vector<patch_case> cases;
  for (pair_kind input :
       {pair_kind{"random-edits", 0}, pair_kind{"text-sed", 0}, pair_kind{"shuffled-blocks", 0},
        pair_kind{"empty-source", 0}, pair_kind{"empty-target", 0}, pair_kind{"identical", 0}}) {
    for (const char* options : option_table) {
      // xdelta3 takes tens of seconds to encode these two; the other inputs cover the rows.
      const std::string row = options;
      if (std::string(input.name) == "shuffled-blocks" && (row == "-B 524288" || row == "-9")) {
        continue;
      }
      cases.push_back({input, options});
    }
  }
  // The 40 MB pair: as it comes, and with source segments of 8 MiB at several offsets.
  for (const char* options : {"", "-B 524288"}) {
    cases.push_back({pair_kind{"random-edits", 40000000}, options});
  }
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// patch_case; without it a failing case would be printed as raw bytes.
void PrintTo(const patch_case& c, std::ostream* os) {
  *os << c.input.name << " [" << c.options << "]";
}

class XdeltaPatcherOptions : public ::testing::TestWithParam<patch_case> {};

// Decodes each delta twice, here and with xdelta3, and holds both results to the digest of the new
// file. If only "ours" differs, the patcher is at fault; if both differ, the delta itself is
// suspect.
TEST_P(XdeltaPatcherOptions, RebuildsTheTargetLikeXdelta3) {
  const patch_case& c = GetParam();
  scratch_dir dir;
  const std::string old_file = dir / "old", new_file = dir / "new", delta = dir / "delta";
  make_pair(c.input.name, old_file, new_file, c.input.size);
  // "nosource" is a marker of this table and not an xdelta3 option, so it must not reach the
  // command line: it empties both the source and the options. The patcher is still handed the old
  // file, and has to cope with a delta that never refers to it.
  const bool no_source = std::string(c.options) == "nosource";
  make_delta(no_source ? "" : old_file, new_file, delta, no_source ? "" : c.options);

  patch_files(old_file, delta, dir / "ours");
  ASSERT_EQ(run("xdelta3 -d -f " + (no_source ? std::string() : "-s " + quote(old_file)) + " " +
                quote(delta) + " " + quote(dir / "theirs")),
            0);
  const std::string expected = sha256(new_file);
  EXPECT_EQ(sha256(dir / "ours"), expected);
  EXPECT_EQ(sha256(dir / "theirs"), expected);
}

INSTANTIATE_TEST_SUITE_P(InputsTimesOptions, XdeltaPatcherOptions,
                         ::testing::ValuesIn(patch_cases()), case_name);

// The option table does produce the delta shapes it stands for.
TEST(XdeltaPatcher, OptionTableCoversTheHeaderForms) {
  // The indicator is a set of bits: "-S none" clears 0x01 (secondary compressor) and "-A" clears
  // 0x04 (application header), so the default 0x05 becomes 0x04, 0x01 or, with both, 0x00.
  struct row {
    const char* options;
    int indicator;
    int secondary;  // -1: none
  } rows[] = {{"", 0x05, 2},       {"-S none", 0x04, -1},
              {"-A", 0x01, 2},     {"-A -n -S none", 0x00, -1},
              {"-S djw", 0x05, 1}, {"-S fgk", 0x05, 0x10}};
  scratch_dir dir;
  make_pair("text-sed", dir / "old", dir / "new");
  for (const row& r : rows) {
    make_delta(dir / "old", dir / "new", dir / "delta", r.options);
    const auto d = read_file(dir / "delta");
    // Keeps the reads of bytes 4 and 5 below inside the data.
    ASSERT_GT(d.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(d[4]), r.indicator) << r.options;
    // The compressor id follows the indicator only when bit 0x01 is set; otherwise byte 5 belongs
    // to something else and is not compared.
    if (r.secondary >= 0) {
      EXPECT_EQ(static_cast<unsigned char>(d[5]), r.secondary) << r.options;
    }
  }
}

// Each of the four deltas uses a feature the patcher refuses. "plain" is only the input from which
// the tamper commands make their two, and is not patched itself.
TEST(XdeltaPatcher, RefusesOtherCompressorsCodeTablesAndTargetWindows) {
  scratch_dir dir;
  make_pair("text-sed", dir / "old", dir / "new");
  make_delta(dir / "old", dir / "new", dir / "plain", "");
  ASSERT_EQ(run(fixture_tool() + " tamper codetable --in " + quote(dir / "plain") + " --out " +
                quote(dir / "codetable")),
            0);
  ASSERT_EQ(run(fixture_tool() + " tamper target-window --in " + quote(dir / "plain") + " --out " +
                quote(dir / "target-window")),
            0);
  make_delta(dir / "old", dir / "new", dir / "djw", "-S djw");
  make_delta(dir / "old", dir / "new", dir / "fgk", "-S fgk");

  for (const char* name : {"djw", "fgk", "codetable", "target-window"}) {
    // Created anew for each delta, so that the log text checked below belongs to this one alone.
    log_capture log;
    try {
      patch_files(dir / "old", dir / name, dir / "out");
      ADD_FAILURE() << name << " was accepted";
    } catch (const xdelta_exception& e) {
      // rfind(text, 0) == 0 means "starts with"; the rest of the message may vary.
      EXPECT_EQ(std::string(e.what()).rfind("XDelta library error ", 0), 0u) << e.what();
      const std::string logged = log.take();
      EXPECT_EQ(logged.rfind("error|XDelta3 stream decode error ", 0), 0u) << logged;
    }
  }
}

TEST(XdeltaPatcher, DeltaAgainstAnotherSourceFailsOrGivesAnotherDigest) {
  scratch_dir dir;
  make_pair("random-edits", dir / "old", dir / "new");
  make_delta(dir / "old", dir / "new", dir / "delta", "");
  // Same size, other bytes: the copies read the wrong data.
  make_pair("identical", dir / "other", dir / "unused", std::filesystem::file_size(dir / "old"), 2);
  // This call stands outside EXPECT_THROW, so an exception here would fail the test: a wrong
  // source of the right size goes through quietly, and only comparing digests reveals it.
  patch_files(dir / "other", dir / "delta", dir / "out");
  EXPECT_NE(sha256(dir / "out"), sha256(dir / "new"));
  // Shorter: the source segment runs past its end.
  std::filesystem::resize_file(dir / "other", 100000);
  EXPECT_THROW(patch_files(dir / "other", dir / "delta", dir / "out"), xdelta_exception);
}

TEST(XdeltaPatcher, EmptyDeltaGivesOneProgressAndAnEmptyTarget) {
  scratch_dir dir;
  write_file(dir / "old", {'a', 'b'});
  write_file(dir / "delta", {});
  // An empty delta is not treated as a truncated header: the single read reports 0 bytes and
  // nothing is written.
  EXPECT_EQ(patch_files(dir / "old", dir / "delta", dir / "out"), std::vector<unsigned long>{0});
  EXPECT_EQ(std::filesystem::file_size(dir / "out"), 0u);
}

TEST(XdeltaPatcher, DeltaOfTwoFullChunksEndsWithAnEmptyOne) {
  scratch_dir dir;
  make_pair("text-sed", dir / "old", dir / "new");
  make_delta(dir / "old", dir / "new", dir / "delta", "", 32768);
  ASSERT_EQ(std::filesystem::file_size(dir / "delta"), 32768u);
  // Progress is the running total of delta bytes read in chunks of 16384. A full chunk does not
  // show that the input is over, so a third, empty read follows and repeats the total.
  EXPECT_EQ(patch_files(dir / "old", dir / "delta", dir / "out"),
            (std::vector<unsigned long>{16384, 32768, 32768}));
  EXPECT_EQ(sha256(dir / "out"), sha256(dir / "new"));
}

TEST(XdeltaPatcher, ReadsTheFirstSourceBlockAfterTheShortLastOne) {
  scratch_dir dir;
  // A fixed seed makes each run the same, and random bytes leave the encoder no accidental
  // matches, so the copies come from the places intended below.
  std::mt19937 rng(5);
  std::vector<char> old_data(100000);
  for (char& c : old_data) {
    c = static_cast<char>(rng());
  }
  // Window 0 copies the short last block (100000 = 6 * 16384 + 1696); the last window copies
  // block 0. The source stream hits its end in between.
  std::vector<char> new_data(old_data.begin() + 6 * 16384, old_data.end());
  for (int i = 0; i < 20000; ++i) {
    new_data.push_back(static_cast<char>(rng()));
  }
  // The target is 1696 + 20000 + 16384 = 38080 bytes, so the copy of block 0 starts at 21696 and
  // runs into the third window. A short read leaves eofbit and failbit set on the stream, and a
  // seek back to 0 fails until failbit is cleared.
  new_data.insert(new_data.end(), old_data.begin(), old_data.begin() + 16384);
  write_file(dir / "old", old_data);
  write_file(dir / "new", new_data);
  make_delta(dir / "old", dir / "new", dir / "delta", "-W 16384");

  patch_files(dir / "old", dir / "delta", dir / "out");
  EXPECT_EQ(read_file(dir / "out"), new_data);
}

// A delta cut anywhere: inside the header or a window it throws; exactly between windows it is a
// shorter valid delta and gives whole windows of the target (the digest check rejects those).
TEST(XdeltaPatcher, TruncatedDeltaThrowsInsideWindowsAndNeverCrashes) {
  scratch_dir dir;
  make_pair("text-sed", dir / "old", dir / "new", 120000);
  make_delta(dir / "old", dir / "new", dir / "delta", "-W 16384");
  const auto delta = read_file(dir / "delta");
  const auto old_data = read_file(dir / "old");
  const auto new_data = read_file(dir / "new");
  // Makes sure that there are at least six windows, so the loop meets real boundaries between
  // them.
  ASSERT_GT(new_data.size(), 5u * 16384);

  int quiet = 0;
  const std::string old_text(old_data.data(), old_data.size());
  // Tries each proper prefix. Length 0 has its own test, and the full length is not a truncation.
  // String streams spare a file per cut.
  for (std::size_t cut = 1; cut < delta.size(); ++cut) {
    std::istringstream src(old_text);
    std::istringstream patch(std::string(delta.data(), cut));
    std::ostringstream out;
    try {
      xdelta_patcher().patch(&src, &patch, &out, {});
      const std::string got = out.str();
      // A quiet result must consist of whole windows, possibly none, that match the start of the
      // target; a partly decoded window must never be written.
      EXPECT_EQ(got.size() % 16384, 0u) << "cut at " << cut;
      EXPECT_LT(got.size(), new_data.size());
      EXPECT_EQ(got, std::string(new_data.data(), got.size()));
      ++quiet;
    } catch (const xdelta_exception& e) {
      // Only this message counts as a proper truncation error. Another type of exception would
      // escape the handler and fail the test.
      EXPECT_NE(std::string(e.what()).find("unexpected end of delta"), std::string::npos)
          << "cut at " << cut << ": " << e.what();
    }
  }
  // One quiet cut per window boundary after the first window (and the header's end).
  EXPECT_GE(quiet, static_cast<int>(new_data.size() / 16384) - 1);
  // For a target of 120000 bytes the quotient is 7, so 6 to 8 quiet cuts pass: 7 boundaries
  // between 8 windows, and the end of the header.
  EXPECT_LT(quiet, static_cast<int>(new_data.size() / 16384) + 2);
}

// Accepts a fixed number of bytes, then fails like a full disk.
class full_disk : public std::streambuf {
 public:
  explicit full_disk(std::streamsize room) : room_(room) {}

 protected:
  // Takes what still fits and returns the shorter count, which makes ostream::write set badbit on
  // the stream instead of throwing.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    const std::streamsize taken = std::min(n, room_);
    room_ -= taken;
    return taken;
  }
  int_type overflow(int_type) override { return traits_type::eof(); }

 private:
  std::streamsize room_;
};

TEST(XdeltaPatcher, FailedTargetWriteThrows) {
  scratch_dir dir;
  make_pair("random-edits", dir / "old", dir / "new");
  make_delta(dir / "old", dir / "new", dir / "delta", "-W 65536");
  std::ifstream src(dir / "old", std::ios::binary);
  std::ifstream patch(dir / "delta", std::ios::binary);
  // The limit falls inside the second window (bytes 65536 to 131071), so one window can be written
  // before the failure.
  full_disk buffer(100000);
  std::ostream out(&buffer);
  log_capture log;
  EXPECT_THROW(xdelta_patcher().patch(&src, &patch, &out, {}), xdelta_exception);
  EXPECT_NE(log.take().find("XDelta3 target write failed"), std::string::npos);
}

// A null source must be reported as a failed initialisation, with exactly this text, before the
// empty delta can pass as a valid one.
TEST(XdeltaPatcher, MissingSourceFailsToInitialise) {
  std::istringstream patch("");
  std::ostringstream out;
  try {
    xdelta_patcher().patch(nullptr, &patch, &out, {});
    FAIL() << "no exception";
  } catch (const xdelta_exception& e) {
    EXPECT_STREQ(e.what(), "Failed to initialize XDelta3");
  }
}

TEST(XdeltaPatcher, ExceptionIsOutsideTheIoFamily) {
  static_assert(std::is_base_of_v<std::runtime_error, xdelta_exception>);
  const xdelta_exception e("text");
  EXPECT_STREQ(e.what(), "text");
}

// Peak memory is one window and its sections, whatever the size of the files (32 MiB here are four
// 8 MiB windows). Measured from outside with /usr/bin/time -v on a small driver; the 64 MiB to
// 1 GiB sizes are the benchmark's.
TEST(XdeltaPatcher, PeakMemoryStaysBelow64MiB) {
  scratch_dir dir;
  make_pair("moved-blocks", dir / "old", dir / "new", 32u << 20);
  make_delta(dir / "old", dir / "new", dir / "delta", "");
  // A process of its own keeps the memory of the test program out of the figure. time writes its
  // report to stderr, hence the redirection to a file.
  const std::string cmd = "/usr/bin/time -v " + quote(XDELTA_PATCH_DRIVER) + " " +
                          quote(dir / "old") + " " + quote(dir / "delta") + " " +
                          quote(dir / "out") + " 2>" + quote(dir / "time.txt");
  ASSERT_EQ(run(cmd), 0) << read_file(dir / "time.txt").data();
  const auto report = read_file(dir / "time.txt");
  const std::string text(report.begin(), report.end());
  const auto at = text.find("Maximum resident set size (kbytes): ");
  ASSERT_NE(at, std::string::npos) << text;
  // 36 is the length of the label searched for above, so the substring starts at the number; stol
  // stops at the line's end.
  const long kib = std::stol(text.substr(at + 36));
  EXPECT_LT(kib, 64 * 1024) << "peak RSS " << kib << " KiB";
  ASSERT_EQ(run("xdelta3 -d -f -s " + quote(dir / "old") + " " + quote(dir / "delta") + " " +
                quote(dir / "theirs")),
            0);
  EXPECT_EQ(sha256(dir / "out"), sha256(dir / "new"));
  EXPECT_EQ(sha256(dir / "theirs"), sha256(dir / "new"));
}

}  // namespace
