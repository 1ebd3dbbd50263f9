#pragma once
// The one interface between tarnex and the machine. Two backends implement it
// and are chosen at link time: src/platform/sim (the simulated PC) and
// src/platform/linux (real cards). Nothing above this header touches hardware
// any other way.
#include <cstdint>
#include <string>

#include "platform/types.h"

namespace tarnex {

// ---- PCI BIOS (int 1Ah, AH = B1h) -----------------------------------------
// Every call returns the BIOS status that comes back in AH.
constexpr BYTE kPciSuccessful = 0x00;
constexpr BYTE kPciDeviceNotFound = 0x86;
constexpr BYTE kPciBadRegister = 0x87;

// B102h: the index-th function with these IDs, in bus order.
BYTE pcibios_find_device(WORD device_id, WORD vendor_id, WORD index, BYTE* bus_number,
                         BYTE* device_function);
// B108h..B10Dh. devfn is device << 3 | function.
BYTE pcibios_read_byte(BYTE bus_number, BYTE devfn, WORD index, BYTE* value);
BYTE pcibios_read_word(BYTE bus_number, BYTE devfn, WORD index, WORD* value);
BYTE pcibios_read_dword(BYTE bus_number, BYTE devfn, WORD index, DWORD* value);
BYTE pcibios_write_byte(BYTE bus_number, BYTE devfn, WORD index, BYTE value);
BYTE pcibios_write_word(BYTE bus_number, BYTE devfn, WORD index, WORD value);
BYTE pcibios_write_dword(BYTE bus_number, BYTE devfn, WORD index, DWORD value);

// ---- Video BIOS (int 10h, page 0) -----------------------------------------
// AH = 09h: the character with its attribute at the cursor, cursor not moved.
void video_write_char(char c, BYTE attribute);
// AH = 03h / 02h.
void video_get_cursor(BYTE* row, BYTE* column);
void video_set_cursor(BYTE row, BYTE column);

// ---- Physical memory (DPMI 0800h / 0801h) ---------------------------------
// A mapped range of physical address space. The backend owns its layout; the
// system only passes it back to the accessors below with a byte offset.
struct PhysWindow;
typedef PhysWindow* Window;

Window map_physical(DWORD physical_address, DWORD length);  // null on failure
bool unmap_physical(Window window);                         // false on failure

// How many bytes from the window's first byte the device memory holding it
// decodes (at most the window's length): past them reads give all ones and
// writes go nowhere. A small ROM BAR shows only its own size of a larger
// part. 0 for a window that reaches no device.
DWORD window_reach(Window window);

// The program-side address of a window's first byte, as a near pointer to it
// holds; for display only.
std::uintptr_t window_address(Window window);

// Near-pointer mode: lets mapped windows be used as plain pointers.
int nearptr_enable();
void nearptr_disable();

BYTE mmio_read8(Window window, DWORD offset);
WORD mmio_read16(Window window, DWORD offset);
DWORD mmio_read32(Window window, DWORD offset);
void mmio_write8(Window window, DWORD offset, BYTE value);
void mmio_write16(Window window, DWORD offset, WORD value);
void mmio_write32(Window window, DWORD offset, DWORD value);

// ---- I/O ports -------------------------------------------------------------
BYTE port_in8(WORD port);
WORD port_in16(WORD port);
DWORD port_in32(WORD port);
void port_out8(WORD port, BYTE value);
void port_out16(WORD port, WORD value);
void port_out32(WORD port, DWORD value);

// ---- Time and sound --------------------------------------------------------
void delay_ms(unsigned milliseconds);
// 1/91-second units since the first call, in steps of 5 (one BIOS tick).
DWORD clock91();
void speaker_on(unsigned frequency_hz);
void speaker_off();

// ---- Console keyboard ------------------------------------------------------
int kb_getch();   // one key, no echo
int kb_getche();  // one key, echoed
int kb_hit();     // non-zero when a key is waiting; does not consume it

// ---- What the machine lets the run do --------------------------------------
// The kernel driver that holds a PCI function, "" when none does. A card a
// driver holds is driven by the operating system, not by this run; the
// simulated PC has no drivers.
std::string pci_driver_holding(BYTE bus_number, BYTE devfn);

// True when the system may move a BAR (the ROM window relocated onto BAR0's
// aperture). Where an operating system owns the PCI addresses it may not.
bool bar_relocation_allowed();

// Called by the flash drivers before each erase and before each burst of
// program writes (one sector or page, at most kFlashBurstMax bytes). Ends the
// run, with the card put back, when the machine no longer lets the run drive
// the card.
constexpr DWORD kFlashBurstMax = 0x1000;
void flash_checkpoint();

// A register write the session's close would make, kept for an exit that
// skips the close: andmask 0 writes orvalue, otherwise the register becomes
// (current AND andmask) OR orvalue. Dropped when the window is released.
void mmio_restore_at_exit(Window window, DWORD offset, DWORD andmask, DWORD orvalue);

// ---- Ending the program ----------------------------------------------------
// Flushes the console and ends the run with this exit status.
[[noreturn]] void platform_exit(int status);

}  // namespace tarnex
