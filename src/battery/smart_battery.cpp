#include "smart_battery.h"
