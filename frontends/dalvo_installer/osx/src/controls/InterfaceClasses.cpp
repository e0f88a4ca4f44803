/*
 * Binds class names to C++ types so that controls can be made by name. Two view classes also pass
 * a hook that applies their defaults, and the window class goes through its own registration call.
 */
#include "controls/InterfaceClasses.h"

#include "controls/DALVOControls.h"
#include "controls/WebKitTextField.h"

namespace appkit = kelv::compat::appkit;

void addControlClasses(appkit::InterfaceBindings& bindings) {
  bindings.add_class<DALVOButton>("DALVOButton");
  bindings.add_class<MainView>("MainView");
  bindings.add_class<DALVOScroller>("DALVOScroller");
  bindings.add_class<DALVOTextViewWithPlaceHolder>("DALVOTextViewWithPlaceHolder");
  bindings.add_class<MultiColorProgressIndicator>(
      "MultiColorProgressIndicator", [](appkit::View& view, appkit::InterfaceProperties&) {
        // The downcast relies on the hook being registered together with the class it casts to.
        static_cast<MultiColorProgressIndicator&>(view).awake_from_nib();
      });
  bindings.add_class<WebKitTextField>("WebKitTextField",
                                      [](appkit::View& view, appkit::InterfaceProperties&) {
                                        static_cast<WebKitTextField&>(view).awakeFromNib();
                                      });
  bindings.add_window_class<CenteredWindow>("CenteredWindow");
}
