#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/json.h"

namespace velquon::app {

// The public web services behind the weather card, set at build time (CMake cache variables).
inline constexpr char kGeoLocationService[] = VELQUON_GEO_SERVICE_URL;
inline constexpr char kWeatherService[] = VELQUON_WEATHER_SERVICE_URL;
inline constexpr char kCitySearchService[] = VELQUON_CITY_SEARCH_SERVICE_URL;

// Asked for when no city is chosen and none can be located.
inline constexpr char kDefaultWeatherCityCode[] = "101010100";

// Where the weather requests go and how long each may take; tests point them at loopback mocks.
struct WebServices {
    std::string geoLocation = kGeoLocationService;
    std::string weather = kWeatherService;
    std::string citySearch = kCitySearchService;
    // An extra trust anchor for the HTTPS services; empty: the system's.
    std::string caFile;
    std::chrono::milliseconds requestTimeout{3000};
    std::chrono::milliseconds contactsTimeout{5000};
};

// All empty when the weather cannot be fetched.
struct WeatherResult {
    std::string City;
    std::string Temp;
    std::string Text;
};

// {"city","temp","text"}
util::OrderedJson ToJson(const WeatherResult& w);

struct CityMatch {
    std::string Name;
    std::string Code;
};

// {"name","code"}
util::OrderedJson ToJson(const CityMatch& c);

// The weather code of a known city, by its name without the "市" suffix; empty when unknown.
std::string LookupCityCode(std::string_view name);

}  // namespace velquon::app
