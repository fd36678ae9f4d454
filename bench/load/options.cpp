/*
 * Turns the command line into an Options value, checking each numeric flag against a fixed range.
 * Any bad, missing or unknown flag prints the usage and ends the process with status 2, while Fail
 * ends it with status 1. After the loop the per-room machine count is settled, n is recomputed
 * from it, and the binary directory defaults to that of the running executable.
 */
#include "options.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace velquon::load {

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::cerr
        << "velquon-load: " << why << "\n"
        << "usage: velquon-load [--n N] [--rooms R] [--machines K] [--rate PUSHES_PER_S]\n"
           "                    [--rate-pushes P] [--burst B] [--reg-rounds N] [--window W]\n"
           "                    [--threads T] [--bin DIR] [--keep]\n"
           "       velquon-load --self-test [--n N] [--rooms R] [--rate PUSHES_PER_S] [--rate-pushes P]\n"
           "                    [--burst B] [--threads T] [--frames-per-write F]\n";
    std::exit(2);
}

// Parses base 10 with strtol and rejects any characters left after the number. An empty value
// parses to 0 with nothing left over, so only the range check rejects it; every flag here has a
// minimum of 1. Out-of-range longs come back clamped and fail the max check.
int intArg(const std::string& flag, const char* text, int min, int max) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!end || *end || v < min || v > max) usage("bad value for " + flag);
    return static_cast<int>(v);
}

// Falls back to the current directory when /proc/self/exe cannot be read.
std::string ownDir() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : p.parent_path().string();
}

}  // namespace

[[noreturn]] void Fail(const std::string& why) {
    std::cerr << "velquon-load: " << why << "\n";
    std::exit(1);
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string flag = argv[i];
        if (flag == "--keep") {
            o.keep = true;
            continue;
        }
        if (flag == "--self-test") {
            o.selfTest = true;
            continue;
        }
        // Every flag except the two switches takes one value, and the index is advanced past it.
        if (i + 1 >= argc) usage("missing value for " + flag);
        const char* v = argv[++i];
        if (flag == "--n")
            o.n = intArg(flag, v, 1, 60000);
        else if (flag == "--rooms")
            o.rooms = intArg(flag, v, 1, 10000);
        else if (flag == "--machines")
            o.machines = intArg(flag, v, 1, 60000);
        else if (flag == "--rate")
            o.rate = intArg(flag, v, 1, 100000);
        else if (flag == "--rate-pushes")
            o.ratePushes = intArg(flag, v, 1, 1000000);
        else if (flag == "--burst")
            o.burst = intArg(flag, v, 1, 1000000);
        else if (flag == "--reg-rounds")
            o.regRounds = intArg(flag, v, 1, 100);
        else if (flag == "--window")
            o.window = intArg(flag, v, 1, 60000);
        else if (flag == "--threads")
            o.threads = intArg(flag, v, 1, 64);
        else if (flag == "--frames-per-write")
            o.selfTestFrames = intArg(flag, v, 1, 1000);
        else if (flag == "--bin")
            o.bin = v;
        else
            usage("unknown flag " + flag);
    }
    // Only when --machines was not given: machines is n / rooms, but at least 1. The defaults 5000
    // / 50 give 100 per room, and --n 10 with 50 rooms still gives 1.
    if (o.machines == 0) o.machines = std::max(1, o.n / o.rooms);
    // This always runs, so n is rounded to whole rooms and an explicit --machines overrides --n:
    // 50 rooms with --machines 3 makes n 150, and --n 130 with 50 rooms makes n 100.
    o.n = o.rooms * o.machines;
    if (o.bin.empty()) o.bin = ownDir();
    return o;
}

}  // namespace velquon::load
