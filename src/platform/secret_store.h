#pragma once

#include <string>

#include "util/result.h"

namespace velquon::platform {

// Keeps small secrets (the remembered login password) unreadable to other users of the machine.
// Both operations may be called from any thread.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The protected text form of a value. Fails rather than ever answering the value in the clear.
    virtual util::Result<std::string> Protect(const std::string& plain) = 0;
    // The value of a protected text. A text without the protected form's prefix is answered as it is,
    // so values stored in plain form still read; a text with the prefix that cannot be opened fails.
    virtual util::Result<std::string> Unprotect(const std::string& text) = 0;
};

}  // namespace velquon::platform
