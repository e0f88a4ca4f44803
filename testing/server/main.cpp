// HTTPS file server for tests: serves the files below a folder, with byte ranges.
//
// usage: kelv_test_server <folder> <certificate.pem> <key.pem> [options]
//
// Without --listen: one TLS listener on 127.0.0.1 at a free port; prints the port on the first line
// of its output once it accepts connections, then serves until a limit passes or it is killed.
//
// Options (also written --name=value):
//   --listen NAME=KIND@ADDRESS  a listener (repeatable); KIND is tls (TLS 1.2 or later), tls13
//                               (TLS 1.3 only), tls12 (TLS 1.2 only), plain (HTTP), connect (an
//                               HTTP proxy that tunnels CONNECT requests) or noaccept (a full
//                               backlog: connects never complete). With listeners the first line
//                               of output is a JSON object of listener name to port.
//   --script FILE               faults, as JSON: {"<path>": [fault, ...], "<listener> <path>":
//   ...}.
//                               The n-th request for a path takes the n-th fault of its list (the
//                               listener's own list when it has one); later requests are served
//                               plainly. A fault is an object with any of:
//                                 status, body   answer with that status and body (no file)
//                                 location       with status 3xx: the Location; "{NAME}" is
//                                                replaced by listener NAME's port
//                                 close_after    send that many body bytes, then close
//                                 stall_after    send that many body bytes, then send nothing
//                                 trickle        body bytes per second, in one piece a second
//                                 pace           body bytes per second, in a piece every 10 ms
//                                                (pace / 100 bytes, at least one), each piece
//                                                due by the rate, so that lateness is made up
//                                 endless        true: a body without end (no length)
//                                 extra_length   announce that many bytes more than are sent
//                                 ignore_range   true: answer a range request with the whole
//                                                file (200)
//   --log FILE                  one JSON line per request: listener, method, target, headers (raw
//                               lines), tls (version or null), status, bytes (body bytes sent),
//                               start and end (seconds since the epoch).
//   --idle SECONDS              exit after that long without a request (default 120)
//   --total SECONDS             exit after that long in all (default 900)
// Query strings are ignored when a path is looked up.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "server.h"

namespace kelv::test_server {
namespace {

constexpr const char* kUsage =
    "usage: kelv_test_server <folder> <certificate.pem> <key.pem> [--listen NAME=KIND@ADDRESS]... "
    "[--script FILE] [--log FILE] [--idle SECONDS] [--total SECONDS]";

// A whole number from the script: a JSON number or a decimal text, as the script's authors write
// either.
std::int64_t number(const nlohmann::json& value, const std::string& member) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
  if (value.is_string()) return std::stoll(value.get<std::string>());
  throw std::invalid_argument("\"" + member + "\" is not a number");
}

// JSON's idea of true: anything but false, null, 0 and "".
bool truthy(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

fault read_fault(const nlohmann::json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("a fault is not an object");
  fault f;
  for (const auto& [member, value] : entry.items()) {
    if (member == "status") {
      f.status = static_cast<int>(number(value, member));
    } else if (member == "body") {
      f.body = value.is_string() ? value.get<std::string>() : value.dump();
    } else if (member == "location") {
      f.location = value.get<std::string>();
    } else if (member == "close_after") {
      f.close_after = static_cast<std::uint64_t>(std::max<std::int64_t>(0, number(value, member)));
    } else if (member == "stall_after") {
      f.stall_after = static_cast<std::uint64_t>(std::max<std::int64_t>(0, number(value, member)));
    } else if (member == "trickle") {
      f.trickle = static_cast<std::uint64_t>(std::max<std::int64_t>(0, number(value, member)));
    } else if (member == "pace") {
      f.pace = static_cast<std::uint64_t>(std::max<std::int64_t>(0, number(value, member)));
    } else if (member == "endless") {
      f.endless = truthy(value);
    } else if (member == "extra_length") {
      f.extra_length = number(value, member);
    } else if (member == "ignore_range") {
      f.ignore_range = truthy(value);
    }
  }
  return f;
}

std::map<std::string, std::vector<fault>> read_script(const std::string& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read the script " + file);
  std::stringstream text;
  text << in.rdbuf();
  const auto script = nlohmann::json::parse(text.str());
  if (!script.is_object()) throw std::runtime_error("the script " + file + " is not an object");
  std::map<std::string, std::vector<fault>> faults;
  for (const auto& [key, list] : script.items()) {
    if (!list.is_array()) throw std::runtime_error("the faults of \"" + key + "\" are no list");
    auto& entries = faults[key];
    for (const auto& entry : list) entries.push_back(read_fault(entry));
  }
  return faults;
}

listener_spec read_listener(const std::string& text) {
  const auto equals = text.find('=');
  const std::string name = text.substr(0, equals);
  const std::string rest = equals == std::string::npos ? "" : text.substr(equals + 1);
  const auto at = rest.find('@');
  return {name, rest.substr(0, at), at == std::string::npos ? "" : rest.substr(at + 1)};
}

options read_command_line(int argc, char** argv) {
  options settings;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      positional.push_back(arg);
      continue;
    }
    std::string value;
    const auto equals = arg.find('=');
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      throw std::invalid_argument(arg + " needs a value");
    }
    if (arg == "--listen") {
      settings.listeners.push_back(read_listener(value));
    } else if (arg == "--script") {
      settings.script = read_script(value);
    } else if (arg == "--log") {
      settings.log = value;
    } else if (arg == "--idle") {
      settings.idle = std::stod(value);
    } else if (arg == "--total") {
      settings.total = std::stod(value);
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  if (positional.size() != 3) throw std::invalid_argument("folder, certificate and key expected");
  settings.folder = positional[0];
  settings.certificate = positional[1];
  settings.key = positional[2];
  settings.named = !settings.listeners.empty();
  if (!settings.named) settings.listeners.push_back({"server", "tls", "127.0.0.1"});
  return settings;
}

}  // namespace
}  // namespace kelv::test_server

int main(int argc, char** argv) {
  kelv::test_server::options settings;
  try {
    settings = kelv::test_server::read_command_line(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << kelv::test_server::kUsage << "\nkelv_test_server: " << e.what() << "\n";
    return 2;
  }
  return kelv::test_server::serve(settings);
}
