/*
 * Declares the page-facing holder of the secondary centrals, which keeps no state of its own and
 * stores everything through the config calls its methods wrap.
 */
#pragma once

#include <string>

#include "app/types.h"
#include "util/json.h"

namespace velquon::app {

// The secondary centrals the page lists and edits.
class SecondaryCentrals {
public:
    SecondaryCentrals() = default;
    SecondaryCentrals(const SecondaryCentrals&) = delete;
    SecondaryCentrals& operator=(const SecondaryCentrals&) = delete;

    // Returns a JSON array, empty when no centrals are stored.
    util::Json GetSecondaryCentrals();
    SaveResult SaveSecondaryCentrals(const util::Json& list);
    SaveResult AddSecondaryCentral(const util::Json& record);
    SaveResult UpdateSecondaryCentral(const util::Json& record);
    SaveResult DeleteSecondaryCentral(const std::string& id);
};

}  // namespace velquon::app
