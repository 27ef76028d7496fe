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

// Commands: the result of sendStr (0, or negative when the drain failed).
int scpiInit(int port);
int scpiReset(int port);
int scpiEnableOutput(int port);
int scpiDisableOutput(int port);
int scpiTrigger(int port);  // sends nothing, always 1

// What the supply accepts: voltages up to SCPI_VOLT_MAX (a set point below it), currents from 0
// to SCPI_CURRENT_MAX.
constexpr double SCPI_VOLT_MAX = 45.0;
constexpr double SCPI_CURRENT_MAX = 60.0;

// Set points, tested before anything is sent: voltages refused with -1, currents with -2.
int scpiOverVoltSet(int port, double ovp);
int scpiVMax(int port, double Vmax);
int scpiSetVolts(int port, double volts);
int scpiIMax(int port, double current);
int scpiSetCurrent(int port, double current);

// Queries: 1 when the value was read and stored; 0 when the reply does not match;
// -1 when nothing usable came; a negative send result unchanged.
int scpiGetVOut(int port, double *volts);
int scpiGetVSet(int port, double *Vset);
int scpiGetIOut(int port, double *Iout);
int scpiGetISet(int port, double *Iset);
int scpiGetOut(int port, int *status);  // 1 output on, 0 off (also when no answer)
// The output state as read: 1 on, 0 off, -1 when no reply said either (*status then 0).
int scpiReadOut(int port, int *status);
int scpiGetErr(int port, int *err);
int scpiGetStatus(int port, int *astatus, int *status, int *fault);  // zeroes all three, 1

// Reads a query's reply: the literal prefix (a blank in it matches any run of blanks, none
// included), then blanks, then a plain decimal number (no "nan", "inf" or hexadecimal floats),
// read as a double or, saturating, as an int. 1 when read and stored; 0 when the reply does not
// match; -1 when it ends before the number.
int scpiScanReply(std::string_view reply, std::string_view prefix, double *value);
int scpiScanReply(std::string_view reply, std::string_view prefix, int *value);
