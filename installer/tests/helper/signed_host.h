#pragma once
// Runs a test host program (a signed copy of it, usually) to its end and reads back what it
// printed in host_output.h's form. The host inherits the test's environment (its host root among
// it) plus `environment`, and starts in "/".
//
//   const auto run = kelv::installer::testing::run_host(host, {"validate", path, "1"});
//   EXPECT_TRUE(run.has("error|...\n")) << run.log();
//
// The run fails the test (gtest expectations) when the host cannot start, ends by a signal or with
// a non-zero status (a leak or a sanitizer's finding among them), or never prints `last`. The
// test's own thread waits; nothing throws but allocation.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "installer/tests/helper/host_output.h"
#include "process/process.h"

namespace kelv::installer::testing {

struct host_run {
  std::vector<std::string> records;  // "<level>|<text>", the text as logged
  std::string rest;                  // what the host printed after its last log record
  std::string raw;                   // everything it printed

  bool has(const std::string& record) const {
    return std::find(records.begin(), records.end(), record) != records.end();
  }
  bool has_prefix(const std::string& start) const {
    return std::any_of(records.begin(), records.end(),
                       [&](const std::string& r) { return r.rfind(start, 0) == 0; });
  }
  // The first record equal to `record` (or the count of records).
  std::size_t index_of(const std::string& record) const {
    return std::find(records.begin(), records.end(), record) - records.begin();
  }
  std::string log() const {
    std::string text;
    for (const auto& r : records) text += r + "\n";
    return text + rest;
  }
};

// `environment`: "NAME=value" texts set over the inherited ones. `last`: a text the host prints
// at its end ("" for none).
inline host_run run_host(const std::string& host, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {},
                         const std::string& last = "") {
  kelv::platform::Process process(host);
  process.setArguments(arguments);
  const auto set = [&](const std::string& text) {
    const auto equals = text.find('=');
    if (equals != std::string::npos) {
      process.setEnvironmentVariable(text.substr(0, equals), text.substr(equals + 1));
    }
  };
  for (char** entry = environ; *entry; ++entry) set(*entry);
  for (const auto& text : environment) set(text);
  process.setWorkingDir("/");
  host_run run;
  if (!process.spawn(false, {kelv::platform::Channel::STDOUT})) {
    ADD_FAILURE() << "cannot start " << host;
    return run;
  }
  const auto bytes = process.getChannel(kelv::platform::Channel::STDOUT)->readAll();
  EXPECT_TRUE(process.wait());
  EXPECT_EQ(process.getReturnCode(), 0);
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  run.raw = text;
  for (std::size_t end; (end = text.find(kRecordEnd)) != std::string::npos;) {
    run.records.push_back(text.substr(0, end));
    text.erase(0, end + 1);
  }
  run.rest = text;
  if (!last.empty()) {
    EXPECT_NE(run.rest.find(last), std::string::npos) << run.log();
  }
  return run;
}

}  // namespace kelv::installer::testing
