// The outcome of a procedure: how it ended for each pack it concerned, on the console and as rows
// of the outcome record "outcome_<seconds>.csv" beside the transmit logs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "charger.h"
#include "clock.h"
#include "error.h"
#include "procedure.h"
#include "profile.h"
#include "readings.h"
#include "scpi.h"
#include "serial.h"
#include "util.h"

namespace {

constexpr const char *kHeader =
    "time,procedure,address,outcome,stage,error,energy_start,energy_end,energy_change";
// The columns a run with a charge profile adds: the profile and the settings in force.
std::string profileHeader() {
    std::string header = ",profile";
    for (const SettingText_t &setting : readingsSettingTexts(ProcedureReading_t{})) {
        for (const std::string &column : setting.columns) {
            header += "," + column;
        }
    }
    return header;
}

// The profile's columns of a row, from the comma that begins them; empty without a profile.
std::string profileColumns(const Station_t *st) {
    if (st->autocharger->profile == nullptr) {
        return "";
    }
    const ProcedureReading_t reading = procedureReading(st);
    std::string columns = "," + reading.profile;
    for (const SettingText_t &setting : readingsSettingTexts(reading)) {
        for (const std::string &text : setting.texts) {
            columns += "," + text;
        }
    }
    return columns;
}

// Each end's name in the outcome record and the pack history (the history's `outcome`: one fixed
// word per kind of end, which queries and the report rely on), and its words on the console.
// What each end means, written once: its token, its words, what it says of the pack, and whether
// a charging stage decides it (the outcome then names the stage).
struct EndText_t {
    const char *token;
    const char *words;
    PackEndKind_t kind;
    bool staged;
};
constexpr PackEndKind_t kNormal = PACK_ENDED_NORMALLY, kFault = PACK_ENDED_BY_FAULT,
                        kUnseen = PACK_ENDED_UNSEEN, kSupply = PACK_ENDED_BY_SUPPLY;
constexpr EndText_t kEnds[] = {
    {"none", "no outcome recorded", kFault, false},
    {"vtrip", "charged to vtrip", kNormal, true},
    {"vmin", "down to vmin", kNormal, false},
    {"error", "taken off for an error", kFault, true},
    {"over_current", "taken off for over-current", kFault, true},
    {"not_fresh", "readings not fresh", kUnseen, true},
    {"not_charging", "did not take or keep its command", kFault, true},
    {"battery_link_lost", "battery link lost", kUnseen, true},
    {"supply_link_lost", "supply link lost", kUnseen, true},
    {"ignored", "ignored its commands", kFault, false},
    {"never_on_line", "never on line", kFault, false},
    {"stopped", "still on when stopped", kFault, true},
    {"by_hand", "commanded by hand", kFault, false},
    {"not_confirmed_off", "not confirmed off", kUnseen, false},
    {"supply_fault", "taken off for a supply fault", kSupply, true},
    {"over_temperature", "over temperature", kFault, true},
    {"readings_refused", "readings refused", kUnseen, true},
    {"unknown_load", "taken off for a load not supervised", kSupply, true},
    {"not_begun", "stopped before it was put on", kFault, false},
    {"off_not_acknowledged", "did not acknowledge its off command", kFault, true},
};
static_assert(std::size(kEnds) == PACK_END_COUNT);

const EndText_t &endText(PackEnd_t end) {
    return end >= 0 && end < PACK_END_COUNT ? kEnds[end] : kEnds[PACK_END_NONE];
}

// The stage counts only for the ends a charging stage decides.
bool endHasStage(const AutoCharger_t *ac, PackEnd_t end) {
    return ac->procedure == AUTO_PROC_CHARGE && endText(end).staged;
}

// Appends the rows to the outcome record, creating it with its header.
void writeRecord(const Station_t *st, const std::string &rows) {
    RecordFile_t file;
    file.name = autoOutcomeRecordName(st);
    if (file.name.empty()) {
        return;
    }
    file.fd = recordOpen(file.name);
    if (file.fd < 0) {
        REPORT("err: cannot open outcome record '%s': %s\n", file.name.c_str(),
               std::strerror(errno));
        return;
    }
    if (lseek(file.fd, 0, SEEK_END) == 0) {
        recordAppend(&file, std::string(kHeader) +
                                (st->autocharger->profile != nullptr ? profileHeader() : "") +
                                "\n");
    }
    recordAppend(&file, rows);
    close(file.fd);
}

// The terminal's bell, where the operator may be looking elsewhere; never into a file or pipe.
void ringBell() {
    if (isatty(STDOUT_FILENO) != 0) {
        std::printf("\a");
    }
}

}  // namespace

