// The light-settings and light-room readers on any pushed JSON, and the look-ups that follow a
// reading.

#include "config/light.h"
#include "fuzz/fuzz_env.h"
#include "util/json.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velquon::fuzz::InitCafe();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace config = velquon::config;
    config::LightModel& light = velquon::fuzz::Light();
    auto parsed = velquon::util::ParseJson(velquon::fuzz::AsText(data, size));
    if (!parsed) return 0;
    const velquon::util::Json& j = *parsed;

    light.UpdateLightSettings(j);
    auto settings = light.GetLightSettings();
    for (std::size_t n = 0; n <= 7; n++) {
        config::ColSettingsForCount(*settings, n);
        config::ColSettingsOfSize(*settings, n);
    }
    // A room list as pushed, or the member of an object holding one.
    const velquon::util::Json* list = j.is_array() ? &j : velquon::util::GetArray(j, "rooms");
    if (list) {
        light.UpdateLightRooms(*list);
        const auto rooms = light.GetLightRooms();
        for (const auto& room : *rooms) {
            light.GetLightRoomEntityIDs(room.RoomNo);
            light.IsLightRoomHasLightOn(room.RoomNo);
            for (const auto& d : room.Devices) {
                light.GetLightSwitchName(d.EntityID);
                light.IsLightPhysicalPanelDisabled(d.EntityID);
                light.FindLightRoomByEntityID(d.EntityID);
            }
        }
        light.GetLightMachineToRoom();
    }
    return 0;
}
