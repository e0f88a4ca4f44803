/*
 * Builds the window by registering control classes, outlets, menu items and constraints in one
 * binding table, then letting the interface loader fill them in. The table must be complete before
 * the load, because the constructor uses the outlets straight afterwards. Layout then turns the
 * loaded constants into frames by plain arithmetic, with no constraint solver behind it. Code that
 * changes a constant later has to call layout() again before the controls move.
 */
#include "MainWindow.h"

#include <cmath>

#include "controls/InterfaceClasses.h"

namespace appkit = kelv::compat::appkit;
using appkit::make_rect;

MainWindow::MainWindow() {
  // The table refers to members of this object, so the loader writes straight into them.
  appkit::InterfaceBindings bindings;
  addControlClasses(bindings);
  bindings.add_class<ImageView>("ImageView",
                                [](appkit::View& view, appkit::InterfaceProperties& p) {
                                  if (auto name = p.take_string("image"))
                                    static_cast<ImageView&>(view).set_image_name(*name);
                                });
  bindings.add_class<TextField>(
      "TextField", [](appkit::View& view, appkit::InterfaceProperties& p) {
        const auto alignment = p.take_string("alignment");
        // Without an alignment entry the field's paragraph style stays untouched.
        if (!alignment) return;
        static const std::pair<const char*, appkit::TextAlignment> names[] = {
            {"natural", appkit::TextAlignment::natural},
            {"left", appkit::TextAlignment::left},
            {"center", appkit::TextAlignment::center},
            {"right", appkit::TextAlignment::right}};
        for (const auto& [name, value] : names) {
          if (*alignment == name) {
            // The cast relies on this callback being registered for TextField alone. The paragraph
            // style is optional and has to exist before its alignment can be set.
            auto& paragraph = static_cast<TextField&>(view).storage().attributes.paragraph;
            if (!paragraph) paragraph.emplace();
            paragraph->alignment = value;
            return;
          }
        }
        // A misspelt alignment ends the load with an error instead of falling back to a default.
        throw appkit::InterfaceError("unknown alignment '" + *alignment + "'");
      });
  bindings.add_class<MainButton>("MainButton");
  bindings.outlet("mainView", mainView);
  bindings.outlet("headerText", headerText);
  bindings.outlet("descriptionField", descriptionField);
  bindings.outlet("privacyPolicyField", privacyPolicyField);
  bindings.outlet("button", button);
  bindings.outlet("secondaryButton", secondaryButton);
  bindings.outlet("statusImage", statusImage);
  bindings.outlet("progressBar", progressBar);
  bindings.outlet("spinner", spinner);
  bindings.outlet("deviceBannerContainer", deviceBannerContainer);
  bindings.outlet("frontDeviceImageView", frontDeviceImageView);
  bindings.outlet("rearDeviceImageView", rearDeviceImageView);
  const std::pair<const char*, MenuItem*> items[] = {
      {"about", &about}, {"quit", &quit}, {"close", &close}};
  for (const auto& [name, item] : items) {
    // The pointer is copied into the callback, since C++17 does not let a lambda capture a
    // structured binding directly.
    bindings.menu_item(name, [item = item](const appkit::InterfaceMenuItem& loaded) {
      item->title = loaded.title;
    });
  }
  for (LayoutConstraint* c : {&statusimageTop, &headerTopConstraint, &headerHeightConstraint,
                              &descriptionHeightConstraint, &descriptionTopConstraint,
                              &descriptionBottomConstraint, &buttonWidthConstraint}) {
    bindings.constraint(c->name, *c);
  }
  window = appkit::load_interface("MainWindow", bindings).take_window<appkit::Window>();
  // The spinner turns about its own corner.
  spinner->layer().position = spinner->frame().origin;
  window->center();
  layout();
}

// With the header's default constants the status picture lands at y = 660 - 150 - 160 = 350 and
// the header at 660 - 366 - 48 = 246.
void MainWindow::layout() {
  const double statusSize = 160;
  statusImage->set_frame(make_rect((kWidth - statusSize) / 2,
                                   kHeight - statusimageTop.constant - statusSize, statusSize,
                                   statusSize));
  const double headerY = kHeight - headerTopConstraint.constant - headerHeightConstraint.constant;
  headerText->set_frame(make_rect(40, headerY, kWidth - 80, headerHeightConstraint.constant));
  const double descriptionHeight = descriptionHeightConstraint.constant;
  // The top anchor hangs the description below the header, by default at 246 - 8 - 40 = 198. The
  // bottom anchor ignores the header and puts it at 30. The privacy label follows 24 points lower
  // in both cases.
  const double descriptionY = descriptionTopConstraintActive
                                  ? headerY - descriptionTopConstraint.constant - descriptionHeight
                                  : descriptionBottomConstraint.constant;
  descriptionField->set_frame(make_rect(60, descriptionY, kWidth - 120, descriptionHeight));
  privacyPolicyField->set_frame(make_rect(60, descriptionY - 24, kWidth - 120, 20));
  // Rounds to hundredths of a point, so 200.456 becomes 200.46, before the width is used for
  // centring.
  const double buttonWidth = std::round(buttonWidthConstraint.constant * 100) / 100;
  button->set_frame(make_rect((kWidth - buttonWidth) / 2, 90, buttonWidth, 40));
  secondaryButton->set_frame(make_rect((kWidth - 200) / 2, 40, 200, 40));
  deviceBannerContainer->set_frame(make_rect(0, 140, kWidth, 400));
}
