#include "cli/CliConsole.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "cli/CliText.h"
#include "platform/Exceptions.h"

namespace velmora {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;  // the terminal is gone; the progress line is not worth an error
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::size_t TerminalWidth() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// The last `columns` characters of UTF-8 text, a character counted per lead byte.
std::string_view Tail(std::string_view text, std::size_t columns) {
    std::size_t count = 0;
    for (std::size_t i = text.size(); i > 0; --i) {
        if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) != 0x80 && ++count > columns)
            return text.substr(i);
    }
    return text;
}

}  // namespace

CliConsole::CliConsole()
    : FTerminal(::isatty(STDERR_FILENO) == 1),
      FSameTerminal(FTerminal && ::isatty(STDOUT_FILENO) == 1) {
    // Lines go out in large blocks when they go to a file or a pipe (glibc ignores the size
    // unless it is given the buffer).
    static char buffer[1 << 16];
    if (::isatty(STDOUT_FILENO) != 1) std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

void CliConsole::Line(std::string_view line) {
    if (FProgressShown && FSameTerminal) Erase();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

void CliConsole::ErrorLine(std::string text) {
    std::fflush(stdout);
    if (FProgressShown) Erase();
    text += '\n';
    WriteAll(STDERR_FILENO, text);
}

void CliConsole::Message(std::string_view text) {
    ErrorLine("velmora-cli: " + std::string(text));
}

void CliConsole::Warning(std::string_view text) {
    ErrorLine("velmora-cli: warning: " + std::string(text));
}

void CliConsole::Progress(std::size_t done, std::string_view operand, std::string_view below) {
    if (!FTerminal) return;
    auto now = std::chrono::steady_clock::now();
    if (now < FNextDraw) return;
    FNextDraw = now + kRedrawInterval;
    std::fflush(stdout);  // what was written before the line stays above it
    std::string text = Counted(done, "entry", "entries") + ", ";
    std::string shown = ShownPath(operand, below);
    if (shown.empty()) shown += '.';
    std::size_t width = TerminalWidth();
    // One column short of the width, so that the terminal never wraps the line.
    std::size_t room = width > text.size() + 1 ? width - text.size() - 1 : 0;
    text = "\r" + text + std::string(Tail(shown, room)) + "\x1b[K";
    WriteAll(STDERR_FILENO, text);
    FProgressShown = true;
}

bool CliConsole::Finish() {
    bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (FProgressShown) Erase();
    return ok;
}

void CliConsole::Erase() {
    WriteAll(STDERR_FILENO, "\r\x1b[K");
    FProgressShown = false;
}

}  // namespace velmora
