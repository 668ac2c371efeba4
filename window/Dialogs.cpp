#include "window/Dialogs.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QScreen>
#include <QStandardPaths>

#include "window/AnsiText.h"

namespace velmora {

namespace {

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Qt's own dialog everywhere: a desktop's native one (GTK, portal) refuses a file name that does
// not exist, and "choose this directory" is such a name.
std::unique_ptr<QFileDialog> QtDialogs::MakeOpenDialog1(QWidget* parent) {
    auto dialog = std::make_unique<QFileDialog>(parent, "Open");
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::AnyFile);  // the name need not exist
    dialog->setSizeGripEnabled(true);
    dialog->selectFile("choose this directory");
    return dialog;
}

std::optional<QString> QtDialogs::ChooseDirectory(QWidget* parent) {
    std::unique_ptr<QFileDialog> dialog = MakeOpenDialog1(parent);
    for (;;) {
        if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
            return std::nullopt;
        QString path = dialog->selectedFiles().first();
        std::string bytes = PathBytes(path);
        if (IsDirectory(bytes.substr(0, bytes.rfind('/') + 1))) return path;
        // The directory part must exist: ask again, as a dialog with that rule would.
        QMessageBox::warning(dialog.get(), "Open", "The path does not exist.");
    }
}

std::optional<QString> QtDialogs::ChooseMp3(QWidget* parent) {
    // The dialog starts in the user's music folder, or at home when there is none.
    QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    QString start = QDir(music).exists() ? music : QDir::homePath();
    QString path = QFileDialog::getOpenFileName(parent, QString(), start, "mp3 (*.mp3)", nullptr,
                                                QFileDialog::DontUseNativeDialog);
    if (path.isEmpty()) return std::nullopt;
    return path;
}

std::unique_ptr<QMessageBox> QtDialogs::MakeWarning(QWidget* parent, const QString& text,
                                                    bool cancelByDefault) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, "Warning", text,
                                             QMessageBox::Ok | QMessageBox::Cancel, parent);
    box->setDefaultButton(cancelByDefault ? QMessageBox::Cancel : QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Cancel);
    if (QScreen* screen = box->screen()) {
        box->adjustSize();
        box->move(screen->geometry().center() - box->rect().center());
    }
    return box;
}

bool QtDialogs::ConfirmWarning(QWidget* parent, const QString& text, bool cancelByDefault) {
    return MakeWarning(parent, text, cancelByDefault)->exec() == QMessageBox::Ok;
}

void QtDialogs::ShowError(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, "Velmora", text, QMessageBox::Ok, parent);
    box.exec();
}

}  // namespace velmora
