// The download screens' progress display and the device banner's cross-fade on the manual clock.
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>

#include "compat/foundation/bundle.h"
#include "compat/foundation/localization.h"
#include "controls/DALVOColor.h"
#include "support/log_capture.h"
#include "window_support.h"

using namespace window_testing;

namespace {

// State numbers handed to the progress methods. They choose the header text, and with kUnpacking
// the description stays empty.
constexpr std::int32_t kDownloading = 6;
constexpr std::int32_t kUnpacking = 7;

// Reads the text from the running bundle, so expectations follow the installed string table
// instead of repeating its wording.
std::string L(const std::string& key) {
  return kelv::compat::foundation::localized_string(kelv::compat::foundation::main_bundle_path(),
                                                    key, std::string());
}

using ProgressTest = WindowTest;

TEST_F(ProgressTest, DescriptionOfOneReport) {
  const std::string remaining = L("INSTALLER_TRANSFER_REMAINING");
  const double total = 60000000;
  // Gives the downloaded count that leaves the wanted number of megabytes, counted here as 1024000
  // bytes: left(10) is 60000000 - 10240000 = 49760000.
  const auto left = [&](double units) { return total - units * 1024000; };
  // A total below 50000000 gives no text at all. At the limit, 50000000 / 1024000 is 48.8, shown
  // as 49. Rates are divided by 1024 for KB/s, so 655360 reads 640, and pass to MB/s only above
  // 1024000. An error replaces the whole text: 1 shows the countdown, 5 the write error.
  const struct {
    // 1024001 is below 2^24, so a float holds it exactly and the case just over the limit is not
    // rounded back onto it.
    float rate;
    double downloaded;
    double total;
    std::int32_t error;
    std::uint32_t countdown;
    std::optional<std::string> text;
  } cases[] = {
      {0, 0, 49999999, 0, 0, std::nullopt},
      {0, 0, 50000000, 0, 0, "49 MB " + remaining + "   -   0 KB/s"},
      {0, left(9.99), total, 0, 0, "9.99 MB " + remaining + "   -   0 KB/s"},
      {0, left(10), total, 0, 0, "10 MB " + remaining + "   -   0 KB/s"},
      {1024000, left(10), total, 0, 0, "10 MB " + remaining + "   -   1000 KB/s"},
      {1024001, left(10), total, 0, 0, "10 MB " + remaining + "   -   1.00 MB/s"},
      // Two decimals only below 10 units.
      {655360, left(12.5), total, 0, 0, "12 MB " + remaining + "   -   640 KB/s"},
      {655360, left(9.5), total, 0, 0, "9.50 MB " + remaining + "   -   640 KB/s"},
      {655360, 0, total, 1, 7, "Connection lost. Trying again in 7 s"},
      {655360, 0, total, 5, 0, L("INSTALLER_ERROR_WRITE")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delegate->_progressDescription(c.rate, c.downloaded, c.total, c.error, c.countdown),
              c.text)
        << c.rate << " " << c.downloaded << " " << c.total;
  }
}

// A translation is filled, never used as a printf format.
TEST_F(ProgressTest, CountdownTextTakesOneIntegerOnly) {
  // The first integer conversion (%d, %i, %u or %lu) takes the number and a later one stays as
  // written. %% becomes a single percent sign, while %s, %@, %x, %n and an unfinished conversion
  // are copied unchanged.
  const struct {
    const char* text;
    const char* filled;
  } cases[] = {
      {"Retry in %d s", "Retry in 7 s"},
      {"%s %@ %d", "%s %@ 7"},
      {"%i", "7"},
      {"%u s", "7 s"},
      {"%lu s", "7 s"},
      {"100%% in %d", "100% in 7"},
      {"%d and %d", "7 and %d"},
      {"%x %n %d", "%x %n 7"},
      {"no number", "no number"},
      {"%", "%"},
      {"%l", "%l"},
  };
  for (const auto& c : cases) EXPECT_EQ(fillIntegerTemplate(c.text, 7), c.filled) << c.text;
}

TEST_F(ProgressTest, HeaderShowsTheTruncatedPercentageAndNeverMovesBack) {
  const std::string downloading = AppDelegate::_withBrand(L("INSTALLER_HEADER_DOWNLOADING"));
  // The steps share one delegate, so their order matters. 35 after 40 keeps 40, and -1 changes the
  // header to unpacking but keeps the old number. 12 may then replace 40, because unpacking counts
  // from its own start.
  const struct {
    float progress;
    std::int32_t state;
    const char* shown;
  } steps[] = {{37.9f, kDownloading, " - 37%"},
               {40, kDownloading, " - 40%"},
               {35, kDownloading, " - 40%"},
               {-1, kUnpacking, " - 40%"},
               {12, kUnpacking, " - 12%"}};
  for (const auto& step : steps) {
    delegate->_applyProgress("t", step.progress, step.state);
    const std::string key = step.state == kUnpacking ? "INSTALLER_HEADER_UNCOMPRESSING"
                                                     : "INSTALLER_HEADER_DOWNLOADING";
    EXPECT_EQ(window().headerText->attributedStringValue().text,
              AppDelegate::_withBrand(L(key)) + step.shown)
        << step.progress;
  }
}

// Unpacking shows no description, the last picture and a lila bar from then on.
TEST_F(ProgressTest, UnpackingShowsTheLastPictureAndALilaBar) {
  start();
  delegate->_showDownloadInitializingUI();
  ManualTime::pump();
  // Error 1 with countdown 7 would give a text while downloading, so the empty description below
  // comes from the unpacking state.
  delegate->_updateProgress(55, 655360, 0, 60000000, 1, 7, kUnpacking);
  ManualTime::pump();
  EXPECT_EQ(window().descriptionField->text(), "");
  // The last picture is index 4, whatever the percentage: 55 by itself would select 55 / 20 = 2.
  // Image names count from one, hence DeviceImage5.
  EXPECT_EQ(delegate->currentDeviceIndex(), 4);
  EXPECT_EQ(window().frontDeviceImageView->image_name(), "DeviceImage5");
  EXPECT_EQ(window().progressBar->foregroundColors,
            std::vector<appkit::Color>{DALVOColor::lilaColor()});
  // Both opacity fades, 0.2 and 0.4 seconds long, have run out by now, so the snapshot does not
  // catch them halfway.
  time.advance(std::chrono::milliseconds(400));
  expect_golden("unpacking.txt", shown());

  // The same error and countdown as before, now while downloading, bring the text back.
  delegate->_updateProgress(30, 655360, 0, 60000000, 1, 7, kDownloading);
  ManualTime::pump();
  EXPECT_EQ(window().descriptionField->text(), "Connection lost. Trying again in 7 s");
}

TEST_F(ProgressTest, PictureFollowsThePercentage) {
  start();
  delegate->_showDownloadInitializingUI();
  ManualTime::pump();
  // The index is the percentage divided by 20, rounded down: 19 gives 0, 40 gives 2. 0 and 100
  // leave the current picture, here 1 from the step before; 100 / 20 would be 5, past the last
  // index. Going back from 4 to 2 is allowed.
  const struct {
    std::int32_t percentage;
    std::int64_t index;
  } steps[] = {{19, 0}, {20, 1}, {100, 1}, {0, 1}, {99, 4}, {40, 2}};
  for (const auto& step : steps) {
    delegate->_changeDeviceImageForPercentage(step.percentage);
    EXPECT_EQ(delegate->currentDeviceIndex(), step.index) << step.percentage;
  }
}

// The cross-fade's records, and the picture in the rear view once the fade-in ended.
TEST_F(ProgressTest, CrossFadeLeavesThePictureShownInTheRearView) {
  start();
  delegate->_showDownloadInitializingUI();
  ManualTime::pump();
  // Leaves time for animations of the initialising screen to end before the capture starts, so
  // that the log holds only records of the change below.
  time.advance(std::chrono::seconds(2));
  kelv::testing::log_capture log;
  delegate->_changeDeviceImageForPercentage(20);
  EXPECT_EQ(log.take(), "info|Changing device image for percentage: 20\n");

  ImageView& front = *window().frontDeviceImageView;
  ImageView& rear = *window().rearDeviceImageView;
  const auto frame = front.frame();
  // With the anchor point at 0.5, 0.5 a layer's position is its middle, so the expected position
  // is the centre of the frame, not its origin.
  const double cx = frame.x() + frame.width() / 2;
  const double cy = frame.y() + frame.height() / 2;
  EXPECT_EQ(front.layer().anchor_point, (appkit::Point{0.5, 0.5}));
  EXPECT_EQ(front.layer().position, (appkit::Point{cx, cy}));
  const appkit::Animation* rise = front.layer().animation("positionAnimation");
  ASSERT_NE(rise, nullptr);
  EXPECT_EQ(rise->type, "spring");
  EXPECT_EQ(rise->key_path, "position");
  EXPECT_EQ(rise->from_value, (std::vector<double>{cx, cy - 50}));
  EXPECT_EQ(rise->to_value, (std::vector<double>{cx, cy}));
  EXPECT_EQ(rise->duration, 1.0);
  EXPECT_TRUE(rise->cumulative);
  EXPECT_EQ(rise->repeat_count, 1);
  EXPECT_EQ(rise->damping, 12);
  // The new picture fades in on the front view in half the time the old one takes to fade out on
  // the rear view.
  const struct {
    appkit::Layer& layer;
    const char* key;
    double from;
    double to;
    double duration;
  } fades[] = {{front.layer(), "showAnimation", 0, 1, 0.2},
               {rear.layer(), "hideAnimation", 1, 0, 0.4}};
  for (const auto& fade : fades) {
    const appkit::Animation* a = fade.layer.animation(fade.key);
    ASSERT_NE(a, nullptr) << fade.key;
    EXPECT_EQ(a->type, "basic");
    EXPECT_EQ(a->key_path, "opacity");
    EXPECT_EQ(a->from_value, std::vector<double>{fade.from});
    EXPECT_EQ(a->to_value, std::vector<double>{fade.to});
    EXPECT_EQ(a->duration, fade.duration);
    EXPECT_TRUE(a->cumulative);
    EXPECT_EQ(a->repeat_count, 1);
  }

  // Exactly the length of the fade-in. Its completion hands the picture to the rear view and
  // empties and hides the front one, although the rear view's own 0.4 second fade-out is still due
  // to run.
  time.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(log.take(), "debug|animationDidStop:: fadein completion\n");
  EXPECT_EQ(rear.image_name(), "DeviceImage2");
  EXPECT_FALSE(rear.hidden());
  EXPECT_TRUE(front.hidden());
  EXPECT_EQ(front.image_name(), "");
  // Completes the full second, past the end of the fade-out and of the spring. Neither may hide
  // the rear view again or log anything.
  time.advance(std::chrono::milliseconds(800));
  EXPECT_FALSE(rear.hidden());
  EXPECT_EQ(rear.image_name(), "DeviceImage2");
  EXPECT_EQ(log.take(), "");
  expect_golden("banner_after_fade.txt", shown());
}

TEST_F(ProgressTest, SpinnerTurnsOnce) {
  // Showing, hiding and showing again must leave one rotation on the layer, not two, and a visible
  // spinner.
  delegate->_animateSpinner();
  delegate->_hideSpinner();
  delegate->_animateSpinner();
  appkit::Layer& layer = window().spinner->layer();
  EXPECT_FALSE(window().spinner->hidden());
  EXPECT_EQ(layer.animation_keys(), std::vector<std::string>{"rotation"});
  const appkit::Animation* turn = layer.animation("rotation");
  EXPECT_EQ(turn->key_path, "transform.rotation.z");
  EXPECT_EQ(turn->to_value, std::vector<double>{-2 * std::numbers::pi});
  EXPECT_EQ(turn->duration, 0.75);
  // The largest 64-bit integer is not exact in floating point and becomes 2^63, so the expected
  // value goes through the same conversions before the exact comparison.
  EXPECT_EQ(turn->repeat_count,
            static_cast<float>(static_cast<double>(std::numeric_limits<std::int64_t>::max())));
  EXPECT_EQ(layer.anchor_point, (appkit::Point{0.5, 0.5}));
  const auto frame = window().spinner->frame();
  EXPECT_EQ(layer.position,
            (appkit::Point{frame.x() + frame.width() / 2, frame.y() + frame.height() / 2}));
  // A day is 115200 turns of 0.75 seconds, and the animation must still be there.
  time.advance(std::chrono::hours(24));
  EXPECT_EQ(layer.animation_keys(), std::vector<std::string>{"rotation"});
}

// Reports and screens from several threads: every change happens on the main thread, each
// thread's reports in the order it made them.
class OrderRecorder : public WindowDelegate {
 public:
  void _applyProgress(const std::string& description, float percent, std::int32_t state) override {
    // Only noted here and checked at the end of the test, so that a wrong thread does not cut the
    // run short.
    if (!cf::RunLoop::is_main_thread()) offMain = true;
    // "… again in <thread × 100000 + n> s"
    const auto digits = description.find_first_of("0123456789");
    // The countdown is the first number in the description, so parsing starts at the first digit;
    // stol stops by itself at the text after it.
    const long number = std::stol(description.substr(digits));
    // 300042 is report 42 of thread 3.
    seen[number / 100000].push_back(number % 100000);
    WindowDelegate::_applyProgress(description, percent, state);
  }
  // Used without a lock, which holds only as long as the calls stay on the main thread, the very
  // rule offMain watches.
  std::map<long, std::vector<long>> seen;
  bool offMain = false;
};

TEST_F(ProgressTest, ReportsFromManyThreadsApplyInOrderOnTheMainThread) {
  // The delegate takes ownership; this plain pointer is kept to read the records and is valid
  // until the delegate is replaced.
  auto* recorder = new OrderRecorder();
  renew(std::unique_ptr<WindowDelegate>(recorder));
  start();
  kelv::testing::log_capture log;
  constexpr int kThreads = 4;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kReports = 500;  // each screen update is many times slower there
#else
  // Must stay below 100000, or a report's number would run into the next thread's range, and must
  // be at least 4 for the quarter steps below.
  constexpr int kReports = 2000;
#endif
  std::vector<std::thread> threads;
  for (int t = 1; t <= kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kReports; ++i) {
        // Four times per thread, at reports 0, 500, 1000 and 1500 of 2000, a screen change is
        // mixed in with the reports.
        if (i % (kReports / 4) == 0) delegate->_showDownloadingUI();
        // Error 1 makes the description carry the countdown, which is how the thread and report
        // number reach the recorder.
        delegate->_updateProgress(static_cast<float>(i % 100), 655360, 0, 60000000, 1,
                                  static_cast<std::uint32_t>(t * 100000 + i), kDownloading);
      }
    });
  }
  // The main loop is not pumped during the joins, so a report has to be queued without waiting for
  // the main thread; one that waited would hang here.
  for (auto& thread : threads) thread.join();
  const auto applied = [recorder] {
    std::size_t count = 0;
    for (const auto& entry : recorder->seen) count += entry.second.size();
    return count;
  };
  // Real time, not the manual clock: if reports are lost, the loop ends after 50 seconds and the
  // counts below fail instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  while (applied() < static_cast<std::size_t>(kThreads * kReports) &&
         std::chrono::steady_clock::now() < deadline) {
    ManualTime::pump();
  }
  EXPECT_FALSE(recorder->offMain);
  ASSERT_EQ(recorder->seen.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [t, numbers] : recorder->seen) {
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kReports)) << t;
    // Number i at place i means that none of the thread's reports was lost, doubled or overtaken.
    // How the threads interleave is left open.
    for (int i = 0; i < kReports; ++i) ASSERT_EQ(numbers[i], i) << t;
  }
  EXPECT_EQ(log.take().find("error|"), std::string::npos);
}

}  // namespace
