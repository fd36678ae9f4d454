#pragma once

#include <memory>

#include "app/management_types.h"
#include "app/types.h"
#include "util/thread_annotations.h"

namespace velquon::platform {
class SecretStore;
}

namespace velquon::app {

// The remembered login: the user name, and the password only when the user chose to remember it,
// kept protected by the secret store.
class Credentials {
public:
    explicit Credentials(std::unique_ptr<platform::SecretStore> secrets);
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    SaveResult SaveLoginCredentials(const LoginCredentials& credentials) EXCLUDES(credentialsMu_);
    LoginCredentials GetLoginCredentials() EXCLUDES(credentialsMu_);
    SaveResult ClearLoginCredentials() EXCLUDES(credentialsMu_);

private:
    const std::unique_ptr<platform::SecretStore> secrets_;
    // Keeps the three operations from interleaving; it guards no member.
    util::Mutex credentialsMu_;
};

}  // namespace velquon::app
