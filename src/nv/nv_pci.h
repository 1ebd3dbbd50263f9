#pragma once
// The NVIDIA device table, the GPU's PCI configuration access and the
// mapping of its register window.
#include <array>
#include <cstdint>

#include "nv/dspcfg.h"
#include "platform/platform.h"

namespace tarnex {

constexpr std::size_t kDeviceNameSize = 32;

struct TX_PCIDEVINFO {
  DWORD vendID;
  DWORD devID;
  std::int32_t OK;  // 1: supported (searched and listed); 0: the row is ignored
  std::array<char, kDeviceNameSize> name;  // NUL padded; not terminated when 32 long
};

constexpr int kDeviceRows = 453;
extern const TX_PCIDEVINFO device[kDeviceRows];

// Which instance of a device ID the search asks for: 0 the first, 1 the second.
extern int nIndex;
// The mapped register window (null until mapNV succeeds), for 32-bit and for
// byte access.
extern Window nv_base;
extern Window nv_base_char;

// Boards a kernel driver holds are passed over: the first (nIndex 0) or the
// next (nIndex 1) board no driver holds is mapped; when none is free, the
// first held one, whose driver then refuses the run.
TX_NVBOOL mapNV(WORD* nvchip_type, short* device_index);
// A board of this row after the one mapNV found with nIndex 0 that no kernel
// driver holds: the second board of a dual-board program.
bool second_free_board(short device_index);
void display_PCI_device_info(short device_index);
// Bus/device numbers are PCI BIOS style: bus << 8 | device << 3 | function.
short get_pci_busDeviceNo(unsigned PCI_vend, unsigned PCI_dev, WORD* bus_dev, WORD* nvchip_type);
// Configuration dword reg; -1 after a message when a read fails.
int PCI_read_config_reg(short busDeviceNo, int reg);
void PCI_write_config_word(short busDeviceNo, int reg, int value);

}  // namespace tarnex
