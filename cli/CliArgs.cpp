/*
 * Sorts a command's arguments into flags, valued options and operands in one pass from left to
 * right. Short letters are turned into long names first, so the caller's sets and the result hold
 * long names only. The first error ends the pass, and what was read before it stays in the output.
 */
#include "cli/CliArgs.h"

#include <string_view>
#include <utility>

namespace velmora {

namespace {

// Short options: each letter stands for the long option, where the command knows that one;
// several may share one dash ("-nv").
constexpr std::pair<char, const char*> kShortOptions[] = {
    {'h', "--help"},
    {'n', "--dry-run"},
    {'v', "--verbose"},
};

const char* LongOption(char letter) {
    for (const auto& [c, name] : kShortOptions)
        if (c == letter) return name;
    return nullptr;
}

}  // namespace

std::optional<std::string> ParseCliArgs(const std::vector<std::string>& args,
                                        const std::set<std::string>& flags,
                                        const std::set<std::string>& valued, CliArgs& out) {
    bool options = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument is an operand too, and after "--" so is "-n".
        if (!options || arg.size() < 2 || arg[0] != '-') {
            out.Operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options = false;
            continue;
        }
        if (arg[1] != '-') {
            for (std::size_t k = 1; k < arg.size(); ++k) {
                const char* name = LongOption(arg[k]);
                // A letter for an option this command lacks is reported just like an unknown
                // letter.
                if (!name || (std::string_view(name) != "--help" && !flags.contains(name)))
                    return "unknown option '-" + std::string(1, arg[k]) + "'";
                out.Flags.insert(name);
            }
            continue;
        }
        // Splits at the first "=", so "--table=a=b" has the value "a=b"; without one, substr takes
        // the whole argument.
        std::size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        if (name == "--help" || flags.contains(name)) {
            if (eq != std::string::npos) return "option '" + name + "' takes no value";
            out.Flags.insert(name);
        } else if (valued.contains(name)) {
            std::string value;
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like, so "--offset -1" works.
                value = args[++i];
            } else {
                return "option '" + name + "' needs a value";
            }
            // A repeated flag is harmless in a set, but a second value would be dropped silently
            // by emplace.
            if (!out.Values.emplace(name, value).second)
                return "option '" + name + "' is given twice";
        } else {
            return "unknown option '" + arg + "'";
        }
    }
    return std::nullopt;
}

}  // namespace velmora
