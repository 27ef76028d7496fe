// Driver of the charger, a programmable DC power supply spoken to in SCPI or in the dialect of
// its model: every text and limit comes from the model's row (supply_models.cpp).
#pragma once

#include <string>
#include <string_view>

// The last known state of the charger.
struct SCPIState_t {
    int port;
    double VOut;  // measured output voltage
    double VSet;  // programmed output voltage
    double IOut;  // measured output current
    double ISet;  // programmed output current
    int OutEnabled;
    int err;  // operation condition register
    int asts;
    int sts;
    int fault;
};

// Results: docs/design.md, "Results". [[nodiscard]] marks what the station decides on; remote
// mode, reset and the trigger are the supply menu's own commands, whose failure sendStr reports.
int scpiInit(int port);
int scpiReset(int port);
[[nodiscard]] int scpiEnableOutput(int port);
[[nodiscard]] int scpiDisableOutput(int port);
int scpiTrigger(int port);  // sends nothing, always 1

// The supply models: the driver speaks the one selected, the first ("xfr") until one is.
int scpiModelCount();
const char *scpiModelName(int index);   // null past the last
const char *scpiModelAbout(int index);  // one line: what it is
// The model named, and the address of its line when it is addressed. False, and nothing
// changed, for a name that is no row.
bool scpiSelectModel(std::string_view name, int address);
const char *scpiModel();  // the selected model's name
// The model names as a list for the operator: "xfr, scpi, ack".
std::string scpiModelNames();

// What the supply accepts: voltages up to scpiVoltMax() (a set point below it), currents from 0
// to scpiCurrentMax().
double scpiVoltMax();
double scpiCurrentMax();

// Opening the exchanges at start-up: an addressed line's address command, then the identity of
// a model that gives one (*identity, else empty; not asked when identity is null). 0; negative
// when the address was not taken.
[[nodiscard]] int scpiBegin(int port, std::string *identity);

// Set points, tested before anything is sent: voltages refused with -1, currents with -2.
[[nodiscard]] int scpiOverVoltSet(int port, double ovp);
[[nodiscard]] int scpiVMax(int port, double Vmax);
[[nodiscard]] int scpiSetVolts(int port, double volts);
[[nodiscard]] int scpiIMax(int port, double current);
[[nodiscard]] int scpiSetCurrent(int port, double current);

// Queries: the out-parameter is changed only when the result is 1.
[[nodiscard]] int scpiGetVOut(int port, double *volts);
[[nodiscard]] int scpiGetVSet(int port, double *Vset);
[[nodiscard]] int scpiGetIOut(int port, double *Iout);
[[nodiscard]] int scpiGetISet(int port, double *Iset);
// 1 output on, 0 off, stored in *status; a supply that never answered counts as off.
[[nodiscard]] int scpiGetOut(int port, int *status);
// The output state as read: 1 on, 0 off, -1 when no reply said either (*status then 0).
[[nodiscard]] int scpiReadOut(int port, int *status);
[[nodiscard]] int scpiGetErr(int port, int *err);
// What the condition reading (err) is, in the operator's words: "condition register".
const char *scpiConditionName();
// Whether the model keeps its trip in the condition reading (its value then says it all).
bool scpiTripInCondition();
// Whether the supply reports that a protection tripped, from the condition reading just read
// (a model that keeps its trip there: nothing sent) or from a query of its own. 1 read, with
// *tripped 1 or 0; otherwise as the numeric queries, *tripped unchanged.
[[nodiscard]] int scpiGetTrip(int port, int err, int *tripped);
// Sends nothing: zeroes all three and returns 1.
[[nodiscard]] int scpiGetStatus(int port, int *astatus, int *status, int *fault);

// Reads a query's reply: the literal prefix (a blank in it matches any run of blanks, none
// included), then blanks, then a plain decimal number (no "nan", "inf" or hexadecimal floats),
// read as a double or, saturating, as an int. 1 when read and stored; 0 when the reply does not
// match; -1 when it ends before the number.
[[nodiscard]] int scpiScanReply(std::string_view reply, std::string_view prefix, double *value);
[[nodiscard]] int scpiScanReply(std::string_view reply, std::string_view prefix, int *value);
