#pragma once
// The modal boxes the window asks questions with. The window uses the Qt ones; tests answer
// through their own, or drive the Qt ones as a user would.

#include <QString>
#include <memory>
#include <optional>

class QFileDialog;
class QMessageBox;
class QWidget;

namespace velmora {

// The warning before a run: the text, what the run would do below it, the dry run's lines
// behind "Show Details...", and a check box where `Option` names one.
struct WarningText {
    QString Text;
    QString Informative = {};
    QString Details = {};
    QString Option = {};
    // The check box's state: shown so, and what the user left it at once the box is answered.
    bool* OptionChecked = nullptr;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // OpenDialog1, opened in `startFolder`: a path whose directory part exists (the file need
    // not), or nothing on Cancel.
    virtual std::optional<QString> ChooseDirectory(QWidget* parent, const QString& startFolder) = 0;
    // OpenMp3: an existing file, or nothing on Cancel.
    virtual std::optional<QString> ChooseMp3(QWidget* parent) = 0;
    // The warning before a run: true for "OK". With `cancelByDefault`, Enter answers "Cancel".
    virtual bool ConfirmWarning(QWidget* parent, const WarningText& warning,
                                bool cancelByDefault) = 0;
    // The question before an undo: true for "OK".
    virtual bool ConfirmUndo(QWidget* parent, const QString& text) = 0;
    // The standard error report; `text` already carries its full stop.
    virtual void ShowError(QWidget* parent, const QString& text) = 0;
};

// The name the open dialog's name box shows: the user goes into the wanted folder and confirms.
inline constexpr const char* kChooseThisDirectory = "choose this directory";

// The real boxes.
class QtDialogs final : public Dialogs {
public:
    std::optional<QString> ChooseDirectory(QWidget* parent, const QString& startFolder) override;
    std::optional<QString> ChooseMp3(QWidget* parent) override;
    bool ConfirmWarning(QWidget* parent, const WarningText& warning, bool cancelByDefault) override;
    bool ConfirmUndo(QWidget* parent, const QString& text) override;
    void ShowError(QWidget* parent, const QString& text) override;

    // The boxes as they are shown, before they are shown.
    static std::unique_ptr<QFileDialog> MakeOpenDialog1(QWidget* parent,
                                                        const QString& startFolder = {});
    static std::unique_ptr<QMessageBox> MakeWarning(QWidget* parent, const WarningText& warning,
                                                    bool cancelByDefault);
    static std::unique_ptr<QMessageBox> MakeUndoQuestion(QWidget* parent, const QString& text);
};

}  // namespace velmora
