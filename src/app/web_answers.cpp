/*
 * Reads the JSON bodies of outside answers into the program's types. Each field is read through
 * util getters with a fallback, so a missing or mistyped field gives an empty value or zero
 * instead of an error. DecodeAnswerObject is the single gate that rejects malformed text; the
 * readers after it take an object and only pick fields. City names lose one trailing 市, and
 * city-search entries are reshaped for display.
 */
#include "app/web_answers.h"

namespace velquon::app {

namespace {

// Caps how many matches CitiesOfAnswer returns.
constexpr std::size_t kMaxCityMatches = 10;
constexpr std::string_view kCitySuffix = "市";

// Compares bytes at the tail and removes at most one suffix. A name that is exactly the suffix
// becomes empty.
std::string cutCitySuffix(std::string name) {
    if (name.size() >= kCitySuffix.size() &&
        name.compare(name.size() - kCitySuffix.size(), kCitySuffix.size(), kCitySuffix) == 0) {
        name.resize(name.size() - kCitySuffix.size());
    }
    return name;
}

// "a, b, c" -> "c (a)"; a description without ", " is the name itself.
std::string cityDisplayName(const std::string& description) {
    // Example: "x, y, z" splits into x, y, z and becomes "z (x)"; middle parts are dropped. An
    // empty description yields one empty part and so an empty name.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto at = description.find(", ", start);
        if (at == std::string::npos) {
            parts.push_back(description.substr(start));
            break;
        }
        parts.push_back(description.substr(start, at - start));
        // Skips both characters of the ", " separator.
        start = at + 2;
    }
    if (parts.size() == 1) return parts[0];
    return parts.back() + " (" + parts.front() + ")";
}

}  // namespace

util::Result<util::Json> DecodeAnswerObject(std::string_view body) {
    std::size_t offset = 0;
    auto json = util::ParseJson(body, offset);
    // offset is filled by ParseJson, so the message points to where parsing stopped.
    if (!json) return util::Error::Failed("invalid JSON at offset " + std::to_string(offset));
    if (!json->is_object()) return util::Error::Failed("not an object");
    return std::move(*json);
}

std::string CityOfGeoAnswer(const util::Json& body) {
    return cutCitySuffix(util::GetString(body, "city").value_or(""));
}

WeatherResult WeatherOfAnswer(const util::Json& body) {
    WeatherResult w;
    if (const util::Json* info = util::GetObject(body, "cityInfo")) {
        w.City = cutCitySuffix(util::GetString(*info, "city").value_or(""));
    }
    if (const util::Json* data = util::GetObject(body, "data")) {
        w.Temp = util::GetString(*data, "wendu").value_or("");
        const util::Json* forecast = util::GetArray(*data, "forecast");
        // Only the first forecast entry supplies Text. An empty array or a non-object first entry
        // leaves Text empty.
        if (forecast && !forecast->empty() && (*forecast)[0].is_object()) {
            w.Text = util::GetString((*forecast)[0], "type").value_or("");
        }
    }
    return w;
}

std::vector<CityMatch> CitiesOfAnswer(const util::Json& body) {
    std::vector<CityMatch> out;
    const util::Json* data = util::GetObject(body, "data");
    if (!data) return out;
    // Members are taken in the JSON's own order: each key is a city code and its string value a
    // description. Non-string values are skipped and do not count toward the ten.
    for (auto it = data->begin(); it != data->end() && out.size() < kMaxCityMatches; ++it) {
        if (!it->is_string()) continue;
        out.push_back({cityDisplayName(it->get<std::string>()), it.key()});
    }
    return out;
}

std::vector<config::SupportContact> ContactsOfAnswer(const util::Json& body) {
    std::vector<config::SupportContact> out;
    // A missing, non-numeric or different code yields no contacts, even if data is present.
    if (util::GetNumber(body, "code") != 1.0) return out;
    const util::Json* data = util::GetArray(body, "data");
    if (!data) return out;
    for (const auto& el : *data) {
        if (!el.is_object()) continue;
        // A missing id becomes 0 and missing text fields become empty strings.
        out.push_back({util::GetInt(el, "id").value_or(0), util::GetString(el, "region").value_or(""),
                       util::GetString(el, "name").value_or(""), util::GetString(el, "wechat").value_or(""),
                       util::GetString(el, "phone").value_or("")});
    }
    return out;
}

LoginAnswer ReadLoginAnswer(const util::Json& body) {
    LoginAnswer a;
    // On refusal, only message is filled; token stays empty and accepted false.
    if (util::GetNumber(body, "code") != 1.0) {
        a.message = util::GetString(body, "msg").value_or("");
        return a;
    }
    a.accepted = true;
    // When data or userinfo is absent, an empty object stands in, so the reads below fall back to
    // their defaults.
    util::Json userinfo = util::Json::object();
    if (const util::Json* data = util::GetObject(body, "data")) {
        if (const util::Json* u = util::GetObject(*data, "userinfo")) userinfo = *u;
    }
    a.token = util::GetString(userinfo, "token").value_or("");
    a.nickname = util::GetString(userinfo, "nickname");
    // All five keys are always present in user, set to null where userinfo lacks them.
    for (const char* key : {"id", "username", "nickname", "mobile", "avatar"}) {
        const util::Json* v = util::GetMember(userinfo, key);
        a.user[key] = v ? *v : util::Json();
    }
    return a;
}

}  // namespace velquon::app
