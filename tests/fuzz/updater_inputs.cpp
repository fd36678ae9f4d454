// What the update path takes from outside: the updater program's process-id argument, the
// offered version that names the download, and the offered digest compared with the file's.

#include <string>

#include "fuzz/fuzz_env.h"
#include "updater/updater.h"
#include "util/digest.h"

// The updater program is one source file of its own; its argument reader is taken as it is.
#define main updater_main
#include "cmd/updater/main.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(velquon::fuzz::AsText(data, size));

    parsePid(text.c_str());

    std::string name = velquon::updater::DownloadFileName(text);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        __builtin_trap();
    }

    // The first line is the offered digest, the rest the downloaded bytes.
    auto nl = text.find('\n');
    std::string offered = text.substr(0, nl);
    std::string body = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    for (auto algorithm : {velquon::util::DigestAlgorithm::Sha256, velquon::util::DigestAlgorithm::Md5}) {
        velquon::util::Hasher hasher(algorithm);
        hasher.Update(body);
        velquon::util::EqualsIgnoreCase(hasher.HexDigest(), offered);
    }
    return 0;
}
