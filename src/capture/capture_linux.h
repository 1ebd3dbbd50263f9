#pragma once
// Reading real cards, through the platform interface bound to Linux.
#include <string>
#include <utility>
#include <vector>

#include "capture/capture.h"
#include "platform/types.h"

namespace tarnex::capture {

// Every display adapter (base class 03h) of domain 0, as (bus, devfn), in bus order.
std::vector<std::pair<BYTE, BYTE>> display_adapters();
// The card's description; false when no such function exists. Ends the run
// as tarnex does when a kernel driver holds the card.
bool capture_card(BYTE bus, BYTE devfn, Card* card);
// Only what configuration space says (IDs, class, command, capabilities,
// BARs): no register, no ROM, nothing turned on; a driver may hold the card.
bool capture_identity(BYTE bus, BYTE devfn, Card* card);
// "0000:BB:DD.F", as lspci and --part name a domain-0 function.
std::string card_address(BYTE bus, BYTE devfn);
// All 256 bytes of configuration space, as a PCI BIOS reads them.
std::vector<BYTE> config_space(BYTE bus, BYTE devfn);
// One card read (whole, or its configuration space alone), then every
// register and decoding bit the read set put back. "" when read and the
// configuration space is as before; else the line that says what failed.
std::string capture_and_put_back(BYTE bus, BYTE devfn, bool whole, Card* card);
// The definition file tarnex would read, loaded when there is one: its ASIC
// records name the registers a capture reads. False, with why, when one is
// there but refused or unreadable; none at all is no fault.
bool load_definitions(std::string* why);

}  // namespace tarnex::capture
