#include "util/Localizer.h"

const char* LocalizeUtf8(const char* text) { return text; }
