/*
 * Draws the run as one SVG text, working down the page with a running y position. For each flash
 * part it compares the final contents with the part's history to colour the map, then draws the
 * phase spans as lanes above a time axis. The axis scale is worked out once from the machine's
 * clock, so lanes of different parts line up. The body is built before the SVG header, because the
 * page height is known only once everything has been placed.
 */
#include "sim/run_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace tarnex::sim {

namespace {

constexpr int kWidth = 900;
constexpr int kMargin = 20;
constexpr int kCellsPerRow = 16;
constexpr int kCellW = 44, kCellH = 26;
constexpr int kMapX = 90;
constexpr int kLaneH = 18, kLaneGap = 4;
// Lanes start right of their labels and leave two margins free at the right: 900 - 130 - 40 = 730
// pixels.
constexpr int kTimeX = 130, kTimeW = kWidth - kTimeX - 2 * kMargin;

struct Style {
  const char* name;
  const char* colour;
};
// Indexed by the numeric value of CellFate, so the order must follow that enum.
constexpr Style kFates[] = {
    {"unchanged", "#cfcfcf"},
    {"erased", "#f2dc8d"},
    {"written, equal to the image", "#43a047"},
    {"different from the image", "#e53935"},
};
// Indexed by the numeric value of a span's phase; the lanes and the legend use the same order.
constexpr Style kPhases[kPhaseKinds] = {
    {"identification", "#7e57c2"}, {"read", "#78909c"}, {"erase", "#fb8c00"},
    {"write", "#1e88e5"},          {"verify", "#00897b"},
};

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output beyond 511 characters is cut off, so text of open length, such as a part name, is
// appended outside this call.
std::string format(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// Seconds as a tick label: no more digits than the step needs.
std::string seconds(double s, double step) {
  // Looks for the first power of ten that makes the step whole, within a tolerance for binary
  // fractions: a step of 0.05 needs two decimals, so 0.1 prints as 0.10 s.
  int decimals = 0;
  while (decimals < 9 && std::fabs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) > 1e-6)
    ++decimals;
  return format("%.*f s", decimals, s);
}

// A tick step of 1, 2 or 5 times a power of ten, for at most ten ticks.
double tick_step(double span_s) {
  // A run of no length has no logarithm to take, so it gets a step of one second.
  if (span_s <= 0) return 1;
  // For 12.3 s, raw is 1.23 and power is 1; 1 is too small, so the step is 2.
  const double raw = span_s / 10;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= raw) return m * power;
  return 10 * power;
}

std::string rect(double x, double y, double w, double h, const char* fill, const std::string& title = "") {
  std::string r = format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"", x, y, w, h, fill);
  if (title.empty()) return r + "/>\n";
  // The title is a child element, which viewers show as a tooltip.
  return r + "><title>" + escaped(title) + "</title></rect>\n";
}

std::string text(double x, double y, const std::string& s, const char* extra = "") {
  return format("<text x=\"%.1f\" y=\"%.1f\"%s>", x, y, extra) + escaped(s) + "</text>\n";
}

}  // namespace

CellFate cell_fate(const FlashHistory& h, const std::vector<std::uint8_t>& contents, std::uint32_t first) {
  // The sum is made in 64 bits so that it cannot wrap, and a last cell shorter than 4 KB ends with
  // the contents.
  const std::uint32_t end = std::min<std::uint64_t>(first + std::uint64_t{kPictureCellBytes}, contents.size());
  bool touched = false, programmed = false;
  for (std::uint32_t a = first; a < end; ++a) {
    // A programmed value takes precedence over the erased mark, so such a byte is checked against
    // that value and not against FFh. Bytes beyond the history's arrays count as untouched and are
    // not compared.
    if (a < h.written.size() && h.written[a] >= 0) {
      touched = programmed = true;
      if (contents[a] != static_cast<std::uint8_t>(h.written[a])) return CellFate::Different;
    } else if (a < h.erased.size() && h.erased[a]) {
      touched = true;
      if (contents[a] != 0xFF) return CellFate::Different;
    }
  }
  if (!touched) return CellFate::Unchanged;
  // One programmed byte is enough to make the cell Written, even if the rest is erased or
  // untouched.
  return programmed ? CellFate::Written : CellFate::Erased;
}

