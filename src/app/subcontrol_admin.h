#pragma once

#include <string>

#include "app/types.h"
#include "util/json.h"

namespace velquon::server {
class SubControlServer;
}

namespace velquon::app {

// The page's administration of the sub-control terminals: whether they may connect and from where,
// the terminals connected now, and their accounts and permissions. Each setting is stored and
// applied to the running server at once.
class SubControlAdmin {
public:
    explicit SubControlAdmin(server::SubControlServer* subServer);
    SubControlAdmin(const SubControlAdmin&) = delete;
    SubControlAdmin& operator=(const SubControlAdmin&) = delete;

    util::Json GetSubControlConfig();
    SaveResult SetSubControlEnabled(bool enabled);
    SaveResult AddSubControlIP(const std::string& ip);
    SaveResult RemoveSubControlIP(const std::string& ip);
    util::Json GetSubControlClients();
    SaveResult KickSubControlClient(const std::string& ip);
    util::Json CreateSubControlAccount(const util::Json& params);
    SaveResult UpdateSubControlAccount(const util::Json& params);
    SaveResult UpdateSubControlAccountPassword(const util::Json& params);
    SaveResult DeleteSubControlAccount(const std::string& id);
    util::Json ListSubControlAccounts();
    util::Json GetSubControlAccount(const std::string& id);
    SaveResult SetSubControlAccountPermissions(const util::Json& params);

    // Applies the stored settings to the server; start-up calls it once the server runs.
    void loadSubControlConfig();

private:
    SaveResult saveSubControlIPs();
    SaveResult storeSubControlSetting(const std::string& key, const std::string& value);

    server::SubControlServer* const subServer_;
};

}  // namespace velquon::app
