// The charge in stages: its start, each stage step and its stop.
#pragma once

#include "charger.h"

void stepStart(Station_t *st);
void stepStages(Station_t *st);
void stepStop(Station_t *st);
// Right after a pack's summary is read during a charge's stage: the pack on charge that must come
// off (its error, vtrip, over-current, readings not fresh, the station's limits, not charging) is
// taken off then, with the limit lowered then, not after the refresh of the others.
void stageJudgeSummary(Station_t *st, int addr);
