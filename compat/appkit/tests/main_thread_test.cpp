/*
 * Checks that toolkit calls made off the main thread change nothing and leave one error line each
 * in the log. The test builds a window, a button and a text view on the main thread, makes seven
 * calls on a second thread, and reads the state back after that thread has ended. It then repeats
 * two of the calls on the main thread to show that the same objects still respond.
 */
#include <gtest/gtest.h>

#include <thread>

#include "compat/appkit/toolkit.h"
#include "support/log_capture.h"

namespace appkit = kelv::compat::appkit;

namespace {

// Runs `body` on a second thread and waits for it.
template <typename Body>
void on_other_thread(Body body) {
  std::thread thread(body);
  // Joining here keeps the caller's locals, which the body captures by reference, alive for as
  // long as the thread runs.
  thread.join();
}

TEST(MainThreadRule, CallsFromAnotherThreadAreLoggedAndIgnored) {
  kelv::testing::log_capture log;
  appkit::Window window(appkit::make_rect(0, 0, 300, 200));
  window.set_content_view(std::make_unique<appkit::View>(appkit::make_rect(0, 0, 300, 200)));
  auto* button = static_cast<appkit::Button*>(
      window.content_view()->add_subview(std::make_unique<appkit::Button>()));
  // The outlet name is what the log puts in quotes after "button"; the objects without an outlet
  // are logged by kind alone.
  button->set_outlet("buttonSend");
  int clicks = 0;
  button->set_action([&](appkit::Button&) { ++clicks; });
  appkit::TextView text;
  text.set_string("kept");

  on_other_thread([&] {
    button->set_frame(appkit::make_rect(1, 2, 3, 4));
    button->set_hidden(true);
    button->perform_click();
    text.set_string("lost");
    EXPECT_EQ(window.content_view()->add_subview(std::make_unique<appkit::View>()), nullptr);
    window.set_frame_origin({5, 5});
    window.order_front();
  });

  // The button was made without a frame, so an ignored set_frame leaves the zero rectangle.
  EXPECT_EQ(button->frame(), appkit::Rect{});
  EXPECT_FALSE(button->hidden());
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(text.string(), "kept");
  EXPECT_EQ(window.content_view()->subviews().size(), 1u);
  EXPECT_EQ(window.frame().origin, appkit::Point{});
  EXPECT_FALSE(window.visible());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "error|set_frame of button 'buttonSend' called off the main thread; ignored",
                "error|set_hidden of button 'buttonSend' called off the main thread; ignored",
                "error|perform_click of button 'buttonSend' called off the main thread; ignored",
                "error|set_string of text-view called off the main thread; ignored",
                "error|add_subview of view called off the main thread; ignored",
                "error|set_frame_origin of window called off the main thread; ignored",
                "error|order_front of window called off the main thread; ignored"}));

  // The same calls on the main thread go ahead without a word.
  button->perform_click();
  window.order_front();
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(window.visible());
  EXPECT_EQ(log.lines().size(), 7u);
}

}  // namespace
