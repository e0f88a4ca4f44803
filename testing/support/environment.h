#pragma once
// An environment variable set (or cleared) for the life of an object, then given back the value
// it had, or cleared again if it had none.

#include <stdlib.h>

#include <optional>
#include <string>

namespace kelv::testing {

class scoped_environment {
 public:
  // Sets `name` to `value`; std::nullopt clears it.
  scoped_environment(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    if (const char* previous = std::getenv(m_name.c_str())) m_previous = previous;
    set(value);
  }
  ~scoped_environment() { restore(); }
  scoped_environment(const scoped_environment&) = delete;
  scoped_environment& operator=(const scoped_environment&) = delete;

  // Gives the variable its earlier value now; the destructor then does nothing more.
  void restore() {
    if (m_restored) return;
    m_restored = true;
    set(m_previous);
  }

 private:
  void set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(m_name.c_str());
    }
  }

  std::string m_name;
  std::optional<std::string> m_previous;
  bool m_restored = false;
};

}  // namespace kelv::testing
