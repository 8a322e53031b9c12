#pragma once
// The station's port tables as a program finds them when it starts: no
// records, no ports, no barcodes.

#include "station/port_record.h"

namespace fleetburn::testing {

inline void ResetPortTables() {
  PortTable.fill(PortRecord{});
  ScanPortTable.fill(PortRecord{});
  PortCount = 0;
  ActivePortCount = 0;
  SelectedPort = 0;
  BarcodeSerials.fill({});
  BarcodeUids.fill({});
}

}  // namespace fleetburn::testing
