// velmora-cli as a user meets it: the built executable run as a process, its output, its exit
// status and the tree afterwards.

#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "OrdinaryUser.h"
#include "TempDir.h"
#include "core/JournalReader.h"
#include "platform/Escape.h"

using namespace velmora;
using velmora::test::ReadAll;
using velmora::test::TempDir;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Ж -> Zh, Щ -> Shch, y -> yy, ? -> "a/b" (no name can hold it); tags: a -> 4, b -> bbb.
constexpr const char* kTable =
    "[translate]\n"
    "f1046=Zh\n"
    "f1065=Shch\n"
    "f121=yy\n"
    "f63=a/b\n"
    "[mp3tag]\n"
    "f97=4\n"
    "f98=bbb\n";

// The UTF-8 form of U+0416, decimal 1046, and so the letter of the table's rule f1046: D0 96
// decodes to 0x10 << 6 | 0x16 = 0x416. SHCHA is U+0429, decimal 1065, in the same way.
const std::string ZHE = "\xD0\x96";
const std::string SHCHA = "\xD0\xA9";

// `status` keeps -1 when RunProcess gives up before it starts a process. Otherwise it is the exit
// status, or 200 plus the number of the signal that ended the process.
struct Outcome {
    int status = -1;
    std::string out, err;
    std::vector<std::string> OutLines() const { return Lines(out); }
    std::vector<std::string> ErrLines() const { return Lines(err); }
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        // getline drops the newline and adds no empty line after a final one: "a\nb\n" gives two
        // lines, an empty text none. The carriage return a terminal puts before a newline stays in
        // the line.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

enum class As { Self, Nobody };

// Runs `program` with `args`; standard output and standard error go to files (standard error to
// a pseudo-terminal when `terminal` is set, standard output to a pipe nobody reads when
// `closedOutput` is).
Outcome RunProcess(const std::string& program, const std::vector<std::string>& args,
                   As as = As::Self, bool terminal = false, bool closedOutput = false) {
    // Holds the capture files and is removed when the function returns, so both must be read into
    // the result before that.
    TempDir io;
    std::string out = io / "out", err = io / "err";
    // mkdtemp makes the directory for its owner alone, but the child opens the capture files after
    // it has become "nobody", so others need access too.
    if (as == As::Nobody) ::chmod(io.Path().c_str(), 0777);
    int master = -1, slave = -1;
    if (terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
    // The build may lie where the unprivileged user cannot enter; it then runs a copy.
    const std::string path = as == As::Nobody ? test::ProgramForOrdinaryUser(program) : program;
    // The path is settled before the fork because the search for a runnable copy keeps its answer
    // in static variables of this process. Found in the child, the answer would be lost.
    pid_t pid = ::fork();
    // The child leaves by exec or _exit, which run no destructors; returning from here would
    // remove `io` under the parent and run the rest of the test twice. Statuses 120 to 123 mark a
    // failed step of the set-up, apart from the 0 to 3 the tests expect of velmora-cli.
    if (pid == 0) {
        if (as == As::Nobody) {
            passwd* nobody = ::getpwnam("nobody");
            // The group goes first: once the process is no longer root, it may not change its
            // group to this one.
            if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
                ::_exit(120);
        }
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // With the read end closed before the program starts, its first write to standard output
        // already fails. A reader that closed midway would make the test depend on timing.
        if (closedOutput) {
            int p[2];
            if (::pipe(p) != 0) ::_exit(123);
            ::close(p[0]);  // a reader that has gone away
            o = p[1];
        }
        int e = terminal ? slave : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = ::open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || n < 0) ::_exit(121);
        ::dup2(n, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // execv wants an array of char* that ends with a null pointer and has the program's path
        // as argument 0. It does not write to the strings, so the casts merely satisfy its
        // signature.
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::setenv("LC_ALL", "C.UTF-8", 1);
        ::execv(path.c_str(), argv.data());
        ::_exit(122);
    }
    Outcome result;
    // The terminal is drained before the wait, because a program with much to say would block on a
    // full terminal buffer while the parent waited for its end. The parent's own slave end has to
    // be closed first, or the reading would not end with the child.
    if (terminal) {
        ::close(slave);
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;  // EIO once the child has closed its side
            result.err.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(master);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Signals are mapped above the statuses the tests expect. A program ended by SIGPIPE, number
    // 13, gives 213 and cannot pass for one that reported an error with status 1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
    result.out = ReadAll(out);
    if (!terminal) result.err = ReadAll(err);
    return result;
}

Outcome Cli(const std::vector<std::string>& args, As as = As::Self, bool terminal = false,
            bool closedOutput = false) {
    return RunProcess(VELMORA_CLI, args, as, terminal, closedOutput);
}

// A scratch tree with a table beside it (outside the tree).
struct Tree {
    // Has to stay the first member: members are initialised in the order of declaration, and
    // `root` and `table` are both made from it.
    TempDir dir;
    std::string root = dir / "root";
    std::string table = dir.Write("tt.ini", kTable);

    Tree() { fs::create_directory(root); }
    std::string operator/(const std::string& rel) const { return root + "/" + rel; }
    void File(const std::string& rel, const std::string& content = "") const {
        std::ofstream(*this / rel, std::ios::binary) << content;
    }
    void Dir(const std::string& rel) const { fs::create_directories(*this / rel); }
    // Every path under the root, relative, sorted, each with its content or link target.
    std::vector<std::string> Listing() const {
        std::vector<std::string> out;
        // The walk gives siblings in no fixed order and does not enter directories behind links.
        // Listings are compared as a whole, hence the sorting at the end.
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it) {
            std::string entry = fs::relative(it->path(), root).string();
            // Links are asked about first, since is_regular_file follows a link and would lead to
            // the target's content. A file gives "x = content", a link "x -> target" and a
            // directory its path alone; PathsOf relies on the space after the path.
            if (it->is_symlink())
                entry += " -> " + fs::read_symlink(it->path()).string();
            else if (it->is_regular_file())
                entry += " = " + ReadAll(it->path());
            out.push_back(entry);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    Outcome Rename(std::vector<std::string> options, As as = As::Self) const {
        // The fixed part goes in front and the root behind, so {"-n"} becomes rename, --table, the
        // table, -n, the root. An option with a value takes two elements.
        options.insert(options.begin(), {"rename", "--table", table});
        options.push_back(root);
        return Cli(options, as);
    }
    // Hands the whole scratch folder to the unprivileged user.
    bool GiveToNobody() const {
        passwd* nobody = ::getpwnam("nobody");
        if (!nobody) return false;
        // lchown changes a link itself and not its target. The walk does not yield the folder it
        // starts from, hence the separate chown at the end. Changing owners takes root's rights,
        // so the tests call this when they run as root.
        for (auto& p : fs::recursive_directory_iterator(dir.Path()))
            if (::lchown(p.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return false;
        return ::chown(dir.Path().c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
    }
};

bool IsUtf8(const std::string& text) {
    // Compares an escaping that also covers bytes that are no UTF-8 with one that covers control
    // characters alone. The two are equal when there was no such byte to escape.
    return EscapeBytes(text, EscapeSet::ControlsAndNonUtf8) ==
           EscapeBytes(text, EscapeSet::Controls);
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> Split(const std::string& line, char sep = '\t') {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Empty fields are kept, and n separators give n + 1 fields: "a\t\tb" gives "a", "" and "b",
    // and an empty line gives one empty field, so element 0 exists. In the last round `end` is
    // npos and the length is too large, which substr cuts to what is left.
    for (;;) {
        std::size_t end = line.find(sep, start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

std::string Unescape(const std::string& field) {
    std::optional<std::string> bytes = UnescapeBytes(field);
    // A bad escape fails the test without stopping it; the caller goes on with an empty string.
    EXPECT_TRUE(bytes) << field;
    return bytes.value_or("");
}

// The paths of a tree after a run, as a dry run's lines foresee them: an entry keeps its name
// when marked, and lives under the name its directory ends up with.
std::vector<std::string> ForeseenPaths(const std::vector<std::string>& lines) {
    // Filled from the top down: a directory's line must come before those of its entries, as `at`
    // below throws for an unknown parent. After "Ж\tZh" the line "Ж/y\tyy" looks up Ж, finds Zh
    // and gives Zh/yy.
    std::map<std::string, std::string> final;  // path today -> path afterwards
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        std::vector<std::string> f = Split(line);
        if (f[0] == "tag") continue;
        std::string path = Unescape(f[0]);
        std::size_t slash = path.rfind('/');
        std::string parent =
            slash == std::string::npos ? "" : final.at(path.substr(0, slash)) + "/";
        // A third column marks a rename that will not happen, so the entry keeps the last part of
        // its path. For an entry at the top `slash` is npos, and npos + 1 wraps to 0, which takes
        // the whole path.
        std::string name = f.size() == 3 ? path.substr(slash + 1) : Unescape(f[1]);
        out.push_back(final[path] = parent + name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> PathsOf(const std::vector<std::string>& listing) {
    std::vector<std::string> out;
    // Cuts a line of Listing at its first space: "Zh/y = one" gives Zh/y, and a directory's line
    // stays whole. The paths compared this way must therefore contain no space.
    for (const std::string& entry : listing) out.push_back(entry.substr(0, entry.find(' ')));
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------------------------------------
// ID3 fixtures

std::string Field(const std::string& text, std::size_t width, char fill = '\0') {
    // The text must not be longer than `width`: the unsigned subtraction would wrap to a huge
    // count, which the string constructor refuses by throwing.
    return text + std::string(width - text.size(), fill);
}

// An ID3v1.1 block: zero-filled texts, year 1999, comment "note", `track`, genre 12.
std::string V1(const std::string& title, const std::string& artist, const std::string& album,
               char track = 7) {
    // Adds up to the 128 bytes of the format: 3 + 3 * 30 + 4 + 28 + 1 + 1 + 1. The title starts at
    // byte 3 and the artist at byte 33, offsets the tests use. The zero byte before the track
    // number is what tells version 1.1 from 1.0.
    return "TAG" + Field(title, 30) + Field(artist, 30) + Field(album, 30) + "1999" +
           Field("note", 28) + std::string(1, '\0') + std::string(1, track) + "\x0C";
}

std::string Be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string Syncsafe(uint32_t v) {
    // Seven bits go into a byte and its top bit stays clear: 257 is 2 * 128 + 1 and gives 00 00 02
    // 01, where Be32 gives 00 00 01 01. Below 128 the two agree. Values from 2^28 on would lose
    // their top bits.
    return {char((v >> 21) & 0x7F), char((v >> 14) & 0x7F), char((v >> 7) & 0x7F), char(v & 0x7F)};
}

// A frame of version 3 or 4 (whose size is syncsafe) with the format flags `format`.
std::string Frame(int version, const std::string& id, const std::string& body, char format = 0) {
    // The size counts the body alone, without the ten bytes of the frame's header. A text frame's
    // body begins with its encoding byte, so "t" has size 2. The first flag byte is zero and
    // `format` is the second.
    uint32_t n = static_cast<uint32_t>(body.size());
    return id + (version == 4 ? Syncsafe(n) : Be32(n)) + std::string(1, '\0') +
           std::string(1, format) + body;
}

std::string Tag(int version, const std::string& frames, std::size_t padding = 0) {
    // The size covers frames and padding but not these ten header bytes. The two zero bytes after
    // the version are the revision and the flags; one test sets the flags, byte 5, afterwards.
    return "ID3" + std::string(1, char(version)) + std::string(2, '\0') +
           Syncsafe(static_cast<uint32_t>(frames.size() + padding)) + frames +
           std::string(padding, '\0');
}

std::string Deflate(const std::string& plain) {
    // compress reads `size` as the room it has and writes back the length it used. compressBound
    // gives enough for the worst case, and the surplus is cut off below.
    uLongf size = compressBound(plain.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size,
             reinterpret_cast<const Bytef*>(plain.data()), plain.size());
    out.resize(size);
    return out;
}

std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that the byte C6 gives the digits 12 and 6. A negative char
    // would index before the start of kDigits.
    for (unsigned char b : bytes) (out += kDigits[b >> 4]) += kDigits[b & 0xF];
    return out;
}

Json ParseLine(const std::string& line) {
    // With exceptions off, a line that is no JSON comes back as a discarded value, so the test
    // fails with the line shown.
    Json json = Json::parse(line, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << line;
    return json;
}

// The keys of a JSON object in the order the line gives them.
std::vector<std::string> KeysOf(const std::string& line) {
    std::vector<std::string> keys;
    // The plain json type sorts its keys, so the order in the line has to be read through
    // ordered_json. A line that is no object gives no keys.
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(line, nullptr, false);
    for (auto it = json.begin(); json.is_object() && it != json.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// rename: the run, its dry run, its summary and exit status

TEST(CliRename, RenamesLikeTheWindowWithOneLogLinePerEntryAndASummary) {
    Tree t;
    t.Dir(ZHE + "/" + SHCHA);
    t.File(ZHE + "/" + SHCHA + "/" + ZHE + ".txt", "data");
    t.File("plain", "p");
    Outcome o = t.Rename({});
    EXPECT_EQ(o.status, 0) << o.err;
    // The log has a line for plain too, though its name does not change. Lines are sorted because
    // the order of siblings is up to the file system.
    EXPECT_EQ(Sorted(o.OutLines()), Sorted({"Renaming to: Zh", "Renaming to: Shch",
                                            "Renaming to: Zh.txt", "Renaming to: plain"}));
    EXPECT_EQ(t.Listing(), Sorted({"Zh", "Zh/Shch", "Zh/Shch/Zh.txt = data", "plain = p"}));
    EXPECT_EQ(o.ErrLines(),
              std::vector<std::string>{"4 entries seen, 3 renamed, 1 unchanged, 0 not renamed (0 "
                                       "name taken, 0 invalid, 0 not permitted), 0 tags written"})
        << "no progress line when standard error is no terminal";
}

// The tree is built so that the outcome of a rename can depend on those before it. The dry run
// goes first, on the untouched tree; the real run must then print the same names in the same order
// and end in the tree the dry run described.
TEST(CliRename, ADryRunForeseesTheRealRunLineForLine) {
    Tree t;
    // Renamed directories nested three deep, names taken by other entries and by earlier
    // renames of the same run, names freed by earlier renames, an invalid name, links.
    t.Dir(ZHE + "/" + SHCHA + "/" + ZHE);
    t.File(ZHE + "/" + SHCHA + "/" + ZHE + "/" + SHCHA, "deep");
    t.File(ZHE + "/" + SHCHA + "/" + ZHE + "/Shch", "taken");
    t.Dir(ZHE + "/Shch");
    t.File(ZHE + "/Shch/y", "y");
    // Order matters here: y0 becomes yy0, a name that is free once yy0 itself has moved on to
    // yyyy0. Twelve pairs give the file system's order a chance to produce both cases.
    for (int i = 0; i < 12; ++i) {
        t.File(ZHE + "/y" + std::to_string(i), "one");
        t.File(ZHE + "/yy" + std::to_string(i), "two");
    }
    t.Dir("Zh" + SHCHA);
    t.Dir(ZHE + "Shch");  // both become ZhShch: whichever comes first gets it
    t.File("Zh" + SHCHA + "/in", "a");
    t.File(ZHE + "Shch/in", "b");
    t.File("q?", "invalid");
    // Doubles to 256 bytes, one more than the 255 that common Linux file systems allow in a name,
    // so it counts as invalid along with q?.
    t.File(std::string(128, 'y'), "too long");
    fs::create_directory_symlink(ZHE, t / (SHCHA + "dirlink"));
    fs::create_symlink("nowhere", t / (SHCHA + "dangling"));
    // Bears the name that the link Щdangling would get. A link holds its name whether or not its
    // target can be reached.
    fs::create_symlink(ZHE + "/Shch/y", t / "Shchdangling");
    auto before = t.Listing();

    Outcome dry = t.Rename({"--dry-run"});
    EXPECT_EQ(t.Listing(), before) << "a dry run renames nothing";
    // The journal lies beside the root; inside it, it could turn up as one more entry of the run.
    Outcome real = t.Rename({"--journal", t.dir / "journal"});

    EXPECT_EQ(dry.status, 3);
    EXPECT_EQ(real.status, 3);
    EXPECT_EQ(dry.ErrLines().back(), real.ErrLines().back()) << "the same summary";
    EXPECT_EQ(dry.ErrLines().size(), real.ErrLines().size()) << "a line per entry not renamed";
    std::vector<std::string> foreseen;
    for (const std::string& line : dry.OutLines())
        foreseen.push_back("Renaming to: " + Unescape(Split(line)[1]));
    EXPECT_EQ(foreseen, real.OutLines()) << "the same entries in the same order, the same names";
    EXPECT_EQ(ForeseenPaths(dry.OutLines()), PathsOf(t.Listing())) << "the tree it foresaw";

    // Every mark the dry run set is a rename the real run could not make.
    std::map<std::string, int> marks;
    for (const std::string& line : dry.OutLines())
        if (std::vector<std::string> f = Split(line); f.size() == 3) ++marks[f[2]];
    EXPECT_EQ(marks["invalid"], 2);
    // A lower bound, as the number of y names that find theirs taken depends on the order of the
    // walk. The exact number is then looked for in the summary.
    EXPECT_GE(marks["taken"], 3);
    EXPECT_NE(dry.err.find(std::to_string(marks["taken"]) + " name taken, 2 invalid"),
              std::string::npos)
        << dry.err;
    // The contents went with their names.
    EXPECT_EQ(ReadAll(t / ("Zh/" + SHCHA + "/Zh/Shch")), "taken");
    // Щ keeps its old name both as the directory and as the file, because at both levels a
    // neighbour called Shch held the new one.
    EXPECT_EQ(ReadAll(t / ("Zh/" + SHCHA + "/Zh/" + SHCHA)), "deep");
    EXPECT_EQ(fs::read_symlink(t / "Shchdirlink"), ZHE) << "a link is renamed, not followed";
}

// What the run says besides the new names goes, in a dry run, to standard error as the
// command's own notice, prefixed.
TEST(CliRename, ADryRunsNoticesArePrefixedOnStandardError) {
    Tree t;
    const std::string table = t / ("tt" + ZHE + ".ini");
    fs::copy_file(t.table, table);
    for (const char* dry : {"--dry-run", ""}) {
        SCOPED_TRACE(*dry ? "dry run" : "run");
        std::vector<std::string> args = {"rename", "--table", table, t.root};
        if (*dry) args.insert(args.begin() + 1, dry);
        Outcome o = Cli(args);
        const std::string notice = "Not renaming " + t.root + "/tt" + ZHE +
                                   ".ini: it is the translation table of this run";
        // In a dry run standard output is kept for the columns, so the notice goes to standard
        // error with the program's name in front. A real run logs it bare on standard output.
        const std::string& where = *dry ? o.err : o.out;
        EXPECT_NE(where.find((*dry ? "velmora-cli: " : "") + notice + "\n"), std::string::npos)
            << where;
        EXPECT_TRUE(IsUtf8(o.err) && IsUtf8(o.out));
    }
}

TEST(CliRename, ExitStatusTellsWhetherEveryEntryWasRenamed) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        int status;
    } cases[] = {
        {"all renamed", {ZHE, "a" + SHCHA}, 0},
        {"nothing to change", {"plain", "other"}, 0},
        {"empty directory", {}, 0},
        {"a name taken", {ZHE, "Zh"}, 3},
        {"an invalid name", {"q?"}, 3},
    };
    for (const Case& c : cases) {
        Tree t;
        for (const std::string& f : c.files) t.File(f);
        EXPECT_EQ(t.Rename({}).status, c.status) << c.name;
        // This dry run sees the tree the real run left. With Ж and Zh, the file Ж is still there
        // and still blocked, so the status is 3 again; a tree renamed in full has nothing left to
        // change and gives 0.
        EXPECT_EQ(t.Rename({"--dry-run"}).status, c.status)
            << c.name << ": afterwards a dry run finds the same names in the way";
    }
}

TEST(CliRename, AnEntryTheFileSystemRefusesCountsAsNotPermitted) {
    Tree t;
    // Renaming takes write permission on the directory, not on the entry, so mode 0555 on this
    // directory is what makes the rename inside it fail.
    t.Dir("locked");
    t.File("locked/" + ZHE);
    t.File(SHCHA);
    if (::geteuid() == 0 && !t.GiveToNobody()) GTEST_SKIP() << "no unprivileged user";
    if (test::ProgramForOrdinaryUser(VELMORA_CLI).empty())
        GTEST_SKIP() << "the unprivileged user can reach neither velmora-cli nor a copy of it";
    ::chmod((t / "locked").c_str(), 0555);
    // Permission bits do not hold root back, so under root the program runs as "nobody". The mode
    // is put back before the checks look inside.
    Outcome o = t.Rename({}, ::geteuid() == 0 ? As::Nobody : As::Self);
    ::chmod((t / "locked").c_str(), 0755);
    EXPECT_EQ(o.status, 3) << o.err;
    // The directory keeps its name and counts as unchanged, the file in it is refused, and Щ
    // outside it goes through: 1 + 1 + 1 = 3.
    EXPECT_NE(o.err.find("3 entries seen, 1 renamed, 1 unchanged, 1 not renamed (0 name taken, "
                         "0 invalid, 1 not permitted)"),
              std::string::npos)
        << o.err;
    EXPECT_TRUE(fs::exists(t / ("locked/" + ZHE)));
}

TEST(CliRename, ADryRunForeseesWhatThisUserMayNotRename) {
    Tree t;
    t.Dir("locked");
    t.File("locked/" + ZHE);
    t.Dir("shared");
    t.File("shared/" + SHCHA);
    t.File(SHCHA);
    if (::geteuid() == 0 && !t.GiveToNobody()) GTEST_SKIP() << "no unprivileged user";
    ::chmod((t / "locked").c_str(), 0555);
    // A sticky directory of everyone's holding an entry of another user's: not this user's to
    // rename, though the directory is writable.
    if (::geteuid() == 0) {
        // In a sticky directory an entry may be renamed by its owner, by the directory's owner or
        // by root. Both therefore go to root; with either left to "nobody" the rename would
        // succeed.
        ASSERT_EQ(::lchown((t / "shared").c_str(), 0, 0), 0);
        ASSERT_EQ(::lchown((t / ("shared/" + SHCHA)).c_str(), 0, 0), 0);
    }
    ::chmod((t / "shared").c_str(), 01777);
    const As as = ::geteuid() == 0 ? As::Nobody : As::Self;
    // The dry run has to work out the permissions without renaming anything, while the real run
    // meets them in earnest. Both must reach the same summary.
    Outcome dry = t.Rename({"-n"}, as);
    Outcome real = t.Rename({}, as);
    ::chmod((t / "locked").c_str(), 0755);
    EXPECT_EQ(dry.status, 3) << dry.err;
    EXPECT_EQ(real.status, 3) << real.err;
    const std::string summary =
        "5 entries seen, 1 renamed, 2 unchanged, 2 not renamed (0 name taken, 0 invalid, 2 not "
        "permitted), 0 tags written";
    EXPECT_EQ(dry.ErrLines().back(), summary) << dry.err;
    EXPECT_EQ(real.ErrLines().back(), summary) << real.err;
    std::vector<std::string> lines = dry.OutLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "locked/" + ZHE + "\tZh\tnot permitted"),
              lines.end())
        << dry.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "shared/" + SHCHA + "\tShch\tnot permitted"),
              lines.end())
        << dry.out;
    for (const Outcome* o : {&dry, &real})
        EXPECT_NE(
            o->err.find("velmora-cli: locked/" + ZHE + ": not renamed to Zh: not permitted\n"),
            std::string::npos)
            << o->err;
}

TEST(CliRename, EachEntryNotRenamedIsNamedWithItsNewNameAndWhy) {
    Tree t;
    t.File(ZHE, "moves");
    t.File("Zh", "stays");
    t.File("q?");
    Outcome o = t.Rename({});
    EXPECT_EQ(o.status, 3);
    // Ж is blocked by Zh, which needs no change itself. The table turns ? into text with a slash,
    // so q? would become qa/b.
    EXPECT_EQ(Sorted(o.ErrLines()),
              Sorted({"velmora-cli: " + ZHE + ": not renamed to Zh: the name is taken",
                      "velmora-cli: q?: not renamed to qa/b: no entry can bear that name",
                      "3 entries seen, 0 renamed, 1 unchanged, 2 not renamed (1 name taken, 1 "
                      "invalid, 0 not permitted), 0 tags written"}));
    Outcome verbose = t.Rename({"-v"});
    EXPECT_NE(verbose.err.find("velmora-cli: Zh: unchanged\n"), std::string::npos) << verbose.err;
    // The count covers both sections of kTable, four rules for names and two for tags.
    EXPECT_NE(verbose.err.find("velmora-cli: table " + t.table + ", 6 entries\n"),
              std::string::npos)
        << verbose.err;
}

TEST(CliRename, AFileWithoutWriteBitsStopsTheRunEvenForRoot) {
    // Whoever runs it: root's override must not write a read-only file's tag.
    Tree t;
    // The artist a becomes 4, so the run has a reason to open the file for writing. T and A have
    // no rule, as f97 stands for the small letter alone.
    t.File("a" + ZHE, "audio" + V1("T", "a", "A"));
    ::chmod((t / ("a" + ZHE)).c_str(), 0444);
    Outcome dry = t.Rename({"--tags", "-n"});
    Outcome real = t.Rename({"--tags"});
    // The dry run names the file as it still is, aЖ. The real run renames an entry before it comes
    // to its tag, so its message says aZh, and the new name stays although the run ends there.
    for (const auto& [o, name] :
         {std::pair(&dry, "a" + ZHE), std::pair(&real, std::string("aZh"))}) {
        EXPECT_EQ(o->status, 1);
        EXPECT_NE(o->err.find("velmora-cli: Cannot open file " + name + ".\n"), std::string::npos)
            << o->err;
        EXPECT_NE(o->err.find(", 0 tags written"), std::string::npos) << o->err;
    }
    EXPECT_EQ(ReadAll(t / "aZh"), "audio" + V1("T", "a", "A"));
}

TEST(CliRename, EveryColumnIsUtf8) {
    Tree t;
    // A name and tag texts in an 8-bit code page, as old players wrote them.
    t.File("\xC6\xE8" + ZHE + ".mp3", "audio" + V1("\xD2\xE8\xF2\xEB", "a\xC0", "b"));
    Outcome dry = t.Rename({"--tags", "-n"});
    Outcome real = t.Rename({"--tags"});
    for (const Outcome* o : {&dry, &real}) {
        EXPECT_TRUE(IsUtf8(o->out)) << o->out;
        EXPECT_TRUE(IsUtf8(o->err)) << o->err;
    }
    // The title has no byte with a rule and so no line. In the artist the a changes, while the
    // byte C0, no UTF-8 by itself, is carried over and shown escaped in both columns.
    EXPECT_EQ(dry.OutLines(),
              (std::vector<std::string>{"\\xc6\\xe8" + ZHE + ".mp3\t\\xc6\\xe8Zh.mp3",
                                        "tag\t\\xc6\\xe8" + ZHE + ".mp3\tArtist\ta\\xc0\t4\\xc0",
                                        "tag\t\\xc6\\xe8" + ZHE + ".mp3\tAlbum\tb\tbbb"}));
}

TEST(CliRename, AnErrorEndsTheRunWithTheWindowsMessageAndStatus1) {
    Tree t;
    t.File("a" + ZHE, "audio" + V1("T", "a", "A"));
    // A second file of the same kind, because the order of the walk is open: whichever comes first
    // ends the run, and the other is not reached.
    t.File("b" + ZHE, "audio" + V1("T", "a", "A"));
    if (::geteuid() == 0 && !t.GiveToNobody()) GTEST_SKIP() << "no unprivileged user";
    if (test::ProgramForOrdinaryUser(VELMORA_CLI).empty())
        GTEST_SKIP() << "the unprivileged user can reach neither velmora-cli nor a copy of it";
    ::chmod((t / ("a" + ZHE)).c_str(), 0444);
    ::chmod((t / ("b" + ZHE)).c_str(), 0444);
    Outcome o = t.Rename({"--tags"}, ::geteuid() == 0 ? As::Nobody : As::Self);
    EXPECT_EQ(o.status, 1);
    std::vector<std::string> err = o.ErrLines();
    ASSERT_EQ(err.size(), 2u) << o.err;
    EXPECT_TRUE(err[0] == "velmora-cli: Cannot open file aZh." ||
                err[0] == "velmora-cli: Cannot open file bZh.")
        << err[0];
    // These 29 characters are the start of the summary up to the count of unchanged entries. The
    // file already had its new name when its tag failed, so it counts as seen and renamed.
    EXPECT_EQ(err[1].substr(0, 29), "1 entries seen, 1 renamed, 0 ") << "what was done before";
    EXPECT_EQ(o.OutLines().size(), 2u) << "its rename line and its tag line";
}

TEST(CliRename, ErrorsBeforeTheRunChangeNothing) {
    Tree t;
    t.File(ZHE);
    // Content in the journal is reason enough to refuse it; the file is read again at the end to
    // show that it was left as it was.
    std::string full = t.dir.Write("full", "something");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"no such directory",
         {"rename", "--table", t.table, t.dir / "missing"},
         "Cannot open directory"},
        {"a file, not a directory",
         {"rename", "--table", t.table, t.table},
         "velmora-cli: " + t.table + " is not a directory."},
        {"a directory, not a table",
         {"rename", "--table", t.dir.Path().string(), t.root},
         "velmora-cli: " + t.dir.Path().string() + " is a directory, not a file."},
        {"no such table",
         {"rename", "--table", t.dir / "none.ini", t.root},
         "velmora-cli: Cannot open file " + (t.dir / "none.ini") + "."},
        {"a journal with content",
         {"rename", "--table", t.table, "--journal", full, t.root},
         "is not a new, empty file"},
    };
    for (const Case& c : cases) {
        Outcome o = Cli(c.args);
        EXPECT_EQ(o.status, 1) << c.name;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << ": " << o.err;
        EXPECT_TRUE(o.out.empty()) << c.name;
        EXPECT_EQ(o.ErrLines().size(), 1u) << c.name << ": no summary of a run that never began";
        EXPECT_TRUE(fs::exists(t / ZHE)) << c.name;
    }
    EXPECT_EQ(ReadAll(full), "something");
}

TEST(CliRename, TheTableBesideTheExecutableIsTheDefault) {
    Tree t;
    t.File(ZHE + "\xD0\xA3\xD0\x9A");  // ЖУК
    // Without --table the name can become ZhUK just through a table the program finds for itself;
    // kTable has no rules for the last two letters.
    Outcome o = Cli({"rename", t.root});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.OutLines(), std::vector<std::string>{"Renaming to: ZhUK"});
}

TEST(CliRename, NoTableIsAWarningNotASilentSuccess) {
    // A copy of the program in a folder without tt.ini.
    Tree t;
    t.File(ZHE);
    fs::create_directory(t.dir / "bin");
    const std::string copy = t.dir / "bin/velmora-cli";
    fs::copy_file(VELMORA_CLI, copy);
    ::chmod(copy.c_str(), 0755);
    Outcome o = RunProcess(copy, {"rename", "-n", t.root});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.OutLines(), std::vector<std::string>{ZHE + "\t" + ZHE});
    EXPECT_NE(o.err.find("every name"), std::string::npos) << o.err;
}

TEST(CliRename, ProgressGoesToATerminalOnlyAtMostTenTimesASecond) {
    Tree t;
    // 20 directories with 150 files each make 20 + 3000 = 3020 entries, the number expected in the
    // summary.
    for (int d = 0; d < 20; ++d) {
        t.Dir(ZHE + std::to_string(d));
        for (int f = 0; f < 150; ++f)
            t.File(ZHE + std::to_string(d) + "/" + SHCHA + std::to_string(f));
    }
    auto start = std::chrono::steady_clock::now();
    Outcome o = Cli({"rename", "--table", t.table, t.root}, As::Self, true);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(o.status, 0);
    // A drawing starts with a carriage return and the count; the terminal sends "\r\n" for a
    // line end.
    std::size_t draws = 0;
    // A digit after the carriage return tells a drawing from the "\r\n" of a line end and from the
    // "\r" before the sequence that erases the line. The cast is needed because isdigit is not
    // defined for negative values.
    for (std::size_t at = o.err.find('\r'); at != std::string::npos; at = o.err.find('\r', at + 1))
        if (at + 1 < o.err.size() && std::isdigit(static_cast<unsigned char>(o.err[at + 1])))
            ++draws;
    EXPECT_GE(draws, 1u) << o.err;
    // The time also covers starting the process and reading its output, so the limit is on the
    // generous side: at 0.5 seconds it allows 1 + 5 = 6 drawings, the 1 for the first.
    EXPECT_LE(double(draws), 1 + seconds * 10) << "redrawn at most ten times a second";
    EXPECT_NE(o.err.find(" entries, "), std::string::npos);
    // The last thing on the terminal is the summary, the progress line erased before it.
    EXPECT_NE(o.err.find("\r\x1b[K3020 entries seen, 3020 renamed"), std::string::npos);
}

TEST(CliRename, AReaderThatGoesAwayDoesNotStopTheRunHalfway) {
    Tree t;
    for (int i = 0; i < 3000; ++i) t.File(ZHE + std::to_string(i));
    // The last two arguments mean no terminal and a closed standard output. A program that let
    // SIGPIPE end it would show up here as status 213.
    Outcome o = Cli({"rename", "--table", t.table, t.root}, As::Self, false, true);
    EXPECT_EQ(o.status, 1) << "output that could not be written is an error";
    EXPECT_NE(o.err.find("Cannot write to standard output."), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("3000 entries seen, 3000 renamed"), std::string::npos) << o.err;
    EXPECT_TRUE(fs::exists(t / "Zh2999"));
}

TEST(CliRename, ADryRunWithTagsShowsTheTextsItWouldWriteAndWritesNone) {
    Tree t;
    t.Dir(ZHE);
    // The title xb gives xbbb, and in the artist the a gives 4, while the tab and the backslash
    // check the escaping of the columns. The album stays, as y has a rule for names but none for
    // tags.
    std::string changes = "audio" + V1("xb", "a\t\\", "xyz");
    std::string same = "audio" + V1("T", "c", "A");
    t.File(ZHE + "/" + SHCHA + ".mp3", changes);
    t.File(ZHE + "/same.mp3", same);
    t.File("v2.mp3", Tag(3, Frame(3, "TPE1", std::string(1, '\0') + "aaa")) + "audio");
    auto before = t.Listing();

    Outcome dry = t.Rename({"--tags", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(t.Listing(), before) << "no tag written, no entry renamed";
    std::vector<std::string> tags;
    for (const std::string& line : dry.OutLines())
        if (line.rfind("tag\t", 0) == 0) tags.push_back(line);
    // Artist, then Title, as the translation writes them; the path as the entry has it today.
    // The ID3v2 frame by its ID.
    std::string path = ZHE + "/" + SHCHA + ".mp3";
    EXPECT_EQ(Sorted(tags),
              Sorted({"tag\t" + path + "\tArtist\ta\\t\\\\\t4\\t\\\\",
                      "tag\t" + path + "\tTitle\txb\txbbb", "tag\tv2.mp3\tTPE1\taaa\t444"}));

    Outcome real = t.Rename({"--tags"});
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(dry.err, real.err) << "the same summary: 2 tags written";
    EXPECT_NE(real.err.find(", 2 tags written"), std::string::npos);
    EXPECT_EQ(ReadAll(t / "v2.mp3"),
              Tag(3, Frame(3, "TPE1", std::string(1, '\0') + "444")) + "audio");
    std::string saved = ReadAll(t / "Zh/Shch.mp3");
    ASSERT_EQ(saved.size(), changes.size());
    // The 5 bytes of "audio" and the 3 of "TAG" come before the title. Where the fixture had zero
    // bytes after a text, a rewritten text is filled up with spaces.
    EXPECT_EQ(saved.substr(5 + 3, 30), Field("xbbb", 30, ' '));
    EXPECT_EQ(saved.substr(5 + 33, 30), Field("4\t\\", 30, ' '));
    EXPECT_EQ(ReadAll(t / "Zh/same.mp3"), same);
    // same.mp3 gets its line about the tag as well, though its bytes stay the same: the line tells
    // that a tag was processed, not that it was written.
    EXPECT_EQ(Sorted(real.OutLines()),
              Sorted({"Renaming to: Zh", "Renaming to: Shch.mp3", "Translating id3 tag v1",
                      "Renaming to: same.mp3", "Translating id3 tag v1", "Renaming to: v2.mp3",
                      "Translating id3 tag v2"}));
}

// ---------------------------------------------------------------------------------------------
// The journal and undo

TEST(CliUndo, AnyNameRoundTripsThroughTheJournal) {
    Tree t;
    // Bytes that a line format could break on, and bytes that are no UTF-8.
    std::vector<std::string> names = {
        ZHE + "\ttab",      ZHE + "\nnewline",    ZHE + "\\back\\",     ZHE + "%41%",
        ZHE + "\r\x01\x7f", ZHE + "\xff\xfe\xc3", "\xed\xa0\x80" + ZHE, ZHE + " x\\x41",
    };
    t.Dir(ZHE + "\n" + SHCHA);
    for (std::size_t i = 0; i < names.size(); ++i) {
        t.File(names[i], std::to_string(i));
        t.File(ZHE + "\n" + SHCHA + "/" + names[i], "in" + std::to_string(i));
    }
    auto before = t.Listing();
    std::string journal = t.dir / "journal";
    Outcome run = t.Rename({"--journal", journal});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(t.Listing(), before);
    std::string text = ReadAll(journal);
    // 8 names used twice and the directory make 17 renames; with the header and the directory's
    // number that is 19 lines, or 3 + 2 * 8. A raw newline from a name would raise the count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 2 * int(names.size()))
        << "the header, the directory's number and one line per rename: no name breaks a line";

    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(t.Listing(), before) << "every name back, byte for byte";
    EXPECT_EQ(undo.OutLines().size(), 1 + 2 * names.size());
    // Backwards: a directory after everything inside it.
    std::vector<std::string> lines = undo.OutLines();
    auto dir = std::find(lines.begin(), lines.end(), "restored\tZh\\nShch\t" + ZHE + "\\n" + SHCHA);
    ASSERT_NE(dir, lines.end());
    // Entries have to be restored while their directory still bears its new name, or their
    // recorded path would not lead to them. So from the directory's own line on, no line may name
    // a path inside it.
    EXPECT_TRUE(std::none_of(dir, lines.end(), [&](const std::string& l) {
        return l.find("\tZh\\nShch/") != std::string::npos;
    }));
    EXPECT_NE(undo.err.find("17 renames recorded, 17 restored (0 of them before), 0 skipped"),
              std::string::npos)
        << undo.err;
}

TEST(CliRename, ADryRunWithTagsMarksWhatItCannotWrite) {
    Tree t;
    // A Windows-1251 artist in encoding 0 ("\xC0" is no UTF-8: escaped), a UTF-8 title whose
    // translation gives lone surrogates (a value that is no text in the locale's character set:
    // UTF-8 cannot hold it; shown as their 3-byte forms), and a tag left alone whole.
    const std::string table =
        t.dir.Write("tags.ini", "[mp3tag]\nf97=4\n[id3v2]\nf1046=\xED\xB0\x80\n");
    const std::string artist = std::string(1, '\0') + std::string("\xC0") + "a";
    t.File("a.mp3",
           Tag(4, Frame(4, "TPE1", artist) + Frame(4, "TIT2", "\x03" + ZHE), 20) + "audio");
    std::string unsynchronised = Tag(3, Frame(3, "TALB", std::string(1, '\0') + "a"), 10);
    // Byte 5 holds the tag's flags, and the top bit marks the whole tag as unsynchronised. Such a
    // tag is shown but not written, although its a has a rule.
    unsynchronised[5] = '\x80';
    t.File("u.mp3", unsynchronised + "audio");
    auto before = t.Listing();
    Outcome dry = Cli({"rename", "--table", table, "--tags", "--dry-run", t.root});
    EXPECT_EQ(dry.status, 0) << dry.err;
    std::vector<std::string> tags;
    for (const std::string& line : dry.OutLines())
        if (line.rfind("tag\t", 0) == 0) tags.push_back(line);
    // The escaped triples are U+DCED, U+DCB0 and U+DC80, a lone surrogate for each of the bytes ED
    // B0 80 in the table. The mark "cannot hold" concerns that frame alone; the artist beside it
    // can be written, which makes the 1 tag written.
    EXPECT_EQ(Sorted(tags),
              Sorted({"tag\ta.mp3\tTPE1\t\\xc0a\t\\xc04",
                      "tag\ta.mp3\tTIT2\t" + ZHE +
                          "\t\\xed\\xb3\\xad\\xed\\xb2\\xb0\\xed\\xb2\\x80\tcannot hold",
                      "tag\tu.mp3\tTALB\ta\t4\tnot written: unsynchronised tag"}));
    EXPECT_NE(dry.err.find(", 1 tags written, 1 tags not written"), std::string::npos) << dry.err;
    EXPECT_EQ(t.Listing(), before);
}

TEST(CliUndo, TagsComeBackByteForByteWithTheNames) {
    Tree t;
    const std::string nul(1, '\0');
    const std::string audio = "\xFF\xFB\x90\x64" + std::string(5000, 'x');
    // ID3v1 texts that translation cuts to 30 bytes; an ID3v2 tag that fits its padding, one
    // that must grow (the file is rewritten beside), and both tags in one file.
    t.Dir(ZHE);
    // The title of 29 b would become 87 characters and the album 28 + 2 * 3 = 34, and both are cut
    // to 30. What is cut off cannot be worked out from the new tag, so the journal has to provide
    // it.
    t.File(ZHE + "/" + SHCHA + "1.mp3",
           audio + V1(std::string(29, 'b'), "a", std::string(28, 'x') + "bb"));
    // The artist grows from 4 to 8 characters, and the 64 bytes of padding take up the difference.
    // The large frame behind it has to move, so more than the text changes.
    t.File(ZHE + "/" + SHCHA + "2.mp3",
           Tag(4,
               Frame(4, "TPE1", nul + "abab") +
                   Frame(4, "APIC", nul + "img" + nul + nul + nul + std::string(3000, '\xA0')),
               64) +
               audio);
    t.File(ZHE + "3.mp3",
           Tag(3, Frame(3, "TIT2", nul + "b") + Frame(3, "TALB", nul + "a")) + audio);
    // ba becomes bbb4, two bytes longer, and one byte of padding is not enough. The ID3v1 block
    // changes too, so this file alone gives two of the five tag writes.
    t.File(ZHE + "4.mp3", Tag(3, Frame(3, "TPE1", nul + "ba"), 1) + audio + V1("b", "a", "c"));
    t.File("plain", "no tags");
    auto before = t.Listing();
    std::string journal = t.dir / "journal";
    Outcome run = t.Rename({"--tags", "--journal", journal});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(", 5 tags written"), std::string::npos) << run.err;
    // The frame starts after the tag's ten header bytes. 11 bytes cover the frame's own header and
    // the encoding byte, so this checks the ID and the new size, 1 + 3 = 4.
    EXPECT_EQ(ReadAll(t / "Zh3.mp3").substr(10, 11), Frame(3, "TIT2", nul + "bbb").substr(0, 11));
    std::string text = ReadAll(journal);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 1 + 5 + 5)
        << "the header, one directory, five renames, five tag writes:\n"
        << text;

    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 0) << undo.err << undo.out;
    EXPECT_EQ(t.Listing(), before) << "every name and every byte back";
    EXPECT_NE(undo.err.find("5 tag writes recorded, 5 restored"), std::string::npos) << undo.err;
    EXPECT_NE(undo.err.find("5 renames recorded, 5 restored"), std::string::npos) << undo.err;
    // A second undo changes nothing, and finds every name and tag restored.
    Outcome again = Cli({"undo", journal, t.root});
    EXPECT_EQ(again.status, 0) << again.err << again.out;
    EXPECT_EQ(t.Listing(), before);
    EXPECT_NE(again.err.find("5 tag writes recorded, 5 restored (5 of them before)"),
              std::string::npos)
        << again.err;
}

TEST(CliUndo, EntriesChangedSinceAreSkippedAndNothingIsReplaced) {
    Tree t;
    for (const char* n : {"1", "2", "3", "4", "5"}) t.File(ZHE + n, n);
    t.Dir(ZHE);
    t.File(ZHE + "/" + SHCHA, "inner");
    std::string journal = t.dir / "journal";
    ASSERT_EQ(t.Rename({"--journal", journal}).status, 0);

    fs::remove(t / "Zh1");         // missing
    // Made while Zh2 still exists, so the new file cannot be given the same inode number. The
    // journal records that number, and a reused one would make the newcomer look like the renamed
    // file.
    t.File("Zh2.new", "new two");  // changed: another file bears the name
    fs::remove(t / "Zh2");
    fs::rename(t / "Zh2.new", t / "Zh2");
    t.File(ZHE + "3", "blocker");               // taken: the old name is in use again
    fs::rename(t / "Zh/Shch", t / "Zh/moved");  // missing, inside a renamed directory
    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 3) << undo.err;
    // The undo goes on past what it has to skip. The file now called moved is looked for as
    // Zh/Shch and counts as missing, yet its directory still gets its old name back.
    EXPECT_EQ(Sorted(undo.OutLines()),
              Sorted({"missing\tZh1\t" + ZHE + "1", "changed\tZh2\t" + ZHE + "2",
                      "taken\tZh3\t" + ZHE + "3", "restored\tZh4\t" + ZHE + "4",
                      "restored\tZh5\t" + ZHE + "5", "missing\tZh/Shch\tZh/" + SHCHA,
                      "restored\tZh\t" + ZHE}));
    // Five files, the directory and the file inside it make 7. Files 4 and 5 and the directory are
    // restored; the other four are skipped.
    EXPECT_NE(undo.err.find("7 renames recorded, 3 restored (0 of them before), 4 skipped (2 "
                            "missing, 1 changed, 1 name taken, 0 not permitted)"),
              std::string::npos)
        << undo.err;
    EXPECT_EQ(t.Listing(), Sorted({ZHE, ZHE + "/moved = inner", "Zh2 = new two", "Zh3 = 3",
                                   ZHE + "3 = blocker", ZHE + "4 = 4", ZHE + "5 = 5"}));
}

TEST(CliUndo, ARunCutShortLeavesATrueJournal) {
    Tree t;
    t.File(ZHE + "a", "a");
    t.File(ZHE + "b", "b");
    fs::rename(t / (ZHE + "a"), t / "Zha");
    // The journal below is written by hand and must carry the real inode numbers, by which the
    // undo knows the entries. The rename above does not change a file's number.
    struct stat a {
    }, b{};
    ::lstat((t / "Zha").c_str(), &a);
    ::lstat((t / (ZHE + "b")).c_str(), &b);
    // The first rename was made; the second was recorded, and then the run was stopped before
    // it could rename, while it wrote its next record.
    std::string journal =
        t.dir.Write("journal", "velmora-cli journal 1\nrename\t" + std::to_string(a.st_ino) + "\t" +
                                   ZHE + "a\tZha\nrename\t" + std::to_string(b.st_ino) + "\t" +
                                   ZHE + "b\tZhb\nrename\t12\tcut sho");
    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 0) << undo.err;
    // The undo goes backwards, so b comes first. Its rename was recorded but not made; it already
    // bears the old name and still counts as restored. The last record, cut off without a newline,
    // is left out instead of spoiling the journal.
    EXPECT_EQ(undo.OutLines(), (std::vector<std::string>{"restored\tZhb\t" + ZHE + "b",
                                                         "restored\tZha\t" + ZHE + "a"}));
    EXPECT_EQ(t.Listing(), Sorted({ZHE + "a = a", ZHE + "b = b"}));
}

TEST(CliUndo, AFailedRenameIsRecordedAsSuch) {
    Tree t;
    t.File(ZHE, "moves");
    t.File("Zh", "stays");
    std::string journal = t.dir / "journal";
    ASSERT_EQ(t.Rename({"--journal", journal}).status, 3);
    std::string text = ReadAll(journal);
    // A rename is recorded before it is tried, so a failure is added as a line that takes the
    // record back. Without that line the undo would have a rename to reverse that did not happen.
    EXPECT_NE(text.find("\t" + ZHE + "\tZh\nfailed\n"), std::string::npos) << text;
    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_TRUE(undo.out.empty()) << "nothing was renamed, so nothing is undone";
    EXPECT_EQ(t.Listing(), Sorted({ZHE + " = moves", "Zh = stays"}));
}

TEST(CliUndo, AJournalThatIsNoneIsAnErrorAndChangesNothing) {
    Tree t;
    t.File("Zh");
    // The contents break the rules of the format in turn: the header must be there, paths stay
    // inside the directory, both names of a rename share a directory, escapes are known ones,
    // "failed" follows a rename, and a rename has its number.
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"wrong header", "journal\nrename\t1\t" + ZHE + "\tZh\n"},
        {"a path leaving the directory", "velmora-cli journal 1\nrename\t1\t../x\t../Zh\n"},
        {"two directories", "velmora-cli journal 1\nrename\t1\ta/" + ZHE + "\tb/Zh\n"},
        {"a bad escape", "velmora-cli journal 1\nrename\t1\t\\q\tZh\n"},
        {"failed without a rename", "velmora-cli journal 1\nfailed\n"},
        {"a missing field", "velmora-cli journal 1\nrename\t" + ZHE + "\tZh\n"},
    };
    for (const Case& c : cases) {
        std::string journal = t.dir.Write("journal", c.content);
        Outcome undo = Cli({"undo", journal, t.root});
        EXPECT_EQ(undo.status, 1) << c.name;
        EXPECT_NE(undo.err.find("is not a velmora-cli journal"), std::string::npos)
            << c.name << ": " << undo.err;
        EXPECT_TRUE(fs::exists(t / "Zh")) << c.name;
    }
}

// A tree whose names all change, directories inside renamed directories included.
void NestedTree(const Tree& t) {
    // Five directories with two files in each give 15 renames. A file's content names its place,
    // so a file restored to the wrong directory shows up in the listing.
    t.Dir(ZHE + "/" + SHCHA + "/" + ZHE + "y");
    t.Dir(SHCHA + "/" + ZHE);
    for (const std::string& dir :
         {ZHE, ZHE + "/" + SHCHA, ZHE + "/" + SHCHA + "/" + ZHE + "y", SHCHA, SHCHA + "/" + ZHE})
        for (const char* n : {"1", "2"}) t.File(dir + "/" + ZHE + n, dir + n);
}

// The journal's header and its first `lines` lines after it.
std::string FirstLines(const std::string& text, int lines) {
    // Goes round `lines` + 1 times to count the header in: for "h\na\nb\n" and 1, `end` becomes 2
    // and then 4, which gives "h\na\n". The text must have that many newlines; after the last one
    // npos + 1 would start again from 0.
    std::size_t end = 0;
    for (int i = 0; i <= lines; ++i) end = text.find('\n', end) + 1;
    return text.substr(0, end);
}

TEST(CliUndo, UndoingAgainFindsEverythingRestored) {
    Tree t;
    NestedTree(t);
    const auto before = t.Listing();
    std::string journal = t.dir / "journal";
    ASSERT_EQ(t.Rename({"--journal", journal}).status, 0);
    Outcome first = Cli({"undo", journal, t.root});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(t.Listing(), before);
    const std::size_t records = first.OutLines().size();

    Outcome again = Cli({"undo", journal, t.root});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.OutLines(), first.OutLines()) << "every entry is reported restored again";
    EXPECT_NE(again.err.find(std::to_string(records) + " restored (" + std::to_string(records) +
                             " of them before), 0 skipped"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(t.Listing(), before);
}

TEST(CliUndo, ACutShortUndoAndTheFullOneTogetherRestoreEverythingInEitherOrder) {
    for (bool shortFirst : {true, false}) {
        SCOPED_TRACE(shortFirst ? "the shorter journal first" : "the full journal first");
        Tree t;
        NestedTree(t);
        const auto before = t.Listing();
        std::string journal = t.dir / "journal";
        ASSERT_EQ(t.Rename({"--journal", journal}).status, 0);
        const std::string text = ReadAll(journal);
        const int lines = int(std::count(text.begin(), text.end(), '\n')) - 1;
        // Cut at every length, so that the cut falls inside each renamed directory once.
        for (int keep = 1; keep < lines; keep += 3) {
            SCOPED_TRACE(keep);
            // The cuts come from the first run's journal throughout, though the tree is renamed
            // anew in every round. Its records still fit because a rename leaves the inode number
            // as it is.
            std::string cut = t.dir.Write("cut", FirstLines(text, keep));
            // In this order the full journal is applied twice, here to check the tree and again as
            // `one`. The cut journal then finds its records already undone.
            if (!shortFirst) {
                ASSERT_EQ(Cli({"undo", journal, t.root}).status, 0);
                ASSERT_EQ(t.Listing(), before);
            }
            // With the shorter journal first, a directory can get its old name back while entries
            // inside still bear new names that the cut does not know. The full journal then has to
            // find them under the directory's old name.
            Outcome one = Cli({"undo", shortFirst ? cut : journal, t.root});
            EXPECT_EQ(one.status, 0) << one.err;
            Outcome two = Cli({"undo", shortFirst ? journal : cut, t.root});
            EXPECT_EQ(two.status, 0) << two.err;
            EXPECT_EQ(t.Listing(), before) << two.out;
            // The same renames again, for the next cut.
            fs::remove(journal);
            // A run refuses a journal that has content, so the old one is removed before this.
            ASSERT_EQ(t.Rename({"--journal", journal}).status, 0);
            ASSERT_EQ(ReadAll(journal).size(), text.size()) << "the same run";
        }
    }
}

TEST(CliUndo, AnUndoCutShortIsResumedByUndoingAgain) {
    Tree t;
    NestedTree(t);
    const auto before = t.Listing();
    std::string journal = t.dir / "journal";
    ASSERT_EQ(t.Rename({"--journal", journal}).status, 0);
    // What a killed undo leaves: the last records undone (it goes backwards), the first not.
    Journal read = ReadJournal(journal);
    // Undo only the later half by hand, the way the undo goes.
    for (std::size_t i = read.Renames.size(); i-- > read.Renames.size() / 2;) {
        // With 15 records the loop takes 14 down to 7 and leaves 0 to 6 to the command. Going down
        // matters: the paths lead through directories under their new names, which hold until the
        // directory's own, earlier record is undone.
        const JournalRecord& r = read.Renames[i];
        fs::rename(t / read.PathOf(r.Dir, r.NewName), t / read.PathOf(r.Dir, r.OldName));
    }
    ASSERT_GT(read.Renames.size(), 4u);
    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(t.Listing(), before) << undo.out;
}

TEST(CliUndo, ADeepRunsJournalGrowsWithTheEntriesNotWithTheirDepth) {
    Tree t;
    // At 3 bytes a level, two for the letter and one for the slash, the path stays near 1500
    // bytes, within the 4096 that Linux allows.
    const int depth = 500;
    std::string path, renamed;
    for (int i = 0; i < depth; ++i) {
        path += (i ? "/" : "") + ZHE;
        renamed += (i ? "/" : "") + std::string("Zh");
    }
    t.Dir(path);
    t.File(path + "/" + SHCHA, "deep");
    std::string journal = t.dir / "journal";
    ASSERT_EQ(t.Rename({"--journal", journal}).status, 0);
    ASSERT_EQ(ReadAll(t / (renamed + "/Shch")), "deep");
    // The limit below is 64 bytes for each of 501 renames, 32,064 in all. Whole paths would grow
    // with the square of the depth: 3 * (1 + 2 + ... + 500) gives 375,750 bytes for the old names
    // alone.
    const std::size_t size = ReadAll(journal).size();
    // A record of each rename and a line for each directory, a few dozen bytes each; whole
    // paths would make it about 400 kB.
    EXPECT_LT(size, std::size_t(depth + 1) * 64) << size;
    Outcome undo = Cli({"undo", journal, t.root});
    EXPECT_EQ(undo.status, 0) << undo.err.substr(0, 500);
    EXPECT_EQ(ReadAll(t / (path + "/" + SHCHA)), "deep");
    EXPECT_FALSE(fs::exists(t / "Zh"));
}

// ---------------------------------------------------------------------------------------------
// tag

TEST(CliTag, TranslatesEachFileAndStopsAtTheFirstError) {
    Tree t;
    std::string changed = t.dir.Write("1.mp3", "audio" + V1("T", "a", "A"));
    std::string same = t.dir.Write("2.mp3", "audio" + V1("T", "c", "A"));
    std::string v2 = t.dir.Write("3.mp3", Tag(4, Frame(4, "TIT2", std::string(1, '\0') + "t")));
    std::string none = t.dir.Write("4.txt", "text");
    std::string sameBytes = ReadAll(same);

    Outcome o = Cli({"tag", "--table", t.table, changed, same, v2, none});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.OutLines(),
              (std::vector<std::string>{changed + ": Translating id3 tag v1",
                                        same + ": Translating id3 tag v1",
                                        v2 + ": Translating id3 tag v2", none + ": no tag"}));
    // Counts tags written, not tags met: the first file is the one whose texts have a rule.
    EXPECT_EQ(o.ErrLines(), std::vector<std::string>{"4 files, 1 tags written"});
    EXPECT_EQ(ReadAll(changed).substr(5 + 33, 30), Field("4", 30, ' '));
    EXPECT_EQ(ReadAll(same), sameBytes) << "nothing of the first file leaks into the second";

    std::string later = t.dir.Write("5.mp3", "audio" + V1("T", "a", "A"));
    std::string laterBytes = ReadAll(later);
    std::string missing = t.dir / "missing.mp3";
    // The missing file comes first, so the untouched `later` shows that nothing after the error is
    // processed. Files finished before the error are counted, here 0.
    o = Cli({"tag", "--table", t.table, missing, later});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.ErrLines(),
              (std::vector<std::string>{"velmora-cli: Cannot open file " + missing + ".",
                                        "0 files, 0 tags written"}));
    EXPECT_EQ(ReadAll(later), laterBytes);
}

