// The download screens' progress display (header percentage, remaining size and rate or a retry
// countdown, the multi-coloured bar) and the device banner's cross-fade and the spinner.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <numbers>

#include "AppDelegate.h"
#include "DialogSupport.h"
#include "MainWindow.h"
#include "compat/corefoundation/run_loop.h"
#include "compat/foundation/bundle.h"
#include "compat/foundation/localization.h"
#include "compat/foundation/string_template.h"
#include "controls/DALVOColor.h"
#include "log/log.h"

namespace appkit = kelv::compat::appkit;
namespace cf = kelv::compat::cf;
namespace foundation = kelv::compat::foundation;

namespace {

// Transfers below this size never change the screen.
constexpr double kSmallestShownTransfer = 50000000.0;
// The size unit of the remaining-size text.
constexpr double kSizeUnit = 1024000.0;
// Reports in this state get the unpacking treatment in `_applyProgress`: their own header, no
// description text and a bar that may start again from a low value.
constexpr std::int32_t kPipelineUnpacking = 7;

// `format` must take exactly one double; callers pass literals only, never a translation. Output
// beyond 63 characters is cut off by snprintf.
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A fade of the layer's opacity, once, with the delegate's end notification.
appkit::Animation opacityFade(double from, double to, double duration,
                              std::function<void()> didStop) {
  appkit::Animation fade;
  fade.key_path = "opacity";
  fade.from_value = {from};
  fade.to_value = {to};
  fade.duration = duration;
  fade.cumulative = true;
  fade.repeat_count = 1;
  fade.did_stop = std::move(didStop);
  return fade;
}

}  // namespace

// Works in two passes: the loop puts the number in, then `fill_template` resolves the escapes.
// With 30, "Retry in %d s, 5%%" first becomes "Retry in 30 s, 5%%" and then "Retry in 30 s, 5%".
std::string fillIntegerTemplate(const std::string& text, unsigned long value) {
  std::string out;
  bool filled = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign that ends the text is copied like any other character, so the look-ahead
    // below never reads past the end.
    if (text[i] != '%' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[i + 1];
    if (next == '%') {
      // Both signs are kept because the closing `fill_template` reduces the pair to one; reducing
      // it here as well would leave a bare "%" that could pair with the following letter.
      out += "%%";
      ++i;
    } else if (!filled && (next == 'd' || next == 'i' || next == 'u')) {
      out += std::to_string(value);
      filled = true;
      ++i;
    } else if (!filled && next == 'l' && i + 2 < text.size() && text[i + 2] == 'u') {
      out += std::to_string(value);
      filled = true;
      i += 2;
    } else {
      // Only the percent sign is copied; the next turn of the loop copies the letter after it. A
      // second integer directive also ends up here.
      out += text[i];
    }
  }
  return foundation::fill_template(out, {});
}

// The order of the checks matters: a total that is too small suppresses errors and countdowns too,
// and a countdown wins over the plain error message.
std::optional<std::string> AppDelegate::_progressDescription(float rate, double downloaded,
                                                             double totalToDownload,
                                                             std::int32_t errorCode,
                                                             std::uint32_t retryCountdown) {
  if (totalToDownload < kSmallestShownTransfer) return std::nullopt;
  if (errorCode != 0 && retryCountdown != 0) {
    return fillIntegerTemplate(localizedText("INSTALLER_RETRY_COUNTDOWN"), retryCountdown);
  }
  if (errorCode != 0) return _getErrorMessageText(errorCode);
  // With 100,000,000 bytes in total and 48,800,000 loaded, 51,200,000 / 1,024,000 gives "50";
  // 5,120,000 bytes left give "5.00".
  const double remaining = (totalToDownload - downloaded) / kSizeUnit;
  const std::string size = formatted(remaining < 10 ? "%.02f" : "%.0f", remaining);
  const double kilobytes = static_cast<double>(rate) / 1024;
  // The comparison is strict: a rate of 1,024,000 is 1000 kilobytes and shows as "1000 KB/s",
  // while 2,048,000 shows as "2.00 MB/s".
  const bool megabytes = kilobytes > 1000;
  const std::string speed =
      megabytes ? formatted("%.02f", kilobytes / 1000) : formatted("%.0f", kilobytes);
  return foundation::fill_template(
      "%@ %@ %@%@%@ %@", {size, "MB", localizedText("INSTALLER_TRANSFER_REMAINING"), "   -   ",
                          speed, megabytes ? "MB/s" : "KB/s"});
}

