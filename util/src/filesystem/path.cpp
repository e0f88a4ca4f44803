/*
 * Implements the path wrapper by forwarding nearly every operation to a std::filesystem::path held
 * in an owned impl. Operations that yield a new path wrap the standard result through make_impl,
 * so it owns its value, while the changing operations work on the held value in place. Members
 * dereference impl_ without a test, so it must never be null. Wide text is encoded to UTF-8 on the
 * way in and decoded to UTF-16 units on the way out, and a codecvt facet offers the UTF-16
 * conversion to streams. Iterators wrap standard iterators into the held value.
 */
#include "filesystem/path.h"

#include <cwchar>
#include <mutex>
#include <ostream>
#include <stdexcept>

#include "filesystem/detail/impl.h"
#include "filesystem/detail/utf.h"

namespace kelv::filesystem {
namespace {

using native_path = std::filesystem::path;

std::unique_ptr<path::impl> make_impl(native_path value) {
  return std::make_unique<path::impl>(path::impl{std::move(value)});
}

// Not the inverse of widen_utf16 above U+FFFF: that function turns U+1F600 into the units D83D
// DE00, and passing those back here throws at the first one.
std::string narrow(const wchar_t* text, std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    if (!detail::append_utf8(out, static_cast<char32_t>(text[i]))) {
      throw std::runtime_error("locale not supported");
    }
  }
  return out;
}

std::wstring widen_utf16(const std::string& text) {
  std::wstring out;
  // Enough for any input: a character of one to three bytes gives one unit and one of four bytes
  // gives two, so the units never outnumber the bytes.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const int length = detail::decode_utf8(text.data() + pos, text.size() - pos, cp);
    // A sequence cut off at the end is an error here, unlike in do_in, because no further input
    // can complete it. A positive length also guarantees that the loop advances.
    if (length <= 0) throw std::range_error("wstring_convert: from_bytes error");
    // Example: U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its lower ten
    // bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
    pos += static_cast<std::size_t>(length);
  }
  return out;
}

// UTF-8 outside, UTF-16 code units (one per wchar_t) inside; no byte-order mark.
class utf8_utf16_facet : public std::codecvt<wchar_t, char, std::mbstate_t> {
 protected:
  // Converts whole characters only. On every exit from_next and to_next stand just after the last
  // complete one, so the caller can resume there and the state argument is not needed.
  result do_out(state_type&, const intern_type* from, const intern_type* from_end,
                const intern_type*& from_next, extern_type* to, extern_type* to_end,
                extern_type*& to_next) const override {
    result status = ok;
    while (from < from_end) {
      char32_t cp = static_cast<char32_t>(*from);
      std::size_t units = 1;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // The low half may come with the next buffer, so the high half stays unread. A low half
        // without a high one skips this branch and is refused by append_utf8.
        if (from + 1 == from_end) {
          status = partial;
          break;
        }
        const auto low = static_cast<char32_t>(from[1]);
        if (low < 0xDC00 || low > 0xDFFF) {
          status = error;
          break;
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        units = 2;
      }
      // Encoded aside first, so that the length is known before anything is written and no
      // character is split across two output buffers.
      std::string bytes;
      if (!detail::append_utf8(bytes, cp)) {
        status = error;
        break;
      }
      if (static_cast<std::size_t>(to_end - to) < bytes.size()) {
        status = partial;
        break;
      }
      for (char c : bytes) *to++ = c;
      from += units;
    }
    from_next = from;
    to_next = to;
    return status;
  }

  result do_in(state_type&, const extern_type* from, const extern_type* from_end,
               const extern_type*& from_next, intern_type* to, intern_type* to_end,
               intern_type*& to_next) const override {
    result status = ok;
    while (from < from_end && to < to_end) {
      char32_t cp = 0;
      const int length = detail::decode_utf8(from, static_cast<std::size_t>(from_end - from), cp);
      if (length <= 0) {
        // A negative length means more bytes are needed, so the caller may retry with a longer
        // input; zero means the bytes can't be decoded.
        status = length < 0 ? partial : error;
        break;
      }
      if (cp >= 0x10000) {
        // Both halves must fit together. With one slot left the character stays unread, since the
        // state could not remember a pending low half.
        if (to_end - to < 2) {
          status = partial;
          break;
        }
        *to++ = static_cast<intern_type>(0xD800 + ((cp - 0x10000) >> 10));
        *to++ = static_cast<intern_type>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        *to++ = static_cast<intern_type>(cp);
      }
      from += length;
    }
    // The loop also ends when the output is full, with status still ok; input left over must then
    // be reported as partial.
    if (status == ok && from < from_end) status = partial;
    from_next = from;
    to_next = to;
    return status;
  }