// ---------------------------------------------------------------------------------------------
// id3v1 and id3v2 as JSON

TEST(CliId3v1, OneObjectPerFileAsTheReaderLeavesIt) {
    TempDir d;
    // The byte C6 by itself is no UTF-8 and could not stand in a JSON string, so the object gives
    // the texts in hex.
    std::string v11 = d.Write("v11.mp3", "audio" + V1("Title \xC6", "Artist", "Album", 7));
    std::string none = d.Write("none.mp3", std::string(200, 'x'));
    std::string missing = d / "missing.mp3";
    Outcome o = Cli({"id3v1", v11, missing, none});
    // The missing file stands between two that can be read. Here an error becomes an object of its
    // own and the command goes on, unlike tag, which stops; the status still tells of it.
    EXPECT_EQ(o.status, 1) << "a file could not be read";
    std::vector<std::string> lines = o.OutLines();
    ASSERT_EQ(lines.size(), 3u) << o.out;
    Json a = ParseLine(lines[0]);
    EXPECT_EQ(a.dump(), Json({{"file", v11},
                              {"present", true},
                              {"v1tag", false},
                              {"track", 7},
                              {"genre_id", 12},
                              {"genre", "Other"},
                              {"title_hex", Hex("Title \xC6")},
                              {"artist_hex", Hex("Artist")},
                              {"album_hex", Hex("Album")},
                              {"year_hex", Hex("1999")},
                              {"comment_hex", Hex("note")}})
                            .dump());
    EXPECT_EQ(KeysOf(lines[0]),
              (std::vector<std::string>{"file", "present", "v1tag", "track", "genre_id", "genre",
                                        "title_hex", "artist_hex", "album_hex", "year_hex",
                                        "comment_hex"}));
    Json b = ParseLine(lines[1]);
    EXPECT_EQ(b, Json({{"file", missing}, {"error", "Cannot open file " + missing}}));
    Json c = ParseLine(lines[2]);
    EXPECT_EQ(c["present"], false);
    EXPECT_EQ(c["track"], 0) << "a fresh reader: nothing of the first file shows";
    EXPECT_EQ(c["genre_id"], 94);
    EXPECT_EQ(c["genre"], "");
    EXPECT_EQ(c["title_hex"], "");
}

