#pragma once
// The installer's main window: one fixed set of controls (header, description, privacy label, two
// buttons, status picture, spinner, progress bar, device banner with its two picture views) over
// the background view, the menu items whose titles the welcome screen sets, and the named layout
// constraints the screens adjust, all loaded from the bundle's interface file "MainWindow". The
// application delegate configures these controls screen by screen; this file only loads them.
//
// Layout: the constraints are plain named constants; `layout()` places the controls from them
// (y up; a "top" distance is measured from the window's top edge). Exactly one of the two
// description anchors is active.
//
// The window owns its controls; the pointers stay valid as long as the MainWindow lives.
// Main thread only. The constructor throws kelv::compat::appkit::InterfaceError when the interface
// file is missing or faulty; nothing else throws but allocation.

#include <memory>
#include <optional>
#include <string>

#include "compat/appkit/image_view.h"
#include "compat/appkit/toolkit.h"
#include "controls/DALVOControls.h"
#include "controls/WebKitTextField.h"

// A picture of the application bundle, by name.
class ImageView : public kelv::compat::appkit::ImageView {
 public:
  using kelv::compat::appkit::ImageView::ImageView;
};

// A one-line text field showing an attributed text.
class TextField : public kelv::compat::appkit::View {
 public:
  using View::View;
  std::string kind() const override { return "text-field"; }
  const kelv::compat::appkit::AttributedString* snapshot_text() const override { return &text_; }
  const kelv::compat::appkit::AttributedString& attributedStringValue() const { return text_; }
  void setAttributedStringValue(kelv::compat::appkit::AttributedString text) {
    text_ = std::move(text);
  }
  // A plain text keeps the field's own font and colour.
  void setStringValue(std::string text) { text_.text = std::move(text); }
  kelv::compat::appkit::AttributedString& storage() { return text_; }
  std::string accessibilityLabel;

 private:
  kelv::compat::appkit::AttributedString text_;
};

class MainButton : public DALVOButton {
 public:
  using DALVOButton::DALVOButton;
  std::string accessibilityLabel;
};

using MenuItem = kelv::compat::appkit::MenuItem;

struct MainWindow {
  using LayoutConstraint = kelv::compat::appkit::LayoutConstraint;
  static constexpr double kWidth = 660;
  static constexpr double kHeight = 660;

  MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Places the controls from the constraints' constants.
  void layout();

  std::unique_ptr<kelv::compat::appkit::Window> window;
  MainView* mainView = nullptr;
  TextField* headerText = nullptr;
  WebKitTextField* descriptionField = nullptr;
  WebKitTextField* privacyPolicyField = nullptr;
  MainButton* button = nullptr;
  MainButton* secondaryButton = nullptr;
  ImageView* statusImage = nullptr;
  MultiColorProgressIndicator* progressBar = nullptr;
  ImageView* spinner = nullptr;
  kelv::compat::appkit::View* deviceBannerContainer = nullptr;
  ImageView* frontDeviceImageView = nullptr;
  ImageView* rearDeviceImageView = nullptr;
  // Titles and constants from the interface file; the constraints are bound by these names.
  MenuItem about{"About Pilvex Installer"};
  MenuItem quit{"Quit Pilvex Installer"};
  MenuItem close{"Close"};

  LayoutConstraint statusimageTop{"statusimageTop", 150};
  LayoutConstraint headerTopConstraint{"headerTopConstraint", 366};
  LayoutConstraint headerHeightConstraint{"headerHeightConstraint", 48};
  LayoutConstraint descriptionHeightConstraint{"descriptionHeightConstraint", 40};
  LayoutConstraint descriptionTopConstraint{"descriptionTopConstraint", 8};
  LayoutConstraint descriptionBottomConstraint{"descriptionBottomConstraint", 30};
  bool descriptionTopConstraintActive = true;
  LayoutConstraint buttonWidthConstraint{"buttonWidthConstraint", 200};
};
