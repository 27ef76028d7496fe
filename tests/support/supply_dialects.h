// Each supply model's exchanges: for every operation the exact text the station sends and a reply
// the supply gives to it, with what the station reads of that reply. The driver's tests play the
// supply from this table; chargesim's tests play the station from it, so that the two sides are
// held to the same texts without sharing any code.
#pragma once

#include <string>
#include <vector>

enum SupplyOp_t {
    OP_SELECT,    // the address command of an addressed line, at start-up
    OP_IDENTIFY,  // the identity, at start-up
    OP_REMOTE,
    OP_RESET,
    OP_ON,
    OP_OFF,
    OP_PROTECTION,  // the over-voltage protection level: arg
    OP_VOLT_LIMIT,  // arg
    OP_VOLTS,       // arg
    OP_CURRENT,     // arg
    OP_VOUT,
    OP_VSET,
    OP_IOUT,
    OP_ISET,
    OP_OUTPUT,     // value 1 on, 0 off
    OP_CONDITION,  // value: the condition reading
    OP_TRIP,       // arg: the condition reading just read; value 1 tripped, 0 not
};

struct DialectCase {
    const char *model;
    SupplyOp_t op;
    double arg;
    const char *sent;   // null: nothing is sent
    const char *reply;  // null: the supply answers nothing
    double value;       // what is read of the reply (queries), the address (select)
};

