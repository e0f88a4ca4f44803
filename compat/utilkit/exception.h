#pragma once
// The exception type of the general-purpose utility kit: an error code and a message.
//
// It derives from std::exception (not std::runtime_error); what() is the message. Code 0 means
// "no particular code". Thrown, for example, when a signing certificate's bytes are empty (code
// 22, EINVAL) or do not parse (the OpenSSL error text).

#include <cstdint>
#include <exception>
#include <string>

namespace kelv::compat::utilkit {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message, std::int32_t code = 0)
      : m_message(std::move(message)), m_code(code) {}

  const char* what() const noexcept override { return m_message.c_str(); }
  const std::string& message() const noexcept { return m_message; }
  std::int32_t code() const noexcept { return m_code; }

 private:
  std::string m_message;
  std::int32_t m_code;
};

}  // namespace kelv::compat::utilkit
