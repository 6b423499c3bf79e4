#include "config/ConfigurationObjectBase.h"
