#pragma once
// The utility kit's process-wide OpenSSL set-up: make one object first thing in main, before any
// other OpenSSL use (the first initialisation of the library decides whether its configuration
// file is read), and keep it for the whole run.
//
// Construction:
//   - initialises libcrypto and libssl without loading the OpenSSL configuration file (so
//     OPENSSL_CONF and the system's openssl.cnf cannot change algorithms or providers), with the
//     error strings of both libraries and every cipher and digest registered; no engine;
//   - seeds the random generator with 1024 bytes of /dev/urandom; fewer than 512 bytes read throw
//     kelv::compat::utilkit::Exception;
//   - sets up a secure heap of 1 MiB (minimum block 16 bytes); a heap that cannot be locked in
//     memory is logged and used all the same, one that cannot be made at all is logged and the
//     library then uses ordinary memory;
//   - sets OPENSSLDIR to the empty text in the environment, which every child process inherits.
// OpenSSL 3 is thread-safe by itself; nothing else is needed for multi-threaded use. Main thread,
// once per process; the destructor leaves the library as it is (OpenSSL cleans up at exit).

namespace kelv::compat::utilkit {

class OpenSSLInit {
 public:
  OpenSSLInit();
  ~OpenSSLInit();
  OpenSSLInit(const OpenSSLInit&) = delete;
  OpenSSLInit& operator=(const OpenSSLInit&) = delete;
};

}  // namespace kelv::compat::utilkit
