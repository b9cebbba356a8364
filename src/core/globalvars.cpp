#include "core/globalvars.h"

TServerSettings gSettings;
