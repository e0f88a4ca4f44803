/*
 * Checks the byte form of a message and how a reader turns a byte stream back into messages.
 * Records come from Serialize, are then cut, joined or damaged, and go through the Message
 * constructor, MakeMessage or Parse. Parse collects finished messages in the reader, where Size
 * counts them and Pop takes them out in arrival order. The last test replays stored fuzz inputs
 * through the fuzz helper and compares the number of messages each one yields.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "ipc/fuzz/reader_input.h"
#include "ipc/message.h"
#include "ipc/message_reader.h"
#include "support/files.h"

using kelv::ipc::Message;
using kelv::ipc::MessageReader;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes record(const std::string& protocol, const std::string& payload) {
  return Message::Serialize(protocol, payload);
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Resident memory of this process in KiB. stol skips the blanks after the label and stops before
// the unit; -1 means that no such line was found.
long vm_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

TEST(IpcMessageTest, WireFormAndItsRefusals) {
  // Each field follows its length, four bytes with the highest first: 1 and 'p' (0x70), then 2 and
  // "ab".
  EXPECT_EQ(record("p", "ab"), (Bytes{0, 0, 0, 1, 0x70, 0, 0, 0, 2, 0x61, 0x62}));
  EXPECT_EQ(Message(std::string_view("p"), std::string_view("ab")).Serialize(), record("p", "ab"));
  EXPECT_EQ(kelv::ipc::helpers::Serialize("ab"), (Bytes{0, 0, 0, 2, 0x61, 0x62}));
  // An empty field gives an empty buffer, not a record with a zero length, which readers refuse.
  EXPECT_TRUE(record("", "ab").empty());
  EXPECT_TRUE(record("p", "").empty());

  // A field of 4 GiB has no wire form; nothing is allocated for it.
  const std::size_t huge = (std::size_t(1) << 32);
  // Maps address space without reserving memory, so the 4 GiB view is cheap as long as nobody
  // reads it. Its size is one more than the largest 32-bit length, 0xFFFFFFFF.
  void* map = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  EXPECT_TRUE(
      Message::Serialize("p", std::string_view(static_cast<const char*>(map), huge)).empty());
  ::munmap(map, huge);

  const Bytes good = record("p", "abc");
  // The good record has 4 + 1 + 4 + 3 = 12 bytes. Its first 5 end right after the protocol, so the
  // payload is absent; its first 8 end inside the payload's length, so it is partial. A zero
  // length counts as partial too, even with bytes behind it.
  struct {
    Bytes buffer;
    const char* text;
  } refused[] = {
      {{}, "Empty buffer"},
      {{0, 0, 0, 0, 0, 0, 0, 1, 'a'}, "Partial buffer (protocol is partial)"},
      {Bytes(good.begin(), good.begin() + 5), "Partial buffer (payload is absent)"},
      {Bytes(good.begin(), good.begin() + 8), "Partial buffer (payload is partial)"},
      {{0, 0, 0, 1, 'p', 0, 0, 0, 0, 'a'}, "Partial buffer (payload is partial)"},
  };
  for (const auto& c : refused) {
    try {
      Message message(c.buffer);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // Bytes after a complete record do not make the constructor fail and do not enter the
  // comparison.
  Bytes trailing = good;
  trailing.push_back(9);
  EXPECT_EQ(Message(trailing), Message(std::string_view("p"), std::string_view("abc")));
  EXPECT_NE(Message(std::string_view("p"), std::string_view("abc")),
            Message(std::string_view("q"), std::string_view("abc")));
  EXPECT_NE(Message(std::string_view("p"), std::string_view("abc")),
            Message(std::string_view("p"), std::string_view("abd")));

  MessageReader reader;
  // The size is passed in and out: too few bytes give null and leave it alone, while success sets
  // it to the bytes left over, here 14 - 12 = 2.
  std::size_t size = 3;
  EXPECT_EQ(reader.MakeMessage(good.data(), size), nullptr);
  EXPECT_EQ(size, 3u);
  const Bytes two_more = joined({good, {1, 2}});
  size = two_more.size();
  auto made = reader.MakeMessage(two_more.data(), size);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetPayloadView(), "abc");
  EXPECT_EQ(size, 2u);
  try {
    reader.MakeMessage(nullptr, size);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Buffer null pointer");
  }
}

TEST(IpcMessageReaderTest, CutsMessagesOutOfAnySplit) {
  const Bytes a = record("p", "one"), b = record("protobuf", "two"), c = record("x", "three");
  MessageReader reader;
  EXPECT_FALSE(reader.Parse({}));
  // Six bytes cover the protocol's length, 'x' and one byte of the payload's length, so the cut
  // falls inside a length field.
  const Bytes third_half(c.begin(), c.begin() + 6);
  EXPECT_TRUE(reader.Parse(joined({a, b, third_half})));
  EXPECT_EQ(reader.Size(), 2u);
  EXPECT_TRUE(reader.Parse(Bytes(c.begin() + 6, c.end())));
  ASSERT_EQ(reader.Size(), 3u);
  EXPECT_EQ(reader.Pop().GetPayload(), "one");
  EXPECT_EQ(reader.Pop().GetProtocol(), "protobuf");
  EXPECT_EQ(reader.Pop().GetPayload(), "three");
  // Nothing was left behind: the next record alone comes out whole.
  EXPECT_TRUE(reader.Parse(a));
  EXPECT_EQ(reader.Pop().GetPayload(), "one");

  // One byte per call: Parse answers true just for the last of the 19, which completes the record.
  for (std::size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(reader.Parse({b[i]}), i + 1 == b.size()) << i;
  }
  ASSERT_EQ(reader.Size(), 1u);
  EXPECT_EQ(reader.Pop().GetPayload(), "two");

  Bytes many;
  for (int i = 0; i < 10000; ++i) {
    const Bytes r = record("p", std::to_string(i));
    many.insert(many.end(), r.begin(), r.end());
  }
  EXPECT_TRUE(reader.Parse(many));
  ASSERT_EQ(reader.Size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(reader.Pop().GetPayload(), std::to_string(i));
}

TEST(IpcMessageReaderTest, ZeroLengthBreaksTheStreamForGood) {
  for (const Bytes& bad : {Bytes{0, 0, 0, 1, 'p', 0, 0, 0, 0}, Bytes{0, 0, 0, 0}}) {
    MessageReader reader;
    // False although a message was queued: the broken stream decides the answer, and the good
    // record before it can still be popped.
    EXPECT_FALSE(reader.Parse(joined({record("p", "good"), bad})));
    EXPECT_TRUE(reader.IsBroken());
    ASSERT_EQ(reader.Size(), 1u);
    EXPECT_EQ(reader.Pop().GetPayload(), "good");
    // A hundred chunks of 1 MiB may add less than 4 MiB of resident memory, so a broken reader
    // must drop its input instead of buffering it.
    const Bytes chunk(1 << 20, 0x41);
    const long before = vm_rss_kib();
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(reader.Parse(chunk));
    EXPECT_LT(vm_rss_kib() - before, 4096);
    EXPECT_EQ(reader.Size(), 0u);
    // Even a well-formed record is refused now; being broken is permanent for this reader.
    EXPECT_FALSE(reader.Parse(record("p", "late")));
  }
  // A length that is merely large is not broken: the record may still come.
  MessageReader waiting;
  // Announces a protocol of 0x100000 bytes, 1 MiB, and brings one of them.
  EXPECT_FALSE(waiting.Parse({0, 0x10, 0, 0, 'p'}));
  EXPECT_FALSE(waiting.IsBroken());
}

TEST(IpcMessageReaderTest, FuzzSeedsReplay) {
  // Messages expected from each seed. A seed file without an entry fails the lookup, and an entry
  // without a file fails the final count, so both must change together.
  const std::map<std::string, std::size_t> popped = {
      {"one-message.bin", 1},
      {"two-and-a-half.bin", 2},
      {"zero-payload-after-good.bin", 1},
      {"zero-protocol.bin", 0},
  };
  const std::filesystem::path seeds =
      std::filesystem::path(KELV_SOURCE_DIR) / "util/src/ipc/fuzz/seeds";
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    const std::string bytes = kelv::testing::read_file(entry.path().string());
    const auto found = popped.find(entry.path().filename().string());
    ASSERT_NE(found, popped.end()) << entry.path();
    EXPECT_EQ(kelv::ipc::fuzzing::feed_reader(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()),
              found->second)
        << entry.path();
    ++replayed;
  }
  EXPECT_EQ(replayed, popped.size());
}
