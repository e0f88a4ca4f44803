#pragma once
// Folder listing of the filesystem facade: entries, a one-folder iterator and a tree iterator.
//
// Entries come in the operating system's order; "." and ".." are never listed. The tree iterator
// lists a folder before its content and enters every folder it lists except a symbolic link to a
// folder, which it enters only with directory_options::follow_directory_symlink. With
// skip_permission_denied a folder that cannot be opened for lack of permission is skipped.
//
// Copies of an iterator share one folder stream: advancing one advances all. Each iterator object
// has its own entry storage, which operator* and operator-> refill from the current entry and
// return; it changes only at the next operator*/operator-> of that object. Keep a copy of an entry
// to hold it longer.
//
// Errors: the throwing constructors and operator++ throw kelv::filesystem::filesystem_error
// (operator++ with the entry it advanced from as path1); increment(ec) and the error_code
// constructors set the code and leave the iterator at the end. An iterator, its copies and its
// entries belong to one thread at a time.

#include <cstdint>
#include <memory>
#include <system_error>

#include "filesystem/operations.h"

#include "filesystem/path.h"

namespace kelv::filesystem {

namespace details {
struct entry_access;
}

class directory_entry {
 public:
  struct impl;

  directory_entry();
  // The status is read at once; a failure to read it is not reported (a missing path is then
  // cached as not found).
  explicit directory_entry(const path& p);
  directory_entry(const path& p, std::error_code& ec);
  explicit directory_entry(std::unique_ptr<impl> value);
  directory_entry(const directory_entry& other);
  directory_entry& operator=(const directory_entry& other);
  ~directory_entry();

  // The throwing form ignores a missing file and a path through a non-folder.
  void refresh();
  void refresh(std::error_code& ec);

  path get_path() const;
  operator path() const;  // NOLINT(google-explicit-constructor)

  bool exists() const;
  bool exists(std::error_code& ec) const;
  bool is_directory() const;
  bool is_directory(std::error_code& ec) const;
  bool is_regular_file() const;
  bool is_regular_file(std::error_code& ec) const;
  bool is_symlink() const;
  bool is_symlink(std::error_code& ec) const;
  std::uintmax_t file_size() const;
  std::uintmax_t file_size(std::error_code& ec) const;
  file_time_type last_write_time() const;
  file_time_type last_write_time(std::error_code& ec) const;
  bool is_junction() const { return false; }

  const impl& get_impl() const { return *impl_; }

 private:
  friend struct details::entry_access;
  std::unique_ptr<impl> impl_;
};

bool operator==(const directory_entry& a, const directory_entry& b);
bool operator!=(const directory_entry& a, const directory_entry& b);
bool operator<(const directory_entry& a, const directory_entry& b);
bool operator<=(const directory_entry& a, const directory_entry& b);
bool operator>(const directory_entry& a, const directory_entry& b);
bool operator>=(const directory_entry& a, const directory_entry& b);

class directory_iterator {
 public:
  struct impl;

  directory_iterator();  // the end
  explicit directory_iterator(const path& p);
  directory_iterator(const path& p, directory_options options);
  directory_iterator(const path& p, std::error_code& ec);
  directory_iterator(const path& p, directory_options options, std::error_code& ec);
  explicit directory_iterator(std::unique_ptr<impl> value);
  directory_iterator(const directory_iterator& other);
  directory_iterator& operator=(const directory_iterator& other);
  ~directory_iterator();

  const directory_entry& operator*();
  const directory_entry* operator->();
  directory_iterator& operator++();
  directory_iterator& increment(std::error_code& ec);

  const impl& get_impl() const { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
  directory_entry entry_;
};

class recursive_directory_iterator {
 public:
  struct impl;

  recursive_directory_iterator();  // the end
  explicit recursive_directory_iterator(const path& p);
  recursive_directory_iterator(const path& p, directory_options options);
  recursive_directory_iterator(const path& p, std::error_code& ec);
  recursive_directory_iterator(const path& p, directory_options options, std::error_code& ec);
  explicit recursive_directory_iterator(std::unique_ptr<impl> value);
  recursive_directory_iterator(const recursive_directory_iterator& other);
  recursive_directory_iterator& operator=(const recursive_directory_iterator& other);
  ~recursive_directory_iterator();

  const directory_entry& operator*();
  const directory_entry* operator->();
  recursive_directory_iterator& operator++();
  recursive_directory_iterator& increment(std::error_code& ec);

  const impl& get_impl() const { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
  directory_entry entry_;
};

// begin() copies the iterator (sharing its stream); end() is the end iterator. Two iterators are
// equal when they share a stream or are both at the end.
directory_iterator begin(const directory_iterator& it);
directory_iterator end(const directory_iterator& it);
bool operator==(const directory_iterator& a, const directory_iterator& b);
bool operator!=(const directory_iterator& a, const directory_iterator& b);
recursive_directory_iterator begin(const recursive_directory_iterator& it);
recursive_directory_iterator end(const recursive_directory_iterator& it);
bool operator==(const recursive_directory_iterator& a, const recursive_directory_iterator& b);
bool operator!=(const recursive_directory_iterator& a, const recursive_directory_iterator& b);

}  // namespace kelv::filesystem
