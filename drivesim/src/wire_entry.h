#pragma once
// Records in the wire log what a layer received.

#include <span>
#include <string>
#include <vector>

#include "drivesim/wire_log.h"

namespace drivesim::detail {

// The data-out payload is kept whole; a data-in span only counts. A disabled
// log is not handed the payload: copying it would cost every write its size.
// Gives back the entry's id, as WireLog::record does.
inline std::uint64_t recordReceived(WireLog& log, Layer layer, std::vector<std::uint8_t> command,
                                    platform::storage::Direction direction, bool dma,
                                    std::span<const std::uint8_t> data, std::string note = {}) {
  WireEntry entry;
  entry.layer = layer;
  entry.command = std::move(command);
  entry.direction = direction;
  entry.dma = dma;
  entry.length = data.size();
  if (direction == platform::storage::Direction::Out && log.enabled()) entry.dataOut.assign(data.begin(), data.end());
  entry.note = std::move(note);
  return log.record(std::move(entry));
}

}  // namespace drivesim::detail
