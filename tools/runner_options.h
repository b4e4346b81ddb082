// Kept for tools/rule_check while it moves to its own folder; new code
// includes tools/runner/runner_options.h.
#pragma once
#include "tools/runner/runner_options.h"
