#include "window/Dialogs.h"

#include <sys/stat.h>

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>

#include "window/AnsiText.h"

namespace velmora {

namespace {

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// OpenDialog1. Qt's dialog goes into a folder whose path is typed into the name box and
// confirmed, and leaves in the box either nothing or the path typed, both of which disable
// "Open": the box gets its name back, so that a second Enter chooses the folder.
class DirectoryDialog final : public QFileDialog {
public:
    DirectoryDialog(QWidget* parent, const QString& caption) : QFileDialog(parent, caption) {}

    void accept() override {
        const QString before = directory().absolutePath();
        QFileDialog::accept();
        if (result() == QDialog::Accepted || !isVisible()) return;
        // The box is emptied once the folder's listing arrives, after this returns.
        QTimer::singleShot(0, this, [this, before] { RestoreName(before); });
        RestoreName(before);
    }

private:
    // `Before`: the folder shown when the name was typed, which a relative name starts from.
    void RestoreName(const QString& Before) {
        auto* box = findChild<QLineEdit*>("fileNameEdit");
        if (!box) return;
        const QString typed = box->text();
        const QString now = QDir::cleanPath(directory().absolutePath());
        if (typed.isEmpty() || QDir::cleanPath(QDir(Before).absoluteFilePath(typed)) == now)
            box->setText(kChooseThisDirectory);
    }
};

void Centre(QMessageBox& box) {
    if (QScreen* screen = box.screen()) {
        box.adjustSize();
        box.move(screen->geometry().center() - box.rect().center());
    }
}

}  // namespace

// Qt's own dialog everywhere: a desktop's native one (GTK, portal) refuses a file name that does
// not exist, and "choose this directory" is such a name.
std::unique_ptr<QFileDialog> QtDialogs::MakeOpenDialog1(QWidget* parent,
                                                        const QString& startFolder) {
    std::unique_ptr<QFileDialog> dialog = std::make_unique<DirectoryDialog>(parent, "Open");
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::AnyFile);  // the name need not exist
    dialog->setSizeGripEnabled(true);
    dialog->setDirectory(startFolder.isEmpty() ? QDir::homePath() : startFolder);
    dialog->selectFile(kChooseThisDirectory);
    return dialog;
}

std::optional<QString> QtDialogs::ChooseDirectory(QWidget* parent, const QString& startFolder) {
    std::unique_ptr<QFileDialog> dialog = MakeOpenDialog1(parent, startFolder);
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

std::unique_ptr<QMessageBox> QtDialogs::MakeWarning(QWidget* parent, const WarningText& warning,
                                                    bool cancelByDefault) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, "Warning", warning.Text,
                                             QMessageBox::Ok | QMessageBox::Cancel, parent);
    box->setInformativeText(warning.Informative);
    box->setDetailedText(warning.Details);
    if (!warning.Option.isEmpty()) {
        auto* option = new QCheckBox(warning.Option);
        option->setChecked(warning.OptionChecked && *warning.OptionChecked);
        box->setCheckBox(option);
    }
    box->setDefaultButton(cancelByDefault ? QMessageBox::Cancel : QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Cancel);
    Centre(*box);
    return box;
}

bool QtDialogs::ConfirmWarning(QWidget* parent, const WarningText& warning, bool cancelByDefault) {
    std::unique_ptr<QMessageBox> box = MakeWarning(parent, warning, cancelByDefault);
    const bool ok = box->exec() == QMessageBox::Ok;
    if (box->checkBox() && warning.OptionChecked)
        *warning.OptionChecked = box->checkBox()->isChecked();
    return ok;
}

std::unique_ptr<QMessageBox> QtDialogs::MakeUndoQuestion(QWidget* parent, const QString& text) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Question, "Undo last run", text,
                                             QMessageBox::Ok | QMessageBox::Cancel, parent);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Cancel);
    Centre(*box);
    return box;
}

bool QtDialogs::ConfirmUndo(QWidget* parent, const QString& text) {
    return MakeUndoQuestion(parent, text)->exec() == QMessageBox::Ok;
}

void QtDialogs::ShowError(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, "Velmora", text, QMessageBox::Ok, parent);
    box.exec();
}

}  // namespace velmora
