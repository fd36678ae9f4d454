#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/types.h"
#include "app/weather_types.h"
#include "util/thread_annotations.h"

namespace velquon::util {
class ThreadPool;
}

namespace velquon::app {

// The weather card: the weather of the chosen or located city, cached for a while, and the city
// search. Its requests run on the work pool.
class Weather {
public:
    // pushToTerminals tells the sub-control terminals after a city change has refreshed the weather.
    Weather(util::ThreadPool& work, std::function<void()> pushToTerminals);
    Weather(const Weather&) = delete;
    Weather& operator=(const Weather&) = delete;

    void setWebServices(WebServices services);
    WebServices webServices() const;

    WeatherResult GetWeather();
    SaveResult SetWeatherCity(const std::string& name, const std::string& code);
    std::vector<CityMatch> SearchCities(const std::string& text);

    // Lets no background refresh reach the terminals from here on; waits for those that do.
    void closeWeatherTasks();

private:
    struct WeatherCache {
        WeatherResult result;
        std::chrono::steady_clock::time_point storedAt{};
    };

    void refreshWeatherInBackground();

    util::ThreadPool& work_;
    const std::function<void()> pushToTerminals_;

    mutable util::Mutex weatherMu_;
    WebServices webServices_ GUARDED_BY(weatherMu_);
    WeatherCache weatherCache_ GUARDED_BY(weatherMu_);
    // Bumped when the city changes, so a fetch begun before does not refill the cache.
    uint64_t weatherGeneration_ GUARDED_BY(weatherMu_) = 0;

    util::Mutex weatherTasksMu_;
    std::condition_variable weatherTasksCv_;
    bool weatherTasksClosed_ GUARDED_BY(weatherTasksMu_) = false;
    int weatherTasksActive_ GUARDED_BY(weatherTasksMu_) = 0;
};

}  // namespace velquon::app
