// The station's layout file (Style.cs): every panel restored lies on the
// board and inside the scroll ranges, the window geometry lies in range, and
// what SaveStyle writes restores to the same layout.
//
// Input: the panel count and the board height (3 bytes), then the file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file_fuzz_support.h"
#include "fuzz_check.h"
#include "station/board_layout.h"

namespace {

using fleetburn::Geometry;
using fleetburn::kBoardExtentLimit;

// What the window was built with, kept where the file gives no usable value.
constexpr Geometry kDesignedWindow{10, 20, fleetburn::kDesignedWindowWidth, fleetburn::kDesignedWindowHeight};

void CheckLayout(const fleetburn::BoardLayout& layout, const Geometry& window) {
  for (const Geometry& g : layout.panels) {
    FUZZ_CHECK(g.left >= 0 && g.top >= 0 && g.width > 0 && g.height > 0, "a panel has a place and a size");
    FUZZ_CHECK(g.width <= kBoardExtentLimit - g.left && g.height <= kBoardExtentLimit - g.top,
               "a panel ends on the board");
    FUZZ_CHECK(layout.scrollWidth >= g.left + g.width && layout.scrollHeight >= g.top + g.height,
               "the scroll ranges reach every panel");
    FUZZ_CHECK(fleetburn::ParsePanelLayout(fleetburn::PanelLayoutText(g)) == g, "a panel's text reads back as it");
  }
  FUZZ_CHECK(window.left >= -kBoardExtentLimit && window.left <= kBoardExtentLimit &&
                 window.top >= -kBoardExtentLimit && window.top <= kBoardExtentLimit,
             "the window's place lies in range");
  FUZZ_CHECK(window.width >= 1 && window.width <= kBoardExtentLimit && window.height >= 1 &&
                 window.height <= kBoardExtentLimit,
             "the window's size lies in range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz_files::ScratchFolder scratch("style-file");
  if (size < 3) return 0;
  const int panels = 1 + data[0] % 64;
  const int boardHeight = data[1] | data[2] << 8;
  const auto file = scratch / fleetburn::kStyleFileName;
  fuzz_files::writeFile(file, fuzz_files::textOf(data + 3, size - 3));

  fleetburn::BoardLayout layout = fleetburn::BuiltLayout(panels, boardHeight);
  Geometry window = kDesignedWindow;
  FUZZ_CHECK(fleetburn::RestoreStyle(file, layout, window), "a layout file that exists is read");
  FUZZ_CHECK(layout.panels.size() == static_cast<std::size_t>(panels), "the file adds or takes away no panel");
  CheckLayout(layout, window);

  const auto saved = scratch / "saved.cs";
  FUZZ_CHECK(fleetburn::SaveStyle(saved, layout, window), "the layout is saved");
  fleetburn::BoardLayout restored = fleetburn::BuiltLayout(panels, boardHeight);
  Geometry restoredWindow = kDesignedWindow;
  FUZZ_CHECK(fleetburn::RestoreStyle(saved, restored, restoredWindow), "the saved layout is read");
  FUZZ_CHECK(restored.panels == layout.panels, "the saved panels restore to their places");
  FUZZ_CHECK(restored.scrollWidth == layout.scrollWidth && restored.scrollHeight == layout.scrollHeight,
             "the saved layout restores to the same scroll ranges");
  FUZZ_CHECK(restoredWindow == window, "the saved window restores to its geometry");

  // Saving over the file read keeps the layout too.
  FUZZ_CHECK(fleetburn::SaveStyle(file, layout, window), "the layout is saved over the file read");
  fleetburn::BoardLayout over = fleetburn::BuiltLayout(panels, boardHeight);
  Geometry overWindow = kDesignedWindow;
  FUZZ_CHECK(fleetburn::RestoreStyle(file, over, overWindow) && over.panels == layout.panels && overWindow == window,
             "a layout saved over any file restores as it was");
  return 0;
}