std::string run_picture_svg(Machine& machine) {
  const std::uint64_t end_ns = machine.clock.now_ns;
  const double end_s = static_cast<double>(end_ns) / 1e9;
  const double step = tick_step(end_s);
  // The axis ends on a whole step: 12.3 s with a step of 2 gives 14 s. The small subtraction keeps
  // an end that lies on a tick from gaining a step through rounding, and the minimum of one step
  // prevents a division by zero in x_of.
  const double axis_s = std::max(step, std::ceil(end_s / step - 1e-9) * step);
  auto x_of = [&](std::uint64_t ns) { return kTimeX + kTimeW * (static_cast<double>(ns) / 1e9) / axis_s; };

  std::string body;
  int y = kMargin;
  body += text(kMargin, y + 16, format("tarnex-sim: the run's flash parts, %.3f s of virtual time", end_s),
               " font-size=\"18\" font-weight=\"bold\"");
  y += 36;
  const auto flashes = machine.flashes();
  if (flashes.empty()) {
    body += text(kMargin, y + 14, "no flash part on this machine");
    y += 30;
  }
  for (const auto& f : flashes) {
    const FlashHistory& h = f.view->flash_log().history;
    const std::vector<std::uint8_t> contents = f.view->part_contents();
    const std::uint32_t size = static_cast<std::uint32_t>(contents.size());
    body += text(kMargin, y + 16,
                 format("bus %u device %u: ", static_cast<unsigned>(f.owner->bus()),
                        static_cast<unsigned>(f.owner->device())) +
                     f.view->part_name() + format(", %u KB", size / 1024),
                 " font-size=\"16\" font-weight=\"bold\"");
    y += 28;

    // the map, 4 KB a cell, part addresses
    const std::uint32_t cells = (size + kPictureCellBytes - 1) / kPictureCellBytes;
    // A 128 KB part has 32 cells in two rows; cell 17 falls in row 1, column 1.
    for (std::uint32_t c = 0; c < cells; ++c) {
      const int row = static_cast<int>(c) / kCellsPerRow, col = static_cast<int>(c) % kCellsPerRow;
      const double cx = kMapX + col * (kCellW + 2), cy = y + row * (kCellH + 2);
      if (col == 0) body += text(kMargin, cy + 17, format("%05Xh", c * kPictureCellBytes), " font-size=\"12\"");
      // With no history kept there is nothing to compare, so the whole map shows as unchanged.
      const CellFate fate = h.on ? cell_fate(h, contents, c * kPictureCellBytes) : CellFate::Unchanged;
      const Style& s = kFates[static_cast<int>(fate)];
      body += rect(cx, cy, kCellW, kCellH, s.colour,
                   format("%05X-%05X: ", c * kPictureCellBytes,
                          std::min(size, (c + 1) * kPictureCellBytes) - 1) + s.name);
    }
    // Moves below the rows drawn, counting a partly filled one as whole: 32 cells take 2 * 28 + 14
    // = 70 pixels.
    y += static_cast<int>((cells + kCellsPerRow - 1) / kCellsPerRow) * (kCellH + 2) + 14;

    // the kinds of work over virtual time, one lane each
    for (int p = 0; p < kPhaseKinds; ++p) {
      const double ly = y + p * (kLaneH + kLaneGap);
      body += text(kMargin, ly + 13, kPhases[p].name, " font-size=\"12\"");
      body += rect(kTimeX, ly, kTimeW, kLaneH, "#f5f5f5");
      for (const PhaseSpan& s : h.spans) {
        if (static_cast<int>(s.phase) != p) continue;
        const double x0 = x_of(s.start_ns), x1 = std::max(x_of(s.end_ns), x0 + 1.0);  // a short span stays visible
        // The title gives the span's true times even where the bar was widened.
        body += rect(x0, ly, x1 - x0, kLaneH, kPhases[p].colour,
                     format("%s %.6f s to %.6f s", kPhases[p].name, static_cast<double>(s.start_ns) / 1e9,
                            static_cast<double>(s.end_ns) / 1e9));
      }
    }
    y += kPhaseKinds * (kLaneH + kLaneGap) + 4;
    // the axis: virtual time in seconds
    body += format("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#000\"/>\n", kTimeX, y, kTimeX + kTimeW, y);
    // The quotient is whole except for rounding error; truncating it could lose the last tick.
    const int ticks = static_cast<int>(std::lround(axis_s / step));
    for (int k = 0; k <= ticks; ++k) {
      const double x = kTimeX + kTimeW * (k * step) / axis_s;
      body += format("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#000\"/>\n", x, y, x, y + 5);
      body += text(x, y + 18, seconds(k * step, step), " font-size=\"11\" text-anchor=\"middle\"");
    }
    body += text(kTimeX + kTimeW, y + 34, "virtual time (s)", " font-size=\"11\" text-anchor=\"end\"");
    y += 48;
  }

  // the legend
  body += text(kMargin, y + 14, "cells (4 KB of the part):", " font-size=\"12\" font-weight=\"bold\"");
  int x = kMargin + 170;
  for (const Style& s : kFates) {
    body += rect(x, y + 3, 14, 14, s.colour);
    body += text(x + 18, y + 14, s.name, " font-size=\"12\"");
    // Text width is estimated at 6 pixels a character: "erased" moves the next entry on by 30 + 36
    // = 66.
    x += 30 + static_cast<int>(std::string(s.name).size()) * 6;
  }
  y += 22;
  body += text(kMargin, y + 14, "work the part saw:", " font-size=\"12\" font-weight=\"bold\"");
  x = kMargin + 170;
  for (const Style& s : kPhases) {
    body += rect(x, y + 3, 14, 14, s.colour);
    body += text(x + 18, y + 14, s.name, " font-size=\"12\"");
    x += 30 + static_cast<int>(std::string(s.name).size()) * 7;
  }
  y += 22 + kMargin;

  std::string svg = format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
      "font-family=\"sans-serif\">\n",
      kWidth, y, kWidth, y);
  // SVG paints in document order, so the white background must come before the body.
  svg += rect(0, 0, kWidth, y, "#ffffff");
  svg += body;
  svg += "</svg>\n";
  return svg;
}

}  // namespace tarnex::sim
