#pragma once

// The bodies of the HTTP answers the program reads (backend login and contacts, geolocation,
// weather, city search), apart from their requests. Nothing here throws on outside text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/weather_types.h"
#include "config/config.h"
#include "util/json.h"
#include "util/result.h"

namespace velquon::app {

// The body as a JSON object; otherwise "invalid JSON at offset N" or "not an object".
util::Result<util::Json> DecodeAnswerObject(std::string_view body);

// The city the geolocation service names, without its "市"; empty when it names none.
std::string CityOfGeoAnswer(const util::Json& body);
// Empty members where the answer lacks them.
WeatherResult WeatherOfAnswer(const util::Json& body);
// At most ten, as the page shows them: "district (province)".
std::vector<CityMatch> CitiesOfAnswer(const util::Json& body);
// None unless the answer's code is 1.
std::vector<config::SupportContact> ContactsOfAnswer(const util::Json& body);

struct LoginAnswer {
    bool accepted = false;                // the answer's code is 1
    std::string token;                    // empty when the answer carries none
    std::optional<std::string> nickname;  // the user's nickname as text, when there is one
    util::Json user = util::Json::object();  // id, username, nickname, mobile, avatar (null when absent)
    std::string message;                  // a refusal's "msg"
};
LoginAnswer ReadLoginAnswer(const util::Json& body);

}  // namespace velquon::app
