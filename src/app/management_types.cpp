/*
 * Converts the management page's records to and from JSON. Each reader fills every field from its
 * key and uses an empty string or false when the key is missing. Each writer builds a
 * util::OrderedJson so that keys come out in a fixed order, and the result writers add "error"
 * only when its text is not empty. The device list writer turns each ordered device object into a
 * plain util::Json element of one array.
 */
#include "app/management_types.h"

namespace velquon::app {

LoginCredentials LoginCredentialsFromJson(const util::Json& j) {
    return LoginCredentials{util::GetString(j, "username").value_or(""),
                            util::GetString(j, "password").value_or(""),
                            util::GetBool(j, "rememberPassword").value_or(false)};
}

util::OrderedJson ToJson(const LoginCredentials& c) {
    util::OrderedJson j;
    j["username"] = c.Username;
    j["password"] = c.Password;
    j["rememberPassword"] = c.RememberPassword;
    return j;
}

KnownDevice KnownDeviceFromJson(const util::Json& j) {
    return KnownDevice{util::GetString(j, "entity_id").value_or(""),
                       util::GetString(j, "device_name").value_or(""),
                       util::GetString(j, "room_no").value_or("")};
}

util::OrderedJson ToJson(const KnownDevice& d) {
    util::OrderedJson j;
    j["entity_id"] = d.EntityID;
    j["device_name"] = d.DeviceName;
    j["room_no"] = d.RoomNo;
    return j;
}

// The list comes back as a plain Json array, and each ordered device object is converted on the
// way in; an empty list gives [].
util::Json ToJson(const std::vector<KnownDevice>& list) {
    util::Json out = util::Json::array();
    for (const auto& d : list) out.push_back(util::Json(ToJson(d)));
    return out;
}

ImportComputersInput ImportComputersInputFromJson(const util::Json& j) {
    return ImportComputersInput{util::GetString(j, "computerName").value_or(""),
                                util::GetString(j, "ip").value_or("")};
}

util::OrderedJson ToJson(const ImportComputersResult& r) {
    util::OrderedJson j;
    j["success"] = r.Success;
    j["importedCount"] = r.ImportedCount;
    if (!r.Error.empty()) j["error"] = r.Error;
    return j;
}

util::OrderedJson ToJson(const AutoBindDetail& d) {
    util::OrderedJson j;
    j["roomNo"] = d.RoomNo;
    j["roomName"] = d.RoomName;
    // machineNos is set to an array before the loop, so a room with no machines still writes []
    // rather than null.
    j["machineNos"] = util::OrderedJson::array();
    for (const auto& m : d.MachineNos) j["machineNos"].push_back(m);
    return j;
}

util::OrderedJson ToJson(const AutoBindResult& r) {
    util::OrderedJson j;
    j["success"] = r.Success;
    j["boundCount"] = r.BoundCount;
    j["roomCount"] = r.RoomCount;
    // An empty Details writes null; otherwise each detail keeps its place in the array.
    if (r.Details.empty()) {
        j["details"] = nullptr;
    } else {
        j["details"] = util::OrderedJson::array();
        for (const auto& d : r.Details) j["details"].push_back(ToJson(d));
    }
    if (!r.Error.empty()) j["error"] = r.Error;
    return j;
}

}  // namespace velquon::app
