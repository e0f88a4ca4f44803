#include "sys_report/sys_report.h"

namespace kelv {
namespace {

class empty_report : public SysReport {
 public:
  HardwareInfo GetHardwareInfo() override { return {}; }
};

}  // namespace

std::unique_ptr<SysReport> SysReport::NewReport() { return std::make_unique<empty_report>(); }

}  // namespace kelv
