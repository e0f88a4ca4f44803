/*
 * Checks icon choice, version, application listing, lookups and file search against folders and
 * bundles created for each test. Most tests work under a scratch host root, and the expected paths
 * are built from it. The first helpers assemble PNG pictures of a given width in memory, from
 * single numbers and chunks up to whole images, so the icon tests can compare results byte for
 * byte. The listing test also reads the log, which shows the folders visited and the point where a
 * stop takes effect.
 */
#include "application/application.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <stdexcept>

#include "compat/appkit/image.h"
#include "compat/coreservices/launch_services.h"
#include "filesystem/operations.h"
#include "filesystem/path.h"
#include "support/bundles.h"
#include "support/files.h"
#include "support/host_root.h"
#include "support/log_capture.h"
#include "support/require.h"

namespace app = kelv::util::application;
namespace appkit = kelv::compat::appkit;
using kelv::testing::make_bundle;
using kelv::testing::write_file;

namespace {

// Writes the highest byte first, the order PNG uses: 512 becomes 00 00 02 00.
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The length field counts the data alone, while the CRC covers the type and the data but not the
// length. Mixing these up would make the chunk invalid for a PNG reader.
void chunk(std::string& out, const std::string& type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(
                    ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A grey square PNG of `width` pixels.
std::string png(int width) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_be32(header, static_cast<std::uint32_t>(width));
  put_be32(header, static_cast<std::uint32_t>(width));
  // The explicit length is needed because of the zero bytes; without it the string would end after
  // its first byte.
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit greyscale
  chunk(out, "IHDR", header);
  std::string raw;
  // Each row starts with filter byte 0, for no filter, followed by one byte per pixel. A width of
  // 16 gives 16 rows of 17 bytes, 272 in all.
  for (int row = 0; row < width; ++row)
    raw += '\0' + std::string(static_cast<std::size_t>(width), '\x80');
  // compressBound gives an upper limit for the packed size. compress replaces it with the real
  // size, and the resize then cuts off the unused end, which must not get into the chunk.
  uLongf size = ::compressBound(raw.size());
  std::string packed(size, '\0');
  ::compress(reinterpret_cast<Bytef*>(packed.data()), &size,
             reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(size);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

// Keeps the widths in the order given, and each representation states the same size as the PNG it
// carries.
appkit::Image image_of(std::initializer_list<int> widths) {
  appkit::Image image;
  for (int w : widths) image.representations.push_back({w, w, png(w)});
  return image;
}

}  // namespace

TEST(ApplicationTest, RemoveRepsKeepsTheNarrowestWideEnough) {
  struct Case {
    int size, kept;
  };
  // A size of 100 keeps 128, the narrowest that is wide enough, 8 keeps 16, and 128 matches
  // exactly. Nothing reaches 1024, so the widest, 512, stays.
  for (const Case c : {Case{100, 128}, Case{1024, 512}, Case{8, 16}, Case{128, 128}}) {
    appkit::Image image = image_of({16, 32, 128, 512});
    app::remove_reps_except_size(image, c.size);
    ASSERT_EQ(image.representations.size(), 1u) << c.size;
    EXPECT_EQ(image.representations[0].pixels_wide, c.kept) << c.size;
  }
  // An image without representations is left empty and causes no failure.
  appkit::Image empty;
  app::remove_reps_except_size(empty, 100);
  EXPECT_TRUE(empty.representations.empty());
}

TEST(ApplicationTest, IconIsTheIconsetPngChosenFor256) {
  kelv::testing::host_root root;
  const std::string bundle =
      make_bundle(root / "Applications/I.app", {{"CFBundleIconFile", "AppIcon"}});
  for (int w : {16, 32, 128, 512}) {
    write_file(bundle + "/Contents/Resources/AppIcon.iconset/icon_" + std::to_string(w) + ".png",
               png(w));
  }
  // This file is a PNG by name only and must not disturb the choice among the real ones.
  write_file(bundle + "/Contents/Resources/AppIcon.iconset/notes.png", "not a picture");
  // Of the four widths only 512 reaches 256, and the result equals the bytes written to that file.
  EXPECT_EQ(app::get_icon(bundle), png(512));
  // This case and the next two give an empty string and no exception: a folder that is no bundle,
  // an icon name of "../x" and a path that is not valid UTF-8.
  EXPECT_EQ(app::get_icon(root / "Applications"), "");
  EXPECT_EQ(app::get_icon(make_bundle(root / "N.app", {{"CFBundleIconFile", "../x"}})), "");
  EXPECT_EQ(app::get_icon(bundle + "\xff"), "");
}

TEST(ApplicationTest, VersionPrefersANonEmptyShortVersion) {
  kelv::testing::host_root root;
  struct Case {
    kelv::testing::plist_entries entries;
    std::string version;
  };
  // An empty short version counts as absent, so the second case falls back to "1234". When the
  // bundle version is empty as well, the answer is "0".
  const std::vector<Case> cases = {
      {{{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "1234"}}, "2.1"},
      {{{"CFBundleShortVersionString", ""}, {"CFBundleVersion", "1234"}}, "1234"},
      {{{"CFBundleVersion", ""}}, "0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string bundle =
        make_bundle(root / ("V" + std::to_string(i) + ".app"), cases[i].entries);
    EXPECT_EQ(app::get_app_version(bundle), cases[i].version) << i;
  }
  // A bare folder without any property list gives the same "0".
  kelv::testing::make_folders(root / "Empty.app");
  EXPECT_EQ(app::get_app_version(root / "Empty.app"), "0");
}

TEST(ApplicationTest, InstalledApplicationsComeFromTheApplicationsFoldersOnly) {
  KELV_REQUIRE(kelv::testing::needs::root());  // the user domain is root's home under the root
  kelv::testing::host_root root;
  make_bundle(root / "Applications/A.app", {});
  make_bundle(root / "Applications/Utilities/B.app", {});
  // A plain file is listed too, going by its name. The three bundles after it stay out: one has a
  // capital suffix, one a leading dot, and one lies in a subfolder that is not scanned.
  write_file(root / "Applications/C.app", "a file");
  make_bundle(root / "Applications/D.APP", {});
  make_bundle(root / "Applications/.Hidden.app", {});
  make_bundle(root / "Applications/Sub/E.app", {});
  kelv::testing::log_capture log;

  EXPECT_EQ(app::get_installed_applications([] { return false; }),
            (std::set<std::string>{root / "Applications/A.app", root / "Applications/C.app",
                                   root / "Applications/Utilities/B.app"}));
  // Four of the six scanned folders do not exist here. Each gives a warning, in the order of the
  // scan, and the scan goes on.
  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.rfind("warning|", 0) == 0) warnings.push_back(line);
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "warning|Folder " + root / "var/root/Applications" + " not found",
                "warning|Folder " + root / "var/root/Applications/Utilities" + " not found",
                "warning|Folder " + root / "System/Applications" + " not found",
                "warning|Folder " + root / "System/Applications/Utilities" + " not found"}));

