#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "platform/secret_store.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace velquon::platform {

// The folder of the key file by default: the effective user's home directory from the password
// database + "/.config/velquon".
util::Result<std::filesystem::path> DefaultSecretDirectory();

// AES-256-GCM with a random 32-byte key kept in <directory>/secret.key. The folder is made 0700 and
// the key file 0600, created exclusively; before each use both must belong to the effective user
// and give no access to group or others, else the operation fails. Each value gets a fresh
// 12-byte nonce. Text form: "v1:" + base64(nonce | ciphertext | tag).
class KeyFileSecretStore final : public SecretStore {
public:
    static constexpr const char* kPrefix = "v1:";
    static constexpr const char* kKeyFileName = "secret.key";

    // An empty directory means DefaultSecretDirectory().
    explicit KeyFileSecretStore(std::filesystem::path directory = {});

    util::Result<std::string> Protect(const std::string& plain) override;
    util::Result<std::string> Unprotect(const std::string& text) override;

    // The folder in use (empty when the default could not be found).
    const std::filesystem::path& Directory() const { return directory_; }

private:
    util::Result<std::string> loadKey(bool create);

    std::filesystem::path directory_;
    std::string directoryError_;
    util::Mutex mu_;  // one key creation at a time within the process; it guards no member
};

}  // namespace velquon::platform
