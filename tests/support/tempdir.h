// Runs a test in a fresh temporary directory (the library reads and writes
// zebconfig.xml and zebtrace.log in the current directory, and tests run in
// parallel), and returns to the previous directory afterwards.
#pragma once

#include <string>

class ScopedTempDir {
public:
    ScopedTempDir();
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir &) = delete;
    ScopedTempDir &operator=(const ScopedTempDir &) = delete;

    const std::string &path() const { return path_; }
    // Writes a file (relative to the directory) with the given bytes.
    void writeFile(const std::string &name, const std::string &bytes) const;
    // Reads a file; empty when missing. exists() tells them apart.
    std::string readFile(const std::string &name) const;
    bool exists(const std::string &name) const;

private:
    std::string path_;
    std::string previous_;
};
