#include "MainWindow.h"

#include <cmath>

namespace appkit = kelv::compat::appkit;
using appkit::make_rect;

namespace {

template <typename T>
T* add(appkit::View& parent, appkit::Rect frame, const char* outlet) {
  auto* view = static_cast<T*>(parent.add_subview(std::make_unique<T>(frame)));
  view->set_outlet(outlet);
  return view;
}

}  // namespace

MainWindow::MainWindow() {
  window = std::make_unique<appkit::Window>(make_rect(0, 0, kWidth, kHeight));
  auto content = std::make_unique<MainView>(make_rect(0, 0, kWidth, kHeight));
  mainView = content.get();
  mainView->set_outlet("mainView");
  auto& root = *mainView;

  deviceBannerContainer = add<appkit::View>(root, {}, "deviceBannerContainer");
  deviceBannerContainer->set_hidden(true);
  rearDeviceImageView =
      add<ImageView>(*deviceBannerContainer, make_rect(130, 40, 400, 320), "rearDeviceImageView");
  frontDeviceImageView =
      add<ImageView>(*deviceBannerContainer, make_rect(130, 40, 400, 320), "frontDeviceImageView");
  rearDeviceImageView->set_hidden(true);
  frontDeviceImageView->set_hidden(true);

  statusImage = add<ImageView>(root, {}, "statusImage");
  spinner = add<ImageView>(root, make_rect((kWidth - 32) / 2, 300, 32, 32), "spinner");
  spinner->set_image_name("Spinner");
  spinner->layer().position = spinner->frame().origin;
  spinner->set_hidden(true);
  headerText = add<TextField>(root, {}, "headerText");
  descriptionField = add<WebKitTextField>(root, {}, "descriptionField");
  privacyPolicyField = add<WebKitTextField>(root, {}, "privacyPolicyField");
  privacyPolicyField->set_hidden(true);
  progressBar = add<MultiColorProgressIndicator>(root, make_rect(130, 70, 400, 4), "progressBar");
  progressBar->awake_from_nib();
  button = add<MainButton>(root, {}, "button");
  secondaryButton = add<MainButton>(root, {}, "secondaryButton");
  secondaryButton->set_hidden(true);
  // Both buttons are layer-backed, so their styles show a background.
  button->layer();
  secondaryButton->layer();

  descriptionField->awakeFromNib();
  privacyPolicyField->awakeFromNib();
  window->set_content_view(std::move(content));
  window->center();
  layout();
}

void MainWindow::layout() {
  const double statusSize = 160;
  statusImage->set_frame(make_rect((kWidth - statusSize) / 2,
                                   kHeight - statusimageTop.constant - statusSize, statusSize,
                                   statusSize));
  const double headerY = kHeight - headerTopConstraint.constant - headerHeightConstraint.constant;
  headerText->set_frame(make_rect(40, headerY, kWidth - 80, headerHeightConstraint.constant));
  const double descriptionHeight = descriptionHeightConstraint.constant;
  const double descriptionY = descriptionTopConstraintActive
                                  ? headerY - descriptionTopConstraint.constant - descriptionHeight
                                  : descriptionBottomConstraint.constant;
  descriptionField->set_frame(make_rect(60, descriptionY, kWidth - 120, descriptionHeight));
  privacyPolicyField->set_frame(make_rect(60, descriptionY - 24, kWidth - 120, 20));
  const double buttonWidth = std::round(buttonWidthConstraint.constant * 100) / 100;
  button->set_frame(make_rect((kWidth - buttonWidth) / 2, 90, buttonWidth, 40));
  secondaryButton->set_frame(make_rect((kWidth - 200) / 2, 40, 200, 40));
  deviceBannerContainer->set_frame(make_rect(0, 140, kWidth, 400));
}