  log.take();
  // The callback now asks to stop at once. The log ends after the first folder is announced,
  // without the warning that it is missing, so the stop comes before that folder is looked at.
  EXPECT_TRUE(app::get_installed_applications([] { return true; }).empty());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "info|=== scan_installed_applications_async get_installed_applications 1",
                "info|=== scan_installed_applications_async get_installed_applications allUrls "
                "size = 6",
                "info|Scanning folder " + root / "var/root/Applications" + " for applications"}));
  EXPECT_THROW(app::get_installed_applications(nullptr), std::bad_function_call);
}

TEST(ApplicationTest, LookupsByIdentifierAndPath) {
  KELV_REQUIRE(kelv::testing::needs::root());  // "~" is root's home under the root
  kelv::testing::host_root root;
  const std::string local =
      make_bundle(root / "Applications/L.app", {{"CFBundleIdentifier", "com.l"}});
  const std::string home = make_bundle(root / "var/root/Tools/T.app", {});
  write_file(root / "var/root/file.app", "");

  EXPECT_EQ(app::search_by_bundle_id("com.l"), local);
  EXPECT_EQ(app::search_by_bundle_id(""), "");
  EXPECT_EQ(app::search_by_bundle_id("com.none"), "");
  // These two bytes are not valid UTF-8, and the answer is the same as for an unknown identifier.
  EXPECT_EQ(app::search_by_bundle_id("com.\xc0\xaf"), "");
  EXPECT_EQ(app::search_by_bundle_path("~/Tools/T.app"), home);
  // The path exists but is a plain file, which this search refuses and application_exists below
  // accepts.
  EXPECT_EQ(app::search_by_bundle_path("~/file.app"), "");
  EXPECT_EQ(app::search_by_bundle_path("~root/Tools/T.app"), home);
  EXPECT_EQ(app::expanded_path("~"), root / "var/root");
  // An unknown user leaves the text unchanged, and so does a "~" that is not at the start.
  EXPECT_EQ(app::expanded_path("~no-such-user-here/x"), "~no-such-user-here/x");
  EXPECT_EQ(app::expanded_path("/a/~/b"), "/a/~/b");
  EXPECT_TRUE(app::application_exists(root / "var/root/file.app"));
  EXPECT_FALSE(app::application_exists(root / "nothing"));
  EXPECT_FALSE(app::is_existing_directory(root / "var/root/file.app"));
}

TEST(ApplicationTest, FindFileWalksTheTreeAndLeavesTheOutputAloneWhenNothingIsFound) {
  kelv::testing::scratch_dir dir;
  write_file(dir / "a/b/c/target.txt", "x");
  write_file(dir / "a/other.txt", "y");
  // The marker value makes it visible whether a search wrote to the output. It is set again below,
  // because the successful search replaces it.
  kelv::filesystem::path out("untouched");
  EXPECT_TRUE(app::find_file(dir.path(), "target.txt", out));
  EXPECT_EQ(out.string(), dir / "a/b/c/target.txt");
  out = kelv::filesystem::path("untouched");
  EXPECT_FALSE(app::find_file(dir.path(), "missing.txt", out));
  EXPECT_EQ(out.string(), "untouched");
}
