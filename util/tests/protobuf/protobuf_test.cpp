/*
 * Checks the helpers that turn protobuf messages into JSON and back, read them from files, walk to
 * a nested message by path and compare two messages. The tests start from one sample, parsed by
 * the fixture from a JSON constant, or from an empty message. The fixture also captures the log,
 * and taking the records empties them, so a check on the log sees only what was written since the
 * last take. Failures are judged by the returned flag, the optional status, the captured text and
 * the untouched target together.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protobuf/compare.h"
#include "protobuf/protobuf.h"
#include "sample.pb.h"
#include "support/log_capture.h"

namespace {

namespace pb = kelv::util::protobuf;
using google::protobuf::util::MessageDifferencer;
using google::protobuf::util::Status;
using google::protobuf::util::StatusCode;

// The content of sample.txtpb in JSON form.
const char* const k_sample_json = R"({
  "title": "hello", "small": -5, "big": "9007199254740993", "blob": "AAH/Ynl0ZXM=",
  "colour": "GREEN", "flag": true,
  "a": {"b": {"k1": {"c": {"name": "deep", "count": 3}}}, "plain": 4},
  "numbers": [1, 2, 3], "leaves": {"only": {"name": "leaf", "count": 1}}
})";

class ProtobufHelpers : public ::testing::Test {
 protected:
  std::string records() { return m_log.take(); }

  // Parses strictly: unknown members and enum names in another case are refused. EXPECT_TRUE is
  // used because the ASSERT macros return without a value and so can't stand in a function that
  // returns a message.
  static kelv::test::Outer sample() {
    kelv::test::Outer message;
    EXPECT_TRUE(pb::proto_from_json_string(k_sample_json, &message, false, false));
    return message;
  }

 private:
  kelv::testing::log_capture m_log;
};

// A file that can't be opened gives an empty string, since the stream iterators then meet the end
// at once; the caller has to check for that.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(ProtobufHelpers, JsonReadsToTheBytesProtocEncodes) {
  const kelv::test::Outer message = sample();
  const std::string expected = read_file(KELV_PROTOBUF_FIXTURE);
  ASSERT_FALSE(expected.empty());
  // Comparing raw bytes works because each map in the sample holds a single entry; protobuf
  // doesn't promise an order for the entries of larger maps.
  EXPECT_EQ(message.SerializeAsString(), expected);

  const std::string text = pb::to_string(message, false, false);
  // 9007199254740993 is 2^53 + 1, which a double can't hold, so 64-bit integers travel as JSON
  // strings. The searched text has no space after the colon, as the compact form prints it.
  EXPECT_NE(text.find(R"("big":"9007199254740993")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("blob":"AAH/Ynl0ZXM=")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("colour":"GREEN")"), std::string::npos) << text;
  kelv::test::Outer back;
  ASSERT_TRUE(pb::proto_from_json_string(text, &back, false, false));
  EXPECT_TRUE(pb::equal_messages(message, back, MessageDifferencer::AS_LIST));
  EXPECT_EQ(pb::to_json(message, false)["a"]["b"]["k1"]["c"]["name"], "deep");
  EXPECT_NE(pb::to_string(message, false, true).find('\n'), std::string::npos);
  EXPECT_EQ(records(), "");
}

TEST_F(ProtobufHelpers, DefaultMessagePrintsEmptyUnlessPrimitivesAreAsked) {
  const kelv::test::Outer empty;
  EXPECT_EQ(pb::to_string(empty, false, false), "{}");
  EXPECT_EQ(pb::to_json(empty, false), nlohmann::json::object());
  const nlohmann::json all = pb::to_json(empty, true);
  EXPECT_EQ(all["title"], "");
  EXPECT_EQ(all["small"], 0);
  EXPECT_EQ(all["big"], "0");
  EXPECT_EQ(all["blob"], "");
  EXPECT_EQ(all["colour"], "COLOUR_UNSPECIFIED");
  EXPECT_EQ(all["flag"], false);
  EXPECT_FALSE(all.contains("a"));  // unset message fields stay out
}

TEST_F(ProtobufHelpers, FailedParseLeavesTheMessageAndLogs) {
  kelv::test::Outer message = sample();
  const kelv::test::Outer before = message;
  const std::string unknown = R"({"title": "new", "nope": 1})";

  Status status;
  EXPECT_FALSE(pb::proto_from_json_string(unknown, &message, false, false, &status));
  EXPECT_EQ(status.code(), StatusCode::kInvalidArgument);
  EXPECT_FALSE(status.message().empty());
  EXPECT_TRUE(pb::equal_messages(message, before, MessageDifferencer::AS_LIST));
  const std::string logged = records();
  // With position 0, rfind can match only at index 0, so this is a starts-with test. The 3 in the
  // text is the number of kInvalidArgument.
  EXPECT_EQ(
      logged.rfind("warning|Couldn't parse json string to proto: Error code: 3 Error message: ", 0),
      0u)
      << logged;
  EXPECT_EQ(logged.back(), '\n');

  EXPECT_FALSE(pb::proto_from_json_string("{\"title\": ", &message, false, false));
  EXPECT_TRUE(pb::equal_messages(message, before, MessageDifferencer::AS_LIST));
  records();

  // Ignored, the unknown member is skipped and the whole message is replaced.
  EXPECT_TRUE(pb::proto_from_json_string(unknown, &message, true, false, &status));
  // The earlier error was still in status, so this shows that a success overwrites it.
  EXPECT_TRUE(status.ok());
  kelv::test::Outer expected;
  expected.set_title("new");
  EXPECT_TRUE(pb::equal_messages(message, expected, MessageDifferencer::AS_LIST));
  EXPECT_EQ(records(), "");
}

TEST_F(ProtobufHelpers, EnumNamesMayBeParsedWithoutRegardToCase) {
  kelv::test::Outer message;
  EXPECT_FALSE(pb::proto_from_json_string(R"({"colour": "green"})", &message, false, false));
  EXPECT_TRUE(pb::proto_from_json_string(R"({"colour": "green"})", &message, false, true));
  EXPECT_EQ(message.colour(), kelv::test::GREEN);
}

TEST_F(ProtobufHelpers, FileReadsGoThroughTheStringParser) {
  const char* tmp = getenv("TMPDIR");
  std::string dir_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelv-protobuf-XXXXXX";
  // mkdtemp writes the chosen name over the XXXXXX, so it needs a writable buffer with a
  // terminating zero, which this copy of the string provides.
  std::vector<char> buffer(dir_template.begin(), dir_template.end());
  buffer.push_back('\0');
  ASSERT_NE(mkdtemp(buffer.data()), nullptr);
  const std::filesystem::path dir(buffer.data());

  const std::string empty_file = (dir / "empty.json").string();
  std::ofstream(empty_file).close();
  // A missing file and an empty one get the same status, and neither leads to a log record, as the
  // check after the loop shows.
  for (const std::string& path : {(dir / "missing.json").string(), empty_file}) {
    kelv::test::Outer message;
    Status status;
    EXPECT_FALSE(pb::proto_from_json_file(path, &message, false, false, &status)) << path;
    EXPECT_EQ(status.code(), StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), "File does not exist or is empty");
    EXPECT_FALSE(pb::proto_from_json_file(path, &message, false, false));
  }
  EXPECT_EQ(records(), "");

  const std::string good = (dir / "good.json").string();
  std::ofstream(good) << k_sample_json;
  kelv::test::Outer message;
  Status status;
  EXPECT_TRUE(pb::proto_from_json_file(good, &message, false, false, &status));
  EXPECT_TRUE(status.ok());
  EXPECT_TRUE(pb::equal_messages(message, sample(), MessageDifferencer::AS_LIST));

  // Opening the path again truncates the file, and the temporary stream closes at the end of the
  // statement, so the content is written out before it's read.
  std::ofstream(good) << R"({"nope": 1})";
  EXPECT_FALSE(pb::proto_from_json_file(good, &message, false, false, &status));
  EXPECT_EQ(status.code(), StatusCode::kInvalidArgument);
  EXPECT_NE(records().find("Couldn't parse json string to proto: Error code: 3"),
            std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST_F(ProtobufHelpers, ExtractMessageWalksFieldsAndMapKeys) {
  const kelv::test::Outer message = sample();
  const google::protobuf::Message* found = nullptr;

  // Map entries are reached through reflection's own view of the map: equal, not the same object.
  for (const char* path : {"a.b[k1].c", "a.b[k1].c."}) {
    found = nullptr;
    ASSERT_TRUE(pb::extract_message(message, path, found)) << path;
    ASSERT_EQ(found->GetDescriptor(), kelv::test::Leaf::descriptor());
    EXPECT_EQ(static_cast<const kelv::test::Leaf*>(found)->name(), "deep");
  }
  ASSERT_TRUE(pb::extract_message(message, "", found));
  EXPECT_EQ(found, &message);
  // An unset message field gives its default instance.
  const kelv::test::Outer empty;
  ASSERT_TRUE(pb::extract_message(empty, "a", found));
  EXPECT_EQ(found, &kelv::test::Middle::default_instance());

  found = nullptr;
  // These fail without a log record: an empty step, names that don't exist (a.B differs in case),
  // the absent key k2, a key with a dash, and text after the closing bracket. None of them writes
  // to found.
  for (const char* path :
       {"a..b", "b[k-1]", "a.b[k-1]", "a.b[k2].c", "missing", "a.B[k1]", "a.b[k1]x"}) {
    EXPECT_FALSE(pb::extract_message(message, path, found)) << path;
  }
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(records(), "");
}

TEST_F(ProtobufHelpers, ExtractMessageReportsFieldsUsedAgainstTheirType) {
  // The map entries added here exist, so by_number[1] and counts[k] can fail only because of their
  // types, not for want of a key.
  kelv::test::Outer message = sample();
  (*message.mutable_a()->mutable_by_number())[1].mutable_c()->set_name("x");
  (*message.mutable_a()->mutable_counts())["k"] = 2;
  message.mutable_a()->add_list();
  const google::protobuf::Message* found = nullptr;

  for (const char* path : {"a.plain.x", "a.plain", "numbers", "a.b", "a[k1]", "a.by_number[1]",
                           "a.counts[k]", "a.list[x]", "title[x]"}) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(pb::extract_message(message, path, found)) << path;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << path;
    const std::string logged = records();
    const std::string first =
        std::string("error|Error extracting message from path: ") + path + "\n";
    EXPECT_EQ(logged.rfind(first, 0), 0u) << logged;
    // "error|" takes six characters and the newline one, so a size more than seven above the first
    // record means that the second one has some text.
    EXPECT_GT(logged.size(), first.size() + 7) << logged;
    EXPECT_EQ(logged.substr(first.size(), 6), "error|") << logged;
    EXPECT_EQ(logged.back(), '\n');
  }
  EXPECT_EQ(found, nullptr);
}

TEST_F(ProtobufHelpers, EqualMessagesComparesRepeatedFieldsAsAsked) {
  kelv::test::Outer a = sample();
  kelv::test::Outer b = a;
  b.clear_numbers();
  // The same three numbers in the order 3, 1, 2 differ as a list but not as a set; the extra 4
  // then breaks the set match as well.
  for (int n : {3, 1, 2}) b.add_numbers(n);
  EXPECT_FALSE(pb::equal_messages(a, b, MessageDifferencer::AS_LIST));
  EXPECT_TRUE(pb::equal_messages(a, b, MessageDifferencer::AS_SET));
  b.add_numbers(4);
  EXPECT_FALSE(pb::equal_messages(a, b, MessageDifferencer::AS_SET));
}

}  // namespace
