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
#include "config/light.h"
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

// A fresh program folder, removed at exit; in memory where there is a memory file system, since
// every input writes to the database and waiting for the disk would bound the executions.
// The database is left to close itself: its state is a static constructed after this exit handler
// is registered, so it is gone by the time the handler runs.
inline void MakeProgramDir() {
    QuietStdout();
    std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/velquon-fuzz-XXXXXX"
                                                                  : "/tmp/velquon-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    ProgramDir() = tmpl;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(ProgramDir(), ec);
    });
}

// The configuration and the light model the targets hand to what they drive.
inline config::Store& Config() {
    static config::Store store;
    return store;
}
inline config::LightModel& Light() {
    static config::LightModel model;
    return model;
}

// Two rooms with units and machines.
inline void AddRooms(config::Store& config) {
    config.UpdateRooms(
        {FuzzRoom("101", {"climate.r101"}, {"1", "2"}), FuzzRoom("102", {"climate.r102"}, {"3"})});
}

// The database in a fresh folder and the two rooms.
inline void InitCafe() {
    MakeProgramDir();
    if (!storage::Init(ProgramDir()).ok()) std::abort();
    Config().Init();
    AddRooms(Config());
}

}  // namespace velquon::fuzz
