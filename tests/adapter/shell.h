#pragma once
// Shell commands for the Linux tests that set up and inspect links, namespaces and managers.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zandrel::test {

inline bool sh(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// The command's standard output.
inline std::string capture(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, p))
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

} // namespace zandrel::test
