/*
 * Gives the schema tests outside references to compare with: protoc for wire bytes and text,
 * protobuf's own converter for JSON, and Python's json.tool for plain JSON syntax. The protoc
 * calls all meet in run_protoc, which writes the input to a scratch file, lets the shell redirect
 * it through protoc and reads the output file back. Those file names are fixed within one folder
 * per process, so calls must run one after another. A failing protoc throws, while JSON failures
 * come back as false or an empty string.
 */
#include "schema_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include <google/protobuf/util/json_util.h>

namespace kelv::protocol::testing {
namespace {

// A scratch folder for protoc's input and output, removed when the test program ends.
class scratch {
 public:
  scratch() {
    // An unset and an empty TMPDIR both fall back to /tmp.
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/schema-tests-XXXXXX";
    // mkdtemp overwrites the six X's in place, so path_ holds the real folder name afterwards. It
    // needs a writable buffer, hence the non-const data().
    if (!mkdtemp(path_.data())) throw std::runtime_error("mkdtemp failed");
  }
  ~scratch() {
    // The overload taking an error code doesn't throw on a failed removal, which in a destructor
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string scratch_folder() {
  // Created on first use and then shared by every call. Each process gets its own folder, so test
  // programs running side by side don't overwrite each other's files.
  static const scratch folder;
  return folder.path();
}

void write_file(const std::string& path, const std::string& bytes) {
  // The stream closes on return, so the data is flushed before a command reads the file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as an empty string, so a misspelled fixture name shows up as a
// failed parse in the test that uses it.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Runs protoc with `arguments`, feeding `input` on standard input; returns standard output.
std::string run_protoc(const std::string& arguments, const std::string& input) {
  const std::string in = scratch_folder() + "/in";
  const std::string out = scratch_folder() + "/out";
  write_file(in, input);
  // The change of folder makes the relative -I paths work from any working directory. Paths are
  // quoted against spaces, while the arguments are left bare so that the shell splits them into
  // separate words.
  const std::string command = "cd '" + std::string(KELV_SOURCE_DIR) + "' && '" + KELV_PROTOC +
                              "' -I protocol -I common_protocol " + arguments + " < '" + in +
                              "' > '" + out + "'";
  const int status = std::system(command.c_str());
  if (status != 0) throw std::runtime_error("protoc failed: " + command);
  return read_file(out);
}

}  // namespace

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  // Must be unsigned: with a signed char, bytes from 80 up would shift to a negative index into
  // the digits.
  for (unsigned char byte : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

// The reverse of hex: "08 09" gives two bytes. Pairs must be separated by whitespace, and text
// that isn't hexadecimal makes stoi throw.
std::string unhex(const std::string& text) {
  std::string bytes;
  std::istringstream in(text);
  std::string pair;
  while (in >> pair) bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
  return bytes;
}

std::string fixture(const std::string& name) {
  return read_file(std::string(KELV_SOURCE_DIR) + "/common_protocol/tests/fixtures/" + name);
}

// Only the exit status counts, so false also results when the interpreter itself can't be run.
bool json_tool_accepts(const std::string& text) {
  const std::string in = scratch_folder() + "/document.json";
  write_file(in, text);
  const std::string command = "/usr/bin/python3 -m json.tool '" + in + "' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string protoc_encode(const std::string& schema, const std::string& type,
                          const std::string& text) {
  return run_protoc("--encode=" + type + " " + schema, text);
}

std::string protoc_decode(const std::string& schema, const std::string& type,
                          const std::string& bytes) {
  return run_protoc("--decode=" + type + " " + schema, bytes);
}

// Takes no schema, so the output names fields by number, as in 21: 1.
std::string protoc_decode_raw(const std::string& bytes) {
  return run_protoc("--decode_raw", bytes);
}

bool print_json(const google::protobuf::Message& message, const print_options& options,
                std::string* out) {
  google::protobuf::util::JsonPrintOptions print;
  print.always_print_primitive_fields = options.primitive_fields;
  print.add_whitespace = options.whitespace;
  print.preserve_proto_field_names = options.field_names;
  // Keeps text from an earlier call out of the result.
  out->clear();
  return google::protobuf::util::MessageToJsonString(message, out, print).ok();
}

std::string json(const google::protobuf::Message& message, const print_options& options) {
  std::string out;
  // An empty string can only mean failure, since a message with nothing set still prints as {}.
  if (!print_json(message, options, &out)) return {};
  return out;
}

bool parse_json(const std::string& text, google::protobuf::Message* message, bool ignore_unknown) {
  google::protobuf::util::JsonParseOptions parse;
  parse.ignore_unknown_fields = ignore_unknown;
  return google::protobuf::util::JsonStringToMessage(text, message, parse).ok();
}

}  // namespace kelv::protocol::testing
