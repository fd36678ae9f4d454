/*
 * Serves the page's device list, read from device::Manager and shaped into JSON. A refresh is only
 * requested from the backend over the link; the new list arrives by another path.
 */
#include "app/devices.h"

#include "app/app.h"
#include "app/operation_edge.h"
#include "app/page_operations.h"
#include "backend/client.h"
#include "device/manager.h"
#include "logger/logger.h"

namespace velquon::app {

namespace {

util::Json listOrNull(const std::vector<std::string>& list) {
    // An empty mode list becomes JSON null, not an empty array.
    return list.empty() ? util::Json() : util::Json(list);
}

util::Json deviceJson(const device::Device& d) {
    const auto& a = d.Attributes;
    // OrderedJson keeps the keys in the order written here for the page.
    util::OrderedJson attributes;
    attributes["temperature"] = util::OrderedNumber(a.Temperature);
    attributes["current_temperature"] = util::OrderedNumber(a.CurrentTemperature);
    attributes["hvac_mode"] = a.HvacMode;
    attributes["hvac_modes"] = util::OrderedJson(listOrNull(a.HvacModes));
    attributes["fan_mode"] = a.FanMode;
    attributes["fan_modes"] = util::OrderedJson(listOrNull(a.FanModes));
    util::OrderedJson j;
    j["entityId"] = d.EntityID;
    j["name"] = d.Name;
    j["state"] = d.State;
    j["attributes"] = std::move(attributes);
    return util::Json(j);
}

}  // namespace

Devices::Devices(device::Manager& devices, backend::Client* link) : devices_(devices), link_(link) {}

SaveResult Devices::RequestDevices() {
    logger::Info("主动请求设备列表");
    // Send is tried only while connected; a closed link and a failed send both report the same
    // link-down failure, and Ok only means the request went out.
    if (!link_->IsConnected() || !link_->Send(util::Json{{"type", "get_devices"}})) {
        logger::Warn("请求设备列表失败: WebSocket未连接");
        return SaveResult::Fail(kLinkDown);
    }
    return SaveResult::Ok();
}

util::Json Devices::GetDevices() {
    util::Json out = util::Json::array();
    for (const auto& d : devices_.GetAll()) out.push_back(deviceJson(d));
    return out;
}

void addDeviceOperations(PageOperationTable& t) {
    t["RequestDevices"] = [](App& a, const util::Json&) { return ToJson(a.devices().RequestDevices()); };
    t["GetDevices"] = [](App& a, const util::Json&) { return a.devices().GetDevices(); };
}

}  // namespace velquon::app
