/*
 * Fixes the unsigned widths of register, port and memory values.
 */
#pragma once
#include <cstdint>

namespace tarnex {

typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;

}  // namespace tarnex
