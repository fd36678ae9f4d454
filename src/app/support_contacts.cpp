#include "app/app.h"
#include "app/page_operations.h"
#include "app/weather.h"
#include "app/web_answers.h"
#include "app/web_fetch.h"
#include "logger/logger.h"

namespace velquon::app {

std::vector<config::SupportContact> App::GetSupportContacts() {
    try {
        const WebServices services = weather_->webServices();
        bool bodyFailed = false;
        auto res = fetchOnWork(
            *work_,
            getRequest(backendHttpBase() + "/api/support/contacts", services, services.contactsTimeout),
            &bodyFailed);
        if (!res) {
            if (bodyFailed) {
                logger::Error("读取响应失败");
            } else {
                logger::Error("获取技术支持联系人失败", util::Json{{"error", res.message()}});
            }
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

void addSupportContactOperations(PageOperationTable& t) {
    t["GetSupportContacts"] = NetworkOperation([](App& a, const util::Json&) {
        util::Json out = util::Json::array();
        for (const auto& c : a.GetSupportContacts()) out.push_back(util::Json(config::ToJson(c)));
        return out;
    });
}

}  // namespace velquon::app
