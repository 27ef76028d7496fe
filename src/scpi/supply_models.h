// The supply models the driver speaks: one row per model, every text it sends, how each reply is
// read, its line ends, whether it acknowledges and wants pacing, its limits and where its
// protection state is read. The driver (scpi.cpp) formats and parses only from the row; nothing
// else in the program knows a model's texts. A model a row lacks a query for has a null text.
#pragma once

// How a reply is read.
enum SupplyReply_t : int {
    SUPPLY_REPLY_DECIMAL,  // after the prefix, a plain decimal number
    SUPPLY_REPLY_HEX,      // after the prefix, hexadecimal digits (an integer)
    SUPPLY_REPLY_WORDS,    // begins with the on word (1) or the off word (0)
    SUPPLY_REPLY_TEXT,     // a line of text, shown as it came
};

// One query: the text sent (without the line end) and how its reply is read.
struct SupplyQuery_t {
    const char *text;  // null: the model has no such query
    SupplyReply_t form;
    const char *prefix;  // what precedes the number; a blank in it matches any run of blanks
    const char *on_word;
    const char *off_word;
};

struct SupplyModel_t {
    const char *name;      // as -supply names it
    const char *about;     // one line for -supply list
    const char *line_end;  // ends every text sent
    char reply_end;        // the byte that ends a reply
    bool acknowledged;     // every command is answered "OK" (queries by their value)
    bool paced;            // characters leave 10 ms apart
    double volt_max;       // voltages accepted up to this (a set point below it)
    double current_max;    // currents accepted from 0 to this
    // Sent once with the address, before anything else; null: the line is not addressed.
    const char *select;
    SupplyQuery_t identify;  // asked once at start-up; null text: none
    const char *remote;
    const char *reset;
    const char *output_on;
    const char *output_off;
    // Formats of one double each.
    const char *protection;  // the over-voltage protection level
    const char *volt_limit;  // the voltage limit of the menu and the start-up
    const char *volts;       // the voltage set point
    const char *current;     // the current set point, which is also its limit
    SupplyQuery_t vout;
    SupplyQuery_t vset;
    SupplyQuery_t iout;
    SupplyQuery_t iset;
    SupplyQuery_t output;
    SupplyQuery_t condition;     // shown as Err
    const char *condition_name;  // what the condition reading is, for the operator
    SupplyQuery_t trip;          // null text: the trip is read from the condition reading
    int trip_bits;               // bits of the trip reading that mean a protection tripped
};

// The rows, the first the default.
extern const SupplyModel_t SUPPLY_MODELS[];
extern const int SUPPLY_MODEL_COUNT;
