#pragma once
// The process's Bluetooth authorisation, as CoreBluetooth's manager class reports it.
//
// No radio stack answers here, so the value comes from the host facts: "bluetooth":
// {"authorization": 3}. 0 (not determined) when the member is absent or not an integer in the
// 32-bit range. Safe from any thread; nothing throws except for exhausted memory.

namespace kelv::compat::corebluetooth {

// 0 not determined, 1 restricted, 2 denied, 3 allowed always; other values are passed on as given.
int CBManagerAuthorization();

}  // namespace kelv::compat::corebluetooth
