// Both UDP requests: a client PC's discovery datagram and a terminal's.

#include "fuzz/fuzz_env.h"
#include "server/datagrams.h"

// Runs once before any input: the discovery reply reads the shared configuration, so the database
// and its two rooms must exist first.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velquon::fuzz::InitCafe();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(velquon::fuzz::AsText(data, size));
    auto localIP = [] { return std::string("192.0.2.10"); };
    // The flag argument is true only for inputs longer than 1024 bytes, so inputs of both sizes
    // reach both of its values.
    velquon::server::ClientDiscoveryReply(velquon::fuzz::Config(), text, size > 1024, "127.0.0.9:40000", 7001,
                                          localIP);
    velquon::server::IsDiscoveryRequest(text);
    return 0;
}
