#pragma once
// What a port panel's cycle gauge and cycle label show. The read/write test
// drives them; the colours are given as the panel's designer gives them,
// 0x00BBGGRR.

#include <cstdint>
#include <string>

namespace fleetburn {

inline constexpr std::uint32_t kCycleGaugeRed = 0x0000FF;    // while a pass writes
inline constexpr std::uint32_t kCycleGaugeGreen = 0x008000;  // while a pass verifies, and at the end

struct CycleGauge {
  bool shown = false;  // the gauge and the label together
  std::uint32_t colour = kCycleGaugeGreen;
  int maximum = 0;
  int position = 0;
  std::string label;  // "2/5"

  bool operator==(const CycleGauge&) const = default;
};

// 0x00BBGGRR as 0xRRGGBB.
constexpr std::uint32_t BgrToRgb(std::uint32_t bgr) {
  return ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF);
}

}  // namespace fleetburn
