#pragma once
// Scratch folders and the pipeline fixture tool for the capsule tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "support/shell.h"
#include "support/thrown.h"

namespace kelv::pipeline::testing {

using kelv::testing::quote;
using kelv::testing::scratch_dir;
using kelv::testing::thrown_text;

// Runs a shell command line; the arguments are ours (paths under a scratch folder, fixed options).
inline int run(const std::string& command) {
  int status = -1;
  kelv::testing::shell_output(command, &status);
  return status;
}

inline std::string fixture_tool() {
  return "/usr/bin/python3 " +
         quote(std::string(KELV_SOURCE_DIR) + "/pipeline/tests/fixtures/pipeline_fixture.py");
}

// `pipeline_fixture.py pair KIND`; size 0 keeps the tool's default. The same seed gives the same
// random bytes whatever the kind. Each pair is made once per program run and copied from there.
inline void make_pair(const std::string& kind, const std::string& old_path,
                      const std::string& new_path, std::uint64_t size = 0, int seed = 1) {
  static const kelv::testing::program_folder made;
  static std::map<std::string, std::string> pairs;  // kind, size and seed to the kept pair
  const std::string inputs = kind + " " + std::to_string(size) + " " + std::to_string(seed);
  auto found = pairs.find(inputs);
  if (found == pairs.end()) {
    const std::string kept = made / std::to_string(pairs.size());
    std::string cmd = fixture_tool() + " pair " + kind + " --old " + quote(kept + ".old") +
                      " --new " + quote(kept + ".new") + " --seed " + std::to_string(seed);
    if (size != 0) {
      cmd += " --size " + std::to_string(size);
    }
    ASSERT_EQ(run(cmd), 0) << cmd;
    found = pairs.emplace(inputs, kept).first;
  }
  const auto overwrite = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(found->second + ".old", old_path, overwrite);
  std::filesystem::copy_file(found->second + ".new", new_path, overwrite);
}

// `pipeline_fixture.py delta`; an empty source path means no source.
inline void make_delta(const std::string& source, const std::string& target, const std::string& out,
                       const std::string& options, std::uint64_t pad_to = 0) {
  std::string cmd = fixture_tool() + " delta --target " + quote(target) + " --out " + quote(out);
  if (!source.empty()) {
    cmd += " --source " + quote(source);
  }
  if (pad_to != 0) {
    cmd += " --pad-to " + std::to_string(pad_to);
  }
  cmd += " -- " + options;
  ASSERT_EQ(run(cmd), 0) << cmd;
}

// `pipeline_fixture.py key`: a random 16-byte access key named `name`.
inline void make_key(const std::string& name, const std::string& out, int version = 1,
                     int key_bytes = 16) {
  const std::string cmd = fixture_tool() + " key --name " + quote(name) + " --out " + quote(out) +
                          " --version " + std::to_string(version) + " --key-bytes " +
                          std::to_string(key_bytes);
  ASSERT_EQ(run(cmd), 0) << cmd;
}

// `pipeline_fixture.py capsule|packed` with the arguments as given (already quoted).
inline void forge(const std::string& command, const std::string& arguments) {
  const std::string cmd = fixture_tool() + " " + command + " " + arguments;
  ASSERT_EQ(run(cmd), 0) << cmd;
}

// Runs a line of Python with the fixture tool importable as `f`; gives its output.
inline std::string python(const std::string& code) {
  const std::string folder = std::string(KELV_SOURCE_DIR) + "/pipeline/tests/fixtures";
  return kelv::testing::shell("/usr/bin/python3 -c " +
                              quote("import sys; sys.path.insert(0, " + quote(folder) +
                                    "); import pipeline_fixture as f; " + code));
}

inline std::string sha256(const std::string& path) {
  return kelv::testing::shell("sha256sum " + quote(path)).substr(0, 64);
}

// The file in one read (the tests read files of tens of megabytes in programs built at -O0).
inline std::vector<char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<char> data(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

inline void write_file(const std::string& path, const std::vector<char>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace kelv::pipeline::testing
