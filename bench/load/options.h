#pragma once

#include <cstdint>
#include <string>

namespace velquon::load {

// The ports of the load's own network namespace.
constexpr uint16_t kBackendWsPort = 7272;
constexpr uint16_t kBackendHttpPort = 7280;
constexpr uint16_t kControlPort = 7290;
constexpr uint16_t kClientWsPort = 7001;
constexpr uint16_t kBridgePort = 7300;
constexpr const char* kBridgeToken = "load-bridge-token";

struct Options {
    int n = 5000;
    int rooms = 50;
    int machines = 0;  // per room; from n / rooms when not given
    int rate = 200;
    int ratePushes = 1000;
    int burst = 2000;
    int regRounds = 3;
    int window = 200;
    int threads = 4;
    std::string bin;
    bool keep = false;
    // Measures the load program's own ceiling: a forked sender in place of the controller.
    bool selfTest = false;
    int selfTestFrames = 8;  // frames the sender writes to one connection at a time
};

// The options of the command line; a bad one ends the program with its usage.
Options ParseOptions(int argc, char** argv);

[[noreturn]] void Fail(const std::string& why);

}  // namespace velquon::load
