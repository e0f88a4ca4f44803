#pragma once
// Numbered documents that check themselves: the number, then a body made from it.

#include <string>

namespace kelv::testing {

inline std::string numbered_document(long n) {
  std::string body;
  const std::string digits = std::to_string(n * 7919 % 100003);
  while (body.size() < 3000) body += digits + ",";
  return "{\"n\":" + std::to_string(n) + ",\"body\":\"" + body + "\"}";
}

// The document's number, or -1 when the text is not a whole numbered document.
inline long number_of(const std::string& text) {
  const std::string head = "{\"n\":";
  if (text.rfind(head, 0) != 0) return -1;
  const auto comma = text.find(',', head.size());
  if (comma == std::string::npos) return -1;
  long n = -1;
  try {
    n = std::stol(text.substr(head.size(), comma - head.size()));
  } catch (...) {
    return -1;
  }
  return numbered_document(n) == text ? n : -1;
}

}  // namespace kelv::testing
