#pragma once

#include <glib-object.h>

namespace velquon::platform {

// A signal handler of any signature, as GObject takes them.
template <typename F>
GCallback SignalHandler(F* f) {
    return reinterpret_cast<GCallback>(f);
}

}  // namespace velquon::platform
