#pragma once
// kelv::filesystem::path: the path value taken and returned by every file operation of the suite.
//
// A path is one UTF-8 byte string in POSIX form ("/" is the only separator, there are no root
// names). Decomposition, lexical operations and comparison are those of the standard path type;
// this wrapper keeps that type out of the header behind an owned `impl`. Copies are deep: two
// paths never share text. Nothing here touches the file system.
//
// Wide text: `path(std::wstring)` reads each wchar_t as one code point and throws
// std::runtime_error("locale not supported") for a surrogate or a value above 0x10FFFF;
// `wstring()` gives UTF-16 code units, one per wchar_t (a character above U+FFFF becomes a
// surrogate pair), and throws std::range_error("wstring_convert: from_bytes error") when the text
// is not UTF-8.

#include <iosfwd>
#include <locale>
#include <memory>
#include <string>

namespace kelv::filesystem {

class path_iterator;

class path {
 public:
  struct impl;

  path();
  path(const path& other);
  path(const std::string& text);   // NOLINT(google-explicit-constructor)
  path(const char* text);          // NOLINT(google-explicit-constructor)
  path(const std::wstring& text);  // NOLINT(google-explicit-constructor)
  path(const wchar_t* text);       // NOLINT(google-explicit-constructor)
  explicit path(std::unique_ptr<impl> value);
  ~path();
  path& operator=(const path& other);

  bool empty() const;
  path root_name() const;
  bool has_root_name() const;
  path root_directory() const;
  bool has_root_directory() const;
  path root_path() const;
  bool has_root_path() const;
  path relative_path() const;
  bool has_relative_path() const;
  path parent_path() const;
  bool has_parent_path() const;
  path filename() const;
  bool has_filename() const;
  path stem() const;
  path extension() const;
  bool has_extension() const;
  bool is_absolute() const;
  bool is_relative() const;

  std::string string() const;
  std::string generic_string() const;
  const std::string& native() const;
  std::wstring wstring() const;
  std::wstring generic_wstring() const;

  path_iterator begin() const;
  path_iterator end() const;

  path lexically_normal() const;
  path lexically_relative(const path& base) const;
  path lexically_proximate(const path& base) const;

  void clear();
  path& make_preferred();
  // Both change this path and return a copy of the result.
  path remove_filename();
  path replace_extension(const std::string& ext = std::string());

  path& operator+=(const path& other);
  path& concat(const path& other);
  path& operator/=(const path& other);

  // The process-wide locale: the global locale at the first call plus a UTF-8/UTF-16 conversion
  // facet for wchar_t. Built once (thread-safe), never changes the global locale.
  static const std::locale& setup_current_locale();

  // The platform object; only the facade's own sources can use it.
  const impl& get_impl() const { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
};

path operator/(const path& lhs, const path& rhs);
path operator+(const path& lhs, const path& rhs);
// Element-wise comparison: a//b equals a/b, a/b is smaller than a/b/.
bool operator==(const path& lhs, const path& rhs);
bool operator!=(const path& lhs, const path& rhs);
bool operator<(const path& lhs, const path& rhs);
bool operator>(const path& lhs, const path& rhs);
// Writes the text as it is, without quotes or escapes.
std::ostream& operator<<(std::ostream& os, const path& p);

// Iterates over the elements of a path: "/" first for an absolute path, then each file name, then
// one empty element when the text ends in a separator. The iterator refers to the path it came
// from, which must outlive it and stay unchanged.
class path_iterator {
 public:
  struct impl;

  path_iterator();
  path_iterator(const path_iterator& other);
  explicit path_iterator(std::unique_ptr<impl> value);
  ~path_iterator();
  path_iterator& operator=(const path_iterator& other);

  path operator*() const;
  path_iterator& operator++();

  friend bool operator!=(const path_iterator& lhs, const path_iterator& rhs);

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace kelv::filesystem
