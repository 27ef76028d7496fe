#include "scpi.h"
