#pragma once

#include <string>

#include "util/json.h"

namespace velquon::backend {

// What the link hands on of the backend's messages. Every call comes on the link's dispatch
// thread, one at a time in arrival order, without any lock of the link held. The pushes take the
// whole message as it arrived: its `data` may be missing or of any kind.
class PushHandler {
public:
    virtual ~PushHandler() = default;

    virtual void handleDevices(const util::Json& msg) = 0;
    virtual void handleConfig(const util::Json& msg) = 0;
    virtual void handleStateUpdate(const util::Json& msg) = 0;
    virtual void handleLightSettings(const util::Json& msg) = 0;
    virtual void handleLightRooms(const util::Json& msg) = 0;
    virtual void handleVersionPush(const util::Json& msg) = 0;
    // The answer to a version check.
    virtual void handleUpdateAvailable(const util::Json& msg) = 0;
    // A config_update whose update_type is support_contacts_refresh.
    virtual void handleSupportContactsRefresh(const util::Json& msg) = 0;
    // The backend stored the air-conditioning settings; message is its text, empty when it gave none.
    virtual void handleAcSettingsSaved(const std::string& message) = 0;
    // The account logged in elsewhere; the link is closed and reported down by then.
    virtual void handleKicked(const std::string& message) = 0;
    // Disconnect's clean-up, after the message being handled and before the user-data hook: what
    // the login session's pushes left goes.
    virtual void handleDisconnect() = 0;
};

}  // namespace velquon::backend
