#pragma once
// The command line of one velmora-cli command: options ("--name", "--name VALUE" or
// "--name=VALUE", and "-h", "-n", "-v" for --help, --dry-run, --verbose, several after one dash)
// anywhere before "--", and the operands. A lone "-" is an operand.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora {

struct CliArgs {
    std::set<std::string> Flags;                // options without a value that were given
    std::map<std::string, std::string> Values;  // options with a value
    std::vector<std::string> Operands;

    bool Has(const std::string& flag) const { return Flags.contains(flag); }
    std::optional<std::string> Value(const std::string& name) const {
        auto it = Values.find(name);
        if (it == Values.end()) return std::nullopt;
        return it->second;
    }
};

// Parses `args` knowing the options that take no value and those that take one ("--help" is
// always known). Returns the usage error, or nothing when the line is sound.
std::optional<std::string> ParseCliArgs(const std::vector<std::string>& args,
                                        const std::set<std::string>& flags,
                                        const std::set<std::string>& valued, CliArgs& out);

}  // namespace velmora
