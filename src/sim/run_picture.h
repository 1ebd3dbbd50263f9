#pragma once
// A picture of the run (plain SVG): for each flash part its name, its map in
// 4 KB cells coloured by what became of them, and the kinds of work it saw
// over virtual time. It is drawn from the parts' own histories, which must
// have been kept from the start of the run (FlashView::watch).
#include <cstdint>
#include <string>

#include "sim/machine.h"

namespace tarnex::sim {

constexpr std::uint32_t kPictureCellBytes = 4096;

// What became of one cell of a part's array.
enum class CellFate : std::uint8_t {
  Unchanged,  // no erase or program reached it
  Erased,     // erased, nothing programmed since, and it reads FFh
  Written,    // programmed, and holds every byte as it was programmed
  Different,  // holds something else than was programmed (or erased)
};

CellFate cell_fate(const FlashHistory& history, const std::vector<std::uint8_t>& contents, std::uint32_t first);

std::string run_picture_svg(Machine& machine);

}  // namespace tarnex::sim
