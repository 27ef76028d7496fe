// Balancing and discharging: the packs put into the battery's own mode, and cut off at vmin.
#pragma once

#include "charger.h"

void stepBalanceStart(Station_t *st);
void stepDischargeStart(Station_t *st);
// Turns off every live pack in the mode whose lowest cell has fallen to vmin; the outcome is
// given when no pack is left in it.
void cutOffAtVmin(Station_t *st, BattState_t mode, const char *activity);
