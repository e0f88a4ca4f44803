#pragma once
// Base that forbids copying, for the `kelv` family.

namespace kelv::util {

class non_copyable {
 public:
  non_copyable(const non_copyable&) = delete;
  non_copyable& operator=(const non_copyable&) = delete;

 protected:
  non_copyable() = default;
  ~non_copyable() = default;
};

}  // namespace kelv::util