  // The encoding has no shift state, so there is nothing to write at the end.
  result do_unshift(state_type&, extern_type* to, extern_type*,
                    extern_type*& to_next) const override {
    to_next = to;
    return noconv;
  }
  int do_encoding() const noexcept override { return 0; }
  bool do_always_noconv() const noexcept override { return false; }
  int do_max_length() const noexcept override { return 4; }
  // Counts the bytes do_in would consume to fill at most max units, stopping as it does before a
  // pair that doesn't fit. For "a" followed by U+1F600 and a max of 2, the result is 1.
  int do_length(state_type&, const extern_type* from, const extern_type* from_end,
                std::size_t max) const override {
    const extern_type* start = from;
    std::size_t units = 0;
    while (from < from_end && units < max) {
      char32_t cp = 0;
      const int length = detail::decode_utf8(from, static_cast<std::size_t>(from_end - from), cp);
      if (length <= 0) break;
      const std::size_t needed = cp >= 0x10000 ? 2 : 1;
      if (units + needed > max) break;
      units += needed;
      from += length;
    }
    return static_cast<int>(from - start);
  }
};

}  // namespace

path::path() : impl_(make_impl({})) {}
// With only copy operations declared, std::move on a path copies too, so the source keeps its
// impl.
path::path(const path& other) : impl_(make_impl(other.impl_->value)) {}
path::path(const std::string& text) : impl_(make_impl(text)) {}
// The text must be non-null and terminated; a path with an embedded zero needs the string
// overload.
path::path(const char* text) : impl_(make_impl(native_path(text))) {}
path::path(const std::wstring& text) : impl_(make_impl(narrow(text.data(), text.size()))) {}
path::path(const wchar_t* text) : impl_(make_impl(narrow(text, std::wcslen(text)))) {}
path::path(std::unique_ptr<impl> value) : impl_(std::move(value)) {}
path::~path() = default;

path& path::operator=(const path& other) {
  if (this != &other) impl_->value = other.impl_->value;
  return *this;
}

bool path::empty() const { return impl_->value.empty(); }
path path::root_name() const { return path(make_impl(impl_->value.root_name())); }
bool path::has_root_name() const { return impl_->value.has_root_name(); }
path path::root_directory() const { return path(make_impl(impl_->value.root_directory())); }
bool path::has_root_directory() const { return impl_->value.has_root_directory(); }
path path::root_path() const { return path(make_impl(impl_->value.root_path())); }
bool path::has_root_path() const { return impl_->value.has_root_path(); }
path path::relative_path() const { return path(make_impl(impl_->value.relative_path())); }
bool path::has_relative_path() const { return impl_->value.has_relative_path(); }
path path::parent_path() const { return path(make_impl(impl_->value.parent_path())); }
bool path::has_parent_path() const { return impl_->value.has_parent_path(); }
path path::filename() const { return path(make_impl(impl_->value.filename())); }
bool path::has_filename() const { return impl_->value.has_filename(); }
// Only the last dot counts: "archive.tar.gz" has stem "archive.tar" and extension ".gz". A name
// such as ".profile" is all stem.
path path::stem() const { return path(make_impl(impl_->value.stem())); }
path path::extension() const { return path(make_impl(impl_->value.extension())); }
bool path::has_extension() const { return impl_->value.has_extension(); }
bool path::is_absolute() const { return impl_->value.is_absolute(); }
bool path::is_relative() const { return impl_->value.is_relative(); }

std::string path::string() const { return impl_->value.native(); }
std::string path::generic_string() const { return impl_->value.native(); }
const std::string& path::native() const { return impl_->value.native(); }
std::wstring path::wstring() const { return widen_utf16(impl_->value.native()); }
std::wstring path::generic_wstring() const { return widen_utf16(impl_->value.native()); }

