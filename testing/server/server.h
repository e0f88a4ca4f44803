#pragma once
// The test server: an HTTPS (and HTTP) file server for tests, with faults played from a script and
// one JSON line logged per request. main.cpp reads the command line and the script into `options`;
// server.cpp serves them.
//
// Everything runs on one thread. serve() returns only when the listeners cannot be set up (an
// error on stderr, a non-zero result); once they listen it prints the first line and serves until
// the idle or total limit passes, then ends the process with status 0.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelv::test_server {

// What the n-th request of a path gets instead of a plain answer; an empty fault is a plain one.
struct fault {
  std::optional<int> status;  // answer with this status and `body`, no file
  std::string body;
  std::optional<std::string> location;       // "{NAME}" stands for listener NAME's port
  std::optional<std::uint64_t> close_after;  // body bytes sent before the connection closes
  std::optional<std::uint64_t> stall_after;  // body bytes sent before the server goes quiet
  std::uint64_t trickle = 0;                 // body bytes per second; 0: as fast as it goes
  bool endless = false;                      // a body without end and without a length
  std::int64_t extra_length = 0;             // announced on top of what is sent
  bool ignore_range = false;                 // a range request gets the whole file (200)
  // Body bytes per second sent smoothly: a piece of pace / 100 bytes (at least one) every 10 ms,
  // each due when the bytes before it have taken their time at that rate; 0: not paced.
  std::uint64_t pace = 0;
};

struct listener_spec {
  std::string name;
  std::string kind;  // tls, tls13, tls12, plain, connect or noaccept
  std::string address;
};

struct options {
  std::string folder;
  std::string certificate;
  std::string key;
  std::vector<listener_spec> listeners;
  // Listeners named on the command line: the first line is a JSON object of name to port.
  // Otherwise one TLS listener "server" on 127.0.0.1 and the first line is its port alone.
  bool named = false;
  // "<path>" or "<listener> <path>" to the faults of its requests in order.
  std::map<std::string, std::vector<fault>> script;
  std::string log;  // empty: no log
  double idle = 120;
  double total = 900;
};

int serve(const options& settings);

}  // namespace kelv::test_server
