/*
 * Turns sub-control permissions into a JSON object holding one array each for AC rooms, light
 * rooms, AC groups and light groups.
 */
#include "storage/types.h"

namespace velquon::storage {

util::OrderedJson ToJson(const SubControlPermissions& p) {
    util::OrderedJson out = util::OrderedJson::object();
    out["acRooms"] = p.ACRooms;
    out["lightRooms"] = p.LightRooms;
    out["acGroups"] = p.ACGroups;
    out["lightGroups"] = p.LightGroups;
    return out;
}

}  // namespace velquon::storage
