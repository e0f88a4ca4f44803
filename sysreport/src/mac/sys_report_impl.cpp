/*
 * Gathers the operating system, hardware, USB device, Bluetooth permission and FileVault facts
 * from the platform's libraries and tools. The helpers in the unnamed namespace each wrap one
 * source and turn a failure into an empty result or an untouched default, which the methods leave
 * out of their item trees or report as is. The longest path is the USB one: a registry path gives
 * a location number, the location finds the device's service, and that service's parent supplies
 * the speed and name. The methods share no mutable state and can be called in any order.
 */
#include "mac/sys_report_impl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "compat/core/host.h"
#include "compat/corebluetooth/authorization.h"
#include "compat/corefoundation/values.h"
#include "compat/coregraphics/displays.h"
#include "compat/fdesetup/fdesetup.h"
#include "compat/foundation/process_info.h"
#include "compat/iokit/io_registry.h"
#include "compat/libsystem/sysctl.h"
#include "compat/metal/devices.h"
#include "log/log.h"
#include "mac/mac_helpers.h"
#include "mac/registry.h"
#include "mac/tool_output.h"

namespace kelv {
namespace {

namespace cf = compat::cf;
namespace cg = compat::cg;
namespace io = compat::iokit;
using mac::cf_value;
using mac::group;
using mac::IORegistryEntry;
using mac::leaf;
using mac::registry_object;
using T = SysReport::ItemType;

// Serializes as "Unknown" with an empty text, so a failed device lookup stays visible, unlike an
// empty Device group, which becomes null.
SysReport::Item unknown_device() { return leaf(T::Unknown, {}); }

// The NUL-terminated UTF-8 text a byte-block property of the platform expert holds.
std::optional<std::string> platform_text(const char* key) {
  cf_value property(IORegistryEntry("IOPlatformExpertDevice", key));
  if (!property.is(cf::CFDataGetTypeID())) return std::nullopt;
  const auto* bytes =
      reinterpret_cast<const char*>(cf::CFDataGetBytePtr(property.as<cf::CFDataRef>()));
  const auto length = static_cast<std::size_t>(cf::CFDataGetLength(property.as<cf::CFDataRef>()));
  // The search ends at the first NUL or at the block's end, so "Mac" followed by padding gives
  // "Mac" and a block without a terminator is not read past its length.
  std::string text(bytes, std::find(bytes, bytes + length, '\0'));
  // The text ends up in a JSON document, and dumping one with invalid UTF-8 throws by default.
  if (!cf::is_utf8(text)) return std::nullopt;
  return text;
}

// Reads into a local first, so on failure the caller's value keeps its default; processor() relies
// on this when it passes its fields directly.
template <typename Value>
bool read_sysctl(const char* name, Value& value) {
  Value read{};
  std::size_t size = sizeof read;
  if (compat::libsystem::sysctlbyname(name, &read, &size) != 0) return false;
  value = read;
  return true;
}

void unavailable(const char* name) {
  KELV_LOG_INFO("SysReportImpl::GetHardwareInfo: %s isn't available\n", name);
}

std::vector<SysReport::HardwareInfo::Display> online_displays() {
  std::vector<SysReport::HardwareInfo::Display> displays;
  std::uint32_t count = 0;
  // With no room offered, the first call only returns the number of displays, which sizes the list
  // for the second.
  if (cg::CGGetOnlineDisplayList(0, nullptr, &count) != cg::kCGErrorSuccess || count == 0) {
    return displays;
  }
  std::vector<cg::CGDirectDisplayID> ids(count);
  if (cg::CGGetOnlineDisplayList(count, ids.data(), &count) != cg::kCGErrorSuccess) return displays;
  // The number of displays can change between the two calls. If three were counted and two filled
  // in, the list shrinks to two; the minimum keeps it from growing with made-up zero identifiers.
  ids.resize(std::min<std::size_t>(count, ids.size()));
  for (const cg::CGDirectDisplayID id : ids) {
    // The owner releases the copied mode on every way out of the loop body.
    std::unique_ptr<const cg::DisplayMode, void (*)(cg::CGDisplayModeRef)> mode(
        cg::CGDisplayCopyDisplayMode(id), cg::CGDisplayModeRelease);
    if (!mode) continue;
    SysReport::HardwareInfo::Display display;
    cf_value encoding(cg::CGDisplayModeCopyPixelEncoding(mode.get()));
    if (encoding) {
      // The pixel encoding has one character per bit: "--------RRRRRRRRGGGGGGGGBBBBBBBB" has 32
      // characters and so gives 32 bits per pixel.
      display.bitsPerPixel =
          static_cast<std::uint32_t>(cf::CFStringGetLength(encoding.as<cf::CFStringRef>()));
    }
    display.width = static_cast<std::uint32_t>(cg::CGDisplayModeGetWidth(mode.get()));
    display.height = static_cast<std::uint32_t>(cg::CGDisplayModeGetHeight(mode.get()));
    const double rate = cg::CGDisplayModeGetRefreshRate(mode.get());
    // The fraction is dropped; a negative or unusable rate is none.
    if (rate >= 1 && std::isfinite(rate)) {
      // 59.94 becomes 59. Converting a double too large for the integer type is undefined, so such
      // rates are capped before the cast.
      display.refreshRate = rate >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(rate);
    }
    displays.push_back(display);
  }
  return displays;
}

SysReport::HardwareInfo::Cpu processor() {
  SysReport::HardwareInfo::Cpu cpu;
  std::uint64_t frequency = 0;
  if (read_sysctl("machdep.tsc.frequency", frequency)) {
    // Hertz to whole megahertz: 2400000000 gives 2400.
    cpu.clockSpeedMHz = static_cast<std::uint32_t>(frequency / 1000000);
  } else {
    unavailable("machdep.tsc.frequency");
  }
  if (!read_sysctl("machdep.cpu.core_count", cpu.coreCount)) unavailable("machdep.cpu.core_count");
  if (!read_sysctl("hw.cpufamily", cpu.family)) unavailable("hw.cpufamily");

  std::size_t size = 0;
  // A null buffer asks only for the size of the text.
  bool have_brand =
      compat::libsystem::sysctlbyname("machdep.cpu.brand_string", nullptr, &size) == 0;
  if (have_brand) {
    // One byte more than reported, all zero, so the text is terminated even if the value fills its
    // whole size.
    std::vector<char> brand(size + 1, '\0');
    have_brand =
        compat::libsystem::sysctlbyname("machdep.cpu.brand_string", brand.data(), &size) == 0;
    if (have_brand) cpu.name = brand.data();
  }
  // One message covers both a failed size query and a failed read.
  if (!have_brand) unavailable("machdep.cpu.brand_string");
  return cpu;
}

const std::map<std::uint8_t, std::string>& usb_speed_names() {
  static const std::map<std::uint8_t, std::string> names = {
      {0, "Low Speed"},   {1, "Full Speed"},       {2, "High Speed"},
      {3, "Super Speed"}, {4, "Super Speed Plus"}, {5, "Super Speed Plus By 2"},
  };
  return names;
}

// The service of class "IOUSBDevice" whose "locationID" is `location`.
registry_object usb_device_at(std::uint64_t location) {
  // IOServiceGetMatchingServices consumes the reference to this dictionary, so it must not be
  // released here.
  io::CFMutableDictionaryRef matching = io::IOServiceMatching("IOUSBDevice");
  if (matching == nullptr) {
    KELV_LOG_ERROR("Failed to create matching dictionary\n");
    return registry_object();
  }
  registry_object iterator;
  if (io::IOServiceGetMatchingServices(io::kIOMainPortDefault, matching, iterator.out()) !=
      io::KERN_SUCCESS) {
    KELV_LOG_ERROR("Failed to get matching services\n");
    return registry_object();
  }
  while (true) {
    // Owned by the loop body, so each service that does not match is released before the next one
    // is fetched.
    registry_object service(io::IOIteratorNext(iterator.get()));
    if (!service) return registry_object();
    cf_value id(io::IORegistryEntryCreateCFProperty(service.get(), "locationID",
                                                    cf::kCFAllocatorDefault, 0));
    if (!id) continue;
    std::int32_t value = 0;
    cf::CFNumberGetValue(id.as<cf::CFNumberRef>(), cf::kCFNumberSInt32Type, &value);
    // The cast to 32 unsigned bits must come first. Location 0x80100000 reads as a negative int32,
    // and widening that directly would fill the upper half with ones and miss the match.
    if (static_cast<std::uint32_t>(value) == location) {
      // release() moves the handle to the returned owner; otherwise `service` would release it too
      // as the loop ends.
      return registry_object(service.release());
    }
  }
}

// The parent's product text, converted in a buffer that fits its UTF-8 form.
std::optional<std::string> product_text(cf::CFTypeRef property) {
  // The caller must pass a non-null property, since its type is read straight away.
  if (cf::CFGetTypeID(property) != cf::CFStringGetTypeID()) return std::nullopt;
  auto text = static_cast<cf::CFStringRef>(property);
  const cf::CFIndex length = cf::CFStringGetLength(text);
  if (length == 0) return std::nullopt;
  // The length counts UTF-16 units, and one unit can take three bytes in UTF-8: 10 units need up
  // to 30 bytes, plus one for the terminator.
  const cf::CFIndex size =
      cf::CFStringGetMaximumSizeForEncoding(length, cf::kCFStringEncodingUTF8) + 1;
  std::vector<char> buffer(static_cast<std::size_t>(size), '\0');
  if (!cf::CFStringGetCString(text, buffer.data(), size, cf::kCFStringEncodingUTF8)) {
    return std::nullopt;
  }
  return std::string(buffer.data());
}

}  // namespace

std::unique_ptr<SysReport> SysReport::NewReport() {
  // The constructor is private and open to SysReport as a friend, so std::make_unique could not
  // call it.
  return std::unique_ptr<SysReport>(new SysReportImpl());
}

SysReport::Item SysReportImpl::GetOsInfo() {
  Item root = group(T::Operating_System);
  root.children.push_back(leaf(T::Type, "macOS"));
  const auto version = compat::foundation::operating_system_version();
  root.children.push_back(leaf(T::Version, std::to_string(version.major) + "." +
                                               std::to_string(version.minor) + "." +
                                               std::to_string(version.patch)));
  return root;
}

SysReport::Item SysReportImpl::GetSystemInfo() {
  Item root = group(T::Hardware);
  // Missing properties are left out. With neither present the Hardware group stays childless,
  // which serialize() turns into null.
  if (auto manufacturer = platform_text("manufacturer")) {
    root.children.push_back(leaf(T::System_Manufacturer, std::move(*manufacturer)));
  }
  if (auto model = platform_text("model")) {
    root.children.push_back(leaf(T::System_Model_ID, *model));
    root.children.push_back(leaf(T::System_Model_Name, MacHelpers::GetModelName(*model)));
  }
  return root;
}

SysReport::HardwareInfo SysReportImpl::GetHardwareInfo() {
  HardwareInfo info;
  info.displays = online_displays();
  info.cpus.push_back(processor());
  // Shifting by 20 turns bytes into MiB: 17179869184 bytes give 16384. An unreadable size reports
  // 0.
  info.memoryMB = compat::libsystem::hw_memsize().value_or(0) >> 20;
  for (const auto& device : compat::metal::MTLCopyAllDevices()) {
    HardwareInfo::Gpu gpu;
    gpu.name = device.name;
    // 4 GiB and more saturate: the low 32 bits would report 8 GiB as none and 6 GiB as 2 GiB.
    gpu.adapterRAM = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(device.recommendedMaxWorkingSetSize, UINT32_MAX));
    info.gpus.push_back(std::move(gpu));
  }
  return info;
}

