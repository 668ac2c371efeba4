// velmora-cli: the renaming run, the tag translation and the tag readers from a shell.

#include <cctype>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cli/CliCommands.h"
#include "core/TableLocation.h"
#include "platform/CodePage.h"
#include "platform/Escape.h"

namespace {

using namespace velmora;

// Printed for --help, -h or help when no command follows. The list of commands and the exit
// statuses are typed out by hand and not built from kCommands, so a row added, renamed or removed
// there needs the same change here. The text ends with its own line end, because fputs adds none.
constexpr const char* kMainHelp =
    "Usage: velmora-cli COMMAND [OPTION]... ARGUMENT...\n"
    "Transliterates the names of files and directories by the table in tt.ini, and the tags\n"
    "of files: ID3v1 artist, title and album; ID3v2 frames TPE1, TPE2, TIT2 and TALB; the\n"
    "APEv2 items of MP3 files; artist, album artist, title and album of FLAC, Ogg Vorbis,\n"
    "Opus, MP4 (M4A, M4B), WMA, Monkey's Audio and WavPack files. Reads tags.\n"
    "\n"
    "Commands:\n"
    "  rename   rename everything inside directories, at every depth, and files\n"
    "  undo     rename back what a journal of a rename records\n"
    "  journals list the journals the window keeps of its runs\n"
    "  tag      transliterate the tags of files\n"
    "  tags     show the artist, album artist, title and album of files as JSON\n"
    "  id3v1    show the ID3v1 tag of files as JSON\n"
    "  id3v2    show the ID3v2 tag of files as JSON\n"
    "  tables   list the shipped tables that --table NAME accepts\n"
    "\n"
    "'velmora-cli COMMAND --help' (or -h) tells more of each; 'velmora-cli --version' (or -V)\n"
    "the version. Results go to standard output; messages (errors, warnings, summaries) to\n"
    "standard error, each line beginning 'velmora-cli: '.\n"
    "Exit status: 0 done, 1 an error ended the command, 2 the command line is wrong, 3 done\n"
    "but some entries were not renamed or restored, or some directories not entered.\n";

// No operand count can exceed SIZE_MAX, so the "extra operand" test in main is never true for a
// command with this limit, and Operands is never indexed with it.
constexpr std::size_t kAny = SIZE_MAX;  // no upper limit for a command's operands

// What main needs to know about a command to check its command line and start it. main holds no
// list of commands of its own: a new command is a new row in kCommands, and the checks of options
// and operand counts follow from its fields.
struct Command {
    // Matched against the first word of the command line, and put after "velmora-cli " in the hint
    // that Usage prints.
    const char* name;
    // Options that stand alone, in their long form; the short forms that the help texts show, such
    // as -n and -v, are not listed in the rows.
    std::set<std::string> flags;
    // Options that take a value, such as --table TABLE. ParseCliArgs gets the two sets separately,
    // so an option put in the wrong one is parsed in the wrong way.
    std::set<std::string> valued;
    // Both limits are inclusive and count the operands alone, without options and their values.
    // undo has 1 and 2: "undo J" and "undo J DIR" pass, "undo" and "undo J DIR X" do not.
    std::size_t minOperands, maxOperands;
    // The whole text, printed unchanged for both "help COMMAND" and "COMMAND --help", so it must
    // end with a line end.
    const char* help;
    // Called after main has checked the command line. What it returns becomes the exit status of
    // the process.
    int (*run)(const CliArgs&, CliConsole&);
};

// The rows are filled by position: name, flags, valued, minimum, maximum, help, run. The two sets
// have the same type, so swapping them still compiles and only shows when an option is parsed.
// Nothing ties a help text to the sets beside it; an option added to a set must be described in
// the text by hand, and in the usage line at its top.
const Command kCommands[] = {
    {"rename",
     {"--tags", "--tags-latin1", "--dry-run", "--verbose", "--cross-mounts", "--references"},
     {"--table", "--journal", "--names-from"},
     1,
     kAny,
     "Usage: velmora-cli rename [-nv] [--tags [--tags-latin1]] [--references] [--cross-mounts]\n"
     "                          [--table TABLE] [--journal FILE] [--names-from CHARSET]\n"
     "                          DIR|FILE...\n"
     "Renames every file and directory inside each DIR, at every depth, to the transliteration\n"
     "of its name, as the window does; DIR itself keeps its name. A FILE (any entry that is not\n"
     "a directory) is renamed itself, and with --tags has its tags translated. The operands are\n"
     "taken one after the other, as if named one by one, with one journal and one summary for\n"
     "all; an operand that does not exist is an error before anything is done. A name already\n"
     "taken is never replaced; links are renamed, never followed. Standard output has one line\n"
     "per entry, in the order of the run: PATH<TAB>NEW NAME, with a third column \"taken\",\n"
     "\"invalid\" or \"not permitted\" where the rename fails; with --tags one line per changed\n"
     "text: tag<TAB>PATH<TAB>FIELD<TAB>OLD<TAB>NEW, FIELD being Artist, Title or Album (ID3v1),\n"
     "the frame ID (ID3v2), APEv2 Artist and the like (an MP3 file's APEv2 tag) or the field's\n"
     "name in the other formats' tags (ARTIST, \u00A9ART, Author, Album Artist, ...), with a\n"
     "sixth column where the text is not written (\"cannot hold\", \"read-only item\", \"not\n"
     "written: REASON\"). Standard error has a line per entry that is not renamed, with its new\n"
     "name and why, what the run passes over, and a summary.\n"
     "\n"
     "  --tags          also transliterate each file's tags (the window's \"Translate mp3\n"
     "                  tags\"): ID3v1 artist, title and album through [mp3tag], the\n"
     "                  APEv2 items Artist, Album Artist, Title and Album of an MP3 file,\n"
     "                  ID3v2 frames TPE1, TPE2, TIT2 and TALB in each frame's own\n"
     "                  encoding; in a FLAC, Ogg Vorbis, Opus, MP4, WMA, Monkey's Audio or\n"
     "                  WavPack file (told by its content) every value of artist, album\n"
     "                  artist, title and album; a tag left alone is told with its reason\n"
     "  --tags-latin1   store a translated UTF-16 or UTF-8 ID3v2 text that fits in Latin-1\n"
     "                  in Latin-1 (encoding 0), for players that show no other (also\n"
     "                  latin1tags=1 in the table's [options] section)\n"
     "  --references    after the walk (also after a stop), update the cue sheets (.cue) and\n"
     "                  playlists (.m3u, .m3u8, .pls, .xspf) inside DIR whose references name\n"
     "                  what the run renamed, one line per changed reference or text:\n"
     "                  playlist<TAB>PATH<TAB>FIELD<TAB>OLD<TAB>NEW, FIELD being reference or,\n"
     "                  with --tags, a cue sheet's PERFORMER, TITLE or SONGWRITER; each file\n"
     "                  keeps its encoding and every other byte, and one it cannot read with\n"
     "                  confidence, or that changed meanwhile, is left alone with its reason\n"
     "  -n, --dry-run   rename and write nothing: the same lines, for what the run would do\n"
     "                  (\"would be renamed\")\n"
     "  -v, --verbose   also name the table in use, and each entry's outcome on standard error\n"
     "  --cross-mounts  also walk into directories where another file system is mounted\n"
     "                  (by default they are passed over with a line saying so)\n"
     "  --table TABLE   a table file, or the name of a shipped table (velmora-cli tables);\n"
     "                  default: the first tt.ini of ~/.config/velmora, the system's\n"
     "                  configuration folder and the program's folder\n"
     "  --journal FILE  record each rename and each write in FILE, on disk before it is made,\n"
     "                  for undo\n"
     "  --names-from CHARSET\n"
     "                  read the names that are not valid UTF-8 in CHARSET (cp1251, koi8-r,\n"
     "                  cp866, ...: any that iconv --list names) and give each of them a new\n"
     "                  name in UTF-8; without it they are read in the locale's character\n"
     "                  set, or in a UTF-8 locale keep their bytes, with a warning per folder\n"
     "\n"
     "PATH is DIR (or FILE's directory) as given, then the path below it by the names the\n"
     "directories above the entry bear at that point of the run (in a dry run: would bear, so\n"
     "that the run prints the lines of its dry run). Control bytes, C1 controls, backslashes\n"
     "and bytes that are no UTF-8 in paths, names and texts are written as \\t, \\n, \\r, \\xNN\n"
     "and \\\\. Tag texts are shown as UTF-8: an ID3v1 text, and an ID3v2 text in encoding 0,\n"
     "as [mp3tag] reads it, in the locale's character set where that is an 8-bit one, else as\n"
     "UTF-8 when it is UTF-8 and as Windows-1251 (the code page of the [mp3tag] keys of the\n"
     "shipped tables) when not. A table that is missing or has no entries gives a warning.\n"
     "Exit status: 0 every entry renamed or unchanged and every directory entered, 3 some\n"
     "entries not renamed or some directories not entered (each has its line), 1 an error\n"
     "ended the run, 2 the command line is wrong.\n",
     RunRename},
    {"undo",
     {},
     {},
     1,
     2,
     "Usage: velmora-cli undo JOURNAL [DIR]\n"
     "Renames back, last first, what JOURNAL (written by rename --journal, or by the window:\n"
     "velmora-cli journals lists those) records of a run on DIR, and puts back the tags, cue\n"
     "sheets and playlists the run wrote. DIR may be left out when the journal records its\n"
     "folder, as journals written since version 3 of the format do. Nothing is ever replaced:\n"
     "an entry that changed since, or whose old name is taken, is skipped. Undoing again, or\n"
     "after an undo that was cut short, is safe: an entry that bears its old name again counts\n"
     "as restored. One line per record on standard output: STATUS<TAB>PATH<TAB>OLD PATH (for a\n"
     "write, its kind in place of the old path), the status being restored, missing, changed,\n"
     "taken or not permitted, the paths under DIR (or the journal's folder) as rename shows\n"
     "them; a summary on standard error. A DIR that holds none of the entries the journal\n"
     "records is an error that names the folder of the run. Exit status: 0 all restored, 3\n"
     "some skipped, 1 an error, 2 the command line is wrong.\n",
     RunUndo},
    {"journals",
     {},
     {},
     0,
     0,
     "Usage: velmora-cli journals\n"
     "Lists the journals that the window keeps of its runs, in\n"
     "$XDG_STATE_HOME/velmora/journals (default ~/.local/state/velmora/journals), oldest\n"
     "first, one line each: JOURNAL<TAB>BEGAN<TAB>FOLDER<TAB>RENAMES<TAB>FILE WRITES<TAB>STATE,\n"
     "BEGAN the local time the run began, STATE \"undone\" once undone from the window, else\n"
     "\"not undone\". The window keeps the journals of its last 20 runs and deletes older ones\n"
     "when a run begins. velmora-cli undo JOURNAL undoes any of them.\n",
     RunJournals},
    {"tag",
     {"--verbose", "--tags-latin1"},
     {"--table"},
     1,
     kAny,
     "Usage: velmora-cli tag [-v] [--tags-latin1] [--table TABLE] FILE...\n"
     "Transliterates each file's tags, as rename --tags does: artist, title and album of the\n"
     "ID3v1 tag through [mp3tag], then the APEv2 items Artist, Album Artist, Title and Album\n"
     "of an MP3 file and its ID3v2 frames TPE1, TPE2, TIT2 and TALB in each frame's own\n"
     "encoding, or, in a FLAC, Ogg Vorbis, Opus, MP4, WMA, Monkey's Audio or WavPack file,\n"
     "artist, album artist, title and album; a tag is written only when a text changed.\n"
     "Standard output has per file FILE: LOG LINE (\"Translating id3 tag v1\", \"v2\",\n"
     "\"Translating APEv2 tags\", \"Translating FLAC tags\" and the like), FILE: Left alone:\n"
     "KIND: REASON for a tag that is not translated, or FILE: no tag; standard error a\n"
     "summary. A file that another program changed after its tag was read is not written. A\n"
     "file that cannot be handled (missing, a directory, read-only when its tag would change)\n"
     "is told with its error, and the command goes on with the next one; the exit status is\n"
     "then 1.\n"
     "\n"
     "  -v, --verbose   also name the table in use, and each file whose tag was written\n"
     "  --tags-latin1   as for rename\n"
     "  --table TABLE   a table file or a shipped table's name (default as for rename)\n",
     RunTag},
    {"tags",
     {},
     {},
     1,
     kAny,
     "Usage: velmora-cli tags FILE...\n"
     "Prints per file one line of JSON with the four fields the translation changes, as it\n"
     "reads them: file, format (\"MP3\" for a file handled by its ID3 tags, else the format\n"
     "told by the content: \"FLAC\", \"Ogg Vorbis\", \"Opus\", \"Ogg FLAC\", \"MP4\", \"WMA\",\n"
     "\"Monkey's Audio\", \"WavPack\"), and tags: per tag kind (ID3v1, APEv2, ID3v2 for MP3;\n"
     "Vorbis comment, MP4, ASF, APEv2) its artist, album artist, title and album, each a list\n"
     "of UTF-8 texts (8-bit ID3 texts read as rename shows them).\n"
     "A file that cannot be read gives file and error; the exit status is then 1.\n",
     RunTags},
    {"id3v1",
     {},
     {},
     1,
     kAny,
     "Usage: velmora-cli id3v1 FILE...\n"
     "Prints per file one line of JSON with what the ID3v1 reader loads: file, present, v1tag,\n"
     "track, genre_id, genre, and title_hex, artist_hex, album_hex, year_hex, comment_hex (the\n"
     "stored bytes in hex). A file that cannot be read gives file and error; the exit status is\n"
     "then 1.\n",
     RunId3v1},
    {"id3v2",
     {"--payload"},
     {"--offset"},
     1,
     kAny,
     "Usage: velmora-cli id3v2 [--offset N] [--payload] FILE...\n"
     "Prints per file one line of JSON with what the ID3v2 reader loads: the result code, the\n"
     "header fields, the load state, the frames in tag order and, per distinct frame ID that\n"
     "begins with T, the text it reads. The exit status is 0 whatever the result codes; a file\n"
     "that cannot be opened or read gives file and error instead, and the exit status 1.\n"
     "\n"
     "  --offset N      the tag starts N bytes into the file (default 0)\n"
     "  --payload       also undo unsynchronisation and compression of each frame and show\n"
     "                  the results and the bytes (data_hex)\n",
     RunId3v2},
    {"tables",
     {},
     {},
     0,
     0,
     "Usage: velmora-cli tables\n"
     "Lists the tables that come with the program, one line each: NAME<TAB>INFO. Any of them\n"
     "is used with --table NAME, or made the default by copying it to\n"
     "~/.config/velmora/tt.ini. Standard error names the table in use.\n",
     RunTables},
};

// Gives the row whose name is exactly `name`, or null when there is none. Case counts and
// abbreviations are not accepted: "Undo" and "und" both find nothing. Callers must test the result
// before using it.
const Command* Find(const std::string& name) {
    // Iterating by reference matters: the address returned is that of the row in the static table,
    // which stays valid for the whole process, where a copy would be gone on return.
    for (const Command& command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

// Reports a wrong command line in two lines on standard error and returns the status for it, so
// that main can write `return Usage(...)` at each check. `where` is the command to which the hint
// adds --help: "velmora-cli undo" leads to that command's help, "velmora-cli" to the general one.
int Usage(const std::string& where, const std::string& problem) {
    // `problem` often quotes what the user typed, which may hold line ends or control bytes;
    // escaping keeps the message on one line. `where` needs none, being built from literals and
    // names in kCommands. Both go in as arguments, so a "%" in an operand is printed and not read
    // as a format.
    std::fprintf(stderr, "velmora-cli: %s\nTry '%s --help'.\n", EscapeBytes(problem).c_str(),
                 where.c_str());
    return kExitUsage;
}

// The version, the copyright as LICENSE has it, and the table the search finds.
void PrintVersion() {
    // Runs the search for the table without a --table option, so this line shows the default and
    // not what a particular command was given.
    std::string table = TableInUse(FindTable(ProgramPlaces::Current()));
    // The text stands on a line of its own here, so it gets a capital. toupper is defined only for
    // EOF and values of unsigned char; a plain char may be negative for a byte above 0x7F, hence
    // the inner cast.
    table[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(table[0])));
    std::printf(
        "velmora-cli %s\n%s\n"
        "License MIT: free to use, change and share, with no warranty.\n%s\n",
        VELMORA_VERSION, VELMORA_COPYRIGHT, table.c_str());
}

}  // namespace

// Settles the process-wide state first, then answers help and version, and otherwise looks up the
// command, parses its options and checks its operands before running it. Every check returns
// through Usage, so a command line that is refused here has changed nothing on disk.
int main(int argc, char* argv[]) {
    // A C program starts in the "C" locale; the empty name takes the locale from the environment.
    // It has to come before anything that classifies or converts characters. LC_ALL includes
    // LC_NUMERIC, so printf and strtod use the user's decimal sign from here on.
    std::setlocale(LC_ALL, "");  // 8-bit text is in the user's character set
    // A reader that goes away (| head) must not stop a run halfway: the run goes on, and the
    // failed output ends it with status 1.
    std::signal(SIGPIPE, SIG_IGN);
    // Leaves out the program's name: args[0] is the command word, and the comparisons below
    // compare text, not pointers.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage("velmora-cli", "no command given");
    // The bare word is taken here, before the lookup, so a row named "help" in kCommands could
    // never be reached.
    const bool help = args[0] == "--help" || args[0] == "-h" || args[0] == "help";
    const bool version = args[0] == "--version" || args[0] == "-V";
    // "help COMMAND" is "COMMAND --help"; nothing else follows either.
    if ((help && args.size() > 2) || (version && args.size() > 1))
        return Usage("velmora-cli", "extra operand '" + args[help ? 2 : 1] + "'");
    if (help) {
        const char* text = kMainHelp;
        // The check above leaves one or two words here: "help" alone prints the general text,
        // "help undo" that of undo.
        if (args.size() == 2) {
            const Command* command = Find(args[1]);
            // The hint points to the general help, since the word given has no help of its own.
            if (!command) return Usage("velmora-cli", "unknown command '" + args[1] + "'");
            text = command->help;
        }
        std::fputs(text, stdout);
        // The text may still be in stdout's buffer, so a full disk or a closed pipe can show only
        // at the flush. Left to the flush at exit, the failure would go unnoticed and the status
        // would be 0.
        return std::fflush(stdout) == 0 ? kExitOk : kExitError;
    }
    if (version) {
        PrintVersion();
        return std::fflush(stdout) == 0 ? kExitOk : kExitError;
    }
    // The command must be the first word. With "velmora-cli --verbose tag F" the lookup is for
    // "--verbose", which ends as an unknown command.
    if (const Command* found = Find(args[0])) {
        const Command& command = *found;
        std::string where = std::string("velmora-cli ") + command.name;
        CliArgs parsed;
        // args is not empty here, so begin() + 1 is valid; for a command typed alone the list is
        // empty, and the operand count below decides whether that is allowed.
        std::vector<std::string> rest(args.begin() + 1, args.end());
        // Fills `parsed`, or returns the text of a problem. Only the options in this command's two
        // sets are passed as known, so --offset with rename is for the parser to refuse.
        if (auto problem = ParseCliArgs(rest, command.flags, command.valued, parsed))
            return Usage(where, *problem);
        // Comes before the operands are counted, so that "velmora-cli rename --help" prints the
        // help instead of "no file given". No row lists --help among its flags; ParseCliArgs has
        // to accept it for each command.
        if (parsed.Has("--help")) {
            std::fputs(command.help, stdout);
            return std::fflush(stdout) == 0 ? kExitOk : kExitError;
        }
        std::size_t n = parsed.Operands.size();
        // undo and the commands that work on files need one operand and allow more, which gives
        // "no file given". journals and tables have a minimum of 0 and never get here.
        if (n < command.minOperands)
            return Usage(where, command.minOperands == 1 && command.maxOperands != 1
                                    ? "no file given"
                                    : "missing operand");
        // Names the first operand too many. For "undo J DIR X" n is 3 and the maximum 2, so
        // Operands[2], "X", is shown; n being greater than the maximum keeps the index in range.
        if (n > command.maxOperands)
            return Usage(where, "extra operand '" + parsed.Operands[command.maxOperands] + "'");
        // An empty word passes the count above, as with "$DIR" quoted in a shell where DIR is not
        // set, but it names no file or directory.
        for (const std::string& operand : parsed.Operands)
            if (operand.empty()) return Usage(where, "an empty operand");
        // Only rename has these two options. Refusing the pair here, before the command starts,
        // means that no journal is begun for a run that renames nothing.
        if (parsed.Has("--dry-run") && parsed.Value("--journal"))
            return Usage(where, "a dry run writes no journal");
        // The presence of the option is tested first, as there is no value to look at without it.
        // An unknown name is told here as a wrong command line, before any directory is walked.
        if (auto charset = parsed.Value("--names-from"); charset && !KnownCharset(*charset))
            return Usage(where, "unknown character set '" + *charset +
                                    "' for --names-from (iconv --list names those it knows)");
        // Only tests that the number can be read; the result is not kept, and the command gets the
        // option as text in `parsed`.
        if (auto offset = parsed.Value("--offset"); offset && !ParseOffset(*offset))
            return Usage(where,
                         "'" + *offset + "' is not a decimal number of 32 bits for --offset");
        // Made only once every check has passed: help, version and usage messages go through stdio
        // directly. It lives until the command has returned its status.
        CliConsole console;
        return command.run(parsed, console);
    }
    // Reached when the first word is neither help, version nor the name of a command.
    return Usage("velmora-cli", "unknown command '" + args[0] + "'");
}
