/*
 * Serves the weather card. GetWeather returns a cached result younger than five minutes; otherwise
 * it picks a city code and fetches that city's weather on the work pool. The code is the
 * configured one, else the one the geolocation answer names, else the default. SearchCities asks
 * the city-search service. webServices_, the cache and a generation counter share weatherMu_,
 * which is held only to copy or store them and never across a request. SetWeatherCity saves the
 * choice, empties the cache, bumps the generation and posts a background refresh, which pushes to
 * the terminals unless closeWeatherTasks has already run.
 */
#include "app/weather.h"

#include <utility>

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

// A cached result is served only while it is younger than this, and only when its City is
// non-empty.
constexpr auto kWeatherCacheTtl = std::chrono::seconds(300);

// The weather code of the city that the geolocation service places this machine in; empty on any
// failure, silently.
std::string locateCityCode(util::ThreadPool& pool, const WebServices& services) {
    // Only the city field is asked for; the request uses the same timeout and trust anchor as the
    // weather request.
    auto res = fetchOnWork(pool, getRequest(services.geoLocation + "/json/?lang=zh-CN&fields=city", services,
                                            services.requestTimeout));
    if (!res) return "";
    auto body = DecodeAnswerObject(res->body);
    if (!body) return "";
    std::string city = CityOfGeoAnswer(*body);
    if (city.empty()) return "";
    // Only names in the fixed table resolve, so a located city outside it gives an empty code and
    // the caller moves on to the default.
    std::string code = LookupCityCode(city);
    if (!code.empty()) logger::Info("IP定位城市", util::Json{{"city", city}, {"code", code}});
    return code;
}

}  // namespace

Weather::Weather(util::ThreadPool& work, std::function<void()> pushToTerminals)
    : work_(work), pushToTerminals_(std::move(pushToTerminals)) {}

void Weather::setWebServices(WebServices services) {
    util::MutexLock lock(weatherMu_);
    webServices_ = std::move(services);
}

WebServices Weather::webServices() const {
    util::MutexLock lock(weatherMu_);
    return webServices_;
}

// Any failure returns an all-empty WeatherResult. Failed answers are never cached, so the next
// call tries again.
WeatherResult Weather::GetWeather() {
    try {
        WebServices services;
        uint64_t generation = 0;
        {
            util::MutexLock lock(weatherMu_);
            // Example: with a result stored at t=0, a call at t=299s returns the cache, while a
            // call at t=300s fetches again because the age is no longer below the TTL.
            if (!weatherCache_.result.City.empty() &&
                util::SteadyNow() - weatherCache_.storedAt < kWeatherCacheTtl) {
                return weatherCache_.result;
            }
            // Services and generation are copied under the lock, so the slow requests below run
            // without holding it.
            services = webServices_;
            generation = weatherGeneration_;
        }

        std::string code = config::GetWeatherCity();
        // locateCityCode fails silently, and its empty result falls through to the default code.
        if (code.empty()) code = locateCityCode(work_, services);
        if (code.empty()) code = kDefaultWeatherCityCode;

        // The code comes from settings or the table and is placed in a URL path, so it is
        // percent-encoded.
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
        // An answer without cityInfo gives an empty City. Such a result is returned but not
        // stored, since the cache check treats an empty City as no entry.
        if (!w.City.empty()) {
            util::MutexLock lock(weatherMu_);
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
        // The settings write comes first. If it fails, the cache and generation stay as they were,
        // and the old city's weather keeps being served.
        if (auto s = config::SetWeatherCity(code, name); !s) {
            logger::Error("设置天气城市失败", util::Json{{"error", s.message()}});
            return SaveResult::Fail(s.message());
        }
        {
            util::MutexLock lock(weatherMu_);
            // Clearing the cache and bumping the generation under one lock makes any GetWeather
            // that copied the old generation skip its store.
            weatherCache_ = {};
            weatherGeneration_++;
        }
        logger::Info("设置天气城市", util::Json{{"cityName", name}, {"cityCode", code}});
        // The refresh is posted, so the caller returns as soon as the choice is saved.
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
        // enter counts the task as active only while tasks are open; closeWeatherTasks waits on
        // that count.
        auto enter = [this] {
            util::MutexLock lock(weatherTasksMu_);
            if (weatherTasksClosed_) return false;
            weatherTasksActive_++;
            return true;
        };
        {
            // This early check skips the fetch once closed. It does not count the task, so a close
            // never waits for a fetch.
            util::MutexLock lock(weatherTasksMu_);
            if (weatherTasksClosed_) return;
        }
        // GetWeather runs here on a work thread, so its fetchOnWork fetches inline rather than
        // posting again.
        GetWeather();
        // Checking again after the fetch catches a close that came during it. Once counted, the
        // push is waited for.
        if (!enter()) return;
        // Leave decrements the count and notifies in its destructor, so the count drops even if
        // pushToTerminals_ throws.
        struct Leave {
            Weather* weather;
            ~Leave() {
                util::MutexLock lock(weather->weatherTasksMu_);
                weather->weatherTasksActive_--;
                weather->weatherTasksCv_.notify_all();
            }
        } leave{this};
        pushToTerminals_();
    });
}

void Weather::closeWeatherTasks() {
    util::MutexLock lock(weatherTasksMu_);
    weatherTasksClosed_ = true;
    // Closing is set before the wait. Later tasks see it and return, so the wait ends once the
    // tasks already counted have left.
    lock.Wait(weatherTasksCv_, [this]() REQUIRES(weatherTasksMu_) { return weatherTasksActive_ == 0; });
}

std::vector<CityMatch> Weather::SearchCities(const std::string& text) {
    try {
        std::string query(util::TrimSpace(text));
        // Blank or all-space text returns an empty list without sending a request.
        if (query.empty()) return {};
        WebServices services;
        {
            util::MutexLock lock(weatherMu_);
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

}  // namespace velquon::app
