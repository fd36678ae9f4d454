#pragma once

#include <functional>
#include <string>

#include "util/result.h"

namespace velquon::storage {

// Opens <exeDir>/data/app.db, sets its pragmas and creates or upgrades the shared tables.
// A second call closes the first handle (see Close) and opens the file again.
util::Status Init(const std::string& exeDir);

// Closes the database and forgets the current user; every accessor then answers "local database
// not initialized".
void Close();

// Where deferred writes run (a job each time some are queued and none is scheduled); null runs
// them at once on the caller. Closing the database runs whatever is still queued.
void SetBackgroundWriter(std::function<void(std::function<void()>)> runner);

// Selects the user whose tables the per-user accessors address, and creates or upgrades them.
// The user stays selected even when that fails.
util::Status SetCurrentUser(const std::string& userID);

// The safe id of the current user; empty before the first SetCurrentUser after Init.
std::string GetCurrentUser();

// The id made fit for table names: every character other than an ASCII letter, digit or "_"
// becomes one "_"; an empty id becomes "default".
std::string SafeUserID(const std::string& userID);

}  // namespace velquon::storage