std::string SysReportImpl::GetBluetoothPermissions() {
  switch (compat::corebluetooth::CBManagerAuthorization()) {
    case 0:
      return "Not determined";
    case 1:
      return "Restricted";
    case 2:
      return "Denied";
    case 3:
      return "Allowed always";
    default:
      return "Unknown";
  }
}

// Failures up to finding the device return the Unknown item; after that, whatever cannot be read
// is simply left out of the Device group.
SysReport::Item SysReportImpl::GetDeviceInfo(const std::string& path) {
  const auto& speeds = usb_speed_names();
  io::io_string_t buffer = {};
  // A path as long as the buffer is refused as well, because the last byte must stay zero to
  // terminate the text.
  if (path.size() >= sizeof buffer) return unknown_device();
  std::copy(path.begin(), path.end(), buffer);

  std::uint64_t location = 0;
  {
    registry_object entry(io::IORegistryEntryFromPath(io::kIOMainPortDefault, buffer));
    if (!entry) return unknown_device();
    cf_value id(
        io::IORegistryEntryCreateCFProperty(entry.get(), "LocationID", cf::kCFAllocatorDefault, 0));
    if (!id) return unknown_device();
    std::int64_t value = 0;
    if (cf::CFNumberGetValue(id.as<cf::CFNumberRef>(), cf::kCFNumberSInt64Type, &value)) {
      location = static_cast<std::uint64_t>(value);
    }
  }

  registry_object device = usb_device_at(location);
  if (!device) return unknown_device();

  Item root = group(T::Device);
  registry_object parent;
  if (io::IORegistryEntryGetParentEntry(device.get(), "IOUSB", parent.out()) != io::KERN_SUCCESS) {
    return root;
  }
  // The owner declared in the condition lives to the end of the whole if statement and then
  // releases the value.
  if (cf_value speed{io::IORegistryEntryCreateCFProperty(parent.get(), "Device Speed",
                                                         cf::kCFAllocatorDefault, 0)}) {
    std::int8_t code = 0;
    cf::CFNumberGetValue(speed.as<cf::CFNumberRef>(), cf::kCFNumberSInt8Type, &code);
    auto name = speeds.find(static_cast<std::uint8_t>(code));
    // A code without a name in the table, such as 6, adds no speed entry.
    if (name != speeds.end()) root.children.push_back(leaf(T::Hub_Speed, name->second));
  }
  if (cf_value product{io::IORegistryEntryCreateCFProperty(parent.get(), "kUSBProductString",
                                                           cf::kCFAllocatorDefault, 0)}) {
    if (auto text = product_text(product.get())) {
      root.children.push_back(leaf(T::Parent_Name, std::move(*text)));
    }
  } else {
    // The registry name is used only when the product property is missing; one that is present but
    // empty or not text gives no parent name.
    io::io_name_t name = {};
    if (io::IORegistryEntryGetName(parent.get(), name) == io::KERN_SUCCESS) {
      root.children.push_back(leaf(T::Parent_Name, name));
    }
  }
  return root;
}

bool SysReportImpl::GetFileVaultStatus() {
  const std::optional<std::string> output = mac::tool_output(compat::fdesetup::tool, {"status"});
  if (!output) {
    KELV_LOG_WARN("SysReportImpl::GetFileVaultStatus: %s could not be started\n",
                  compat::fdesetup::tool);
    return false;
  }
  // The whole output is compared, newline included, so any extra line after this one also gives
  // false.
  return *output == "FileVault is On.\n";
}

}  // namespace kelv