std::string autoOutcomeRecordName(const Station_t *station) {
    // Beside the transmit logs, in their folder, which their names carry, and named by the same
    // second; without them there is no record.
    const long seconds = logFileSeconds(station->xfr_port);
    if (seconds < 0) {
        return std::string();
    }
    const std::string log = logFileName(station->xfr_port);
    const size_t slash = log.rfind('/');
    return (slash == std::string::npos ? std::string() : log.substr(0, slash + 1)) + "outcome_" +
           std::to_string(seconds) + ".csv";
}

PackEndKind_t autoPackEndKind(PackEnd_t end) {
    return endText(end).kind;
}

void autoAnnounceRest() {
    announceEvent("\nThe charge is done: the station rests in Idle since %s\n",
                  localTimeText(clockNow()).c_str());
    ringBell();
}

bool autoPackConcerned(const Station_t *st, int addr, PackEnd_t *end) {
    const AutoCharger_t *ac = st->autocharger;
    const PackRun_t &run = ac->runs[addr];
    if (!run.in_run && !(ac->procedure != AUTO_PROC_DISCHARGE && ac->batts[addr])) {
        return false;
    }
    // Selected and never reached: on line, the procedure was stopped before it came to the pack.
    const PackEnd_t not_reached =
        st->sm_batts[addr].batt_alive ? PACK_END_NOT_BEGUN : PACK_END_NEVER_ON_LINE;
    *end = run.in_run || run.end != PACK_END_NONE ? run.end : not_reached;
    return true;
}

void autoGiveOutcome(Station_t *st) {
    AutoCharger_t *ac = st->autocharger;
    if (!ac->running) {
        return;
    }
    ac->running = 0;
    const char *procedure = autoProcedureName(ac->procedure);
    const long now = clockNow();
    announceEvent("\nThe %s ended at %s\n", procedure, localTimeText(now).c_str());
    // A charge rings when it comes to rest in Idle, one alarm later; the others ring now.
    if (ac->procedure != AUTO_PROC_CHARGE) {
        ringBell();
    }
    announceEvent("\nOutcome of the %s:\n", procedure);
    std::string rows;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        const PackRun_t &run = ac->runs[addr];
        PackEnd_t end = PACK_END_NONE;
        if (!autoPackConcerned(st, addr, &end)) {
            continue;
        }
        const EndText_t &text = endText(end);
        std::string how = text.words;
        if (end == PACK_END_ERROR) {
            how += " (";
            how += battErrorName(run.end_error);
            how += ")";
        }
        const bool staged = endHasStage(ac, end);
        if (staged) {
            how += " in stage " + std::to_string(run.end_stage);
        }
        char energy[64];
        const bool energy_read = run.energy_known && run.energy_end_known;
        if (energy_read) {
            std::snprintf(energy, sizeof energy, "energy %+0.1f Wh",
                          run.energy_last - run.energy_start + 0.0);
        } else {
            std::snprintf(energy, sizeof energy, "energy not read");
        }
        announceEvent("battery %02Xh: %s; %s\n", addr, how.c_str(), energy);

        PackOutcome_t outcome;
        outcome.pack = addr;
        outcome.procedure = procedure;
        if (ac->profile != nullptr) {
            outcome.profile = ac->profile->name;
        }
        outcome.supply_model = scpiModel();
        outcome.outcome = text.token;
        outcome.stage = staged ? run.end_stage : -1;
        if (end == PACK_END_ERROR) {
            outcome.error = battErrorName(run.end_error);
        }
        outcome.ended = now;
        outcome.energy_known = energy_read;
        outcome.energy_wh = run.energy_last - run.energy_start;
        readingsPackOutcome(outcome);

        char row[256];
        std::snprintf(row, sizeof row, "%ld,%s,%02X,%s,%s,%s,", now, procedure, addr, text.token,
                      staged ? std::to_string(run.end_stage).c_str() : "",
                      end == PACK_END_ERROR ? battErrorName(run.end_error) : "");
        rows += row;
        if (energy_read) {
            std::snprintf(row, sizeof row, "%0.2f,%0.2f,%0.2f", run.energy_start, run.energy_last,
                          run.energy_last - run.energy_start + 0.0);
            rows += row;
        } else {
            rows += ",,";
        }
        rows += profileColumns(st) + "\n";
    }
    writeRecord(st, rows);
}
