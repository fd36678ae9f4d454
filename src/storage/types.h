#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace velquon::storage {

// Per-user records.

struct RoomGroupRecord {
    std::string ID;
    std::string Name;
    std::string Type;                // "ac" or "light"
    std::vector<std::string> Rooms;  // filled by the reads only
};

struct RoomSettingRecord {
    std::string RoomNo;
    int64_t MinOnlineCount = 0;
    int64_t MinOnlineEnabled = 0;
    std::string DisableStartTime;  // HH:MM or empty
    std::string DisableEndTime;
    int64_t DisablePeriodEnabled = 0;
    int64_t Disabled = 0;
    int64_t RemoteControlDisabled = 0;
    int64_t AutoShutdownHours = 0;
};

struct KnownDeviceRecord {
    std::string EntityID;
    std::string DeviceName;
    std::string RoomNo;
};

struct SecondaryCentralRecord {
    std::string ID;
    std::string Name;
    bool Enabled = false;
    std::string IP;
    int64_t Port = 0;
};

// Shared records.

struct KnownComputerRecord {
    std::string ComputerName;
    std::string IP;        // may be empty
    int64_t LastSeen = 0;  // Unix milliseconds
    bool Imported = false;
};

// The stored account row, digest included; only the account layer sees it and it never displays it.
struct SubControlAccountRecord {
    std::string ID;
    std::string Username;
    std::string PasswordHash;
    std::string DisplayName;
    bool Enabled = false;
    int64_t CreatedAt = 0;    // Unix seconds
    int64_t LastLoginAt = 0;  // Unix seconds; 0 before the first login
    std::string LastLoginIP;  // empty before the first login
};

struct SubControlPermissions {
    std::vector<std::string> ACRooms;
    std::vector<std::string> LightRooms;
    std::vector<std::string> ACGroups;
    std::vector<std::string> LightGroups;
};

// {"acRooms":[...],"lightRooms":[...],"acGroups":[...],"lightGroups":[...]}
util::OrderedJson ToJson(const SubControlPermissions& p);

struct OperationLogRecord {
    int64_t ID = 0;
    std::string Time;
    std::string DeviceType;
    std::string RoomNo;
    std::string Operator;
    std::string Action;
    int64_t CreatedAt = 0;  // Unix seconds
};

}  // namespace velquon::storage
