#pragma once
// Card matching and the card identity report on an NVIDIA board: the shared
// image rules applied to the ROM as the PROM window shows it.
#include "nv/dspcfg.h"
#include "platform/types.h"

namespace tarnex {

// 1: card matching stays silent on a mismatch (the vendor file's slot search).
extern BYTE noMSG_flag;

// 1: the last card check accepted its image. The write trusts it: after an
// erase the ROM no longer shows the card's subsystem ID and card number.
extern BYTE card_check_passed;

// buf: an image of the 64 KB image buffer's size. NVBOOL_True when it
// belongs to the installed card (or every image does: uncheck).
TX_NVBOOL check_cardno(WORD nvchip_type, const BYTE* buf);
// NVBOOL_True when the ROM differs from the image over the image's length.
TX_NVBOOL check_diff(WORD nvchip_type, const BYTE* buf);
// Model name, BIOS version and sign-on text; the ROM checksum.
TX_NVBOOL GetKVInfo(WORD nvchip_type);
TX_NVBOOL GetKVChecksum(WORD nvchip_type);

}  // namespace tarnex
