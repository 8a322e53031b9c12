#pragma once
// The window system's save dialog for the text pages.

#include <QWidget>

#include "probe/memo_save.h"

namespace blockprobe {

class QtFileChooser final : public FileChooser {
 public:
  explicit QtFileChooser(QWidget* parent) : parent_(parent) {}
  std::optional<std::filesystem::path> saveFile(const SaveFileRequest& request) override;

 private:
  QWidget* parent_;
};

}  // namespace blockprobe
