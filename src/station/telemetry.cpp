#include "telemetry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "clock.h"
#include "error.h"
#include "sink.h"
#include "util.h"

namespace {

// The record's columns beside the leading and the closing ones, each one's name from the
// readings' texts.
struct Columns_t {
    std::string battery;  // a pack's summary, cells and temperatures
    std::string supply;
    std::string supply_names[SUPPLY_READINGS];  // as a failed reading is named in the status
    size_t battery_count = 0, supply_count = 0;
};

const Columns_t &columns() {
    static const Columns_t made = [] {
        Columns_t c;
        const auto add = [](std::string *names, size_t *count, const std::string &name) {
            *names += "," + name;
            ++*count;
        };
        for (const ReadingText_t &reading : readingsSummaryTexts(BattSummary_t{})) {
            add(&c.battery, &c.battery_count, reading.name);
        }
        for (size_t i = 1; i <= std::size(BattVolts_t{}.cell_volts); i++) {
            add(&c.battery, &c.battery_count, "cell" + std::to_string(i));
        }
        for (size_t i = 1; i <= std::size(BattTemps_t{}.pack_temps); i++) {
            add(&c.battery, &c.battery_count, "temp" + std::to_string(i));
        }
        for (const SupplyText_t &supply : readingsSupplyTexts(SCPIState_t{})) {
            add(&c.supply, &c.supply_count, supply.reading.name);
            c.supply_names[supply.which] = supply.reading.name;
        }
        return c;
    }();
    return made;
}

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
    // The padding keeps the fraction true: 1700000000005 ms becomes "1700000000.005".
    std::snprintf(time, sizeof time, "%lld.%03lld", ms / 1000, ms % 1000);
    std::string row = time;
    field(&row, source);
    field(&row, failed.empty() ? std::string("ok") : std::string("failed:") + failed);
    return row;
}

// The closing columns, what the automated charging is doing, and the line end.
void tail(std::string *row) {
    field(row, record.auto_state);
    // Stage 0 is a real stage and is written; only a negative one leaves the column empty.
    field(row, record.auto_stage >= 0 ? std::to_string(record.auto_stage) : std::string());
    row->push_back('\n');
}

// Joins names with a plus sign, never a comma, so the status stays one column:
// "failed:summary+temps".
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
    return writeRow("time,source,status" + columns().battery + columns().supply +
                    ",auto_state,auto_stage\n");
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
    row.append(columns().supply_count, ',');  // the supply's columns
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
            addFailed(&failed, columns().supply_names[i].c_str());
        }
    }
    std::string row = head("supply", failed);
    row.append(columns().battery_count, ',');  // the battery's columns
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
    .close = telemetryClose,
};
