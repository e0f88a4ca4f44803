#pragma once
// UTF-8 <-> code point / UTF-16 conversions of the path's wide text, strict in both directions.

#include <cstddef>
#include <string>

namespace kelv::filesystem::detail {

// Decodes one UTF-8 sequence at text[pos]. Returns its length (1-4) and the code point, 0 when
// the bytes there are no complete, shortest-form encoding of a code point (no surrogates), or -1
// when the sequence is valid so far but cut short by the end of the text.
int decode_utf8(const char* text, std::size_t size, char32_t& code_point);

// Appends the UTF-8 form of a code point. False for a surrogate or a value above 0x10FFFF.
bool append_utf8(std::string& out, char32_t code_point);

}  // namespace kelv::filesystem::detail
