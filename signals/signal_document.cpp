#include "signals/signal_document.h"

#include "plugin/korvane.h"

void KORVANE::GenJsonData() {}

int KORVANE::_korvane_Inline(char*, const char*, int, const char*) { return 104; }
int KORVANE::_korvane_InlineE(char*, const char*, int, const char*) { return 32; }
int KORVANE::_korvane_InlineS(char*, const char*, int, const char*) { return 32; }
