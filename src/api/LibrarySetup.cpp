#include "api/LibrarySetup.h"

bool initGlobals() { return true; }
