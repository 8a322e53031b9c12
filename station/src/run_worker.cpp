/*
 * Runs one port's worker from a WorkerStart, turning each WorkerShow update into a PortShow for
 * the start's show callback.
 */
#include "station/run_worker.h"

#include "station/port_worker.h"

namespace fleetburn {

PortRecord RunPortWorker(WorkerStart& start) {
  return PortWorkerThread(
      start.port, start.run, start.record, start.stop,
      [&start](const WorkerShow& show) { start.show(PortShow{show.record, show.caption, show.gauge, show.cycle}); },
      start.buffers);
}

}  // namespace fleetburn
