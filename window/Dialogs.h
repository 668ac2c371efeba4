#pragma once
// The modal boxes the window asks questions with. The window uses the Qt ones; tests answer
// through their own.

#include <QString>
#include <memory>
#include <optional>

class QFileDialog;
class QMessageBox;
class QWidget;

namespace velmora {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // OpenDialog1: a path whose directory part exists (the file need not), or nothing on Cancel.
    virtual std::optional<QString> ChooseDirectory(QWidget* parent) = 0;
    // OpenMp3: an existing file, or nothing on Cancel.
    virtual std::optional<QString> ChooseMp3(QWidget* parent) = 0;
    // The warning before a run: true for "OK". With `cancelByDefault`, Enter answers "Cancel".
    virtual bool ConfirmWarning(QWidget* parent, const QString& text, bool cancelByDefault) = 0;
    // The standard error report; `text` already carries its full stop.
    virtual void ShowError(QWidget* parent, const QString& text) = 0;
};

// The real boxes.
class QtDialogs final : public Dialogs {
public:
    std::optional<QString> ChooseDirectory(QWidget* parent) override;
    std::optional<QString> ChooseMp3(QWidget* parent) override;
    bool ConfirmWarning(QWidget* parent, const QString& text, bool cancelByDefault) override;
    void ShowError(QWidget* parent, const QString& text) override;

    // The boxes as they are shown, before they are shown.
    static std::unique_ptr<QFileDialog> MakeOpenDialog1(QWidget* parent);
    static std::unique_ptr<QMessageBox> MakeWarning(QWidget* parent, const QString& text,
                                                    bool cancelByDefault);
};

}  // namespace velmora
