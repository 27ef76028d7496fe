// A headless run: one procedure on the packs found or named, without a terminal or keys, stepped
// by the same alarm as at the console, ended safely by a signal or a time limit, with an exit
// status that says how it went.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "console.h"
#include "error.h"
#include "serial.h"
#include "station.h"
#include "util.h"

namespace {

// The console record: the console's own text, written to its file a whole line at a time, so
// that a full disk or a file size limit loses whole lines and never cuts one, each failure told
// once (recordAppend). A line is never retried: the stream takes everything it is given.
struct ConsoleRecord_t {
    RecordFile_t file;
    std::string pending;  // the start of a line not ended yet
    FILE *saved_stdout = nullptr;
};
ConsoleRecord_t console_record;

void consoleRecordLines(ConsoleRecord_t *record, bool all) {
    size_t start = 0;
    for (size_t end; (end = record->pending.find('\n', start)) != std::string::npos;
         start = end + 1) {
        recordAppend(&record->file,
                     std::string_view(record->pending).substr(start, end + 1 - start));
    }
    record->pending.erase(0, start);
    if (all && !record->pending.empty()) {
        recordAppend(&record->file, record->pending);
        record->pending.clear();
    }
}

ssize_t consoleRecordWrite(void *cookie, const char *data, size_t size) {
    auto *record = static_cast<ConsoleRecord_t *>(cookie);
    record->pending.append(data, size);
    consoleRecordLines(record, false);
    return static_cast<ssize_t>(size);
}

int consoleRecordClose(void *cookie) {
    auto *record = static_cast<ConsoleRecord_t *>(cookie);
    consoleRecordLines(record, true);
    return close(record->file.fd);
}

// Standard output written through the console record instead of straight to descriptor 1;
// descriptor 1 stays on the same file for anything that writes it directly.
void consoleRecordBegin(int fd, const std::string &name) {
    console_record.file = RecordFile_t{fd, name, 0};
    console_record.pending.clear();
    const cookie_io_functions_t calls{nullptr, consoleRecordWrite, nullptr, consoleRecordClose};
    FILE *stream = fopencookie(&console_record, "w", calls);
    if (stream == nullptr) {
        close(fd);
        return;  // the text goes on through descriptor 1 unguarded
    }
    setvbuf(stream, nullptr, _IOLBF, 0);
    console_record.saved_stdout = stdout;
    stdout = stream;
}

// Back to the process's own standard output, what the record still held written.
void consoleRecordEnd() {
    if (console_record.saved_stdout != nullptr) {
        std::fclose(stdout);
        stdout = console_record.saved_stdout;
        console_record.saved_stdout = nullptr;
    }
}

// Where the console's own text goes, so that standard output keeps the status lines, the events
// and the outcome. The stream that reaches the original standard output, or stdout itself when
// the text cannot be diverted.
FILE *divertConsoleText(long seconds) {
    if (seconds < 0) {
        return stdout;  // no logs, no console log beside them
    }
    const std::string name = "console_" + std::to_string(seconds) + ".log";
    std::fflush(stdout);
    const int file = recordOpen(name);
    if (file < 0) {
        REPORT("err: cannot open console log '%s': %s\n", name.c_str(), std::strerror(errno));
        return stdout;
    }
    const int original = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE *status = original >= 0 ? fdopen(original, "w") : nullptr;
    if (status == nullptr || dup2(file, STDOUT_FILENO) < 0) {
        REPORT("err: cannot divert the console text to '%s': %s\n", name.c_str(),
               std::strerror(errno));
        if (status != nullptr) {
            std::fclose(status);
        } else if (original >= 0) {
            close(original);
        }
        close(file);
        return stdout;
    }
    consoleRecordBegin(file, name);
    setvbuf(status, nullptr, _IOLBF, 0);
    std::fprintf(status, "The console text goes to %s\n", name.c_str());
    return status;
}

// Packs the procedure concerns: the selection, and every pack it took part in.
bool shown(const AutoCharger_t *ac, int addr) {
    return ac->batts[addr] || ac->runs[addr].in_run;
}

// One line per alarm: the time, where the procedure is (the console's line after each status
// block), and per pack its state, highest cell and current as read in this alarm.
void printStatusLine(FILE *out, const Station_t *st) {
    const AutoCharger_t *ac = st->autocharger;
    std::string line = localTimeText(clockNow()) + " " + autoStatusText(st);
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        if (!shown(ac, addr)) {
            continue;
        }
        const SmartBattery_t &slot = st->sm_batts[addr];
        char pack[128];
        // Read before this alarm's step commanded it: a pack put on charge now still reads Off.
        const bool commanded_on = ac->on_charge[addr] && slot.summary.state != BATT_STATE_CHARGE;
        if (slot.fresh) {
            std::snprintf(pack, sizeof pack, " | %02Xh %s%s %0.3f V %0.2f A", addr,
                          battStateName(slot.summary.state),
                          commanded_on ? " (commanded Charge)" : "", slot.summary.max_volt,
                          slot.summary.pack_I);
        } else {
            std::snprintf(pack, sizeof pack, " | %02Xh (not read)", addr);
        }
        line += pack;
    }
    std::fprintf(out, "%s\n", line.c_str());
}