// The standard iterator refers into impl_->value, which assignment overwrites in place, so
// assigning to this path invalidates it.
path_iterator path::begin() const {
  return path_iterator(std::make_unique<path_iterator::impl>(
      path_iterator::impl{impl_->value.begin(), &impl_->value}));
}
path_iterator path::end() const {
  return path_iterator(std::make_unique<path_iterator::impl>(
      path_iterator::impl{impl_->value.end(), &impl_->value}));
}

path path::lexically_normal() const { return path(make_impl(impl_->value.lexically_normal())); }
// Purely textual: "a/c/d" relative to "a/b" is "../c/d". The result is empty when only one of the
// two is absolute; lexically_proximate then returns this path instead.
path path::lexically_relative(const path& base) const {
  return path(make_impl(impl_->value.lexically_relative(base.impl_->value)));
}
path path::lexically_proximate(const path& base) const {
  return path(make_impl(impl_->value.lexically_proximate(base.impl_->value)));
}

void path::clear() { impl_->value.clear(); }
path& path::make_preferred() { return *this; }
// The separator stays: "a/b.txt" becomes "a/".
path path::remove_filename() {
  impl_->value.remove_filename();
  return *this;
}
// A missing dot is added, so "a.txt" with "md" becomes "a.md"; an empty argument just drops the
// extension.
path path::replace_extension(const std::string& ext) {
  impl_->value.replace_extension(ext);
  return *this;
}

// Appends the raw text without a separator, "a" and "b" giving "ab", whereas /= gives "a/b" and
// lets an absolute right side replace the left.
path& path::operator+=(const path& other) {
  impl_->value += other.impl_->value;
  return *this;
}
path& path::concat(const path& other) { return *this += other; }
path& path::operator/=(const path& other) {
  impl_->value /= other.impl_->value;
  return *this;
}

const std::locale& path::setup_current_locale() {
  // The facet inherits the standard codecvt id and so replaces that facet in the new locale, which
  // owns it. The locale is never deleted, so the reference stays usable during static destruction.
  static const std::locale* locale = new std::locale(std::locale(), new utf8_utf16_facet);
  return *locale;
}

path operator/(const path& lhs, const path& rhs) {
  path result(lhs);
  result /= rhs;
  return result;
}
path operator+(const path& lhs, const path& rhs) {
  path result(lhs);
  result += rhs;
  return result;
}
bool operator==(const path& lhs, const path& rhs) {
  return lhs.get_impl().value.compare(rhs.get_impl().value) == 0;
}
bool operator!=(const path& lhs, const path& rhs) { return !(lhs == rhs); }
bool operator<(const path& lhs, const path& rhs) {
  return lhs.get_impl().value.compare(rhs.get_impl().value) < 0;
}
bool operator>(const path& lhs, const path& rhs) {
  return lhs.get_impl().value.compare(rhs.get_impl().value) > 0;
}
std::ostream& operator<<(std::ostream& os, const path& p) { return os << p.native(); }

// Belongs to no path yet; assign a real iterator before dereferencing, advancing or comparing it.
path_iterator::path_iterator() : impl_(std::make_unique<impl>()) {}
path_iterator::path_iterator(const path_iterator& other)
    : impl_(std::make_unique<impl>(*other.impl_)) {}
path_iterator::path_iterator(std::unique_ptr<impl> value) : impl_(std::move(value)) {}
path_iterator::~path_iterator() = default;
path_iterator& path_iterator::operator=(const path_iterator& other) {
  if (this != &other) *impl_ = *other.impl_;
  return *this;
}
// The element is copied into a new path, so it outlives later steps of the iterator.
path path_iterator::operator*() const { return path(make_impl(*impl_->it)); }
path_iterator& path_iterator::operator++() {
  ++impl_->it;
  return *this;
}
// Both sides must come from the same path object, as the standard iterators require.
bool operator!=(const path_iterator& lhs, const path_iterator& rhs) {
  return lhs.impl_->it != rhs.impl_->it;
}

}  // namespace kelv::filesystem
