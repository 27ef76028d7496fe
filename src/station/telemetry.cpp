#include "telemetry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "error.h"
#include "sink.h"
#include "util.h"

namespace {

constexpr const char *kHeader =
    "time,source,status,state,error,mode,pack_v,pack_i,max_temp,min_volt,max_volt,water_leak,"
    "capacity,batt_time,cell1,cell2,cell3,cell4,cell5,cell6,cell7,cell8,temp1,temp2,temp3,temp4,"
    "temp5,vout,iout,vset,iset,output,cond,auto_state,auto_stage\n";

constexpr const char *kSupplyNames[SUPPLY_READINGS] = {"vout", "vset",   "iout",
                                                       "iset", "output", "cond"};

// The record's own state: like the port registry, it lives for the whole run.
struct Record_t {
    RecordFile_t file;  // a row that cannot be written is lost; the next ones are tried again
    std::string auto_state = "Idle";
    int auto_stage = -1;  // -1 outside a charge: the column is left empty
};
Record_t record;

// Appends one field, with the comma before it.
void field(std::string *row, const std::string &text) {
    row->push_back(',');
    row->append(text);
}

// The leading columns: time with milliseconds, source, status.
std::string head(const std::string &source, const std::string &failed) {
    const long long ms = clockNowMs();
    char time[40];
    std::snprintf(time, sizeof time, "%lld.%03lld", ms / 1000, ms % 1000);
    std::string row = time;
    field(&row, source);
    field(&row, failed.empty() ? std::string("ok") : std::string("failed:") + failed);
    return row;
}

// The closing columns, what the automated charging is doing, and the line end.
void tail(std::string *row) {
    field(row, record.auto_state);
    field(row, record.auto_stage >= 0 ? std::to_string(record.auto_stage) : std::string());
    row->push_back('\n');
}

void addFailed(std::string *failed, const char *name) {
    if (!failed->empty()) {
        *failed += "+";
    }
    *failed += name;
}

bool writeRow(const std::string &row) {
    return recordAppend(&record.file, row);
}

}  // namespace

bool telemetryOpen(const char *prefix, long seconds) {
    telemetryClose();
    const std::string name = std::string(prefix) + "_" + std::to_string(seconds) + ".csv";
    const int fd = recordOpen(name);
    if (fd < 0) {
        REPORT("err: cannot open telemetry record '%s': %s\n", name.c_str(), strerror(errno));
        return false;
    }
    record.file.fd = fd;
    record.file.name = name;
    return writeRow(kHeader);
}

void telemetryClose() {
    if (record.file.fd >= 0) {
        close(record.file.fd);
    }
    record = Record_t{};
}

std::string telemetryName() {
    return record.file.name;
}

void telemetryProcedure(const ProcedureReading_t &procedure) {
    record.auto_state = procedure.state;
    record.auto_stage = procedure.stage;
}

void telemetryBattery(const SmartBattery_t &slot, BattReadings_t readings) {
    if (record.file.fd < 0) {
        return;
    }
    std::string failed;
    if (!readings.summary) {
        addFailed(&failed, "summary");
    }
    if (!readings.cells) {
        addFailed(&failed, "cells");
    }
    if (!readings.temps) {
        addFailed(&failed, "temps");
    }
    char source[8];
    std::snprintf(source, sizeof source, "%02X", slot.address & 0xff);
    std::string row = head(source, failed);
    for (const ReadingText_t &reading : readingsSummaryTexts(slot.summary)) {
        field(&row, readings.summary ? reading.text : "");
    }
    for (double v : slot.volts.cell_volts) {
        field(&row, readings.cells ? readingsCellText(v) : "");
    }
    for (double t : slot.temps.pack_temps) {
        field(&row, readings.temps ? readingsTempText(t) : "");
    }
    row += ",,,,,,";  // the supply's columns
    tail(&row);
    writeRow(row);
}

void telemetrySupply(const SCPIState_t &scpi, const SupplyReadings_t &readings) {
    if (record.file.fd < 0) {
        return;
    }
    std::string failed;
    for (int i = 0; i < SUPPLY_READINGS; ++i) {
        if (readings.made[i] && !readings.arrived[i]) {
            addFailed(&failed, kSupplyNames[i]);
        }
    }
    std::string row = head("supply", failed);
    row += ",,,,,,,,,,,,,,,,,,,,,,,,";  // the battery's columns
    for (const SupplyText_t &supply : readingsSupplyTexts(scpi)) {
        const bool read = readings.made[supply.which] && readings.arrived[supply.which];
        field(&row, read ? supply.reading.text : "");
    }
    tail(&row);
    writeRow(row);
}

const ReadingsSink_t TELEMETRY_SINK = {
    .battery = telemetryBattery,
    .supply = telemetrySupply,
    .procedure = [](const ProcedureReading_t &procedure,
                    PackHistoryChanges_t *) { telemetryProcedure(procedure); },
    .event = nullptr,
    .roster = nullptr,
    .pack_version = nullptr,
    .pack_begin = nullptr,
    .pack_outcome = nullptr,
    .pack_history = nullptr,
    .close = telemetryClose,
};