TEST(CliId3v2, HeaderFramesAndTextsOfATag) {
    TempDir d;
    std::string frames = Frame(3, "TIT2", std::string(1, '\0') + "First") +
                         Frame(3, "TPE1", std::string(1, '\0') + "Band") +
                         Frame(3, "COMM", std::string("\0eng\0note", 9)) +
                         Frame(3, "TIT2", std::string(1, '\0') + "Second") +
                         Frame(3, "TCON", std::string(1, '\0'));
    std::string file = d.Write("song.mp3", Tag(3, frames, 20) + "audio");
    Outcome o = Cli({"id3v2", file});
    EXPECT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.OutLines().size(), 1u);
    Json j = ParseLine(o.out);
    EXPECT_EQ(KeysOf(o.out),
              (std::vector<std::string>{"file", "result", "version", "revision", "flags",
                                        "tag_size", "ext_flags", "ext_header_size", "padding_size",
                                        "crc", "restrictions", "read_only", "load_complete",
                                        "progress", "status", "frames", "texts"}));
    EXPECT_EQ(j["file"], file);
    EXPECT_EQ(j["result"], 0);
    EXPECT_EQ(j["version"], 3);
    EXPECT_EQ(j["revision"], 0);
    EXPECT_EQ(j["flags"], 0);
    // Frames and padding without the tag's own header: 5 * 10 bytes of frame headers, 28 of bodies
    // and 20 of padding make 98.
    EXPECT_EQ(j["tag_size"], frames.size() + 20);
    EXPECT_EQ(j["padding_size"], 20);
    EXPECT_EQ(j["load_complete"], true);
    EXPECT_EQ(j["progress"], 100);
    EXPECT_EQ(j["status"], "Load Complete");
    ASSERT_EQ(j["frames"].size(), 5u);
    // Sizes include the encoding byte, so First gives 6. COMM has 1 + 3 + 1 + 4 = 9 bytes:
    // encoding, language, the end of an empty description and the text.
    const int sizes[] = {6, 5, 9, 7, 1};
    const char* ids[] = {"TIT2", "TPE1", "COMM", "TIT2", "TCON"};
    // The first frame follows the tag's ten bytes, and the next ones lie a header and a body
    // further on: 10, 26, 41, 60 and 77.
    int position = 10;
    for (int i = 0; i < 5; ++i) {
        const Json& f = j["frames"][i];
        EXPECT_EQ(f["id"], ids[i]);
        EXPECT_EQ(f["position"], position) << i;
        EXPECT_EQ(f["header_size"], 10);
        EXPECT_EQ(f["frame_flags"], Json::array({0, 0}));
        EXPECT_EQ(f["stream_flags"], Json::array({0, 0}));
        EXPECT_EQ(f["size"], sizes[i]);
        EXPECT_FALSE(f.contains("data_hex")) << "only with --payload";
        position += 10 + sizes[i];
    }
    // TIT2 shows once, with the text of its first frame: 4669727374 is First. COMM is a frame but
    // no text here, and TCON, which holds just its encoding byte, stays with an empty text.
    EXPECT_EQ(j["texts"], Json::parse(R"([{"id":"TIT2","code":0,"text_hex":"4669727374"},
                                          {"id":"TPE1","code":0,"text_hex":"42616e64"},
                                          {"id":"TCON","code":2,"text_hex":""}])"));
}

