/*
 * Fetches the support-contact list from the backend's HTTP service and registers the weather and
 * support-contact page operations. GetSupportContacts builds a GET request with the web-service
 * settings taken from Weather, runs it on the work pool, decodes the answer and converts it to
 * contacts. Every failure is logged and yields an empty list.
 */
#include "app/support_contacts.h"

#include <utility>

#include "app/app.h"
#include "app/page_operations.h"
#include "app/weather.h"
#include "app/web_answers.h"
#include "app/web_fetch.h"
#include "logger/logger.h"

namespace velquon::app {

SupportContacts::SupportContacts(util::ThreadPool* work, Weather* weather, std::string backendHttpBase)
    : work_(work), weather_(weather), backendHttpBase_(std::move(backendHttpBase)) {}

std::vector<config::SupportContact> SupportContacts::GetSupportContacts() {
    try {
        // The settings are read on each call, so a change applies from the next fetch.
        const WebServices services = weather_->webServices();
        bool bodyFailed = false;
        auto res = fetchOnWork(
            *work_,
            getRequest(backendHttpBase_ + "/api/support/contacts", services, services.contactsTimeout),
            &bodyFailed);
        if (!res) {
            // bodyFailed separates a failure reading the response body from a failed request.
            if (bodyFailed) {
                logger::Error("读取响应失败");
            } else {
                logger::Error("获取技术支持联系人失败", util::Json{{"error", res.message()}});
            }
            // An empty list is returned on failure, so the page cannot tell a failure from having
            // no contacts.
            return {};
        }
        auto body = DecodeAnswerObject(res->body);
        if (!body) {
            logger::Error("解析联系人数据失败");
            return {};
        }
        return ContactsOfAnswer(*body);
    } catch (const std::exception& e) {
        logger::Error("获取技术支持联系人失败", util::Json{{"error", e.what()}});
        return {};
    }
}

void addWeatherOperations(PageOperationTable& t) {
    // GetWeather and SearchCities are wrapped in NetworkOperation, while SetWeatherCity is
    // registered as a plain operation.
    t["GetWeather"] = NetworkOperation(
        [](App& a, const util::Json&) { return util::Json(ToJson(a.weather().GetWeather())); });
    t["SetWeatherCity"] = [](App& a, const util::Json& args) {
        return ToJson(a.weather().SetWeatherCity(ArgString(args, 0), ArgString(args, 1)));
    };
    t["SearchCities"] = NetworkOperation([](App& a, const util::Json& args) {
        util::Json out = util::Json::array();
        for (const auto& c : a.weather().SearchCities(ArgString(args, 0)))
            out.push_back(util::Json(ToJson(c)));
        return out;
    });
}

void addSupportContactOperations(PageOperationTable& t) {
    // Each contact becomes an array element via config::ToJson. The array is empty when the fetch
    // failed.
    t["GetSupportContacts"] = NetworkOperation([](App& a, const util::Json&) {
        util::Json out = util::Json::array();
        for (const auto& c : a.supportContacts().GetSupportContacts())
            out.push_back(util::Json(config::ToJson(c)));
        return out;
    });
}

}  // namespace velquon::app
