/*
 * Helpers for the updater tests: TempFolder makes a unique folder with mkdtemp and deletes it
 * recursively when destroyed, the free functions read, write, stat and split files by raw path,
 * and BinDir finds built programs through an environment variable or else beside the running
 * executable.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace velquon::testfiles {

// A fresh folder under the system's temporary folder, removed with its content.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp fills the trailing XXXXXX in place, so the pattern has to be a mutable local
        // string.
        std::string pattern = (std::filesystem::path("/tmp") / "velquon-updater-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    {
        // The inner scope closes the stream, flushing the bytes, before chmod sets the mode.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ::chmod(path.c_str(), mode);
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // Keeps permission, setuid, setgid and sticky bits and drops the file type; 0 also means lstat
    // failed.
    return st.st_mode & 07777;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

using velquon::testing::WaitUntil;

// Where the build put its programs.
inline std::string BinDir() {
    const char* dir = std::getenv("VELQUON_BIN_DIR");
    if (dir && *dir) return dir;
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

}  // namespace velquon::testfiles
