#pragma once
// What the process writes to its standard output while the capture lives:
// the descriptor is pointed at a temporary file and given back at the end.

#include <cstdio>
#include <string>

namespace testsupport {

class StandardOutputCapture {
 public:
  StandardOutputCapture();
  ~StandardOutputCapture();
  StandardOutputCapture(const StandardOutputCapture&) = delete;
  StandardOutputCapture& operator=(const StandardOutputCapture&) = delete;

  // Everything written so far; the standard output is given back first.
  std::string text();

 private:
  void restore();

  std::FILE* file_;
  int saved_;
};

}  // namespace testsupport
