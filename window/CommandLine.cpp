/*
 * Parses the command line in one pass from left to right, filling a CommandLine and returning the
 * first usage error as text. The program's own options and the folder are counted on the way, so
 * that a request for help or the version can be refused when it comes with anything else. Qt's
 * options are recognised just far enough to step over them and their values; argv itself is left
 * unchanged.
 */
#include "window/CommandLine.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "platform/CodePage.h"

namespace velmora {

namespace {

constexpr const char* kHelp =
    "Usage: velmora [--names-from CHARSET] [DIR]\n"
    "       velmora --help | --version\n"
    "\n"
    "Velmora renames the files and directories inside a folder you choose, writing each name\n"
    "in Latin letters by its translation table (tt.ini), and can do the same to the artist,\n"
    "album artist, title and album in the tags of audio files (the ID3v1, ID3v2 and APEv2 tags\n"
    "of MP3 files; the tags of FLAC, Ogg, Opus, MP4, WMA, Monkey's Audio and WavPack files).\n"
    "Cue sheets and playlists that name renamed entries follow the new names. It works in a\n"
    "window; in a terminal or a script, velmora-cli does the same work (see velmora-cli\n"
    "--help).\n"
    "\n"
    "With DIR the window opens with the warning for DIR, as if DIR had been chosen: what a run\n"
    "would do there, and OK to run it. Every run keeps a journal that \"Undo last run\" (or\n"
    "velmora-cli undo) takes back; Esc or \"Stop\" ends a run between two entries.\n"
    "\n"
    "  --names-from CHARSET  read the names that are not valid UTF-8 in CHARSET (cp1251,\n"
    "                 koi8-r, cp866, ...: any that iconv --list names) and give each of them\n"
    "                 a new name in UTF-8; without it they are read in the locale's\n"
    "                 character set, or in a UTF-8 locale keep their bytes\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n";

// Qt's own options (QGuiApplication, QApplication, the X11 platform), after one dash or two:
// QApplication takes them out of the command line itself.
constexpr std::string_view kQtValued[] = {"platform",
                                          "platformpluginpath",
                                          "platformtheme",
                                          "plugin",
                                          "qwindowgeometry",
                                          "qwindowicon",
                                          "qwindowtitle",
                                          "session",
                                          "style",
                                          "stylesheet",
                                          "display",
                                          "geometry",
                                          "title",
                                          "name",
                                          "visual",
                                          "ncols",
                                          "cmap",
                                          "qmljsdebugger"};
// These take no value, so "-reverse=1" matches neither table and ends as an unknown option.
constexpr std::string_view kQtFlags[] = {"reverse", "widgetcount", "nograb",
                                         "dograb",  "sync",        "testability"};

}  // namespace

// On an error `line` keeps whatever was read before it, so its fields count only when nothing is
// returned.
std::optional<std::string> ParseCommandLine(int argc, char* argv[], CommandLine& line) {
    bool options = true;
    int given = 0;  // options and operands of the program's own
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // An empty argument or a lone "-" is an operand. The size test comes first because the
        // code below reads arg[0] and arg[1].
        if (!options || arg.size() < 2 || arg[0] != '-') {
            if (line.folder) return "extra operand '" + std::string(arg) + "'";
            line.folder = arg;
            ++given;
            continue;
        }
        if (arg == "--") {
            options = false;
            continue;
        }
        if (arg == "--help" || arg == "-h" || arg == "--version" || arg == "-V") {
            (arg == "--help" || arg == "-h" ? line.help : line.version) = true;
            ++given;
            continue;
        }
        if (arg == "--names-from" || arg.starts_with("--names-from=")) {
            // This test keeps argv[++i] below inside the array. The value is taken as it stands,
            // even if it begins with a dash; when the option is repeated, the last value wins.
            if (arg == "--names-from" && i + 1 == argc)
                return std::string("option '--names-from' needs a value");
            line.namesFrom = arg == "--names-from" ? argv[++i] : arg.substr(arg.find('=') + 1);
            if (!KnownCharset(*line.namesFrom))
                return "unknown character set '" + *line.namesFrom +
                       "' for --names-from (iconv --list names those it knows)";
            ++given;
            continue;
        }
        // "-style=x" and "--style=x" both become "style=x", and `name` is then "style"; without
        // "=", eq is npos and `name` is the whole text.
        std::string_view qt = arg.substr(arg[1] == '-' ? 2 : 1);
        const std::size_t eq = qt.find('=');
        const std::string_view name = qt.substr(0, eq);
        if (std::find(std::begin(kQtValued), std::end(kQtValued), name) != std::end(kQtValued)) {
            // A value given separately is skipped here, or it would be taken for the folder: in
            // "-style fusion DIR", "fusion" is passed over and DIR is the operand. With "=" the
            // second test is not evaluated and `i` stays put.
            if (eq == std::string_view::npos && ++i == argc)
                return "option '" + std::string(arg) + "' needs a value";
            // Or-ed, so that a later option such as "-style" does not clear it.
            line.platform = line.platform || name == "platform";
            continue;
        }
        if (eq == std::string_view::npos &&
            std::find(std::begin(kQtFlags), std::end(kQtFlags), name) != std::end(kQtFlags))
            continue;
        return "unknown option '" + std::string(arg) + "'";
    }
    // Qt's options are not in `given`: "--help -style fusion" counts 1 and passes, while "--help
    // DIR" counts 2 and is refused, as is "--help --version", where the message names --help.
    if ((line.help || line.version) && given > 1)
        return std::string(line.help ? "--help" : "--version") + " takes nothing else";
    return std::nullopt;
}

const char* CommandLineHelp() {
    return kHelp;
}

}  // namespace velmora
