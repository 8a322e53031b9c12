/*
 * Builds the "Error" dialog: a read-only, monospace, unwrapped memo for the report, above a "PCB
 * Layout" group holding two scaled images. FormShow first loads the front and back layout pictures
 * from the current directory. It then fills the memo with BuildErrorReport's lines for the port's
 * error code, that code's detail bytes from the port's mapped buffers, and the port's flash
 * parameters. A port index outside PortTable gets an empty report. Pictures are decoded by
 * ReadJpegFile into RGB pixels and copied into a pixmap.
 */
#include "error_form.h"

#include <QHBoxLayout>
#include <QImage>
#include <QPixmap>
#include <QVBoxLayout>
#include <span>

#include "devlib/flash_params.h"
#include "devlib/port_buffers.h"
#include "platform/debug.h"
#include "station/dialog_texts.h"
#include "station/jpeg_reader.h"
#include "station/port_record.h"

namespace fleetburn::ui {
namespace {

QLabel* NewImage(QWidget* parent, const char* name) {
  auto* image = new QLabel(parent);
  image->setObjectName(name);
  image->setScaledContents(true);
  image->setFrameShape(QFrame::StyledPanel);
  image->setMinimumSize(220, 160);
  return image;
}

// The picture into `image`; a file that is missing or damaged leaves it empty.
void ShowPicture(QLabel& image, const std::filesystem::path& file) {
  // Clearing first keeps a failed load from leaving the previous picture in place.
  image.clear();
  std::error_code missing;
  // The error_code overload does not throw: a path that cannot be checked counts as missing.
  if (!std::filesystem::exists(file, missing)) return;
  std::string error;
  const std::optional<platform::jpeg::RgbImage> picture = ReadJpegFile(file, error);
  if (!picture) {
    // A decode error goes only to debug output, and the image stays empty.
    platform::debug::output("fleetburn: " + file.string() + ": " + error);
    return;
  }
  // The QImage wraps the pixels without copying; each row is width × 3 bytes, so a width of 100
  // gives 300-byte rows. copy() then takes its own pixels, because picture is released when this
  // function returns.
  const QImage rows(picture->pixels.data(), picture->width, picture->height, picture->width * 3,
                    QImage::Format_RGB888);
  image.setPixmap(QPixmap::fromImage(rows.copy()));
}

}  // namespace

TErrorForm::TErrorForm(QWidget* parent) : QDialog(parent) {
  setObjectName("ErrorForm");
  setWindowTitle("Error");
  auto* column = new QVBoxLayout(this);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName("Memo1");
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont fixed("Monospace");
  fixed.setStyleHint(QFont::TypeWriter);
  Memo1->setFont(fixed);
  column->addWidget(Memo1, 1);

  PictureGBox = new QGroupBox("PCB Layout", this);
  PictureGBox->setObjectName("PictureGBox");
  auto* pictures = new QHBoxLayout(PictureGBox);
  Image1 = NewImage(PictureGBox, "Image1");
  Image2 = NewImage(PictureGBox, "Image2");
  pictures->addWidget(Image1);
  pictures->addWidget(Image2);
  column->addWidget(PictureGBox);
  resize(560, 520);
}

void TErrorForm::FormShow(int port) {
  std::error_code noDirectory;
  // If the current directory cannot be read, the path is empty and the picture names are looked up
  // relatively.
  loadPictures(std::filesystem::current_path(noDirectory));
  // The index is checked before PortTable is read, and an out-of-range port shows an empty memo.
  if (port < 0 || static_cast<std::size_t>(port) >= PortTable.size()) {
    buildReport({});
    return;
  }
  const int code = static_cast<int>(PortTable[static_cast<std::size_t>(port)].errorCode);
  // A port whose buffers were never mapped has no detail: nothing failed there.
  const std::shared_ptr<devlib::PortBuffers> buffers = devlib::MappedPortBuffers(port);
  const std::span<const std::uint8_t> detail =
      buffers != nullptr ? buffers->PortErrorBuffers(devlib::DetailTable::First, code) : std::span<std::uint8_t>{};
  buildReport(BuildErrorReport(code, detail, *devlib::ParamsOfPort(port)));
}

void TErrorForm::buildReport(const std::vector<std::string>& lines) {
  QStringList shown;
  // With an explicit size, each byte becomes one character, and no terminator is needed.
  for (const std::string& line : lines) shown << QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
  // The lines are joined with newlines and replace whatever the memo held before.
  Memo1->setPlainText(shown.join('\n'));
}

void TErrorForm::loadPictures(const std::filesystem::path& directory) {
  ShowPicture(*Image1, directory / "Layout_Front.jpg");
  ShowPicture(*Image2, directory / "Layout_Back.jpg");
}

}  // namespace fleetburn::ui
