#pragma once

#include "options.h"
#include "run.h"

namespace velquon::load {

// A table to read, then the same figures as one line of JSON.
void PrintFigures(const Options& o, const Figures& f);
void PrintSelfTest(const Options& o, const SelfTestFigures& f);

}  // namespace velquon::load
