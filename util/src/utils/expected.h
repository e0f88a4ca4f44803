#pragma once
// A value or an error, for functions that report failure without an exception.
//
//   utils::error_handling::Expected<std::vector<uint8_t>, DecodeError> r = Decode(text, config);
//   r.OnError([](const DecodeError& e) { ... });
//   if (r.HasValue()) use(r.Value());

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace utils::error_handling {

// The error part of results that carry a text.
struct Error {
  std::string message;
  std::int32_t code = 0;
};

// Holds exactly one of a value or an error. T and E must be different types.
template <typename T, typename E>
class Expected {
 public:
  Expected(const T& value) : m_value(value) {}
  Expected(T&& value) : m_value(std::move(value)) {}
  Expected(const E& error) : m_error(error) {}
  Expected(E&& error) : m_error(std::move(error)) {}

  bool HasValue() const { return m_value.has_value(); }
  bool HasError() const { return m_error.has_value(); }

  // A copy of the value; throws std::runtime_error "Expected: Has no value." when an error is held.
  T Value() const {
    if (!m_value) throw std::runtime_error("Expected: Has no value.");
    return *m_value;
  }

  // A copy of the error; throws std::runtime_error "Expected: Has no error." when a value is held.
  E GetError() const {
    if (!m_error) throw std::runtime_error("Expected: Has no error.");
    return *m_error;
  }

  // Calls `handler` with the error when one is held.
  void OnError(const std::function<void(const E&)>& handler) const {
    if (m_error) handler(*m_error);
  }

 private:
  std::optional<T> m_value;
  std::optional<E> m_error;
};

}  // namespace utils::error_handling