TEST(CliId3v2, PayloadsRestoredWithTheirCodes) {
    TempDir d;
    std::string plain = std::string(1, '\0') + "Deflated album name";
    // Frame-level unsynchronisation (version 4): "x" FF E0 "y" is stored as "x" FF 00 E0 "y".
    std::string frames =
        Frame(4, "TIT2", std::string("\0x\xFF\x00\xE0y", 6), 0x02) +
        Frame(4, "TALB", Syncsafe(uint32_t(plain.size())) + Deflate(plain), 0x08 | 0x01) +
        Frame(4, "TPE1", std::string(1, '\0') + "Plain");
    std::string file = d.Write("song.mp3", Tag(4, frames));
    Outcome o = Cli({"id3v2", "--payload", file});
    EXPECT_EQ(o.status, 0) << o.err;
    Json j = ParseLine(o.out);
    ASSERT_EQ(j["frames"].size(), 3u) << o.out;
    const Json& unsync = j["frames"][0];
    EXPECT_EQ(unsync["frame_flags"], Json::array({0, 0x02}));
    EXPECT_EQ(unsync["stream_flags"], Json::array({0, 0x02})) << "as loaded";
    // The size is that of the stored body, six bytes. The restored data has five, as the 00 put in
    // after FF is taken out again.
    EXPECT_EQ(unsync["size"], 6);
    EXPECT_EQ(unsync["unsync_result"], 0);
    // -1 marks a step the frame did not need, and 0 one that was carried out.
    EXPECT_EQ(unsync["decompress_result"], -1);
    EXPECT_EQ(unsync["data_hex"], "0078ffe079");
    EXPECT_NE(o.out.find("\"size\":6,\"unsync_result\":0,\"decompress_result\":-1,\"data_hex\":"),
              std::string::npos)
        << "the payload keys after the others";
    const Json& packed = j["frames"][1];
    EXPECT_EQ(packed["frame_flags"], Json::array({0, 0x09}));
    // The usual ten bytes and the four that give the plain length, 1 + 19 = 20, before the
    // deflated data.
    EXPECT_EQ(packed["header_size"], 14);
    EXPECT_EQ(packed["data_length"], plain.size());
    EXPECT_EQ(packed["unsync_result"], -1);
    EXPECT_EQ(packed["decompress_result"], 0);
    EXPECT_EQ(packed["data_hex"], Hex(plain));
    EXPECT_EQ(j["frames"][2]["unsync_result"], -1);
    EXPECT_EQ(j["frames"][2]["decompress_result"], -1);
    EXPECT_EQ(j["texts"][0], Json({{"id", "TIT2"}, {"code", 0}, {"text_hex", "78ffe079"}}));
    EXPECT_EQ(j["texts"][1]["text_hex"], Hex("Deflated album name"));
}

