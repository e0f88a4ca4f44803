// Writes numbered documents into a settings database: writer <path> <first> <count>; a count of 0
// writes until killed. Prints each number once its write has returned, then pauses a millisecond,
// as a settings store flushes on a timer rather than back to back. Exits 1 on a failed write.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "document.h"
#include "sql/sql.h"
#include "storage/db_storage.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  kelv::sql::manager::Initialize();
  const long first = std::atol(argv[2]);
  const long count = std::atol(argv[3]);
  try {
    kelv::settings_storage::db_storage storage("settings", argv[1]);
    for (long n = first; count == 0 || n < first + count; ++n) {
      storage.write(kelv::testing::numbered_document(n));
      std::printf("%ld\n", n);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
