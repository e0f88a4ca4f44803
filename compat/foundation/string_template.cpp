/*
 * Walks the template once from left to right, copying ordinary characters and replacing the
 * placeholders it recognises; `next` moves on only for the unnumbered ones.
 */
#include "compat/foundation/string_template.h"

#include <cctype>

namespace kelv::compat::foundation {

std::string fill_template(const std::string& text, const std::vector<std::string>& arguments) {
  std::string out;
  out.reserve(text.size());
  std::size_t next = 0;  // the argument "%@" takes
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '%' || i + 1 == text.size()) {
      out += c;
      ++i;
      continue;
    }
    if (text[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    if (text[i + 1] == '@') {
      if (next < arguments.size()) {
        out += arguments[next++];
      } else {
        out.append(text, i, 2);
      }
      i += 2;
      continue;
    }
    // "%n$@": digits, a dollar sign and the object directive.
    std::size_t j = i + 1;
    std::size_t index = 0;
    // The bound keeps a long number from overflowing. For "%99999$@" reading stops at 9999 with a
    // digit still ahead instead of the dollar sign, so the sequence is kept as written.
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && index < 1000) {
      index = index * 10 + static_cast<std::size_t>(text[j] - '0');
      ++j;
    }
    if (j > i + 1 && j + 1 < text.size() && text[j] == '$' && text[j + 1] == '@') {
      if (index >= 1 && index <= arguments.size()) {
        out += arguments[index - 1];
      } else {
        out.append(text, i, j + 2 - i);
      }
      i = j + 2;
      continue;
    }
    // No directive: the percent sign alone is copied, and scanning resumes at the character after
    // it.
    out += c;
    ++i;
  }
  return out;
}

}  // namespace kelv::compat::foundation
