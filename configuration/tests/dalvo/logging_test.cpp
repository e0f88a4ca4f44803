#include "dalvo/logging.h"

#include <gtest/gtest.h>

namespace {

TEST(Dfu, UseVersion34StartsOffAndKeepsWhatWasSet) {
  EXPECT_FALSE(kelv::configuration::dfu::get_use_version_34());
  kelv::configuration::dfu::set_use_version_34(true);
  EXPECT_TRUE(kelv::configuration::dfu::get_use_version_34());
  kelv::configuration::dfu::set_use_version_34(false);
  EXPECT_FALSE(kelv::configuration::dfu::get_use_version_34());
}

}  // namespace
