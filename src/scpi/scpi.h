// Driver of the charger, a programmable DC power supply spoken to in SCPI.
#pragma once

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

// What the supply accepts: voltages up to SCPI_VOLT_MAX (a set point below it), currents from 0
// to SCPI_CURRENT_MAX.
constexpr double SCPI_VOLT_MAX = 45.0;
constexpr double SCPI_CURRENT_MAX = 60.0;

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
// Sends nothing: zeroes all three and returns 1.
[[nodiscard]] int scpiGetStatus(int port, int *astatus, int *status, int *fault);

// Reads a query's reply: the literal prefix (a blank in it matches any run of blanks, none
// included), then blanks, then a plain decimal number (no "nan", "inf" or hexadecimal floats),
// read as a double or, saturating, as an int. 1 when read and stored; 0 when the reply does not
// match; -1 when it ends before the number.
[[nodiscard]] int scpiScanReply(std::string_view reply, std::string_view prefix, double *value);
[[nodiscard]] int scpiScanReply(std::string_view reply, std::string_view prefix, int *value);
