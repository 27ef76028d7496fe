// Supervision of the equipment while a procedure may have current flowing: the supply's safe
// point and its limits, the packs held off that must confirm it, the battery link and the supply.
#pragma once

#include "charger.h"

// Sends a current limit, held to the hotel current while a pack may be charging unseen, and never
// above the supply's maximum.
void setLimit(Station_t *st, double amps);
// The supply's safe point: the hotel voltage with the hotel current as its limit; the output off
// when the hotel current is below a tenth of an ampere.
void goToSafePoint(Station_t *st);

// The judgements of each alarm, in the order the alarm step runs them: before the state step,
// the supply asked again, the battery link, the packs held off; after it, the supply.
void retrySupply(Station_t *st);
void checkBatteryLink(Station_t *st);
void confirmHeldStates(Station_t *st);
void checkSupply(Station_t *st);
