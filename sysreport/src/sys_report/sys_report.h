#pragma once
// The machine's system report: what the platform says about the computer, as trees of typed items
// that convert to JSON, plus a hardware summary record.
//
//   std::unique_ptr<kelv::SysReport> report = kelv::SysReport::NewReport();
//   nlohmann::json os = kelv::SysReport::serialize(report->GetOsInfo());
//   // {"Operating_System": {"Type": "macOS", "Version": "12.6.0"}}
//
// `NewReport()` gives the platform's report object, owned by the caller and destroyed through the
// virtual destructor. Report objects hold no state: every operation reads the platform afresh,
// may run on any thread at the same time as the others, and never throws for a fact it cannot
// read (the item is left out, or the field stays 0 or empty, with at most a log line).
//
// `serialize` reads only its argument and the key table, so it too runs on any thread. It throws
// for one malformed value only: a "Driver_Date" leaf whose value has no leading digits
// (std::invalid_argument) or does not fit in 64 bits (std::out_of_range); nothing partial is
// returned then.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelv {

class SysReport {
 public:
  // What an item describes; selects its JSON key and the JSON form of its value. The numbers
  // never appear in JSON.
  enum class ItemType : std::int32_t {
    Unknown = 0,
    Apple_Bluetooth_Software_Version = 1,
    Bluetooth_Auth_User = 2,
    Bluetooth = 3,
    Bluetooth_Powered_ON = 4,
    Bluetooth_Connectable = 5,
    Cache_Size = 6,
    Bluetooth_Discoverable = 7,
    Bluetooth_Address = 8,
    Bluetooth_Address_SHA256 = 9,
    Chipset = 10,
    Firmware_Version = 11,
    Radio_Name = 12,
    Radio_Problem_Code = 13,
    Radio_Problem_Status = 14,
    Bluetooth_Manufacturer = 15,
    Bluetooth_HCI_Version = 16,
    Bluetooth_LMP_Version = 17,
    Paired_Devices = 18,
    Classic_Devices = 19,
    Bluetooth_Supports_BR_EDR_Secure_Connections = 20,
    EDR_and_BLE_Devices = 21,
    LE_Devices = 22,
    Bluetooth_Supports_LE_Secure_Connection = 23,
    Bluetooth_Supports_LE_Secure_Connections = 24,
    BLE_Devices_Only = 25,
    Device_Problem_Code = 26,
    Device_Problem_Status = 27,
    Device = 28,
    Address = 29,
    Hub_Speed = 30,
    Manufacturer = 31,
    Product_ID = 32,
    Product_Name = 33,
    Parent_Name = 34,
    Service_Name = 35,
    Vendor_ID = 36,
    Driver_Version = 37,
    Driver_Date = 38,
    Hardware = 39,
    Device_Instance_ID = 40,
    Operating_System = 41,
    Type = 42,
    Version = 43,
    Caption = 44,
    PNP_Device_ID = 45,
    Device_Reboot_Required = 46,
    Stats = 47,
    System_Manufacturer = 48,
    System_Model = 49,
    System_Model_ID = 50,
    System_Model_Name = 51,
    System_SKU = 52,
    WiFi = 53,
    Custom = 54,
    None = 55,  // no item: converts to null
  };

  // One node of a report. A node with children is a group and its value is ignored.
  struct Item {
    ItemType type = ItemType::None;
    std::string value;           // the fact as UTF-8 text
    std::vector<Item> children;  // in the order the producer appended them
    std::string name;            // when not empty, the JSON key instead of the type's key text
  };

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
      // Bytes; 0 when the platform does not report it, 0xFFFFFFFF for 4 GiB or more.
      std::uint32_t adapterRAM = 0;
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

  virtual Item GetOsInfo() = 0;
  virtual Item GetSystemInfo() = 0;
  virtual HardwareInfo GetHardwareInfo() = 0;
  virtual Item GetBluetoothInfo() = 0;
  // No Wi-Fi facts: an item of type None.
  virtual Item GetWifiInfo();
  // How the USB device at an I/O registry path is attached.
  virtual Item GetDeviceInfo(const std::string& path) = 0;
  virtual std::string GetBluetoothPermissions() = 0;
  virtual bool GetFileVaultStatus() = 0;

  static std::unique_ptr<SysReport> NewReport();

  // Null, or an object with exactly one member: the item's key and its converted value.
  static nlohmann::json serialize(const Item& item);
};

// The key text of every item type but None; built during static initialisation, never changed.
extern const std::unordered_map<SysReport::ItemType, std::string> s_item_type_strings;

}  // namespace kelv
