/*
 * Builds a poster URL by prefixing a path's resolved form, and gets the path back by cutting off
 * the prefix's length.
 */
#include "api/poster_url.h"

#include "filesystem/operations.h"
#include "filesystem/path.h"

namespace kelv::api {

const std::string s_poster = "poster://";

std::string get_poster_url(const std::string& path) {
  return s_poster +
         kelv::filesystem::weakly_canonical(kelv::filesystem::path(path)).generic_string();
}

std::string get_poster_path(const std::string& url) { return url.substr(s_poster.size()); }

}  // namespace kelv::api
