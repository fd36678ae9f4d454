#pragma once

// What every fuzz target sets up once: a quiet standard output (the log goes there) and a
// program folder with the database and a small cafe in the configuration.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "storage/database.h"

namespace velquon::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline void QuietStdout() {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        ::dup2(null, 1);
        ::close(null);
    }
}

inline std::string& ProgramDir() {
    static std::string dir;
    return dir;
}

inline config::Room FuzzRoom(const std::string& no, std::vector<std::string> devices,
                             std::vector<std::string> machines) {
    config::Room r;
    r.RoomNo = no;
    r.RoomName = "包间" + no;
    r.MinTemp = 17;
    r.MaxTemp = 29;
    r.DefaultTemp = 24;
    r.Mode = "cool";
    r.Fan = "auto";
    r.AllowClientControl = true;
    for (auto& d : devices) r.Devices.push_back({d, d + " unit"});
    r.Machines = std::move(machines);
    return r;
}

// The database in a fresh folder (removed at exit) and two rooms with units and machines.
inline void InitCafe() {
    QuietStdout();
    char tmpl[] = "/tmp/velquon-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    ProgramDir() = tmpl;
    std::atexit([] {
        storage::Close();
        std::error_code ec;
        std::filesystem::remove_all(ProgramDir(), ec);
    });
    if (!storage::Init(ProgramDir()).ok()) std::abort();
    config::Init();
    config::UpdateRooms({FuzzRoom("101", {"climate.r101"}, {"1", "2"}),
                         FuzzRoom("102", {"climate.r102"}, {"3"})});
}

}  // namespace velquon::fuzz
