/*
 * Tests the bundle lookups against Info.plist files written into scratch folders: values found by
 * key, empty results for unusable input, the main bundle of a plain executable, and the dictionary
 * of string values. The plist helper supplies the XML around the entries, so a case can state just
 * what matters to it.
 */
#include "compat/foundation/bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/files.h"
#include "support/scratch.h"

namespace foundation = kelv::compat::foundation;

namespace {

// The entries are inserted as they stand, so a caller escapes its own XML text.
std::string plist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         entries + "</dict>\n</plist>\n";
}

class BundleTest : public kelv::testing::scratch_test {
 protected:
  std::string bundle_with(const std::string& info) {
    // The counter gives each call within a test its own folder, so one case cannot read the
    // Info.plist of another.
    const std::string bundle = path("B" + std::to_string(++m_count) + ".app");
    kelv::testing::write_file(bundle + "/Contents/Info.plist", info);
    return bundle;
  }

 private:
  int m_count = 0;
};

TEST_F(BundleTest, IdentifierIsTheTextValueOfItsKey) {
  // Built to mislead a plain text search: one value equals the name of the wanted key, a comment
  // stands before that key, and a nested dictionary holds a CFBundleExecutable of its own ahead of
  // the outer one.
  const std::string whole = plist(
      "  <key>CFBundleName</key>\n  <string>CFBundleIdentifier</string>\n"
      "  <!-- the identifier -->\n"
      "  <key>CFBundleIdentifier</key>\n  <string>com.example.a&amp;b</string>\n"
      "  <key>Nested</key>\n  <dict><key>CFBundleExecutable</key><string>inner</string></dict>\n"
      "  <key>CFBundleExecutable</key><string>outer</string>\n");
  const std::string bundle = bundle_with(whole);
  EXPECT_EQ(foundation::bundle_identifier(bundle), "com.example.a&b");
  EXPECT_EQ(foundation::bundle_info_string(bundle, "CFBundleExecutable"), "outer");
  EXPECT_EQ(foundation::bundle_info_string(bundle, "Nested"), "");
  EXPECT_EQ(foundation::bundle_info_string(bundle, "Missing"), "");

  // The binary case passes its length, 11, because the bytes contain a zero that would end a C
  // string early.
  const struct {
    const char* what;
    std::string info;
  } empty_cases[] = {
      {"an integer value", plist("<key>CFBundleIdentifier</key><integer>7</integer>\n")},
      {"no value after the key", plist("<key>CFBundleIdentifier</key>\n")},
      {"no key", plist("<key>CFBundleName</key><string>x</string>\n")},
      {"a truncated file", whole.substr(0, whole.size() / 2)},
      {"an empty file", ""},
      {"not a property list",
       "<html><dict><key>CFBundleIdentifier</key><string>x</string>"
       "</dict></html>"},
      {"binary bytes", std::string("bplist00\0\xff\x01", 11)},
  };
  for (const auto& c : empty_cases) {
    EXPECT_EQ(foundation::bundle_identifier(bundle_with(c.info)), "") << c.what;
  }
  EXPECT_EQ(foundation::bundle_identifier(path("missing.app")), "");
  EXPECT_EQ(foundation::bundle_identifier(""), "");
}

TEST(MainBundleTest, ABareToolIsItsOwnFolder) {
  // The test binary is a bare tool outside any bundle, so the folder that holds it is the expected
  // answer.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(foundation::main_bundle_path(), std::filesystem::path(exe).parent_path().string());
}

}  // namespace

TEST(Bundle, InfoDictionaryHoldsTheStringValues) {
  kelv::testing::scratch_dir dir;
  const std::string bundle = dir / "D.app";
  kelv::testing::write_file(bundle + "/Contents/Info.plist",
                            "<plist><dict><key>A</key><string>1</string><key>N</key><integer>2"
                            "</integer><key>A</key><string>3</string></dict></plist>");
  const auto values = foundation::info_dictionary(bundle);
  ASSERT_TRUE(values);
  // Of the two values for A the first, "1", is expected, and N is left out because it is an
  // integer.
  EXPECT_EQ(*values, (std::map<std::string, std::string>{{"A", "1"}}));
  kelv::testing::write_file(bundle + "/Contents/Info.plist", "<plist><dict>");
  // A list that does not parse and a bundle that does not exist give nothing, which differs from
  // an empty map.
  EXPECT_FALSE(foundation::info_dictionary(bundle));
  EXPECT_FALSE(foundation::info_dictionary(dir / "None.app"));
}
