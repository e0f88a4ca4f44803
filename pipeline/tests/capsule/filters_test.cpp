/*
 * Tests the stages a capsule's bytes go through: reading and writing files, AES-GCM decryption and
 * xz decompression. A stage sits on a shared file_reader: the test calls read() on the reader,
 * then next() on the stage until it gives false, taking the stage's buffer each time. Expected
 * results come from other implementations, namely the openssl and xz programs and Python, so an
 * error shared by packer and unpacker would still show. Inputs are seeded, which keeps runs
 * repeatable, and live in scratch folders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capsule/decompression_transfo.h"
#include "capsule/decrypt_transfo.h"
#include "capsule/evp_decryptor.h"
#include "capsule/file_io.h"
#include "capsule/io_exception.h"
#include "capsule/xz_decompression.h"
#include "fixture.h"
#include "kelv/common_protocol/updates.pb.h"
#include "utils/base64.h"
#include "utils/string.h"

namespace {

using namespace kelv::pipeline;
using namespace kelv::pipeline::testing;
using bytes = std::vector<std::uint8_t>;

// Four bytes per draw: the tests ask for up to 20 MB in programs built at -O0.
bytes random_bytes(std::size_t n, unsigned seed) {
  // The standard fixes the output of mt19937, so a seed gives the same bytes on each platform.
  std::mt19937 random(seed);
  bytes out(n);
  for (std::size_t i = 0; i < n; i += 4) {
    const std::uint32_t draw = random();
    // Takes the draw's low byte first and stops at the end of the output: with n = 10 the third
    // draw starts at 8 and gives only two bytes.
    for (std::size_t j = 0; j < 4 && i + j < n; ++j)
      out[i + j] = static_cast<std::uint8_t>(draw >> (8 * j));
  }
  return out;
}

void save(const std::string& path, const bytes& data) {
  write_file(path, std::vector<char>(data.begin(), data.end()));
}

bytes load(const std::string& path) {
  const std::vector<char> data = read_file(path);
  return bytes(data.begin(), data.end());
}

// Builds a key the way the decryption stage expects it, with the raw bytes in base64. Version 1 is
// the default because the stage refuses version 2, as a later test shows.
kelv::protocol::updates::Key key_message(const std::string& name, const bytes& key_bytes,
                                         int version = 1) {
  kelv::protocol::updates::Key key;
  key.set_name(name);
  key.set_version(version);
  key.set_key(utils::encoding::base64::Encode(key_bytes));
  return key;
}

// --- file layer -----------------------------------------------------------------------------

TEST(file_reader_test, DeliversChunksAndReportsTheEndOnTheReadAfterAShortOne) {
  scratch_dir dir;
  save(dir / "ten", random_bytes(10, 1));
  file_reader reader(dir / "ten", 1048576);
  std::vector<std::size_t> sizes;
  // Ten bytes read by fours give 4, 4 and 2; the fourth read answers false.
  while (reader.read(4)) {
    ASSERT_TRUE(reader.next());
    // One read() makes one piece available, so a second next() has nothing to give until read() is
    // called again.
    EXPECT_FALSE(reader.next());
    sizes.push_back(reader.buffer().size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2}));
  EXPECT_FALSE(reader.next());

  file_reader empty_read(dir / "ten", 16);
  // Before the first read the buffer already has the size given to the constructor.
  EXPECT_EQ(empty_read.buffer().size(), 16u);
  // Asking for zero bytes succeeds with an empty piece, so an empty buffer alone does not mean the
  // end of the file.
  ASSERT_TRUE(empty_read.read(0));
  ASSERT_TRUE(empty_read.next());
  EXPECT_TRUE(empty_read.buffer().empty());
}

TEST(file_reader_test, ReadsLittleEndianLengthsAndRefusesShortOnes) {
  scratch_dir dir;
  save(dir / "six", {0x06, 0x05, 0x21, 0x20, 0xAA, 0xBB});
  file_reader reader(dir / "six", 0);
  // The bytes 06 05 21 20, lowest first, make 0x20210506; the two left over are too few for
  // another length.
  EXPECT_EQ(reader.read_size(), 0x20210506u);
  EXPECT_EQ(thrown_text([&] { reader.read_size(); }), "Failed to read_size");
  // The two bytes were consumed by the failed read.
  ASSERT_TRUE(reader.read(4));
  EXPECT_TRUE(reader.buffer().empty());
}

// Readers follow a file another thread is still writing, told of each write or looking again on
// their own: read() gets whole pieces and read_some() what is there, and the end of the file comes
// only once the writer is done. A writer that gives up ends a waiting read with "Read aborted".
TEST(file_reader_test, FollowsAGrowingFileUntilItsWriterIsDone) {
  // Runs once with readers that look again every millisecond and once with an interval of 0, where
  // they depend on the writer's grew() calls.
  for (const bool polled : {false, true}) {
    SCOPED_TRACE(polled ? "polled" : "told");
    scratch_dir dir;
    const bytes data = random_bytes(200000, 3);
    save(dir / "growing", {});
    auto growth = std::make_shared<growing_file>(std::chrono::milliseconds(polled ? 1 : 0));
    std::thread writer([&] {
      std::ofstream out(dir / "growing", std::ios::binary);
      // Steps of 7001 bytes do not divide the 65536-byte reads, so a whole piece has to be
      // gathered from about ten writes.
      for (std::size_t at = 0; at < data.size(); at += 7001) {
        const std::size_t n = std::min<std::size_t>(7001, data.size() - at);
        out.write(reinterpret_cast<const char*>(data.data() + at), static_cast<std::streamsize>(n));
        // The bytes must reach the file before the readers are told, or a woken reader would look
        // and find nothing new.
        out.flush();
        if (!polled) growth->grew();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // Only this makes the end of the file final; without it the readers would keep waiting for
      // more.
      growth->end();
    });
    file_reader whole(dir / "growing", 0, growth);
    file_reader some(dir / "growing", 0, growth);
    bytes by_whole, by_some;
    std::vector<std::size_t> whole_sizes;
    // The file may still be empty here, so this also waits for its first four bytes. They are
    // consumed, which is why `by_whole` is later compared from offset 4.
    EXPECT_EQ(whole.read_size(), static_cast<std::uint32_t>(data[0]) | data[1] << 8 |
                                     data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24);
    while (whole.read(65536) && whole.next()) {
      whole_sizes.push_back(whole.buffer().size());
      by_whole.insert(by_whole.end(), whole.buffer().begin(), whole.buffer().end());
    }
    bool empty_piece = false;
    while (some.read_some(65536) && some.next()) {
      // An empty piece is acceptable only once all the data has arrived; earlier it would mean
      // that read_some() came back without waiting for bytes.
      empty_piece = empty_piece || (some.buffer().empty() && by_some.size() < data.size());
      by_some.insert(by_some.end(), some.buffer().begin(), some.buffer().end());
    }
    // The checks before this line are EXPECTs on purpose of control flow: an ASSERT would leave
    // the function with the thread still joinable, and its destructor would end the program.
    writer.join();
    EXPECT_EQ(by_whole, bytes(data.begin() + 4, data.end()));
    // After the four length bytes 199996 remain: three pieces of 65536 make 196608, and 3388 are
    // left.
    EXPECT_EQ(whole_sizes, (std::vector<std::size_t>{65536, 65536, 65536, 3388}));
    EXPECT_EQ(by_some, data);
    EXPECT_FALSE(empty_piece);
  }
  scratch_dir dir;
  save(dir / "cut", {1, 2});
  auto growth = std::make_shared<growing_file>();
  file_reader reader(dir / "cut", 0, growth);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    growth->abort();
  });
  // Two bytes are there and 16 are wanted, so the read waits until the writer gives up; it throws
  // instead of passing the two bytes off as a short last piece.
  EXPECT_EQ(thrown_text([&] { reader.read(16); }), "Read aborted");
  writer.join();
}

TEST(file_reader_test, OpenFailuresAndWrites) {
  scratch_dir dir;
  EXPECT_EQ(thrown_text([&] { file_reader(dir / "missing", 0); }), "Failed to open file");
  EXPECT_EQ(thrown_text([&] { file_writer(dir / "no/folder"); }), "Failed to open file");
  {
    // The inner scope destroys the writer, so its buffered bytes are in the file before it is
    // loaded. The empty write must add nothing.
    file_writer writer(dir / "out");
    writer.write({1, 2, 3});
    writer.write({});
  }
  EXPECT_EQ(load(dir / "out"), (bytes{1, 2, 3}));
  // Linux's /dev/full opens normally but fails writes for lack of space; where it does not exist
  // this part is skipped.
  if (::access("/dev/full", W_OK) == 0) {
    file_writer full("/dev/full");
    const std::string text = thrown_text([&] {
      // With buffering, a failure may surface only on a later write, so a second one follows and
      // either may throw.
      full.write(bytes(1 << 20, 0));
      full.write(bytes(1 << 20, 0));
    });
    EXPECT_EQ(text.rfind("Write error:", 0), 0u) << text;
  }
}

// --- decryption -----------------------------------------------------------------------------

TEST(decryption_test, ForgeIvIsOpensslPbkdf2HmacSha512) {
  for (const std::string password : {"", "d2c1f0a9", "a text with blanks"}) {
    SCOPED_TRACE(password);
    const std::string expected = kelv::testing::shell(
        "openssl kdf -keylen 32 -kdfopt digest:SHA512 -kdfopt pass:" + quote(password) +
        " -kdfopt salt:key-name -kdfopt iter:1000 PBKDF2");
    std::string openssl_hex;
    // openssl prints upper-case digits with separators; keeping only hex digits in lower case
    // makes the text comparable with Python's hex().
    for (char c : expected) {
      if (std::isxdigit(static_cast<unsigned char>(c))) openssl_hex += std::tolower(c);
    }
    const std::string forge_hex =
        python("print(f.record_iv(" + std::string(password.empty() ? "''" : "'" + password + "'") +
               ", 'key-name').hex(), end='')");
    EXPECT_EQ(forge_hex, openssl_hex);
    EXPECT_EQ(forge_hex.size(), 64u);
  }
}

// A record read as the capsule reader reads data: chunks of 1 MiB through one cipher context.
TEST(decryption_test, ChunkedRecordDecryptsAsTheWhole) {
  scratch_dir dir;
  const bytes key_bytes = random_bytes(16, 2);
  const bytes cipher = random_bytes(20000000, 3);
  save(dir / "record", cipher);
  const auto key = key_message("k", key_bytes);

  auto reader = std::make_shared<file_reader>(dir / "record", 1048576);
  decrypt_transfo stage(key, "sha text", reader);
  bytes chunked;
  std::vector<std::size_t> pieces;
  // The outer loop pulls the next 1 MiB from the file, and the inner one drains the stage before
  // the reader's buffer is filled again.
  while (reader->read(0x100000)) {
    while (stage.next()) {
      chunked.insert(chunked.end(), stage.buffer().begin(), stage.buffer().end());
      pieces.push_back(stage.buffer().size());
    }
  }
  // 19 pieces of 1048576 bytes make 19922944, which leaves 77056 of the 20000000.
  std::vector<std::size_t> expected(19, 1048576);
  expected.push_back(77056);
  EXPECT_EQ(pieces, expected);

  // The whole record at once, with the IV the forge derives.
  const bytes iv = [&] {
    const std::string text = python("print(f.record_iv('sha text', 'k').hex(), end='')");
    const std::string raw = utils::string::DecodeHex(text);
    return bytes(raw.begin(), raw.end());
  }();
  evp_decryptor whole;
  // No tag is given, which is enough here because only update() is called; the tag matters in
  // final_update().
  whole.initialize(std::string(key_bytes.begin(), key_bytes.end()),
                   std::string(iv.begin(), iv.end()), "");
  // Compared inside EXPECT_TRUE so that a failure does not print 20 MB of bytes.
  EXPECT_TRUE(chunked == whole.update(cipher));

  // Another record text gives another IV and so other bytes.
  auto again = std::make_shared<file_reader>(dir / "record", 0);
  decrypt_transfo other(key, "other text", again);
  ASSERT_TRUE(again->read(64));
  ASSERT_TRUE(other.next());
  EXPECT_NE(other.buffer(), bytes(chunked.begin(), chunked.begin() + 64));
}

TEST(decryption_test, TwelveByteIvMatchesOpensslCounterMode) {
  scratch_dir dir;
  const bytes plain = random_bytes(100000, 4);
  save(dir / "plain", plain);
  const std::string key = "00112233445566778899aabbccddeeff";
  const std::string iv = "cafebabefacedbaddecaf888";
  // GCM with a 96-bit IV encrypts with the counter blocks IV || 2, IV || 3, ...
  ASSERT_EQ(run("openssl enc -aes-128-ctr -K " + key + " -iv " + iv + "00000002 -in " +
                quote(dir / "plain") + " -out " + quote(dir / "cipher")),
            0);
  evp_decryptor decryptor;
  decryptor.initialize_from_hex(key, iv, "");
  const bytes cipher = load(dir / "cipher");
  // 50001 is 3125 blocks of 16 bytes plus one, so the second update has to go on in the middle of
  // a key stream block.
  const std::string half(cipher.begin(), cipher.begin() + 50001);
  const std::string rest(cipher.begin() + 50001, cipher.end());
  std::string out = decryptor.update(half);
  out += decryptor.update(rest);
  const std::string expected(plain.begin(), plain.end());
  ASSERT_EQ(out.size(), expected.size());
  // Reports the position of the first wrong byte on failure, which tells a bad start from a slip
  // at the 50001 seam.
  EXPECT_EQ(std::mismatch(out.begin(), out.end(), expected.begin()).first - out.begin(),
            static_cast<long>(out.size()));
  // Three hex digits do not make whole bytes, so the text is refused.
  EXPECT_THROW(decryptor.initialize_from_hex(key, "abc", ""), std::runtime_error);
}

TEST(decryption_test, FinalUpdateChecksTheTag) {
  const std::string key = "000102030405060708090a0b0c0d0e0f";
  const std::string iv = "101112131415161718191a1b";
  // AESGCM appends the 16-byte tag to the ciphertext; the script prints the two apart, with a
  // space between them.
  const std::string result = python(
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM; "
      "c = AESGCM(bytes.fromhex('" +
      key + "')).encrypt(bytes.fromhex('" + iv +
      "'), b'authenticated text', None); print(c[:-16].hex(), c[-16:].hex(), end='')");
  const std::string cipher = result.substr(0, result.find(' '));
  std::string tag = result.substr(result.find(' ') + 1);

  evp_decryptor good;
  good.initialize_from_hex(key, iv, tag);
  // The plain text comes out before its tag has been checked. Only final_update() settles whether
  // it is authentic, and it adds no bytes of its own.
  EXPECT_EQ(good.update(utils::string::DecodeHex(cipher)), "authenticated text");
  EXPECT_EQ(good.final_update(), "");

  // Picks a digit that surely differs from the present one, so exactly one hex digit of the tag is
  // wrong.
  tag[0] = tag[0] == '0' ? '1' : '0';
  evp_decryptor flipped;
  flipped.initialize_from_hex(key, iv, tag);
  flipped.update(utils::string::DecodeHex(cipher));
  EXPECT_EQ(thrown_text([&] { flipped.final_update(); }), "Failed to verify decrypted data!");

  evp_decryptor untagged;
  // An empty tag passes initialization and fails only at the final step.
  untagged.initialize_from_hex(key, iv, "");
  untagged.update(utils::string::DecodeHex(cipher));
  EXPECT_EQ(thrown_text([&] { untagged.final_update(); }), "Failed to set mac during decryption!");

  evp_decryptor never_initialized;
  EXPECT_EQ(thrown_text([&] { never_initialized.update(std::string("x")); }),
            "Failed to update decryption!");
}

TEST(decryption_test, RefusesKeysItCannotUse) {
  scratch_dir dir;
  save(dir / "f", {1, 2, 3});
  auto reader = std::make_shared<file_reader>(dir / "f", 0);
  struct key_case {
    kelv::protocol::updates::Key key;
    const char* text;
  };
  auto bad_base64 = key_message("k", random_bytes(16, 5));
  // "@" is outside the base64 alphabet, so the decoder's own error is expected to come through
  // unchanged.
  bad_base64.set_key("@@@@");
  const key_case cases[] = {
      {key_message("k", random_bytes(16, 5), 2), "Unsupported key version"},
      {key_message("k", random_bytes(15, 5)), "Access key is not 16 bytes long"},
      {key_message("k", random_bytes(32, 5)), "Access key is not 16 bytes long"},
      {bad_base64, "Invalid characters in the first two positions."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The constructor itself refuses the key, before anything is read. Both 15 and 32 bytes fail,
    // so the length must be exactly 16.
    EXPECT_EQ(thrown_text([&] { decrypt_transfo(c.key, "", reader); }), c.text);
  }
  // The cipher class checks the key length itself as well, with its own exception type.
  EXPECT_THROW(evp_decryptor().initialize(std::string(15, 'k'), std::string(12, 'i'), ""),
               evp_exception);
}

// --- xz -------------------------------------------------------------------------------------

struct xz_case {
  const char* name;
  const char* make;  // shell line; $IN the input, $OUT the .xz file
};

TEST(xz_test, FileToFileEqualsXzDecompression) {
  scratch_dir dir;
  const std::string text = python(
      "import random; r = random.Random(7); "
      "print(''.join(r.choice(['depot ', 'capsule ', 'key\\n', 'a', 'b']) "
      "for _ in range(700000)), end='')");
  write_file(dir / "in", std::vector<char>(text.begin(), text.end()));
  // The presets are the first two cases' point; the other two make their form at the quickest.
  const xz_case cases[] = {
      {"default", "xz -T1 -6 -c \"$IN\" > \"$OUT\""},
      {"extreme", "xz -T1 -9e -c \"$IN\" > \"$OUT\""},
      {"no check", "xz -T1 -0 --check=none -c \"$IN\" > \"$OUT\""},
      {"two streams",
       "xz -T1 -0 -c \"$IN\" > a.xz && head -c 1000 \"$IN\" | xz -T1 -0 -c > b.xz && "
       "cat a.xz b.xz > \"$OUT\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The names are relative to the scratch folder, where the two-stream case also leaves its a.xz
    // and b.xz.
    ASSERT_EQ(run("cd " + quote(dir.path()) + " && IN=in OUT=in.xz; " + c.make), 0);
    // xz unpacks joined streams one after another, so for two streams the expected file is the
    // input followed by its first 1000 bytes again.
    ASSERT_EQ(run("xz -d -c " + quote(dir / "in.xz") + " > " + quote(dir / "expected")), 0);
    std::vector<unsigned long> progress;
    std::vector<std::uint64_t> sizes_at_write;
    const std::uint64_t written = xz_decompression::decompress(
        dir / "in.xz", dir / "out", [&](unsigned long n) { progress.push_back(n); });
    EXPECT_EQ(sha256(dir / "out"), sha256(dir / "expected"));
    EXPECT_EQ(written, read_file(dir / "expected").size());
    ASSERT_FALSE(progress.empty());
    // The reported counts are running totals, so they never fall and the last equals the returned
    // size.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), written);
  }
}

// Progress comes before each write: the file never holds more than the count reported before the
// current one (the writer buffers, so it may hold less).
TEST(xz_test, ProgressPrecedesEachWrite) {
  scratch_dir dir;
  save(dir / "in", random_bytes(3 * 1048576 + 5, 8));
  ASSERT_EQ(run("xz -T1 -0 -k " + quote(dir / "in")), 0);
  std::vector<std::pair<unsigned long, std::uintmax_t>> calls;
  xz_decompression::decompress(dir / "in.xz", dir / "out", [&](unsigned long n) {
    calls.emplace_back(n, std::filesystem::file_size(dir / "out"));
  });
  // The loop compares neighbouring calls, so with too few reports it would check little or
  // nothing.
  ASSERT_GE(calls.size(), 4u);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    // The file size seen in a call may not exceed the total of the call before it; a larger one
    // would mean that the current piece was written before it was reported.
    EXPECT_LE(calls[i].second, calls[i - 1].first) << i;
    EXPECT_LT(calls[i - 1].first, calls[i].first) << i;
  }
  EXPECT_EQ(calls.back().first, 3u * 1048576 + 5);
}

TEST(xz_test, BadDataAndIgnoredChecks) {
  scratch_dir dir;
  const bytes plain = random_bytes(200000, 9);
  save(dir / "in", plain);
  ASSERT_EQ(run("xz -T1 --check=crc64 -k " + quote(dir / "in")), 0);
  bytes packed = load(dir / "in.xz");
  // The block's CRC64 sits just before the index, whose size the stream footer gives.
  const std::size_t footer = packed.size() - 12;
  // The 12-byte footer starts with a four-byte CRC32, so the index size follows at offset 4,
  // lowest byte first. It is stored in units of four bytes less one: a stored 1 means 8 bytes.
  const std::uint32_t backward = packed[footer + 4] | packed[footer + 5] << 8 |
                                 packed[footer + 6] << 16 | packed[footer + 7] << 24;
  // Steps back from the footer over the index and then over the 8 bytes of the CRC64, landing on
  // the checksum's first byte.
  const std::size_t check = footer - (backward + 1) * 4 - 8;
  packed[check + 3] ^= 0xFF;
  save(dir / "crc.xz", packed);
  ASSERT_NE(run("xz -t " + quote(dir / "crc.xz") + " 2>/dev/null"), 0);  // xz itself refuses it
  // The damaged checksum does not stop the decoder: it returns the full size, and the content is
  // unchanged because only the check was altered.
  EXPECT_EQ(xz_decompression::decompress(dir / "crc.xz", dir / "out", {}), plain.size());
  EXPECT_EQ(load(dir / "out"), plain);

  struct bad_case {
    const char* name;
    bytes data;
    const char* text;
  };
  const bytes whole = load(dir / "in.xz");
  const bad_case cases[] = {
      {"plain bytes",
       {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't', '!', '!', '!'},
       "LZMA Decompressor: File format not recognized, ensure this is a .xz file!"},
      {"cut", bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size()) - 30),
       "LZMA Decompressor: File data is truncated/incomplete!"},
      {"empty", {}, "LZMA Decompressor: File data is truncated/incomplete!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(dir / "bad.xz", c.data);
    // Each case throws from decompress() itself. An empty file counts as cut short, not as an
    // unknown format.
    EXPECT_EQ(thrown_text([&] { xz_decompression::decompress(dir / "bad.xz", dir / "out", {}); }),
              c.text);
  }
}

// A download cut anywhere ends short of its stream; the whole file, one or two streams, ends one.
TEST(xz_test, OnlyAWholeStreamEndsAStream) {
  scratch_dir dir;
  save(dir / "in", random_bytes(300000, 11));
  ASSERT_EQ(run("cd " + quote(dir.path()) + " && xz -T1 -0 -k in && head -c 1000 in | xz -T1 -0 " +
                "-c > b.xz && cat in.xz b.xz > two.xz"),
            0);
  const bytes whole = load(dir / "in.xz");
  EXPECT_TRUE(xz_decompression::ends_a_stream(dir / "in.xz"));
  EXPECT_TRUE(xz_decompression::ends_a_stream(dir / "two.xz"));
  EXPECT_FALSE(xz_decompression::ends_a_stream(dir / "missing.xz"));
  // The cuts cover nothing at all, the 12-byte stream header alone, one byte less than header and
  // footer need together, half the file, and all but the last byte.
  for (const std::size_t kept :
       {std::size_t{0}, std::size_t{12}, std::size_t{23}, whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE(kept);
    save(dir / "cut.xz", bytes(whole.begin(), whole.begin() + static_cast<long>(kept)));
    EXPECT_FALSE(xz_decompression::ends_a_stream(dir / "cut.xz"));
  }
}

TEST(xz_test, FinalizeTwiceAndUnknownCompression) {
  xz_decompression decoder;
  // A decoder that never got data can be finalized once; the second call is refused with the state
  // in its message.
  decoder.finalize();
  EXPECT_EQ(thrown_text([&] { decoder.finalize(); }), "Invalid state 3");

  scratch_dir dir;
  save(dir / "f", {1});
  auto reader = std::make_shared<file_reader>(dir / "f", 0);
  // The compression name is checked in the constructor, so an unknown one fails before any data is
  // read.
  EXPECT_EQ(thrown_text([&] { decompression_transfo("gz", reader); }), "Unsupported compression");
}

}  // namespace
