#pragma once
// The machine and its operating system as short texts, numbers and yes/no answers.
//
// None of these keeps state; all may run on any thread. Failures show as an empty text (with an
// error line in the log) unless said otherwise. system_make_and_model blocks while the hardware
// report tool runs and, when a product-lookup host is configured, while that request runs.

#include <cstdint>
#include <string>

namespace kelv::util::platform {

// The reason under which a process-logs archive joins a sample dump.
inline constexpr char high_cpu_str[] = "high_cpu";

std::string name();       // "Darwin"
std::string shortname();  // "osx"

// The computer's name for people; "" when the system gives none.
std::string friendly_name();

// Configured processors; 0 when the system reports fewer than 1.
std::uint32_t logical_cores();
// The hardware processor count; 1 when it cannot be had.
std::int32_t cpu_count();

// The operating-system version "major.minor.patch" ("12.6.1", "13.0.0").
std::string version();
bool is_high_sierra_or_later();  // 10.13.0
bool is_catalina_or_later();     // 10.15.0
bool is_big_sur_or_later();      // 11.0.0

// The text value of a system-control name ("hw.model", "machdep.cpu.vendor",
// "machdep.cpu.brand_string") without its terminating zero; "" and an error line on failure.
std::string query_sysctl_info(const std::string& name);
std::string manufacturer();  // machdep.cpu.vendor
std::string model();         // hw.model

// The machine's marketing name: the product-lookup service's "configCode" for the serial number
// when a lookup host is configured and it answers, else the "Model Name" of the hardware report.
std::string system_make_and_model();

// Whether the processor brand contains "Apple". Throws std::runtime_error("sysctlbyname failed")
// when the brand cannot be read.
bool is_cpu_apple_silicon();

// SHA-256 of the platform UUID text as 64 lowercase hexadecimal digits; "" when there is none.
std::string get_machine_uuid();

}  // namespace kelv::util::platform