// Every operation of every model. Commands of the ack model are answered "OK".
inline const std::vector<DialectCase> &supplyDialects() {
    static const std::vector<DialectCase> cases = {
        // The station's own supply: every text ends with a carriage return, nearly every one
        // after ";", replies end with a line feed.
        {"xfr", OP_IDENTIFY, 0, nullptr, nullptr, 0},  // nothing at start-up
        {"xfr", OP_REMOTE, 0, "SYST:SET REM;\r", nullptr, 0},
        {"xfr", OP_RESET, 0, "*RST;\r", nullptr, 0},
        {"xfr", OP_ON, 0, "OUTP:STAT ON;\r", nullptr, 0},
        {"xfr", OP_OFF, 0, "OUTP:STAT OFF;\r", nullptr, 0},
        {"xfr", OP_PROTECTION, 45.0, ":VOLT:PROT:LEV 45.00;\r", nullptr, 0},
        {"xfr", OP_VOLT_LIMIT, 36.0, ":VOLT 36.00;\r", nullptr, 0},
        {"xfr", OP_VOLTS, 35.5, ":VOLT 35.50V\r", nullptr, 0},
        {"xfr", OP_CURRENT, 5.0, ":CURR 5.00;\r", nullptr, 0},
        {"xfr", OP_VOUT, 0, "MEAS:VOLT?;\r", "35.12\r\n", 35.12},
        {"xfr", OP_VSET, 0, ":VOLT?;\r", "35.50\r\n", 35.5},
        {"xfr", OP_IOUT, 0, "MEAS:CURR?;\r", "4.25\r\n", 4.25},
        {"xfr", OP_ISET, 0, ":CURR?\r", "ISET 5.00\r\n", 5.0},
        {"xfr", OP_OUTPUT, 0, "OUTP:STAT?;\r", "ON\r\n", 1},
        {"xfr", OP_OUTPUT, 0, "OUTP:STAT?;\r", "OFF\r\n", 0},
        {"xfr", OP_CONDITION, 0, "STAT:OPER:COND?;\r", "10\r\n", 10},
        {"xfr", OP_TRIP, 8, nullptr, nullptr, 1},
        {"xfr", OP_TRIP, 0x10, nullptr, nullptr, 1},
        {"xfr", OP_TRIP, 0x20, nullptr, nullptr, 1},
        {"xfr", OP_TRIP, 2, nullptr, nullptr, 0},

        // The standard SCPI forms: line feeds, bare numbers.
        {"scpi", OP_IDENTIFY, 0, "*IDN?\n", "ACME,PSU-45,0001,1.2\r\n", 0},
        {"scpi", OP_REMOTE, 0, "SYST:REM\n", nullptr, 0},
        {"scpi", OP_RESET, 0, "*RST\n", nullptr, 0},
        {"scpi", OP_ON, 0, "OUTP ON\n", nullptr, 0},
        {"scpi", OP_OFF, 0, "OUTP OFF\n", nullptr, 0},
        {"scpi", OP_PROTECTION, 45.0, "VOLT:PROT 45.00\n", nullptr, 0},
        {"scpi", OP_VOLT_LIMIT, 36.0, "VOLT 36.00\n", nullptr, 0},
        {"scpi", OP_VOLTS, 35.5, "VOLT 35.50\n", nullptr, 0},
        {"scpi", OP_CURRENT, 5.0, "CURR 5.00\n", nullptr, 0},
        {"scpi", OP_VOUT, 0, "MEAS:VOLT?\n", "35.12\n", 35.12},
        {"scpi", OP_VSET, 0, "VOLT?\n", "35.50\r\n", 35.5},
        {"scpi", OP_IOUT, 0, "MEAS:CURR?\n", "4.25\n", 4.25},
        {"scpi", OP_ISET, 0, "CURR?\n", "5.00\n", 5.0},
        {"scpi", OP_OUTPUT, 0, "OUTP?\n", "1\n", 1},
        {"scpi", OP_OUTPUT, 0, "OUTP?\n", "0\n", 0},
        {"scpi", OP_CONDITION, 0, "STAT:OPER:COND?\n", "2\n", 2},
        {"scpi", OP_TRIP, 0, "VOLT:PROT:TRIP?\n", "1\n", 1},
        {"scpi", OP_TRIP, 8, "VOLT:PROT:TRIP?\n", "0\n", 0},

        // An addressed line whose every command is answered OK; carriage returns both ways.
        {"ack", OP_SELECT, 0, "ADR 6\r", "OK\r", 6},
        {"ack", OP_REMOTE, 0, "RMT REM\r", "OK\r", 0},
        {"ack", OP_RESET, 0, "RST\r", "OK\r", 0},
        {"ack", OP_ON, 0, "OUT 1\r", "OK\r", 0},
        {"ack", OP_OFF, 0, "OUT 0\r", "OK\r", 0},
        {"ack", OP_PROTECTION, 45.0, "OVP 45.00\r", "OK\r", 0},
        {"ack", OP_VOLT_LIMIT, 36.0, "PV 36.00\r", "OK\r", 0},
        {"ack", OP_VOLTS, 35.5, "PV 35.50\r", "OK\r", 0},
        {"ack", OP_CURRENT, 5.0, "PC 5.00\r", "OK\r", 0},
        {"ack", OP_VOUT, 0, "MV?\r", "35.12\r", 35.12},
        {"ack", OP_VSET, 0, "PV?\r", "35.50\r", 35.5},
        {"ack", OP_IOUT, 0, "MC?\r", "4.25\r", 4.25},
        {"ack", OP_ISET, 0, "PC?\r", "5.00\r", 5.0},
        {"ack", OP_OUTPUT, 0, "OUT?\r", "ON\r", 1},
        {"ack", OP_OUTPUT, 0, "OUT?\r", "OFF\r", 0},
        {"ack", OP_CONDITION, 0, "FLT?\r", "0A\r", 10},
        {"ack", OP_TRIP, 0x08, nullptr, nullptr, 1},
        {"ack", OP_TRIP, 0x0A, nullptr, nullptr, 1},
        {"ack", OP_TRIP, 0x02, nullptr, nullptr, 0},
    };
    return cases;
}

// The byte that ends what each model sends (a frame of the station's ends there).
inline char supplyFrameEnd(const std::string &model) {
    return model == "scpi" ? '\n' : '\r';
}
