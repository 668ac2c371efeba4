#pragma once
// The main window: a text area for the log and the information texts, the buttons that start a
// renaming run and show the texts, and the check box for tag translation.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "window/Dialogs.h"

class QCheckBox;
class QPlainTextEdit;
class QPushButton;

namespace velmora {

class TfrmVelmora : public QWidget {
    Q_OBJECT

public:
    // `programDir` holds inf.txt, lic.txt and help.txt, and tt.ini unless `tablePath` names the
    // table (then shown below the status line); `dialogs` answers the window's questions (the Qt
    // boxes when null).
    explicit TfrmVelmora(std::string programDir, Dialogs* dialogs = nullptr,
                         std::string tablePath = {});
    ~TfrmVelmora() override;

    QPlainTextEdit* Memo1;
    QPushButton* Button1;
    QPushButton* Button2;
    QPushButton* Button3;
    QPushButton* Button4;
    QPushButton* Button5;
    QPushButton* Button6;
    QCheckBox* chkid3;
    std::unique_ptr<Tmp3Tag> mp3Tag1;

    // The translation table; null when the start-up ended before it was made.
    TranslationTable* IniFile() const { return FIniFile.get(); }
    // True while a renaming run is going on.
    bool Running() const { return FRunning; }

    void Button1Click();
    void FormCreate();
    void recurseDirectories(const std::string& Dir);
    void Button3Click();
    void Button4Click();
    void Button2Click();
    void Button5Click();
    void Button6Click();
    void TranslateTags(const std::string& FileName);

    // The standard error report for whatever `handler` raises.
    void ReportErrors(const std::function<void()>& handler);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void ShowTextFile(const char* name);
    std::string ProgramFile(const char* name) const;

    std::string FProgramDir;
    std::string FTablePath;
    std::unique_ptr<Dialogs> FOwnDialogs;
    Dialogs* FDialogs;
    std::unique_ptr<TranslationTable> FIniFile;
    bool FRunning = false;
    int FTextLines = 0;  // lines of the text the last text button showed
};

}  // namespace velmora
