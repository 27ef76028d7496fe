// The charge in stages: its start, each stage step and its stop.
#pragma once

#include "charger.h"

void stepStart(Station_t *st);
void stepStages(Station_t *st);
void stepStop(Station_t *st);
