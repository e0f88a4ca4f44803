// The installer's shipped English string table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "compat/foundation/bundle.h"
#include "compat/foundation/localization.h"
#include "support/host_root.h"
#include "support/require.h"
#include "support/shell.h"

namespace foundation = kelv::compat::foundation;

namespace {

const std::string kEnglish =
    std::string(KELV_SOURCE_DIR) +
    "/frontends/dalvo_installer/osx/Resources/en.lproj/Localizable.strings";

TEST(ShippedStringsTest, EveryCommandLineKeyHasAnEnglishText) {
  kelv::testing::host_root root;
  const auto table = foundation::load_strings_table(kEnglish);
  // The loop below dereferences the table, so a file that does not load has to end the test here.
  ASSERT_TRUE(table);
  // The lookup is literal, so the spelling must match the table's keys exactly, DESCRITION
  // included.
  const char* keys[] = {
      "CMDLINE_INSTALLER_ARG_BOOL_POSSIBLE_VALUES",
      "CMDLINE_INSTALLER_ARG_FILE_PATH_VALUE",
      "CMDLINE_INSTALLER_HELP_MESSAGE_QUIET_DESCRITION",
      "CMDLINE_INSTALLER_HELP_MESSAGE_UNINSTALL_DESCRITION",
      "CMDLINE_INSTALLER_HELP_MESSAGE_ANALYTICS_DESCRITION",
      "CMDLINE_INSTALLER_HELP_MESSAGE_TREVO_DESCRITION",
      "CMDLINE_INSTALLER_HELP_MESSAGE_SSO_DESCRITION",
      "CMDLINE_INSTALLER_HELP_MESSAGE_NO_SYNC_KEYS_DESCRITION",
      "CMDLINE_INSTALLER_HELP_MESSAGE_UPDATE_DESCRITION",
      "CMDLINE_INSTALLER_HELP_MESSAGE_DFU_DESCRITION",
      "CMDLINE_INSTALLER_HELP_MESSAGE_BACKLIGHT_DESCRITION",
      "CMDLINE_INSTALLER_HELP_MESSAGE_CANTILO_DESCRITION",
      "CMDLINE_INSTALLER_HELP_MESSAGE_SAYWELL_DESCRITION",
      "CMDLINE_INSTALLER_HELP_MESSAGE_DEVICE_RECOMMENDATION_DESCRIPTION",
      "CMDLINE_INSTALLER_HELP_MESSAGE_PIVREL_DESCRIPTION",
      "CMDLINE_INSTALLER_HELP_MESSAGE_LOG_DESCRITION",
      "CMDLINE_INSTALLER_HELP_MESSAGE_INSTALL_ADOBE_PLUGINS_DESCRITION",
      "CMDLINE_INSTALLER_HELP_MESSAGE_HELP_DESCRITION",
      "CMDLINE_INSTALLER_INVALID_ARGUMENT_MAC",
      "CMDLINE_INSTALLER_INVALID_ARGUMENT_VALUE_MAC",
      "CMDLINE_INSTALLER_REPEATED_ARGUMENT_MAC",
  };
  const std::string bundle = foundation::main_bundle_path();
  for (const char* key : keys) {
    // Fatal, because at() below throws for a key that is absent.
    ASSERT_TRUE(table->count(key)) << key;
    // A text equal to its own key would pass the presence check although nobody had written a text
    // for it.
    EXPECT_NE(table->at(key), key);
    EXPECT_FALSE(table->at(key).empty()) << key;
    // The test program runs in a bundle laid out like the installer's.
    EXPECT_EQ(foundation::localized_string(bundle, key), table->at(key)) << key;
  }
  EXPECT_EQ(foundation::bundle_identifier(bundle), "com.kelv.pilvex.installer");
}

TEST(ShippedStringsTest, ReadsTheSameAsUtf16) {
  KELV_REQUIRE(kelv::testing::needs::tool("iconv"));
  const auto table = foundation::load_strings_table(kEnglish);
  ASSERT_TRUE(table);
  // No byte order is named, so iconv picks one and puts a byte order mark in front. The ASCII
  // characters bring zero bytes with them, so the output has to be handled by length, not as a C
  // string.
  const std::string utf16 =
      kelv::testing::shell_output("iconv -f UTF-8 -t UTF-16 " + kelv::testing::quote(kEnglish));
  // Guards the two index reads of the mark below.
  ASSERT_GE(utf16.size(), 2u);
  // Either order is accepted, since it depends on the iconv in use. The bytes are compared with
  // char literals because a plain 0xFF would never equal a char where char is signed.
  ASSERT_TRUE((utf16[0] == '\xFF' && utf16[1] == '\xFE') ||
              (utf16[0] == '\xFE' && utf16[1] == '\xFF'));
  // The table is known to be loaded, so equality also proves that the UTF-16 text parsed, with the
  // same keys and texts.
  EXPECT_EQ(foundation::parse_strings_table(utf16), table);
}

}  // namespace

namespace {

// The test program sits in a bundle laid out like the installer's.
TEST(BundleLayoutTest, InfoPlistDescribesTheRunningBundle) {
  const std::string bundle = foundation::main_bundle_path();
  ASSERT_TRUE(bundle.ends_with(".app")) << bundle;
  // On Linux this link names the running program's real path, which gives a source for the
  // location independent of the bundle code.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // Ties three things together: the bundle path found at run time, the executable's name in the
  // property list, and the program really running.
  EXPECT_EQ(exe, bundle + "/Contents/MacOS/" +
                     foundation::bundle_info_string(bundle, "CFBundleExecutable"));
  EXPECT_EQ(foundation::bundle_info_string(bundle, "CFBundleVersion"), KELV_PROJECT_VERSION);
  EXPECT_EQ(foundation::bundle_info_string(bundle, "CFBundleDevelopmentRegion"), "en");
  EXPECT_FALSE(foundation::bundle_info_string(bundle, "CFBundleDisplayName").empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(bundle +
                                               "/Contents/Resources/en.lproj/Localizable.strings"));
}

}  // namespace