TEST(CliId3v2, OffsetsResultCodesAndAFreshReaderPerFile) {
    TempDir d;
    std::string tag = Tag(4, Frame(4, "TIT2", std::string(1, '\0') + "t"));
    // Five bytes in front of the tag, the number given to --offset below. The option holds for the
    // whole command, so the second file is read from byte 5 as well.
    std::string shifted = d.Write("shifted.mp3", "junk!" + tag);
    std::string plain = d.Write("plain.mp3", std::string(100, 'x'));
    std::string missing = d / "missing.mp3";
    Outcome o = Cli({"id3v2", "--offset", "5", shifted, plain});
    EXPECT_EQ(o.status, 0) << "whatever the result codes";
    std::vector<std::string> lines = o.OutLines();
    ASSERT_EQ(lines.size(), 2u) << o.out;
    Json a = ParseLine(lines[0]), b = ParseLine(lines[1]);
    EXPECT_EQ(a["result"], 0);
    EXPECT_EQ(a["version"], 4);
    EXPECT_EQ(a["frames"].size(), 1u);
    EXPECT_EQ(b["result"], 0x1000) << "no tag at offset 5";
    EXPECT_EQ(b["version"], 3) << "a fresh reader: the first file's version does not show";
    EXPECT_EQ(b["frames"], Json::array());
    // Without the offset the reader looks at the start, meets junk! and gives the code for no tag;
    // it does not search further on.
    EXPECT_EQ(ParseLine(Cli({"id3v2", shifted}).out)["result"], 0x1000);
    EXPECT_EQ(ParseLine(Cli({"id3v2", "--offset=5", shifted}).out)["result"], 0);
}