void AppDelegate::_updateProgress(float percent, float rate, double downloaded,
                                  double totalToDownload, std::int32_t errorCode,
                                  std::uint32_t retryCountdown, std::int32_t pipelineState) {
  auto description =
      _progressDescription(rate, downloaded, totalToDownload, errorCode, retryCountdown);
  // Without a description the whole report is dropped, so its percentage and state don't reach the
  // screen either.
  if (!description) return;
  cf::RunLoop::main()->post([this, text = std::move(*description), percent, pipelineState] {
    _applyProgress(text, percent, pipelineState);
  });
}

void AppDelegate::_applyProgress(const std::string& description, float progress,
                                 std::int32_t pipelineState) {
  MainWindow& w = mainWindow();
  // Truncates, so 42.9 shows as 42 and the display never runs ahead of the transfer.
  int percentage = static_cast<int>(progress);
  const bool unpacking = pipelineState == kPipelineUnpacking;
  const double shown = w.progressBar->double_value();
  std::string headerKey;
  std::string text;
  if (!unpacking) {
    // The bar never moves back.
    if (shown > progress) percentage = static_cast<int>(shown);
    headerKey = "INSTALLER_HEADER_DOWNLOADING";
    text = description;
  } else {
    // Unpacking may move the bar backwards, since it counts from the start again after the
    // download. Only a value outside 0 to 100 keeps what the bar shows: with the bar at 100, a
    // report of 3 shows 3 and a report of -1 leaves 100.
    if (progress < 0 || progress > 100) percentage = static_cast<int>(shown);
    headerKey = "INSTALLER_HEADER_UNCOMPRESSING";
  }

  // The percent sign is passed as an argument, so the template needs no escape for it; at 42 the
  // header ends in " - 42%".
  w.headerText->setAttributedStringValue(
      {foundation::fill_template(
           "%@ - %@%@", {_withBrand(localizedText(headerKey)), std::to_string(percentage), "%"}),
       StringAttributes::headerAttributesForDownloadingScreen()});
  w.headerText->set_hidden(false);
  w.descriptionField->configureForWhiteTheme();
  w.descriptionField->setText(text);
  w.button->set_hidden(true);
  w.progressBar->set_hidden(false);
  w.statusImage->set_hidden(true);
  w.deviceBannerContainer->set_hidden(false);
  w.headerTopConstraint.constant = 543;
  w.headerHeightConstraint.constant = 32;
  w.mainView->setBackgroundColor(DALVOColor::offWhiteColor());
  // The bar also serves as the memory of the last percentage: the next report reads it back as
  // `shown`.
  w.progressBar->set_double_value(percentage);

  if (!unpacking) {
    _changeDeviceImageForPercentage(percentage);
  } else {
    const auto last = static_cast<std::int64_t>(_animationImages().size()) - 1;
    // Unpacking reports keep coming, so the last picture is set only once; otherwise each report
    // would restart the fades.
    if (m_currentDeviceIndex != last) {
      m_currentDeviceIndex = last;
      _setDeviceImageAtIndex(last);
    }
    w.progressBar->foregroundColors = {DALVOColor::lilaColor()};
  }
  w.layout();
}

// The order is the order of appearance during the download, and the size sets how many percent
// each picture lasts.
const std::vector<std::string>& AppDelegate::_animationImages() {
  static const std::vector<std::string> images{"DeviceImage1", "DeviceImage2", "DeviceImage3",
                                               "DeviceImage4", "DeviceImage5"};
  return images;
}

void AppDelegate::_changeDeviceImageForPercentage(std::int32_t percentage) {
  // 100 must stay out: with five pictures it would give index 5, one past the last.
  if (percentage < 1 || percentage > 99) return;
  const auto count = static_cast<std::int32_t>(_animationImages().size());
  // Five pictures give steps of 20: 1 to 19 is index 0, 20 to 39 is index 1, and 80 to 99 is index
  // 4. The integer division needs care when the list changes: six pictures give steps of 16, and
  // 96 / 16 is already index 6, past the end.
  const std::int32_t step = 100 / count;
  const std::int64_t index = percentage / step;
  // The index starts at 0, so the first picture change comes at 20 percent.
  if (index == m_currentDeviceIndex) return;
  m_currentDeviceIndex = index;
  KELV_LOG_INFO("Changing device image for percentage: %d\n", percentage);
  _setDeviceImageAtIndex(index);
}

// The new picture fades in on the front view while the rear view, holding the previous one, fades
// out. `animationDidStop` then moves the new picture to the rear, which frees the front for the
// next change.
void AppDelegate::_setDeviceImageAtIndex(std::int64_t index) {
  const auto& images = _animationImages();
  if (index < 0 || index >= static_cast<std::int64_t>(images.size())) return;
  MainWindow& w = mainWindow();
  w.frontDeviceImageView->set_image_name(images[static_cast<std::size_t>(index)]);
  _fadeInDeviceImage(*w.frontDeviceImageView);
  _fadeOutDeviceImage(*w.rearDeviceImageView);
}

