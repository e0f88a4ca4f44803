#pragma once
// The order of a depository installation and the occasions on which launchables run.
//
// Depots are installed after the depots they depend on (installer::_get_sorted_depots_by_deps);
// a launchable runs when its conditional mask holds the bit of the occasion and the bit of the
// run's mode, automatic or manual (installer::check_conditional_mask):
//
//   occasion   bit        mode        bit
//   install    1          manual      16
//   update     2          automatic   32
//   restart    4
//
// An UNCONDITIONAL mask runs on every occasion; an occasion outside the table asks for every bit.

namespace kelv::installer {

enum class LaunchableOperation : int { install = 0, update = 1, restart = 2 };

}  // namespace kelv::installer
