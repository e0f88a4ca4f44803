#pragma once
// What a piece of code throws, as text, for tests that compare error messages.

#include <exception>
#include <string>

namespace kelv::testing {

// The answer of thrown_text when the body returns normally.
inline const std::string kNothingThrown = "(nothing thrown)";

// The `what()` of the std::exception `body` throws; kNothingThrown when it returns.
template <typename F>
std::string thrown_text(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return kNothingThrown;
}

}  // namespace kelv::testing
