/*
 * Implements directory entries and the flat and recursive directory iterators by forwarding to
 * std::filesystem objects held in each type's impl. Throwing overloads let platform errors out as
 * the facade's own error type, while overloads with an error_code hand the code straight through.
 * Dereferencing an iterator copies the current platform entry into storage inside the wrapper, so
 * the reference it returns is overwritten by the next dereference. Copied iterators have their own
 * impl but share the platform's directory stream, so advancing one can affect the other.
 */
#include "filesystem/directory.h"

#include "filesystem/detail/impl.h"

namespace kelv::filesystem {

namespace fs = std::filesystem;
using details::from_std_path;
using details::std_path;
using details::wrap;

namespace {

// Gives every entry built through it a non-null impl_, which the methods below dereference without
// a check. Without an argument the entry has an empty path.
std::unique_ptr<directory_entry::impl> entry_impl(fs::directory_entry value = {}) {
  return std::make_unique<directory_entry::impl>(directory_entry::impl{std::move(value)});
}

// Keeps the two lowest bits and passes their numbers on unchanged, so 5 arrives as 1. The facade's
// options must therefore use the same numeric values as the platform's.
fs::directory_options to_std(directory_options o) {
  return static_cast<fs::directory_options>(static_cast<std::uint32_t>(o) & 3);
}

// The platform reports a failed advance without a path: name the entry it advanced from (for the
// tree iterator, the folder it failed to enter), read from a second handle on the shared stream,
// which a failure does not release.
template <typename It, typename Where>
void advance(It& it, Where where, const char* what) {
  // Copied before the increment because a failed increment turns `it` into the end iterator, which
  // has no entry to take a path from.
  const It held = it;
  std::error_code ec;
  it.increment(ec);
  // `where` runs only on failure, so a successful step builds no path. When this throws, `it` is
  // already at the end and the loop cannot be resumed.
  if (ec) throw details::from_std(fs::filesystem_error(what, where(held), ec));
}

}  // namespace

namespace details {

// Lets both iterators reach the private impl_ of their entry storage. The storage must already own
// an impl, as a default-constructed entry does.
struct entry_access {
  // Refills an iterator's entry storage in place: one copy of the platform entry, no allocation.
  static void assign(directory_entry& storage, const fs::directory_entry& current) {
    storage.impl_->value = current;
  }
};

}  // namespace details

// --- directory_entry ---

directory_entry::directory_entry() : impl_(entry_impl()) {}
// The platform entry is built inside the wrapped call because its constructor queries the file
// system and may throw.
directory_entry::directory_entry(const path& p)
    : impl_(wrap([&] { return entry_impl(fs::directory_entry(std_path(p))); })) {}
// On failure the entry still owns an impl, holding an empty path, so it can be used and assigned
// to.
directory_entry::directory_entry(const path& p, std::error_code& ec)
    : impl_(entry_impl(fs::directory_entry(std_path(p), ec))) {}
directory_entry::directory_entry(std::unique_ptr<impl> value) : impl_(std::move(value)) {}
directory_entry::directory_entry(const directory_entry& other)
    : impl_(entry_impl(other.impl_->value)) {}
// Copies into the existing impl instead of allocating a new one; afterwards refreshing one entry
// leaves the other as it was.
directory_entry& directory_entry::operator=(const directory_entry& other) {
  if (this != &other) impl_->value = other.impl_->value;
  return *this;
}
// Defined here because unique_ptr needs the complete impl type to destroy it.
directory_entry::~directory_entry() = default;

void directory_entry::refresh() {
  wrap([&] { impl_->value.refresh(); });
}
void directory_entry::refresh(std::error_code& ec) { impl_->value.refresh(ec); }
path directory_entry::get_path() const { return from_std_path(impl_->value.path()); }
directory_entry::operator path() const { return get_path(); }

bool directory_entry::exists() const {
  return wrap([&] { return impl_->value.exists(); });
}
bool directory_entry::exists(std::error_code& ec) const { return impl_->value.exists(ec); }
bool directory_entry::is_directory() const {
  return wrap([&] { return impl_->value.is_directory(); });
}
bool directory_entry::is_directory(std::error_code& ec) const {
  return impl_->value.is_directory(ec);
}
bool directory_entry::is_regular_file() const {
  return wrap([&] { return impl_->value.is_regular_file(); });
}
bool directory_entry::is_regular_file(std::error_code& ec) const {
  return impl_->value.is_regular_file(ec);
}
bool directory_entry::is_symlink() const {
  return wrap([&] { return impl_->value.is_symlink(); });
}
bool directory_entry::is_symlink(std::error_code& ec) const { return impl_->value.is_symlink(ec); }
std::uintmax_t directory_entry::file_size() const {
  return wrap([&] { return impl_->value.file_size(); });
}
std::uintmax_t directory_entry::file_size(std::error_code& ec) const {
  return impl_->value.file_size(ec);
}
file_time_type directory_entry::last_write_time() const {
  return wrap([&] { return details::from_file_time(impl_->value.last_write_time()); });
}
file_time_type directory_entry::last_write_time(std::error_code& ec) const {
  const auto t = impl_->value.last_write_time(ec);
  // The facade's own earliest time is returned on failure, so the platform's error value is never
  // converted.
  if (ec) return file_time_type::min();
  return details::from_file_time(t);
}

// Only the path text counts, not cached type, size or time: "a/b" and "a/./b" are different
// entries even when they name the same file.
bool operator==(const directory_entry& a, const directory_entry& b) {
  return a.get_impl().value.path() == b.get_impl().value.path();
}
bool operator!=(const directory_entry& a, const directory_entry& b) { return !(a == b); }
bool operator<(const directory_entry& a, const directory_entry& b) {
  return a.get_impl().value.path() < b.get_impl().value.path();
}
bool operator<=(const directory_entry& a, const directory_entry& b) { return !(b < a); }
bool operator>(const directory_entry& a, const directory_entry& b) { return b < a; }
bool operator>=(const directory_entry& a, const directory_entry& b) { return !(a < b); }

// --- directory_iterator ---

directory_iterator::directory_iterator() : impl_(std::make_unique<impl>()) {}
directory_iterator::directory_iterator(const path& p)
    : impl_(
          wrap([&] { return std::make_unique<impl>(impl{fs::directory_iterator(std_path(p))}); })) {
}
directory_iterator::directory_iterator(const path& p, directory_options options)
    : impl_(wrap([&] {
        return std::make_unique<impl>(impl{fs::directory_iterator(std_path(p), to_std(options))});
      })) {}
// A folder that cannot be opened yields the end iterator, so a loop over it simply runs zero
// times; only `ec` tells this from an empty folder.
directory_iterator::directory_iterator(const path& p, std::error_code& ec)
    : impl_(std::make_unique<impl>(impl{fs::directory_iterator(std_path(p), ec)})) {}
directory_iterator::directory_iterator(const path& p, directory_options options,
                                       std::error_code& ec)
    : impl_(
          std::make_unique<impl>(impl{fs::directory_iterator(std_path(p), to_std(options), ec)})) {}
directory_iterator::directory_iterator(std::unique_ptr<impl> value) : impl_(std::move(value)) {}
// entry_ is not carried over: the copy starts with an empty one, filled at its first dereference.
directory_iterator::directory_iterator(const directory_iterator& other)
    : impl_(std::make_unique<impl>(*other.impl_)) {}
directory_iterator& directory_iterator::operator=(const directory_iterator& other) {
  if (this != &other) *impl_ = *other.impl_;
  return *this;
}
directory_iterator::~directory_iterator() = default;

// Must not be called on the end iterator. After ++ an earlier reference still shows the old entry
// until the next dereference, so a caller that keeps entries must copy them.
const directory_entry& directory_iterator::operator*() {
  details::entry_access::assign(entry_, *impl_->it);
  return entry_;
}
// Goes through operator*, so each use of -> copies the platform entry again.
const directory_entry* directory_iterator::operator->() { return &**this; }

directory_iterator& directory_iterator::operator++() {
  // An end iterator has no entry from which advance() could name a path on failure, so the
  // platform's own operator handles it.
  if (impl_->it == fs::directory_iterator()) {
    wrap([&] { ++impl_->it; });
    return *this;
  }
  // The failed read concerns the folder being listed, so the entry "/a/b" is reported as "/a".
  advance(
      impl_->it, [](const fs::directory_iterator& held) { return held->path().parent_path(); },
      "cannot advance directory iterator");
  return *this;
}
// After an error the iterator equals the end, so a loop stops as if finished; check `ec` after
// every step.
directory_iterator& directory_iterator::increment(std::error_code& ec) {
  impl_->it.increment(ec);
  return *this;
}

// Range-for advances this copy, but the stream is shared, so `it` should not be relied on
// afterwards.
directory_iterator begin(const directory_iterator& it) { return it; }
directory_iterator end(const directory_iterator&) { return directory_iterator(); }
bool operator==(const directory_iterator& a, const directory_iterator& b) {
  return a.get_impl().it == b.get_impl().it;
}
bool operator!=(const directory_iterator& a, const directory_iterator& b) { return !(a == b); }

// --- recursive_directory_iterator ---

recursive_directory_iterator::recursive_directory_iterator() : impl_(std::make_unique<impl>()) {}
recursive_directory_iterator::recursive_directory_iterator(const path& p)
    : impl_(wrap([&] {
        return std::make_unique<impl>(impl{fs::recursive_directory_iterator(std_path(p))});
      })) {}
recursive_directory_iterator::recursive_directory_iterator(const path& p, directory_options options)
    : impl_(wrap([&] {
        return std::make_unique<impl>(
            impl{fs::recursive_directory_iterator(std_path(p), to_std(options))});
      })) {}
recursive_directory_iterator::recursive_directory_iterator(const path& p, std::error_code& ec)
    : impl_(std::make_unique<impl>(impl{fs::recursive_directory_iterator(std_path(p), ec)})) {}
recursive_directory_iterator::recursive_directory_iterator(const path& p, directory_options options,
                                                           std::error_code& ec)
    : impl_(std::make_unique<impl>(
          impl{fs::recursive_directory_iterator(std_path(p), to_std(options), ec)})) {}
recursive_directory_iterator::recursive_directory_iterator(std::unique_ptr<impl> value)
    : impl_(std::move(value)) {}
recursive_directory_iterator::recursive_directory_iterator(
    const recursive_directory_iterator& other)
    : impl_(std::make_unique<impl>(*other.impl_)) {}
recursive_directory_iterator& recursive_directory_iterator::operator=(
    const recursive_directory_iterator& other) {
  if (this != &other) *impl_ = *other.impl_;
  return *this;
}
recursive_directory_iterator::~recursive_directory_iterator() = default;

const directory_entry& recursive_directory_iterator::operator*() {
  details::entry_access::assign(entry_, *impl_->it);
  return entry_;
}
const directory_entry* recursive_directory_iterator::operator->() { return &**this; }

// Steps into the current entry first when it is a folder to be followed, and otherwise on to the
// next one.
recursive_directory_iterator& recursive_directory_iterator::operator++() {
  if (impl_->it == fs::recursive_directory_iterator()) {
    wrap([&] { ++impl_->it; });
    return *this;
  }
  // Here the entry itself is named: if the folder "/a/b" cannot be entered, the error says "/a/b",
  // not "/a".
  advance(
      impl_->it, [](const fs::recursive_directory_iterator& held) { return held->path(); },
      "cannot increment recursive directory iterator");
  return *this;
}
// An error ends the whole walk, not just the subtree that failed: the remaining siblings are not
// visited.
recursive_directory_iterator& recursive_directory_iterator::increment(std::error_code& ec) {
  impl_->it.increment(ec);
  return *this;
}

recursive_directory_iterator begin(const recursive_directory_iterator& it) { return it; }
recursive_directory_iterator end(const recursive_directory_iterator&) {
  return recursive_directory_iterator();
}
// Compares the platform iterators alone; the stored entry_ plays no part, so having dereferenced
// one side does not matter.
bool operator==(const recursive_directory_iterator& a, const recursive_directory_iterator& b) {
  return a.get_impl().it == b.get_impl().it;
}
bool operator!=(const recursive_directory_iterator& a, const recursive_directory_iterator& b) {
  return !(a == b);
}

}  // namespace kelv::filesystem