void AppDelegate::_fadeInDeviceImage(ImageView& view) {
  view.set_hidden(false);
  const appkit::Rect frame = view.frame();
  const appkit::Point centre{frame.x() + frame.width() / 2, frame.y() + frame.height() / 2};
  appkit::Layer& layer = view.layer();
  // With the anchor in the middle, the layer's position is the centre of the frame, which is what
  // the position animation below works with.
  layer.anchor_point = {0.5, 0.5};
  layer.position = centre;

  layer.remove_animation("positionAnimation");
  appkit::Animation rise;
  rise.type = "spring";
  rise.key_path = "position";
  rise.from_value = {centre.x, centre.y - 50};
  rise.to_value = {centre.x, centre.y};
  rise.duration = 1.0;
  rise.cumulative = true;
  rise.repeat_count = 1;
  rise.damping = 12;
  layer.add_animation(std::move(rise), "positionAnimation");

  layer.remove_animation("showAnimation");
  // Only the opacity fade reports its end, so the move to the rear view happens after 0.2 seconds,
  // not after the one-second spring. The callback keeps a reference to `view`, which must outlive
  // the animation.
  layer.add_animation(
      opacityFade(0, 1, 0.2, [this, &view] { animationDidStop(view, "showAnimation"); }),
      "showAnimation");
}

void AppDelegate::_fadeOutDeviceImage(ImageView& view) {
  view.set_hidden(false);
  appkit::Layer& layer = view.layer();
  layer.remove_animation("hideAnimation");
  layer.add_animation(
      opacityFade(1, 0, 0.4, [this, &view] { animationDidStop(view, "hideAnimation"); }),
      "hideAnimation");
}

// Both the key and the view are checked, so a fade run on the other view changes nothing here.
void AppDelegate::animationDidStop(ImageView& view, const std::string& key) {
  MainWindow& w = mainWindow();
  // An end is reported only while its animation is still registered under its key.
  if (!view.layer().animation(key)) return;
  if (key == "hideAnimation" && &view == w.rearDeviceImageView) {
    KELV_LOG_DEBUG("animationDidStop:: fade out completion\n");
    w.rearDeviceImageView->set_hidden(true);
  }
  if (key == "showAnimation" && &view == w.frontDeviceImageView) {
    KELV_LOG_DEBUG("animationDidStop:: fadein completion\n");
    // The previous picture's fade-out is longer than the fade-in; ended here unreported, it
    // cannot hide the picture that moves into the rear view now.
    w.rearDeviceImageView->layer().remove_animation("hideAnimation");
    // The name must be copied before the front view is cleared below, or the rear view would end
    // up empty.
    w.rearDeviceImageView->set_image_name(w.frontDeviceImageView->image_name());
    w.rearDeviceImageView->set_hidden(false);
    w.frontDeviceImageView->set_image_name("");
    w.frontDeviceImageView->set_hidden(true);
  }
}

void AppDelegate::_applyDeviceImageDropShadow() {
  MainWindow& w = mainWindow();
  const double grey = 145.0 / 255.0;
  const appkit::Layer::Shadow shadow{{grey, grey, grey, 1}, {20, -40}, 30};
  // Both views get the same shadow, so the picture looks unchanged when it passes from front to
  // rear.
  for (ImageView* view : {w.frontDeviceImageView, w.rearDeviceImageView}) {
    view->layer().shadow = shadow;
  }
}

void AppDelegate::_animateSpinner() {
  MainWindow& w = mainWindow();
  w.spinner->set_hidden(false);
  appkit::Layer& layer = w.spinner->layer();
  if (!layer.animation_keys().empty()) return;  // turning already
  const appkit::Rect bounds = w.spinner->bounds();
  // Moving the anchor from the corner to the middle would shift the spinner, so the position moves
  // by half its size to compensate. This must happen only once, which the early return above
  // ensures.
  layer.position = {layer.position.x + bounds.width() / 2, layer.position.y + bounds.height() / 2};
  layer.anchor_point = {0.5, 0.5};
  appkit::Animation turn;
  turn.key_path = "transform.rotation.z";
  turn.from_value = {0};
  turn.to_value = {-2 * std::numbers::pi};
  turn.duration = 0.75;
  // In effect endless: a full turn every 0.75 seconds until the animation is removed.
  turn.repeat_count =
      static_cast<float>(static_cast<double>(std::numeric_limits<std::int64_t>::max()));
  layer.add_animation(std::move(turn), "rotation");
}

// The rotation stays registered, so a later `_animateSpinner` only has to show the view again.
void AppDelegate::_hideSpinner() { mainWindow().spinner->set_hidden(true); }
