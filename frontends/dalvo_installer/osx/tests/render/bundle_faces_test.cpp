/*
 * Checks that the fonts listed in the bundle's fonts.json give the right text widths. Both tests
 * first register those faces in a table that the lookup and measuring calls share, and the table
 * is cleared when the test ends. One test compares each face with a DejaVu file, by bytes and by
 * measured width. The other sizes real buttons, lays out the same titles in headless Chromium with
 * the same font file, and compares the two sets of widths.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compat/appkit/fonts.h"
#include "compat/appkit/toolkit.h"
#include "compat/foundation/bundle.h"
#include "controls/DALVOColor.h"
#include "controls/DALVOControls.h"
#include "support/files.h"
#include "support/require.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace appkit = kelv::compat::appkit;

namespace {

const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/";

// The bundle's faces for the test, forgotten again at the end.
struct BundleFaces {
  // A fatal gtest assertion cannot be used in a constructor, so the result is kept in ok for the
  // test to assert.
  BundleFaces() {
    ok = appkit::register_fonts_file(kelv::compat::foundation::main_bundle_resource_path() +
                                     "/Fonts/fonts.json");
  }
  // Runs also when a fatal assertion leaves the test early, so no face reaches the next test.
  ~BundleFaces() { appkit::clear_font_faces(); }
  bool ok = false;
};

// Every face the windows name is a copy of the DejaVu Sans weight it stands for, and measures as
// that file does.
TEST(BundleFaces, EveryBrandFaceIsItsDejaVuWeight) {
  BundleFaces faces;
  ASSERT_TRUE(faces.ok);
  const struct {
    const char* face;
    const char* dejavu;
  } cases[] = {
      {"BrownPro-Bold", "DejaVuSans-Bold.ttf"},
      {"BrownPro-Light", "DejaVuSans-ExtraLight.ttf"},
      {"BrownPro-Regular", "DejaVuSans.ttf"},
      {"Brown Kelvora Pan", "DejaVuSans.ttf"},
      {"Brown Kelvora Pan Bold", "DejaVuSans-Bold.ttf"},
      {"Brown Kelvora Pan Light", "DejaVuSans-ExtraLight.ttf"},
  };
  const std::string sample = "Install Kelvora Pilvex, AVAWAY 0123";
  for (const auto& c : cases) {
    const std::string file = appkit::font_face_file(c.face);
    ASSERT_FALSE(file.empty()) << c.face;
    EXPECT_EQ(kelv::testing::read_file(file), kelv::testing::read_file(kDejaVu + c.dejavu))
        << c.face;
    const double width = appkit::measure_text(sample, c.face, 14);
    EXPECT_GT(width, 0) << c.face;
    // The name is registered anew on each pass, so this relies on the later file replacing the
    // earlier one; otherwise the Light row would be measured with Bold.
    appkit::register_font_face("reference", kDejaVu + c.dejavu);
    // Exact equality holds because both sides measure equal font bytes, text and size through the
    // same function.
    EXPECT_EQ(width, appkit::measure_text(sample, "reference", 14)) << c.face;
  }
}

// The widths a button is sized by agree with the browser's for the same font file and size.
TEST(BundleFaces, ButtonTitleWidthsMatchTheBrowser) {
  KELV_REQUIRE(kelv::testing::needs::tool("chromium-headless-shell"));
  BundleFaces faces;
  ASSERT_TRUE(faces.ok);
  const std::vector<std::string> titles = {
      "Install", "Try again", "Download the latest version of the suite and install it now."};
  ASSERT_EQ(titles[2].size(), 60u);

  const auto attributes = Appearance::_buttonAttributesForStyle(2);
  ASSERT_TRUE(attributes.font);
  std::vector<double> ours;
  for (const auto& title : titles) {
    DALVOButton button;
    Appearance::setButtonText(button, title, 2);
    // The suggested width counts 32 besides the title; taking it off leaves the text's width,
    // which is what a span measures.
    ours.push_back(Appearance::suggestedButtonWidth(button) - 32);
  }

  // The page measures each title in the face's file once the font has loaded.
  kelv::testing::scratch_dir dir;
  // Lies beside the page so that the relative url("face.ttf") resolves.
  const std::string font = dir / "face.ttf";
  std::filesystem::copy_file(appkit::font_face_file(attributes.font->name), font);
  ::chmod(font.c_str(), 0644);
  std::string spans;
  // Titles go in unescaped, so they must not hold characters such as < or &.
  for (const auto& title : titles) spans += "<span>" + title + "</span>";
  char size[32];
  std::snprintf(size, sizeof size, "%gpx", attributes.font->size);
  // Without "pre" the long title could wrap and its box would be narrower than its text.
  kelv::testing::write_file(
      dir / "measure.html",
      std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>") +
          "@font-face { font-family: \"M\"; src: url(\"face.ttf\"); }" +
          "span { font-family: \"M\"; font-size: " + size + "; white-space: pre; }" +
          "</style></head><body>" + spans + "<script>document.fonts.load('" + size +
          " \"M\"').then(() => { document.body.setAttribute('data-widths', JSON.stringify(" +
          "[...document.querySelectorAll('span')].map(s => s.getBoundingClientRect().width)));" +
          " });</script></body></html>");
  ::chmod((dir / "measure.html").c_str(), 0644);
  const std::string home = dir / "home";
  std::filesystem::create_directory(home);
  std::string command;
  // Chromium does not run its sandbox as root, so a root run drops to nobody, who then needs a
  // home folder it owns.
  if (::geteuid() == 0) {
    ::chown(home.c_str(), 65534, 65534);
    command = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
  }
  command += "env HOME=" + kelv::testing::quote(home) +
             " chromium-headless-shell --dump-dom --virtual-time-budget=5000 " +
             kelv::testing::quote("file://" + (dir / "measure.html")) + " 2>/dev/null";
  const std::string dom = kelv::testing::shell_output(command);
  const auto at = dom.find("data-widths=\"");
  ASSERT_NE(at, std::string::npos) << dom;
  // 13 is the length of data-widths=" with its quote. An array of numbers holds no quotes, so the
  // next one closes the attribute: data-widths="[49.5,60]" yields [49.5,60].
  const auto end = dom.find('"', at + 13);
  const auto widths = nlohmann::json::parse(dom.substr(at + 13, end - at - 13));
  ASSERT_EQ(widths.size(), titles.size());
  for (std::size_t i = 0; i < titles.size(); ++i) {
    EXPECT_LE(std::fabs(ours[i] - widths[i].get<double>()), 1.0)
        << titles[i] << ": ours " << ours[i] << ", browser " << widths[i];
  }
}

}  // namespace