// The reader takes the offset's low 32 bits: what 32 bits cannot hold is refused, not wrapped.
TEST(CliId3v2, AnOffsetBeyond32BitsIsAUsageError) {
    TempDir d;
    std::string tag = Tag(4, Frame(4, "TIT2", std::string(1, '\0') + "t"));
    std::string file = d.Write("song.mp3", tag);
    for (const char* offset :
         {"4294967296", "-2147483649", "9223372036854775807", "1099511627776"}) {
        // 4294967296 is one above the accepted range, -2147483649 one below it, and 1099511627776
        // is 2^40, whose low 32 bits are zero as well.
        Outcome o = Cli({"id3v2", "--offset", offset, file});
        EXPECT_EQ(o.status, 2) << offset;
        EXPECT_TRUE(o.out.empty()) << offset;
        EXPECT_NE(o.err.find("--offset"), std::string::npos) << offset << o.err;
    }
    // 2^32 would wrap to 0 and find the tag; the largest offsets, -1 among them, lie past the end.
    for (const char* offset : {"-1", "4294967295", "-2147483648"}) {
        Outcome o = Cli({"id3v2", "--offset", offset, file});
        EXPECT_EQ(o.status, 0) << offset << o.err;
        // A different code from the 0x1000 of a place without a tag: these offsets lie beyond the
        // file's 22 bytes.
        EXPECT_EQ(ParseLine(o.out)["result"], 0x0800) << offset;
    }
}

