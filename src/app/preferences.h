/*
 * Declares the page's preference operations: machine totals, card columns, room orders per page
 * type, UI settings, per-room mode cache and known devices. Getters return plain values and
 * setters a SaveResult; the class holds no data, so each call goes straight to the config or
 * storage layer.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/management_types.h"
#include "app/types.h"

namespace velquon::app {

// What the page remembers of the user's choices: machine totals, card columns, room orders, UI
// settings, each room's last mode and the known devices.
class Preferences {
public:
    Preferences() = default;
    // Not copyable; the page operations reach it by reference through a.preferences().
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    SaveResult SetClientsTotal(int64_t total);
    int64_t GetLightClientsTotal();
    SaveResult SetLightClientsTotal(int64_t total);
    int64_t GetCardColumns();
    SaveResult SetCardColumns(int64_t columns);
    std::vector<std::string> GetRoomOrder();
    SaveResult SaveRoomOrder(const std::vector<std::string>& order);
    std::vector<std::string> GetRoomOrderByType(const std::string& pageType);
    SaveResult SaveRoomOrderByType(const std::string& pageType, const std::vector<std::string>& order);
    std::string GetUISetting(const std::string& key);
    std::map<std::string, std::string> GetAllUISettings();
    SaveResult SaveUISetting(const std::string& key, const std::string& value);
    std::map<std::string, std::string> GetRoomModeCache();
    SaveResult SaveRoomModeCache(const std::string& roomNo, const std::string& mode);
    SaveResult SaveAllRoomModeCache(const std::map<std::string, std::string>& modes);
    std::vector<KnownDevice> GetKnownDevices();
    SaveResult SaveKnownDevices(const std::vector<KnownDevice>& devices);
};

}  // namespace velquon::app
