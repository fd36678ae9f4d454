#pragma once

#include <string>

#include "util/json.h"

namespace velquon::platform {

// The desktop shell as the application sees it: named events to the page and window operations.
// Every operation may be called from any thread.
class Shell {
public:
    virtual ~Shell() = default;
    virtual void Emit(const std::string& event, const util::Json& payload) = 0;
    // The same with the payload already encoded as util::Dump writes it, for events made on busy
    // paths; shells that take encoded text skip the tree.
    virtual void EmitEncoded(const std::string& event, const std::string& payload) {
        Emit(event, util::ParseJson(payload).value_or(util::Json()));
    }
    // Whether an event emitted now can reach a page: busy paths build none when it cannot.
    virtual bool HasPage() const { return true; }
    virtual void ShowWindow() = 0;
    virtual void HideWindow() = 0;
    virtual void MinimiseWindow() = 0;
    virtual void ToggleMaximiseWindow() = 0;
    // Brings the window to the front, restoring it when minimised.
    virtual void RaiseWindow() = 0;
    // Asks the shell to quit; it then calls beforeClose and shutdown.
    virtual void Quit() = 0;
    // The notification-area icon: started at start-up, ended once by the page's quit.
    virtual void StartTray() {}
    virtual void EndTray() {}
};

}  // namespace velquon::platform
