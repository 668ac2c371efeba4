#pragma once
// The main window: a text area for the log and the information texts, the buttons that start a
// renaming run, show the texts, undo the last run and stop a run, and the check box for tag
// translation.

#include <QIcon>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "platform/CodePage.h"
#include "window/Dialogs.h"

class QCheckBox;
class QPlainTextEdit;
class QPushButton;

namespace velmora {

class PreviewLog;

// The program's icon, drawn from the SVG it ships.
QIcon ProgramIcon();

class TfrmVelmora : public QWidget {
    Q_OBJECT

public:
    // `programDir` holds inf.txt, lic.txt and help.txt, and tt.ini unless `tablePath` names the
    // table (then shown below the status line); `dialogs` answers the window's questions (the Qt
    // boxes when null); `passedOver`: what the table search passed over and why, for the log.
    // The journals go to JournalsFolder() as it is when the window is made.
    explicit TfrmVelmora(std::string programDir, Dialogs* dialogs = nullptr,
                         std::string tablePath = {}, std::vector<std::string> passedOver = {});
    ~TfrmVelmora() override;

    QPlainTextEdit* Memo1;
    QPushButton* Button1;
    QPushButton* Button2;
    QPushButton* Button3;
    QPushButton* Button4;
    QPushButton* Button5;
    QPushButton* Button6;
    QCheckBox* chkid3;
    QPushButton* btnUndo;  // "&Undo last run", below "&Help"
    QPushButton* btnStop;  // "&Stop", in the place of "&Undo last run" while a run goes on
    std::unique_ptr<Tmp3Tag> mp3Tag1;

    // The translation table; null when the start-up ended before it was made.
    TranslationTable* IniFile() const { return FIniFile.get(); }
    // True while a renaming run, the dry run before it or an undo is going on.
    bool Running() const { return FRunning; }
    // The journal "&Undo last run" undoes; empty when there is nothing to undo.
    const std::string& UndoJournal() const { return FUndoJournal; }

    void Button1Click();
    void FormCreate();
    // The run over everything inside `Dir` (ending in "/"), kept in the journal prepared for it
    // (none when called by itself), and its closing lines; the cue sheets and playlists inside
    // follow the renames unless the warning's check box was cleared.
    void recurseDirectories(const std::string& Dir);
    void Button3Click();
    void Button4Click();
    void Button2Click();
    void Button5Click();
    void Button6Click();
    void TranslateTags(const std::string& FileName);
    void btnUndoClick();
    void btnStopClick();

    // What follows the choice of `path` in Button1Click: the folder part of `path` (bytes, up
    // to its last "/") goes to the dry run, the warning and the run.
    void ChooseFolder(const std::string& path);
    // `velmora DIR`: ChooseFolder for the folder `dir` (relative to the current directory, or
    // absolute), as if it had been chosen; raises Exception when it is no folder.
    void OpenFolder(const std::string& dir);

    // Names that are not valid UTF-8 are read in `charset` (velmora --names-from), not by the
    // locale; raises Exception when iconv knows no such character set.
    void SetNamesFrom(const std::string& charset);

    // The standard error report for whatever `handler` raises.
    void ReportErrors(const std::function<void()>& handler);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct RunJournal;
    class Busy;

    void ShowTextFile(const char* name);
    // "Warning: " and each of TableWarnings (what the table holds that cannot be used), as lines
    // of the log: 8-bit text in the locale's character set.
    std::vector<std::string> TableWarningLines();
    std::string ProgramFile(const char* name) const;
    // The dry run of `dir` with the run's table and options (names only) into `preview`, cut
    // short by Esc or Stop, or on a large tree by the time it takes.
    void Preview(const std::string& dir, PreviewLog& preview, const RunJournal& journal);
    // Opens the journal of a run of `dir`, or says why there is none.
    void PrepareJournal(const std::string& dir, RunJournal& journal);
    // Looks for the journal of the last run and enables "&Undo last run" when it has something
    // to undo.
    void UpdateUndo();

    std::string FProgramDir;
    std::string FTablePath;
    std::vector<std::string> FPassedOver;
    std::string FJournalsFolder;
    std::unique_ptr<Dialogs> FOwnDialogs;
    Dialogs* FDialogs;
    std::unique_ptr<TranslationTable> FIniFile;
    bool FRunning = false;
    bool FStopRequested = false;
    int FTextLines = 0;       // lines of the text the last text button showed
    std::string FLastFolder;  // the folder chosen last, where the dialog opens next
    std::string FNamesFrom;   // the character set of names that are not UTF-8, if given
    NameCodec FNames = NameCodec::Locale();  // how names read, for the dialogs and the log
    RunJournal* FJournal = nullptr;          // the journal prepared for the run about to begin
    bool FUpdatePlaylists = true;  // "Update playlists and cue sheets", as the warning left it
    std::string FUndoJournal;
};

}  // namespace velmora
