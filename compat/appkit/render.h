#pragma once
// An HTML page of a window, for people to look at: a browser shows it as the window would look,
// and a headless browser turns it into a picture of the window's size.
//
// The page is byte-stable (the same window gives the same bytes) and self-contained apart from
// the font files: every face the window's texts use gets an @font-face rule pointing at its
// registered file (fonts.h) by a file:// address. Every visible view becomes an absolutely placed
// element at its frame (y up turned into CSS top), nested as the views are; its layer gives the
// background, corner radius, border, clipping and opacity. What a view draws (its recorded
// drawing, brought up to date first) becomes an SVG under its subviews; an HTML view becomes an
// iframe holding its page (srcdoc; a file:// request's file is read in); a picture view shows its
// bundle picture inline; other views with a text show it in their font and colour. Every text put
// into the page is escaped.
//
// Main thread only (it redraws views that need it). Nothing throws but allocation; an unreadable
// picture or page is left out.

#include <string>

namespace kelv::compat::appkit {

class Window;

// The page of a visible window; "" for a hidden one.
std::string render_html(Window& window);

}  // namespace kelv::compat::appkit
