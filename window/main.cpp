#include <QApplication>
#include <clocale>

#include "core/TableLocation.h"
#include "window/frmMain.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    std::setlocale(LC_ALL, "");  // 8-bit text is in the user's character set
    QApplication::setApplicationName("Velmora");
    QApplication::setApplicationDisplayName("Velmora");
    // The table and the texts as an installed program or a build tree holds them; with no
    // table anywhere, the user's own place is shown, where one would be read from at once.
    velmora::ProgramPlaces places = velmora::ProgramPlaces::Current();
    std::string table = velmora::FindTable(places);
    velmora::TfrmVelmora frmVelmora(
        velmora::TextDirectory(places), nullptr,
        table.empty() ? velmora::TableCandidates(places).front() : table);
    frmVelmora.show();
    return QApplication::exec();
}
