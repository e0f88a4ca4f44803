#pragma once
// The platform's system report. Made only through kelv::SysReport::NewReport(); holds no state.
//
// Every registry object and property value an operation obtains is held by an owner that releases
// it on every path, so nothing is left behind when an operation returns or throws. Operations log
// only what the interface says (the hardware summary's unreadable processor values, the device
// search's registry failures, a disk-encryption tool that cannot be started). Outside data (tool
// output, preferences) of an unexpected form counts as absent; nothing is thrown for it.

#include <string>

#include "sys_report/sys_report.h"

namespace kelv {

class SysReportImpl : public SysReport {
 public:
  ~SysReportImpl() override {}

  Item GetOsInfo() override;
  Item GetSystemInfo() override;
  HardwareInfo GetHardwareInfo() override;
  // The Bluetooth facts: preferences, the host controller, its paired devices of the suite's
  // maker, cache sizes and statistics. Runs the system profiler and waits for it.
  Item GetBluetoothInfo() override;
  Item GetDeviceInfo(const std::string& path) override;
  // The process's Bluetooth authorisation: "Not determined", "Restricted", "Denied",
  // "Allowed always", or "Unknown" for any other value.
  std::string GetBluetoothPermissions() override;
  // Runs the disk-encryption tool; false for anything but its exact "on" answer, and when the
  // tool cannot be started (logged as a warning). Blocks until the tool closes its output.
  bool GetFileVaultStatus() override;

 private:
  friend class SysReport;
  SysReportImpl() = default;
};

}  // namespace kelv
