// A scratch directory for test configuration files, removed with its files
// when the test ends.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

class TempFiles {
public:
    TempFiles()
    {
        char tmpl[] = "/tmp/rf_bist_core.XXXXXX";
        const char *made = mkdtemp(tmpl);
        dir_ = made ? made : "/tmp";
    }
    ~TempFiles()
    {
        for (const std::string &f : files_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    TempFiles(const TempFiles &) = delete;
    TempFiles &operator=(const TempFiles &) = delete;

    // Writes text to a file of that name in the directory; returns its path.
    std::string write(const std::string &name, const std::string &text)
    {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        files_.push_back(path);
        return path;
    }
    // A path in the directory that holds no file.
    std::string missing(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    std::vector<std::string> files_;
};
