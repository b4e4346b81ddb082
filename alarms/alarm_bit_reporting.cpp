#include "plugin/korvane.h"

void KORVANE::RunCheckThreshold() {}
