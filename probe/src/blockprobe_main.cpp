// Blockprobe: one instance at a time; the main window and its waiting window,
// then the message loop. TOLVANE_SIM names an emulated line to examine in
// place of the drives attached to this computer.

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "devlib/port_io.h"
#include "drivesim/scenario.h"
#include "main_form.h"
#include "platform/instance_guard.h"
#include "platform/prompt.h"
#include "probe/command_line.h"
#include "qt_prompt.h"

#ifndef BLOCKPROBE_OEM_BRAND
#define BLOCKPROBE_OEM_BRAND ""
#endif

int main(int argc, char** argv) {
  // Before any window or drive is touched.
  const platform::InstanceGuard guard("KWUtil");
  if (guard.alreadyRunning()) return 0;

  QApplication application(argc, argv);
  application.setApplicationName("Blockprobe");
  // A keyword that closes the program means nobody is there to click: boxes
  // go to the debug output (standard error) and never wait.
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
  if (blockprobe::CommandLine(std::move(words)).Unattended()) {
    platform::prompt::installPrompt(std::make_shared<platform::prompt::NonInteractivePrompt>());
  } else {
    platform::prompt::installPrompt(std::make_shared<blockprobe::QtPrompt>());
  }
  int exitCode = 0;
  try {
    const drivesim::ScenarioLoad load = drivesim::installFromEnvironment();
    const char* scenario = std::getenv("TOLVANE_SIM");
    if (scenario != nullptr && *scenario != '\0' && !load.line) {
      std::fprintf(stderr, "blockprobe: scenario %s: %s\n", scenario, load.error.c_str());
      return 1;
    }
    devlib::InitPortIoTable(devlib::ProgramKind::Blockprobe);
    blockprobe::TMainForm form(BLOCKPROBE_OEM_BRAND);
    form.show();
    QApplication::exec();
    exitCode = form.exitCode();
  } catch (const std::exception& error) {
    platform::prompt::showMessage(error.what());
  }
  return exitCode;
}
