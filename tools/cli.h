// Kept for tools/rule_check while it moves to its own folder; new code
// includes tools/common/cli.h.
#pragma once
#include "tools/common/cli.h"
