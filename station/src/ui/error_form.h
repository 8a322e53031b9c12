#pragma once
// The error report of a failed port ("Error"): the report the station core
// builds from the port's failure detail, and the board layout pictures
// "Layout_Front.jpg" and "Layout_Back.jpg" from the current directory.

#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <filesystem>
#include <string>
#include <vector>

namespace fleetburn::ui {

class TErrorForm : public QDialog {
  Q_OBJECT

 public:
  explicit TErrorForm(QWidget* parent = nullptr);

  // The report of port `port` (an index): its error code, that code's
  // failure detail and the flash part the port worked with; the pictures.
  void FormShow(int port);
  // The report lines into Memo1, in place of what it held.
  void buildReport(const std::vector<std::string>& lines);
  // Each picture from `directory`; a missing or damaged one leaves its image empty.
  void loadPictures(const std::filesystem::path& directory);

  QPlainTextEdit* Memo1 = nullptr;
  QGroupBox* PictureGBox = nullptr;
  QLabel* Image1 = nullptr;
  QLabel* Image2 = nullptr;
};

}  // namespace fleetburn::ui
