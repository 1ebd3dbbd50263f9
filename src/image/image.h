#pragma once
// BIOS image rules shared by both families: the vendor file header and card
// matching, the image identity checks, the card identity report.
#include <cstdio>

#include "platform/types.h"

namespace tarnex {

// The maker's PCI subsystem vendor ID: the marker that precedes a board's
// subsystem ID in an image.
constexpr WORD kMakerSubsystemVendor = 0x1F3A;

}  // namespace tarnex
