#pragma once
// The machine's system report: what the platform says about its hardware.
//
// `NewReport()` gives the platform's report object, owned by the caller and destroyed through the
// virtual destructor. Until the platform's report is built here, its hardware summary is an empty
// record (no displays, processors or graphics devices, no memory, no board text).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelv {

class SysReport {
 public:
  struct HardwareInfo {
    struct Display {
      std::uint32_t bitsPerPixel = 0;
      std::uint32_t width = 0;
      std::uint32_t height = 0;
      std::uint32_t refreshRate = 0;
    };
    struct Cpu {
      std::uint32_t clockSpeedMHz = 0;
      std::uint32_t coreCount = 0;
      std::uint32_t family = 0;
      std::string name;
      std::string architecture;
    };
    struct Gpu {
      std::uint32_t adapterRAM = 0;  // bytes; 0 when the platform does not report it
      std::string name;
      std::string videoProcessor;
    };

    std::vector<Display> displays;
    std::vector<Cpu> cpus;
    std::vector<Gpu> gpus;
    std::uint64_t memoryMB = 0;
    std::string motherboard;
  };

  virtual ~SysReport() = default;

  virtual HardwareInfo GetHardwareInfo() = 0;

  static std::unique_ptr<SysReport> NewReport();
};

}  // namespace kelv
