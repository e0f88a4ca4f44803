/*
 * Checks both directions between paths and poster URLs: building a URL resolves dots and symbolic
 * links, while getting the path back is a plain cut.
 */
#include "api/poster_url.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/scratch.h"
#include "support/shell.h"

namespace {

TEST(PosterUrlTest, UrlOfTheWeaklyCanonicalPath) {
  EXPECT_EQ(kelv::api::get_poster_url("/a/./b/../c"), "poster:///a/c");

  const kelv::testing::scratch_dir scratch;
  const std::string dir = scratch.path();
  ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir + "/real").c_str(), (dir + "/lnk").c_str()), 0);
  for (const std::string tail : {"/lnk", "/lnk/x/../y", "/lnk/../real/./z", "/missing/./q"}) {
    SCOPED_TRACE(tail);
    // With -m, realpath accepts missing components, as the last case needs.
    std::string expected = kelv::testing::shell_output("realpath -m " + dir + tail);
    expected.pop_back();  // line feed
    EXPECT_EQ(kelv::api::get_poster_url(dir + tail), "poster://" + expected);
  }
}

TEST(PosterUrlTest, PathDropsTheFirstNineCharacters) {
  EXPECT_EQ(kelv::api::get_poster_path("poster:///a/b"), "/a/b");
  EXPECT_EQ(kelv::api::get_poster_path("file:///a/b"), "/b");
  EXPECT_EQ(kelv::api::get_poster_path("poster://"), "");
  // This text has eight characters, one too few, whereas exactly nine give an empty path.
  EXPECT_THROW(kelv::api::get_poster_path("poster:/"), std::out_of_range);
}

}  // namespace
