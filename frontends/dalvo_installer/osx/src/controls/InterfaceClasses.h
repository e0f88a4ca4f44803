#pragma once
// The installer's control classes, for its interface files to name: "DALVOButton", "MainView",
// "DALVOScroller", "DALVOTextViewWithPlaceHolder", "MultiColorProgressIndicator",
// "WebKitTextField", and the window class "CenteredWindow". A progress bar and an HTML label are
// woken as a loaded view is (their defaults set) when they are made from a file.
// Main thread only (as loading is). Nothing throws but allocation.

#include "compat/appkit/interface_file.h"

void addControlClasses(kelv::compat::appkit::InterfaceBindings& bindings);