// The texts are those GetTextFrame gives per ID, however the frames of the IDs interleave.
TEST(CliId3v2, TextsFollowTheTextReadingOfEachID) {
    TempDir d;
    const std::string emptyUtf16("\x01\xFF\xFE\0\0", 5);  // yields no text: the search goes on
    // The IDs are mixed because a text is looked up per ID: TIT2 passes over its empty first frame
    // to Second and stops before Third. In TPE1 the unknown encoding 5 ends the search. Its
    // literal is split since b, a and d are hex digits and would join the escape.
    std::string frames = Frame(4, "TIT2", emptyUtf16) +
                         Frame(4, "TXXX", std::string("\0desc\0value", 11)) +
                         Frame(4, "TALB", emptyUtf16) +
                         Frame(4, "TPE1",
                               "\x05"
                               "bad") +
                         Frame(4, "TIT2", std::string(1, '\0') + "Second") +
                         Frame(4, "TPE1", std::string(1, '\0') + "never read") +
                         Frame(4, "TIT2", std::string(1, '\0') + "Third");
    std::string file = d.Write("song.mp3", Tag(4, frames, 10));
    Outcome o = Cli({"id3v2", file});
    EXPECT_EQ(o.status, 0) << o.err;
    Json j = ParseLine(o.out);
    EXPECT_EQ(j["frames"].size(), 7u);
    EXPECT_EQ(j["texts"], Json::parse(R"([{"id":"TIT2","code":0,"text_hex":"5365636f6e64"},
                                          {"id":"TXXX","code":3,"text_hex":""},
                                          {"id":"TALB","code":1,"text_hex":""},
                                          {"id":"TPE1","code":5,"text_hex":""}])"));
}

