#include "app/weather.h"

#include <array>
#include <utility>

#include "app/app.h"
#include "app/page_operations.h"
#include "app/web_answers.h"
#include "app/web_fetch.h"
#include "config/user_data.h"
#include "logger/logger.h"
#include "util/clock.h"
#include "util/executor.h"
#include "util/text.h"
#include "util/url.h"

namespace velquon::app {

namespace {

constexpr auto kWeatherCacheTtl = std::chrono::seconds(300);

struct KnownCity {
    std::string_view name;
    std::string_view code;
};

constexpr std::array<KnownCity, 47> kKnownCities{{
    {"北京", "101010100"},   {"上海", "101020100"}, {"天津", "101030100"},     {"重庆", "101040100"},
    {"哈尔滨", "101050101"}, {"长春", "101060101"}, {"沈阳", "101070101"},     {"大连", "101070201"},
    {"石家庄", "101090101"}, {"太原", "101100101"}, {"呼和浩特", "101080101"}, {"济南", "101120101"},
    {"青岛", "101120201"},   {"南京", "101190101"}, {"苏州", "101190401"},     {"无锡", "101190201"},
    {"常州", "101191101"},   {"杭州", "101210101"}, {"宁波", "101210401"},     {"温州", "101210701"},
    {"合肥", "101220101"},   {"福州", "101230101"}, {"厦门", "101230201"},     {"南昌", "101240101"},
    {"武汉", "101200101"},   {"长沙", "101250101"}, {"广州", "101280101"},     {"深圳", "101280601"},
    {"东莞", "101281601"},   {"佛山", "101280800"}, {"珠海", "101280701"},     {"成都", "101270101"},
    {"贵阳", "101260101"},   {"昆明", "101290101"}, {"西安", "101110101"},     {"兰州", "101160101"},
    {"银川", "101170101"},   {"西宁", "101150101"}, {"乌鲁木齐", "101130101"}, {"拉萨", "101140101"},
    {"海口", "101310101"},   {"南宁", "101300101"}, {"郑州", "101180101"},     {"洛阳", "101180901"},
    {"开封", "101180801"},   {"绵阳", "101270401"}, {"德阳", "101272001"},
}};

// The weather code of the city that the geolocation service places this machine in; empty on any
// failure, silently.
std::string locateCityCode(util::ThreadPool& pool, const WebServices& services) {
    auto res = fetchOnWork(pool, getRequest(services.geoLocation + "/json/?lang=zh-CN&fields=city", services,
                                            services.requestTimeout));
    if (!res) return "";
    auto body = DecodeAnswerObject(res->body);
    if (!body) return "";
    std::string city = CityOfGeoAnswer(*body);
    if (city.empty()) return "";
    std::string code = LookupCityCode(city);
    if (!code.empty()) logger::Info("IP定位城市", util::Json{{"city", city}, {"code", code}});
    return code;
}

}  // namespace

util::OrderedJson ToJson(const WeatherResult& w) {
    util::OrderedJson j;
    j["city"] = w.City;
    j["temp"] = w.Temp;
    j["text"] = w.Text;
    return j;
}

util::OrderedJson ToJson(const CityMatch& c) {
    util::OrderedJson j;
    j["name"] = c.Name;
    j["code"] = c.Code;
    return j;
}

std::string LookupCityCode(std::string_view name) {
    for (const auto& c : kKnownCities) {
        if (c.name == name) return std::string(c.code);
    }
    return "";
}

Weather::Weather(util::ThreadPool& work, std::function<void()> pushToTerminals)
    : work_(work), pushToTerminals_(std::move(pushToTerminals)) {}

void Weather::setWebServices(WebServices services) {
    std::lock_guard lock(weatherMu_);
    webServices_ = std::move(services);
}

WebServices Weather::webServices() const {
    std::lock_guard lock(weatherMu_);
    return webServices_;
}

WeatherResult Weather::GetWeather() {
    try {
        WebServices services;
        uint64_t generation = 0;
        {
            std::lock_guard lock(weatherMu_);
            if (!weatherCache_.result.City.empty() &&
                util::SteadyNow() - weatherCache_.storedAt < kWeatherCacheTtl) {
                return weatherCache_.result;
            }
            services = webServices_;
            generation = weatherGeneration_;
        }

        std::string code = config::GetWeatherCity();
        if (code.empty()) code = locateCityCode(work_, services);
        if (code.empty()) code = kDefaultWeatherCityCode;

        auto res =
            fetchOnWork(work_, getRequest(services.weather + "/api/weather/city/" + util::PercentEncode(code),
                                          services, services.requestTimeout));
        if (!res) {
            logger::Error("获取天气失败", util::Json{{"error", res.message()}});
            return {};
        }
        auto body = DecodeAnswerObject(res->body);
        if (!body) {
            logger::Error("解析天气数据失败", util::Json{{"error", body.message()}});
            return {};
        }
        WeatherResult w = WeatherOfAnswer(*body);
        if (!w.City.empty()) {
            std::lock_guard lock(weatherMu_);
            // A city chosen meanwhile emptied the cache; this answer belongs to the old one.
            if (generation == weatherGeneration_) weatherCache_ = {w, util::SteadyNow()};
        }
        logger::Info("获取天气", util::Json{{"city", w.City}, {"temp", w.Temp}, {"text", w.Text}});
        return w;
    } catch (const std::exception& e) {
        logger::Error("获取天气失败", util::Json{{"error", e.what()}});
        return {};
    }
}

SaveResult Weather::SetWeatherCity(const std::string& name, const std::string& code) {
    try {
        if (auto s = config::SetWeatherCity(code, name); !s) {
            logger::Error("设置天气城市失败", util::Json{{"error", s.message()}});
            return SaveResult::Fail(s.message());
        }
        {
            std::lock_guard lock(weatherMu_);
            weatherCache_ = {};
            weatherGeneration_++;
        }
        logger::Info("设置天气城市", util::Json{{"cityName", name}, {"cityCode", code}});
        refreshWeatherInBackground();
        return SaveResult::Ok();
    } catch (const std::exception& e) {
        logger::Error("设置天气城市失败", util::Json{{"error", e.what()}});
        return SaveResult::Fail(e.what());
    }
}

// The fetch may outlast shutdown (the work pool is joined last); only the push to the terminals
// needs the sub-control server, so only it is fenced.
void Weather::refreshWeatherInBackground() {
    work_.Post([this] {
        auto enter = [this] {
            std::lock_guard lock(weatherTasksMu_);
            if (weatherTasksClosed_) return false;
            weatherTasksActive_++;
            return true;
        };
        {
            std::lock_guard lock(weatherTasksMu_);
            if (weatherTasksClosed_) return;
        }
        GetWeather();
        if (!enter()) return;
        struct Leave {
            Weather* weather;
            ~Leave() {
                std::lock_guard lock(weather->weatherTasksMu_);
                weather->weatherTasksActive_--;
                weather->weatherTasksCv_.notify_all();
            }
        } leave{this};
        pushToTerminals_();
    });
}

void Weather::closeWeatherTasks() {
    std::unique_lock lock(weatherTasksMu_);
    weatherTasksClosed_ = true;
    weatherTasksCv_.wait(lock, [this] { return weatherTasksActive_ == 0; });
}

std::vector<CityMatch> Weather::SearchCities(const std::string& text) {
    try {
        std::string query(util::TrimSpace(text));
        if (query.empty()) return {};
        WebServices services;
        {
            std::lock_guard lock(weatherMu_);
            services = webServices_;
        }
        auto res = fetchOnWork(
            work_, getRequest(services.citySearch + "/city/like?source=pc&city=" + util::PercentEncode(query),
                              services, services.requestTimeout));
        if (!res) {
            logger::Error("搜索城市失败", util::Json{{"error", res.message()}});
            return {};
        }
        auto body = DecodeAnswerObject(res->body);
        if (!body) {
            logger::Error("解析城市数据失败", util::Json{{"error", body.message()}});
            return {};
        }
        return CitiesOfAnswer(*body);
    } catch (const std::exception& e) {
        logger::Error("搜索城市失败", util::Json{{"error", e.what()}});
        return {};
    }
}

void App::setWebServices(WebServices services) { weather_->setWebServices(std::move(services)); }

WeatherResult App::GetWeather() { return weather_->GetWeather(); }

SaveResult App::SetWeatherCity(const std::string& name, const std::string& code) {
    return weather_->SetWeatherCity(name, code);
}

std::vector<CityMatch> App::SearchCities(const std::string& text) { return weather_->SearchCities(text); }

void addWeatherOperations(PageOperationTable& t) {
    t["GetWeather"] = [](App& a, const util::Json&) { return util::Json(ToJson(a.GetWeather())); };
    t["SetWeatherCity"] = [](App& a, const util::Json& args) {
        return ToJson(a.SetWeatherCity(ArgString(args, 0), ArgString(args, 1)));
    };
    t["SearchCities"] = [](App& a, const util::Json& args) {
        util::Json out = util::Json::array();
        for (const auto& c : a.SearchCities(ArgString(args, 0))) out.push_back(util::Json(ToJson(c)));
        return out;
    };
}

}  // namespace velquon::app
