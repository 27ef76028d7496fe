// A charging station hosted in the test process: the program's two ports are pseudo-terminals
// whose far ends are served, in virtual time, by the chargesim model (the charger,
// and optionally the packs) or by scripted packs with exactly chosen readings.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "charger.h"
#include "far_end.h"
#include "sim.h"

// Readings and behaviour of one scripted pack.
struct PackScript {
    char state = 'f';  // state letter reported, changed by the state commands it acknowledges
    char error = '-';
    double pack_I = 0.0;
    double min_volt = 3.70;
    double max_volt = 3.80;
    double max_temp = 21.0;       // the highest temperature, in the summary
    bool ack = true;              // acknowledges state and watchdog commands
    bool obey = true;             // carries out the state commands it acknowledges
    bool ack_watchdog = true;     // acknowledges watchdog commands (when it acknowledges at all)
    bool stop_on_charge = false;  // a stop is asked for as it takes a charge command
    bool silent_off = false;      // carries out its off command without a reply (lost)
};

class Station {
   public:
    // With scripted packs the sim serves only the charger; otherwise it serves both links.
    // Both ports are serial lines (pseudo-terminals) or, with FarEnd::TCP, terminal-server links.
    // The supply driver speaks the model's supply model, begun as the start-up begins it (its
    // identity in supply_identity), until the station is gone.
    Station(const SimOptions &opt, bool scripted_packs, FarEnd::Kind link = FarEnd::SERIAL);
    ~Station();
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    // Marks these addresses live on the battery port and selects them, as start-up does.
    void putOnLine(const std::vector<int> &addresses);
    // One alarm step, then the rest of the 30 seconds until the next alarm.
    void alarm();
    // Begins a charge from the automated menu and runs its start and its first stage's alarms,
    // printing nothing.
    void beginCharge();

    // A fault injected into the model at the present virtual time: the model first catches up.
    void inject(const std::string &command);
    // The far end of one link closes for good: the device is gone, and so is its port.
    void hangUp(SimLink_t link);

    // Charger frames that program it (queries left out), in the order sent.
    std::vector<std::string> chargerCommands() const;
    // Battery frames sent to one address, in order.
    std::vector<std::string> batteryFrames(int address) const;

    Station_t &station;
    Sim *sim = nullptr;
    std::map<int, PackScript> packs;  // scripted packs by address
    std::string supply_identity;
    std::vector<std::string> charger_frames;
    std::vector<std::string> battery_frames;
    // Virtual milliseconds at which each frame was complete, index for index.
    std::vector<long long> charger_times;
    std::vector<long long> battery_times;
    // Called after the devices were served at every advance of virtual time (none when empty).
    std::function<void()> on_pump;

   private:
    static void onAdvance(void *ctx);
    void pump();
    void answerBattery(const std::string &frame);

    std::unique_ptr<Station_t> station_;
    std::unique_ptr<AutoCharger_t> autocharger_;
    bool scripted_;
    char charger_frame_end_;
    // The far ends of the charger and battery ports.
    FarEnd charger_end_, battery_end_;
    std::string charger_in_, battery_in_;
};

// Counts the occurrences of needle in text.
int countOf(const std::string &text, const std::string &needle);
