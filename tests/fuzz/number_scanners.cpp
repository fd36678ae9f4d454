// The number scanners of automatic binding, on any text (computer names, room names).

#include "app/number_scan.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = velquon::fuzz::AsText(data, size);
    int64_t n = velquon::app::extractNumber(text);
    if (n < 0) __builtin_trap();
    for (int64_t v : velquon::app::extractNumberRange(text)) {
        if (v <= 0) __builtin_trap();
    }
    return 0;
}
