#pragma once
// The one- and two-button alert, application-modal or as a sheet, and the licence window that
// shows one HTML file of the bundle.
//
// Each alert ends exactly once: by a button (code 1 confirming, 0 second) or by its window closing
// (code 0, as the second button). The modal entry points block in a modal run of the current
// thread's run loop until then; the sheet entry points return at once and call the completion
// when the sheet ends. The controllers own their windows; a sheet's controller stays alive until
// its sheet has ended and the button press or window close that ended it is over, also when the
// caller let go of it. Their windows come from the bundle's interface files "DALVOAlert" and
// "EndUserModal", loaded on first use of window().
// Main thread only. window() (and the entry points that show one) throws
// kelv::compat::appkit::InterfaceError when the interface file is missing or faulty; nothing else
// throws but allocation.

#include <functional>
#include <memory>
#include <string>

#include "compat/appkit/toolkit.h"
#include "controls/DALVOControls.h"

class DALVOAlertController : public std::enable_shared_from_this<DALVOAlertController> {
 public:
  using TextView = kelv::compat::appkit::TextView;

  DALVOAlertController(std::string header, std::string details, std::string buttonCaption);
  DALVOAlertController(std::string header, std::string details, std::string yesCaption,
                       std::string noCaption);

  kelv::compat::appkit::Window& window();
  bool window_loaded() const { return window_ != nullptr; }

  void windowDidLoad();
  void prepareDialogHeader();
  void prepareDialogDescription();
  void prepareButtons();
  // Lays out the text, sets the view's height to the used height plus twice the inset height,
  // and returns that height.
  double updateHeight(TextView& view);

  void okPressed();
  void cancelPressed();
  void windowWillClose();

  MainView* view = nullptr;
  TextView* labelHeader = nullptr;
  TextView* labelDetails = nullptr;
  DALVOButton* buttonOK = nullptr;
  DALVOButton* buttonCancel = nullptr;
  // From the interface file.
  kelv::compat::appkit::LayoutConstraint headerScrollViewHeightConstraint;
  kelv::compat::appkit::LayoutConstraint detailsScrollViewHeightConstraint;
  kelv::compat::appkit::LayoutConstraint buttonCancelHeightConstraint;
  std::string headerText;
  std::string detailsText;
  std::string buttonOKText;
  std::string buttonCancelText;
  bool resultRecorded = false;

 private:
  void load_window();
  void end(int code);
  std::unique_ptr<kelv::compat::appkit::Window> window_;
};

namespace DALVOAlert {
using Window = kelv::compat::appkit::Window;
bool showWithWithOneButton(const std::string& header, const std::string& details,
                           const std::string& caption);
bool showWithWithTwoButtons(const std::string& header, const std::string& details,
                            const std::string& yesCaption, const std::string& noCaption);
// The controller of the sheet, kept alive by the sheet until it ends; returned for the caller to
// look at (and for tests to press).
std::shared_ptr<DALVOAlertController> showWithOneButtonAsSheetWithCompletion(
    Window& parent, const std::string& title, const std::string& details,
    const std::string& caption, std::function<void(bool)> completion);
std::shared_ptr<DALVOAlertController> showWithTwoButtonsAsSheetWithCompletion(
    Window& parent, const std::string& title, const std::string& details,
    const std::string& yesCaption, const std::string& noCaption,
    std::function<void(bool)> completion);
void showAsSheet(Window& parent, Window& sheet, std::function<void(bool)> completion);
// Runs with every modal alert's controller once its window is loaded, before the modal run (a
// test presses its buttons through it). Empty by default.
void set_modal_observer(std::function<void(DALVOAlertController&)> observer);
}  // namespace DALVOAlert

class EndUserModalController {
 public:
  explicit EndUserModalController(std::string filename);

  CenteredWindow& window();
  void windowDidLoad();
  void closePressed();
  void windowWillClose();
  // The navigation policy: true allows.
  bool decidePolicy(const kelv::compat::appkit::WebView::Request& request,
                    kelv::compat::appkit::WebView::NavigationType type);

  MainView* view = nullptr;
  kelv::compat::appkit::WebView* webView = nullptr;
  std::string filename;

 private:
  std::unique_ptr<CenteredWindow> window_;
};