// The exit status of a procedure that came to its end: the worst of how its packs ended.
int procedureStatus(const Station_t *st) {
    int status = BATCH_DONE;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        PackEnd_t end = PACK_END_NONE;
        if (!autoPackConcerned(st, addr, &end)) {
            continue;
        }
        const PackEndKind_t kind = autoPackEndKind(end);
        const int pack = kind == PACK_ENDED_NORMALLY    ? BATCH_DONE
                         : kind == PACK_ENDED_UNSEEN    ? BATCH_LINK_LOST
                         : kind == PACK_ENDED_BY_SUPPLY ? BATCH_SUPPLY_FAULT
                                                        : BATCH_PACK_FAULT;
        status = pack > status ? pack : status;
    }
    return status;
}

const char *statusText(int status) {
    switch (status) {
        case BATCH_DONE:
            return "every pack ended normally";
        case BATCH_PACK_FAULT:
            return "a pack was taken off for an error or did not keep its command";
        case BATCH_LINK_LOST:
            return "readings or a link were lost";
        case BATCH_SIGNAL:
            return "stopped by a signal";
        case BATCH_NOT_BEGUN:
            return "the procedure could not begin";
        case BATCH_SUPPLY_FAULT:
            return "the supply was at fault or fed a load not supervised: stopped at its safe "
                   "point";
        case BATCH_RECORDS_LOST:
            return "every pack ended normally, but records were lost";
        default:
            return "stopped at the time limit";
    }
}

// The packs on line, as " 01h 02h", or " none".
std::string packsOnLine(const Station_t *st) {
    char list[BATT_LIST_LEN] = {};
    getBattNumsStr(list, sizeof list, st->sm_batts);  // "01h 02h "
    std::string packs(list);
    if (packs.empty()) {
        return " none";
    }
    packs.pop_back();
    return " " + packs;
}

// Selects the packs named on the command line, or keeps every pack found; false after the
// report when one named is not on line or there is no pack at all.
bool selectPacks(Station_t *st, const RunOptions_t &run) {
    AutoCharger_t *ac = st->autocharger;
    if (!run.packs.empty()) {
        for (int addr : run.packs) {
            if (!st->sm_batts[addr].batt_alive) {
                REPORT("err: pack %02X is not on line; on line:%s\n", addr,
                       packsOnLine(st).c_str());
                return false;
            }
        }
        for (int addr = 0; addr < BATT_SLOTS; addr++) {
            ac->batts[addr] = 0;
        }
        for (int addr : run.packs) {
            ac->batts[addr] = 1;
        }
        ac->selected_only = 1;
    }
    for (char selected : ac->batts) {
        if (selected) {
            return true;
        }
    }
    REPORT("err: no pack on line\n");
    return false;
}

}  // namespace

