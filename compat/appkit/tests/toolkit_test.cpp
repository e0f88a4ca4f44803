/*
 * Checks the parts of the toolkit that depend on time and on window state. Animation tests replace
 * the run loop's clock with a manual one, so that time moves only through advance and end
 * callbacks run inside that call. The window tests follow which window is key and which is main as
 * windows are shown, given sheets, closed and destroyed, and what close does with its observers.
 */
#include "compat/appkit/toolkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "compat/corefoundation/run_loop.h"
#include "compat/corefoundation/run_loop_clock.h"

namespace appkit = kelv::compat::appkit;
namespace cf = kelv::compat::cf;
using namespace std::chrono_literals;

namespace {

// Puts a manual clock in for the test and the previous one back afterwards.
struct manual_clock {
  // The old clock is saved in the initializer list, before the body replaces it.
  manual_clock() : previous(cf::run_loop_clock()) { cf::set_run_loop_clock(clock); }
  ~manual_clock() { cf::set_run_loop_clock(previous); }
  // Moves the clock on and gives the loop one pass at what is due.
  void advance(cf::RunLoopClock::duration by) {
    clock->advance(by);
    // Moving the clock does not run callbacks by itself; this pass does, and its zero timeout
    // means it does not wait for more.
    cf::RunLoop::current()->run_in_mode(cf::kDefaultMode, 0s, false);
  }
  std::shared_ptr<cf::ManualClock> clock = std::make_shared<cf::ManualClock>();
  std::shared_ptr<cf::RunLoopClock> previous;
};

TEST(Animations, EndOnceAtTheirTimeWhileRegistered) {
  manual_clock clock;
  appkit::Layer layer;
  std::vector<std::string> ended;
  auto animation = [&](const char* name, double duration, double repeat) {
    return appkit::Animation{
        "opacity", duration, repeat, [&, name] {
          ended.push_back(std::string(name) +
                          (layer.animation_keys().empty() ? " unregistered" : " registered"));
        }};
  };
  // One second repeated twice ends at 2 seconds, which is why nothing has ended at 1999 ms and
  // this one ends a millisecond later.
  layer.add_animation(animation("fade", 1.0, 2), "fade");
  layer.add_animation(animation("removed", 0.5, 1), "gone");
  layer.add_animation(animation("replaced", 0.5, 1), "spin");
  // Adding under a key already in use replaces the earlier animation, whose end callback must then
  // not run.
  layer.add_animation(animation("spin", 3.0, 1), "spin");
  // 2^63 repeats of one second do not fit a signed 64-bit count of seconds, so the end time must
  // be handled without overflowing; the animation stays registered throughout.
  layer.add_animation(animation("forever", 1.0, std::ldexp(1.0, 63)), "forever");
  layer.remove_animation("gone");
  // Keys come back in alphabetical order, not in the order of adding.
  EXPECT_EQ(layer.animation_keys(), (std::vector<std::string>{"fade", "forever", "spin"}));

  clock.advance(1999ms);
  EXPECT_TRUE(ended.empty());
  clock.advance(1ms);
  EXPECT_EQ(ended, std::vector<std::string>{"fade registered"});
  EXPECT_EQ(layer.animation_keys(), (std::vector<std::string>{"forever", "spin"}));
  clock.advance(1s);
  EXPECT_EQ(ended, (std::vector<std::string>{"fade registered", "spin registered"}));
  clock.advance(24h);
  EXPECT_EQ(ended.size(), 2u);
  EXPECT_EQ(layer.animation_keys(), std::vector<std::string>{"forever"});
}

TEST(Window, CloseRunsObserversOnceAndCenterPlacesOnTheScreen) {
  appkit::Window window(appkit::make_rect(0, 0, 440, 300));
  int closes = 0;
  std::vector<appkit::Point> moves;
  window.add_will_close_observer([&] { ++closes; });
  window.set_move_observer([&](const appkit::Window& w) { moves.push_back(w.frame().origin); });
  window.order_front();
  window.center();
  // Showing the window is not a move; the one entry comes from center.
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0], (appkit::Point{500, 400}));
  window.close();
  window.close();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(window.visible());
}

// Made key, a window is key over those made before; made main, it stays main while it is shown,
// through newer windows and sheets, and stops being main once closed or gone.
TEST(Window, KeyAndMainWindows) {
  appkit::Window first;
  auto second = std::make_unique<appkit::Window>();
  second->order_front();
  // The window ordered front is key although it is not main: order_front does not make a window
  // main.
  ASSERT_EQ(appkit::key_window(), second.get());
  EXPECT_EQ(appkit::main_window(), nullptr);

  first.make_key_and_order_front();
  EXPECT_EQ(appkit::key_window(), &first);
  EXPECT_EQ(appkit::main_window(), &first);

  appkit::Window sheet;
  appkit::begin_sheet(first, sheet, {});
  EXPECT_EQ(appkit::key_window(), &sheet);
  // Even when asked directly, a sheet does not take main from the window it belongs to.
  sheet.make_key_and_order_front();
  EXPECT_EQ(appkit::main_window(), &first);
  appkit::end_sheet(sheet, 0);
  sheet.close();
  EXPECT_EQ(appkit::key_window(), &first);

  first.close();
  EXPECT_EQ(appkit::main_window(), nullptr);
  EXPECT_EQ(appkit::key_window(), second.get());
  // Showing a closed window again does not give back its main status.
  first.order_front();
  EXPECT_EQ(appkit::main_window(), nullptr);

  second->make_key_and_order_front();
  EXPECT_EQ(appkit::main_window(), second.get());
  // Destroying the window without closing it must also clear it as main, or main_window would
  // return a dangling pointer.
  second.reset();
  EXPECT_EQ(appkit::main_window(), nullptr);
  EXPECT_EQ(appkit::key_window(), &first);
}

// A will-close observer may let the window go; the observers after it are not run.
TEST(Window, CloseStopsWhenAnObserverLetsTheWindowGo) {
  auto window = std::make_unique<appkit::Window>();
  int later = 0;
  // This frees the window while its close is still running, so close must not touch the window or
  // its observer list once this returns.
  window->add_will_close_observer([&] { window.reset(); });
  window->add_will_close_observer([&] { ++later; });
  window->make_key_and_order_front();
  window->close();
  EXPECT_EQ(window, nullptr);
  EXPECT_EQ(later, 0);
  EXPECT_EQ(appkit::main_window(), nullptr);
}

}  // namespace
