#pragma once
// What the fuzz targets of drive answers share: the library's debug output
// kept quiet (a decoder that reports every damaged answer would fill the
// fuzzer's log), and a port of the device library wired to a scripted drive
// that answers with the bytes of the input at hand.

#include <optional>
#include <string>
#include <string_view>

#include "devlib/port_io.h"
#include "fuzz_check.h"
#include "platform/debug.h"
#include "testsupport/fake_storage.h"

namespace fuzz_answers {

inline void SilenceDebugOutput() {
  static const bool silenced = [] {
    platform::debug::installSink([](platform::debug::Level, std::optional<int>, std::string_view) {});
    return true;
  }();
  (void)silenced;
}

inline std::string ScriptedDrivePath(int port) { return "/dev/sg-fuzz-" + std::to_string(port); }

// The port `port` of Blockprobe's port table, on the USB path (the
// controller's own interface) or the SATA path, wired to a scripted drive.
// Every call gives the same drive: script its answers with setDefaultAnswer
// and queueAnswer, and clear its records after each input.
inline testsupport::FakeStorage& ScriptedDrive(int port, bool usbPath) {
  static testsupport::ScopedFakeStorage storage;
  static const bool wired = [&] {
    SilenceDebugOutput();
    devlib::InitPortIoTable(devlib::ProgramKind::Blockprobe);
    const std::string path = ScriptedDrivePath(port);
    storage->addDevice(path, {.onUsb = usbPath});
    return devlib::SetPortTransport(port, path, usbPath ? 1 : 0, usbPath ? 0 : 1) &&
           devlib::ApplyVendorOpcodeSet(port);
  }();
  FUZZ_CHECK(wired, "the fuzz port is wired");
  return *storage;
}

}  // namespace fuzz_answers
