// Supervision of the equipment: a pack that may be charging is either held by the running
// procedure or commanded off, and while any pack's state is in doubt the supply stays at its safe
// point. The supply's limits and safe point, the packs held off, orphans and packs commanded by
// hand, the battery link and the supply.
#pragma once

#include "charger.h"

// The current limit as it is sent for amps asked: held to the hotel current while a pack may be
// charging unseen, and never above the supply's maximum (the profile's, or the model's), which it
// would refuse while keeping the limit it had. The one place the ceiling is applied;
// *at_maximum (when given) says whether the maximum lowered it.
double limitHeld(const Station_t *st, double amps, bool *at_maximum = nullptr);
// Sends a current limit as limitHeld holds it; false (told as an event) when the supply did not
// take it.
bool setLimit(Station_t *st, double amps);
// Sends the limit again only when the supply does not hold it already (as held to the hotel
// current and the maximum): after a failed set, a pack released, or a doubt lifted.
void holdLimit(Station_t *st, double amps);
// The supply's safe point: the hotel voltage with the hotel current as its limit; the output off
// when the hotel current is below a tenth of an ampere. False when a set point was not sent.
bool goToSafePoint(Station_t *st);

// Sends the supply's voltage set point and keeps it as the one sent (not known when not taken).
bool sendVolts(Station_t *st, double volts);

// A judgement of one pack made during the refresh, right after its summary is read.
using PackHook_t = void (*)(Station_t *st, int addr);

// Refreshes every live pack's telemetry; a pack is fresh only from this refresh. When a full
// refresh of every pack fits the alarm period, each pack's cell voltages, summary and
// temperatures in turn; else every pack's summary first, then the cells and temperatures of as
// many packs as the period leaves time for (one at least), in turn from alarm to alarm. Right
// after each summary, `after_summary` (when given) judges the pack on it, fresh as far as read.
// Each reading is judged as it is read (judgePackReading).
void refreshPacks(Station_t *st, PackHook_t after_summary = nullptr);
// Between the commands of a long step: reads the summary of every live pack whose watchdog may be
// armed and whose last frame is nearly half its watchdog old, judged as the refresh judges it.
void feedArmedPacks(Station_t *st, PackHook_t after_summary = nullptr);
// Judges one pack's reading as far as read: a reading that cannot be true, or answered twice, is
// refused: the pack counts as not read, and the field and the value are told once in an event.
void judgePackReading(Station_t *st, int addr);

// The judgements of each alarm, in the order the alarm step runs them. Before the state step:
// the supply asked again; the battery link; the packs held off, commanded off until a fresh
// reading shows them off (the third alarm in doubt stops the procedure at the safe point); the
// packs that report themselves on with no procedure holding them (turned off, the supply to the
// safe point; returns how many); the packs commanded by hand, tested as any pack on charge.
// After it: the supply's answers, and its output during a charge.
void retrySupply(Station_t *st);
void checkBatteryLink(Station_t *st);
void confirmHeldStates(Station_t *st);
int checkOrphans(Station_t *st);
void checkByHand(Station_t *st);
void checkSupply(Station_t *st);
void judgeSupply(Station_t *st);
