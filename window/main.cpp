#include <QApplication>
#include <clocale>

#include "window/frmMain.h"
#include "platform/ExeDir.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    std::setlocale(LC_ALL, "");  // 8-bit text is in the user's character set
    QApplication::setApplicationName("Velmora");
    QApplication::setApplicationDisplayName("Velmora");
    velmora::TfrmVelmora frmVelmora(velmora::ExecutableDirectory());
    frmVelmora.show();
    return QApplication::exec();
}
