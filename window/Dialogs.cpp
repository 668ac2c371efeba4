#include "window/Dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QScreen>
#include <QStandardPaths>

namespace velmora {

std::optional<QString> QtDialogs::ChooseDirectory(QWidget* parent) {
    QFileDialog dialog(parent, "Open");
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);  // the name need not exist
    dialog.setSizeGripEnabled(true);
    dialog.selectFile("choose this directory");
    for (;;) {
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::nullopt;
        QString path = dialog.selectedFiles().first();
        if (QFileInfo(path).absoluteDir().exists()) return path;
        // The directory part must exist: ask again, as a dialog with that rule would.
        QMessageBox::warning(&dialog, "Open", "The path does not exist.");
    }
}

std::optional<QString> QtDialogs::ChooseMp3(QWidget* parent) {
    // The dialog starts in the user's music folder, or at home when there is none.
    QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    QString start = QDir(music).exists() ? music : QDir::homePath();
    QString path = QFileDialog::getOpenFileName(parent, QString(), start, "mp3 (*.mp3)");
    if (path.isEmpty()) return std::nullopt;
    return path;
}

bool QtDialogs::ConfirmWarning(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Warning, "Warning", text, QMessageBox::Ok | QMessageBox::Cancel,
                    parent);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Cancel);
    if (QScreen* screen = box.screen()) {
        box.adjustSize();
        box.move(screen->geometry().center() - box.rect().center());
    }
    return box.exec() == QMessageBox::Ok;
}

void QtDialogs::ShowError(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, "Velmora", text, QMessageBox::Ok, parent);
    box.exec();
}

}  // namespace velmora
