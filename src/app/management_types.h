#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace velquon::app {

// The remembered backend login: username, password, rememberPassword.
struct LoginCredentials {
    std::string Username;
    std::string Password;
    bool RememberPassword = false;
};

LoginCredentials LoginCredentialsFromJson(const util::Json& j);
util::OrderedJson ToJson(const LoginCredentials& c);

// A device the page remembers: entity_id, device_name, room_no.
struct KnownDevice {
    std::string EntityID;
    std::string DeviceName;
    std::string RoomNo;
};

KnownDevice KnownDeviceFromJson(const util::Json& j);
util::OrderedJson ToJson(const KnownDevice& d);
util::Json ToJson(const std::vector<KnownDevice>& list);

// One line of a computer import; the address may be empty.
struct ImportComputersInput {
    std::string ComputerName;
    std::string IP;
};

ImportComputersInput ImportComputersInputFromJson(const util::Json& j);

struct ImportComputersResult {
    bool Success = false;
    int64_t ImportedCount = 0;
    std::string Error;  // left out when empty
};

util::OrderedJson ToJson(const ImportComputersResult& r);

// The machines that one room received, each as "%03d".
struct AutoBindDetail {
    std::string RoomNo;
    std::string RoomName;
    std::vector<std::string> MachineNos;
};

// details is null when no room received a binding.
struct AutoBindResult {
    bool Success = false;
    int64_t BoundCount = 0;
    int64_t RoomCount = 0;
    std::vector<AutoBindDetail> Details;
    std::string Error;  // left out when empty
};

util::OrderedJson ToJson(const AutoBindDetail& d);
util::OrderedJson ToJson(const AutoBindResult& r);

}  // namespace velquon::app
