// Helpers shared by the stand-in's own tests.
#pragma once

#include <string>
#include <vector>

// The stand-in's log lines as one text, a line each, for a readable failure.
inline std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (auto &x : v)
        s += x + "\n";
    return s;
}