int batchRun(Station_t *st, const RunOptions_t &run, bool supply_protected) {
    AutoCharger_t *ac = st->autocharger;
    // A supply whose protection was not set is not given a procedure to run unwatched.
    if (!supply_protected || !selectPacks(st, run)) {
        std::fflush(stdout);
        std::printf("Exit status %d: %s\n", BATCH_NOT_BEGUN & 0xff, statusText(BATCH_NOT_BEGUN));
        std::fflush(stdout);
        return BATCH_NOT_BEGUN;
    }
    FILE *status = divertConsoleText(logFileSeconds(st->xfr_port));
    // The events reach standard output with the console text when it could not be diverted.
    readingsEchoEvents(status != stdout ? status : nullptr);
    const char *name = autoProcedureName(run.batch);
    std::string packs;
    for (int addr = 0; addr < BATT_SLOTS; addr++) {
        if (ac->batts[addr]) {
            char text[8];
            std::snprintf(text, sizeof text, " %02Xh", addr);
            packs += text;
        }
    }
    // Packs left charging by an earlier run are turned off before anything begins.
    const int orphans = autoSweepOrphans(st);
    if (orphans > 0) {
        std::fprintf(status,
                     "Before the %s: %d pack%s found on charge with no procedure holding %s: "
                     "turned off, the supply at its safe point\n",
                     name, orphans, orphans == 1 ? "" : "s", orphans == 1 ? "it" : "them");
    } else {
        std::fprintf(status, "Before the %s: no pack on charge without a procedure\n", name);
    }
    const std::string with =
        ac->profile != nullptr ? " with profile " + ac->profile->name : std::string();
    std::fprintf(status, "Headless %s of packs%s%s; it begins at the first alarm\n", name,
                 packs.c_str(), with.c_str());
    ac->state = run.batch == AUTO_PROC_CHARGE    ? CHARGER_START
                : run.batch == AUTO_PROC_BALANCE ? CHARGER_BALANCE_START
                                                 : CHARGER_DISCHARGE_START;

    const long long start_ms = clockMonoMs();
    const long long limit_ms =
        run.max_hours > 0 ? start_ms + std::llround(run.max_hours * 3600000.0) : -1;
    long long next_ms = start_ms + ALARM_PERIOD_MS;
    bool over_time = false;
    int after_end = 0;  // alarms since the procedure ended, while packs are still in doubt
    while (!clockStopRequested()) {
        waitUntilDue(-1, limit_ms >= 0 && limit_ms < next_ms ? limit_ms : next_ms);
        const long long now_ms = clockMonoMs();
        if (limit_ms >= 0 && now_ms >= limit_ms) {
            over_time = true;
            break;
        }
        if (now_ms < next_ms) {
            continue;
        }
        next_ms = now_ms + ALARM_PERIOD_MS;
        autoAlarmStep(st);
        if (clockStopRequested()) {
            break;
        }
        printStatusLine(status, st);
        // A charge ends at rest in Idle, after its Stop and Post; the others when every pack
        // is cut off. A pack turned off and not read off yet is watched a few alarms more.
        const bool over =
            !ac->running && (run.batch != AUTO_PROC_CHARGE || ac->state == CHARGER_IDLE);
        if (over && (!autoPacksInDoubt(st) || after_end++ >= 3)) {
            break;
        }
    }
    int result = BATCH_SIGNAL;
    if (over_time) {
        announceEvent("\nThe time limit of %g hours is reached -- ending the %s\n", run.max_hours,
                      name);
        autoSafeStop(st);
        result = BATCH_TIME_LIMIT;
    } else if (clockStopRequested()) {
        autoSafeStop(st);
    } else {
        result = procedureStatus(st);
    }
    std::fflush(stdout);
    // Records that could not be written make the run's account incomplete: said at its end,
    // and in the status of a run that ended well otherwise.
    if (const long lost = recordsLostInRun(); lost > 0) {
        std::fprintf(status,
                     "%ld record%s could not be written (a full disk or a file size limit): "
                     "this run's records are incomplete\n",
                     lost, lost == 1 ? "" : "s");
        if (result == BATCH_DONE) {
            result = BATCH_RECORDS_LOST;
        }
    }
    std::fprintf(status, "Exit status %d: %s\n", result, statusText(result));
    readingsEchoEvents(nullptr);
    if (status != stdout) {
        consoleRecordEnd();
        std::fclose(status);
    }
    return result;
}
