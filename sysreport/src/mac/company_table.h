#pragma once
// The Bluetooth SIG company-identifier list as a dense table, compiled in at build time from
// sysreport/data/company_identifiers.yaml by sysreport/tools/company_table.py.
//
// Constant data: safe from any thread; nothing throws.

#include <cstdint>
#include <string_view>

namespace kelv::BluetoothHelpers::detail {

// The name the list gives `company` (UTF-8); empty when it gives none, which includes every
// identifier past the list's last. The view refers to static storage. One bounds check and one
// index: no search, no allocation.
std::string_view CompanyName(std::uint16_t company) noexcept;

}  // namespace kelv::BluetoothHelpers::detail