// ---------------------------------------------------------------------------------------------
// The command line

TEST(CliUsage, HelpForEachCommand) {
    for (const char* command : {"rename", "undo", "tag", "id3v1", "id3v2"}) {
        Outcome o = Cli({command, "--help"});
        EXPECT_EQ(o.status, 0) << command;
        // rfind with position 0 can match at the start alone, so this tests how the output begins.
        EXPECT_EQ(o.out.rfind(std::string("Usage: velmora-cli ") + command + " ", 0), 0u)
            << command << ": " << o.out;
        EXPECT_TRUE(o.err.empty()) << command;
    }
    Outcome o = Cli({"--help"});
    EXPECT_EQ(o.status, 0);
    for (const char* command : {"rename", "undo", "tag", "id3v1", "id3v2"})
        EXPECT_NE(o.out.find(std::string("  ") + command + " "), std::string::npos) << command;
}

TEST(CliUsage, AWrongCommandLineIsStatus2AndDoesNothing) {
    Tree t;
    t.File(ZHE);
    // Missing and surplus operands, unknown words, a value where none belongs, a repeated option,
    // two options that exclude each other, and offsets that are no number.
    std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"rename"},
        {"rename", "--bogus", t.root},
        {"rename", t.root, t.root},
        {"rename", "--table"},
        {"rename", "--tags=yes", t.root},
        {"rename", "--dry-run", "--journal", t.dir / "j", t.root},
        {"rename", "--table", t.table, "--table", t.table, t.root},
        {"undo", t.dir / "j"},
        {"tag"},
        {"id3v1"},
        {"id3v2", "--offset", "12x", t.table},
        {"id3v2", "--offset", "", t.table},
        {"id3v2", "--payload"},
    };
    for (const auto& args : cases) {
        Outcome o = Cli(args);
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(o.status, 2) << line;
        EXPECT_TRUE(o.out.empty()) << line;
        EXPECT_NE(o.err.find("Try 'velmora-cli"), std::string::npos) << line << o.err;
    }
    EXPECT_TRUE(fs::exists(t / ZHE));
    // The case with --dry-run and --journal must be refused before the journal is created.
    EXPECT_FALSE(fs::exists(t.dir / "j"));
}

TEST(CliUsage, ShortOptionsMessagesAndStatusesAsATable) {
    Tree t;
    t.File(ZHE);
    const std::string mp3 = t.dir.Write("a.mp3", "audio" + V1("T", "a", "A"));
    // A comment and a rule without a value: the file can be read but counts as having no entries,
    // which is a warning and not an error.
    const std::string empty = t.dir.Write("empty.ini", "[translate]\n; nothing yet\nf1046=\n");
    // The length is given because the literal contains a zero byte, at which a plain conversion
    // would stop after three bytes.
    const std::string noise = t.dir.Write("noise.ini", std::string("\x8b\x01\xff\x00\x13zz", 7));
    const std::string dir = t.dir.Path().string(), missing = t.dir / "missing.mp3";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;  // a part of standard output
        std::string err;  // a part of standard error
        bool summary;     // standard error ends with the run's summary
    } cases[] = {
        {"-V", {"-V"}, 0, "velmora-cli ", "", false},
        {"rename -h", {"rename", "-h"}, 0, "Usage: velmora-cli rename", "", false},
        {"undo -h", {"undo", "-h"}, 0, "Usage: velmora-cli undo", "", false},
        {"tag -h", {"tag", "-h"}, 0, "Usage: velmora-cli tag", "", false},
        {"id3v1 -h", {"id3v1", "-h"}, 0, "Usage: velmora-cli id3v1", "", false},
        {"id3v2 -h", {"id3v2", "-h"}, 0, "Usage: velmora-cli id3v2", "", false},
        {"-n", {"rename", "-n", "--table", t.table, t.root}, 0, ZHE + "\tZh\n", "", true},
        {"-nv",
         {"rename", "-nv", "--table", t.table, t.root},
         0,
         ZHE + "\tZh\n",
         "velmora-cli: " + ZHE + ": renamed to Zh\n",
         true},
        {"an unknown letter",
         {"rename", "-x", t.root},
         2,
         "",
         "velmora-cli: unknown option '-x'",
         false},
        {"-v where it means nothing",
         {"id3v1", "-v", mp3},
         2,
         "",
         "velmora-cli: unknown option '-v'",
         false},
        {"a directory for --table",
         {"tag", "--table", dir, mp3},
         1,
         "",
         "velmora-cli: " + dir + " is a directory, not a file.\n",
         false},
        {"a directory to tag",
         {"tag", "--table", t.table, t.root},
         1,
         "",
         "velmora-cli: " + t.root + " is a directory, not a file.\n",
         true},
        {"a file to rename in",
         {"rename", "--table", t.table, mp3},
         1,
         "",
         "velmora-cli: " + mp3 + " is not a directory.\n",
         false},
        {"id3v1 of a directory", {"id3v1", t.root}, 1, "is a directory, not a file", "", false},
        {"id3v2 of a directory", {"id3v2", t.root}, 1, "is a directory, not a file", "", false},
        {"id3v1 of a missing file",
         {"id3v1", missing},
         1,
         "Cannot open file " + missing,
         "",
         false},
        {"id3v2 of a missing file",
         {"id3v2", missing},
         1,
         "Cannot open file " + missing,
         "",
         false},
        {"undo of a missing journal",
         {"undo", t.dir / "none", t.root},
         1,
         "",
         "velmora-cli: Cannot open the journal " + (t.dir / "none"),
         false},
        {"a table with no entries",
         {"rename", "-n", "--table", empty, t.root},
         0,
         ZHE + "\t" + ZHE,
         "velmora-cli: warning: the table " + empty + " has no entries",
         true},
        {"a table of noise",
         {"tag", "--table", noise, mp3},
         0,
         mp3 + ": Translating id3 tag v1",
         "velmora-cli: warning: the table " + noise + " has no entries",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = Cli(c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        // An empty expected part is found at position 0 of whatever was printed, so such a row
        // demands nothing of that stream.
        EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        std::vector<std::string> err = o.ErrLines();
        // Every message is the program's; a summary comes only after a run that began.
        for (std::size_t i = 0; i < err.size(); ++i) {
            // The summary is the line without the program's name in front, so the loop passes over
            // it and the check after the loop makes sure it is there.
            const bool last = i + 1 == err.size();
            if (last && c.summary) continue;
            EXPECT_TRUE(err[i].rfind("velmora-cli: ", 0) == 0 ||
                        err[i].rfind("Try 'velmora-cli", 0) == 0)
                << err[i];
        }
        if (c.summary) {
            ASSERT_FALSE(err.empty());
            EXPECT_EQ(err.back().rfind("velmora-cli", 0), std::string::npos) << err.back();
        }
    }
    EXPECT_TRUE(fs::exists(t / ZHE)) << "only dry runs";
}

TEST(CliUsage, OptionsMayFollowTheOperandsUntilADoubleDash) {
    Tree t;
    t.File(ZHE);
    Outcome o = Cli({"rename", t.root, "--dry-run", "--table", t.table});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, ZHE + "\tZh\n");
    // After the double dash --dry-run is a file name. The file cannot be read, hence the status 1,
    // but its object still appears.
    o = Cli({"id3v1", "--", "--dry-run"});
    EXPECT_EQ(o.status, 1) << "a file named --dry-run";
    EXPECT_EQ(ParseLine(o.out)["file"], "--dry-run");
}

// ---------------------------------------------------------------------------------------------
// Installation

TEST(CliInstall, InstallsTheProgramItsDataAndTheManPage) {
    TempDir prefix;
    for (const char* component : {"cli", "data"}) {
        // Runs cmake itself as the child, installing into a scratch prefix. ASSERT ends the test
        // here, as the checks below would have no files to look at.
        Outcome o = RunProcess(VELMORA_CMAKE, {"--install", VELMORA_BUILD_DIR, "--prefix",
                                               prefix.Path().string(), "--component", component});
        ASSERT_EQ(o.status, 0) << o.out << o.err;
    }
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin/velmora-cli"));
    EXPECT_TRUE(fs::is_regular_file(prefix / "etc/velmora/tt.ini"));
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/velmora/tables/ru.ini"));
    // The man page is compressed, as Debian wants it.
    std::string page(15, '\0');
    // The 15 bytes are the length of the text expected below. If the file cannot be opened `page`
    // stays all zeros, and if reading fails the -1 of gzread becomes size 0; the comparison fails
    // in both cases.
    if (gzFile z = ::gzopen((prefix / "share/man/man1/velmora-cli.1.gz").c_str(), "rb")) {
        page.resize(static_cast<std::size_t>(std::max(0, ::gzread(z, page.data(), 15))));
        ::gzclose(z);
    }
    EXPECT_EQ(page, ".TH VELMORA-CLI");
    // Started through a link from elsewhere, it finds the table installed for its prefix (with
    // no table of the user's: a scratch configuration folder).
    fs::create_directory(prefix / "elsewhere");
    fs::create_symlink(prefix / "bin/velmora-cli", prefix / "elsewhere/velmora-cli");
    // Copied into a string because setenv may invalidate what getenv returned. The variable is set
    // in this process because the child inherits its environment.
    std::string oldXdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ::setenv("XDG_CONFIG_HOME", (prefix / "config").c_str(), 1);
    Tree t;
    t.File(ZHE);
    Outcome o = RunProcess(prefix / "elsewhere/velmora-cli", {"rename", "--dry-run", t.root});
    Outcome tables = RunProcess(prefix / "elsewhere/velmora-cli", {"tables"});
    // Later tests in this process must not see the scratch folder. A variable that was empty comes
    // back as unset, like one that was not there.
    if (oldXdg.empty())
        ::unsetenv("XDG_CONFIG_HOME");
    else
        ::setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
    EXPECT_EQ(tables.out.substr(0, 3), "be\t") << tables.out;
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("Table in use: " + (prefix / "etc/velmora/tt.ini")), std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, ZHE + "\tZh\n");
}
