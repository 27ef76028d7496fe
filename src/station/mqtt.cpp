// The MQTT publisher on libmosquitto. The station's thread only hands messages to the library,
// never waiting on the network; one thread of the publisher's own makes every other call into
// the library: it connects, runs the library's loop (which writes, reads and keeps the connection
// alive) and reconnects after a loss. What the station's thread must know of the connection (up,
// lost, back, refused) comes through atomics the callbacks set, and is reported by the next mqtt*
// call, on the station's thread. While no broker is connected nothing is handed over; the latest
// payload of every retained topic is kept (one per topic, so bounded) and sent again on every
// connect.
#include "mqtt.h"

#include "error.h"
#include "sink.h"

#if CHARGER_WITH_MQTT

#include <mosquitto.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "util.h"

namespace {

constexpr int kKeepaliveSec = 30;
constexpr int kReconnectMinSec = 1;
constexpr int kReconnectMaxSec = 5;
// Messages handed to the library and not yet written to the socket (or, for the availability
// topic, not yet confirmed); beyond this a broker that does not keep up loses messages instead
// of the library queueing them without bound.
constexpr size_t kInFlightCap = 300;
// How long the end of the run waits for "offline" to reach the broker, and then for the
// publisher's thread to end once told to.
constexpr int kCloseWaitMs = 2000;
constexpr int kEndWaitMs = 500;
// The library's loop waits this long for the socket when nothing is to be written; a message
// handed over wakes it at once. Once the close has begun, the thread looks more often whether it
// is to end.
constexpr int kLoopMs = 1000;
constexpr int kClosingLoopMs = 50;
constexpr int kStatusQos = 1;  // the availability topic, confirmed so the end can wait for it

// The latest payload of a retained topic, and whether the library took it: the same payload
// again is not sent twice, and one not taken goes out with the others on the next connect.
struct Kept_t {
    std::string payload;
    bool sent = false;
};

struct Publisher_t {
    // Set before the publisher's thread starts, only read after.
    mosquitto *mosq = nullptr;
    std::string host;
    int port = 0;
    std::string prefix;
    std::string broker;  // "HOST:PORT", as reported

    // Held around every hand-over to the library and in every callback, so that the kept
    // payloads, the order of messages on a topic and the count of waiting messages agree.
    std::mutex lock;
    std::condition_variable changed;  // the thread's wait between tries, the close's wait on it
    std::map<std::string, Kept_t> retained;
    // Messages handed over and not yet written (QoS 0) or confirmed (QoS 1), by number, with
    // their QoS: what the cap bounds.
    std::map<int, int> waiting;
    bool closing = false;   // no more connects; the thread ends once "offline" is confirmed
    bool ending = false;    // the close waits no longer: the thread ends after its step
    bool finished = false;  // the thread is done with the library
    int offline_mid = -1;
    bool offline_confirmed = false;

    // Set by the callbacks and the thread, read by the station's thread.
    std::atomic<bool> connected{false};
    std::atomic<bool> ever_connected{false};
    std::atomic<int> losses{0};
    std::atomic<int> refused{0};      // the last refusal's CONNACK code
    std::atomic<int> start_errno{0};  // why the first connect failed (failure()), for one report

    std::thread thread;
    // The station's and the thread's: the last to let go frees it, so a close that stops waiting
    // for a thread still resolving the broker's name leaves the freeing to that thread.
    std::atomic<int> owners{2};

    // The station thread's own account of what it has told the operator.
    int losses_seen = 0;
    int refused_seen = 0;
    bool shown_down = false;  // "lost" or "not reachable" shown, not yet followed by its return
    bool start_failure_shown = false;
    long dropped = 0;     // for both reasons below
    bool behind = false;  // dropped at the cap since the last look
    bool drops_shown = false;
    std::string not_taken, not_taken_why;  // the first message the library did not take
    bool not_taken_shown = false;
    std::bitset<BATT_SLOTS> discovered;
    MqttDiscovery_t what;              // what the configs announce; set before the thread starts
    std::string versions[BATT_SLOTS];  // each pack's version text, when read

    // Under the lock: the configs this run announces (the station's, and every pack's on the
    // roster), known once the roster is; the configs of this node the broker holds besides,
    // found before it was known.
    bool roster_known = false;
    std::set<std::string> wanted;
    std::vector<std::string> stray;
};

Publisher_t *publisher = nullptr;  // open from mqttOpen to mqttClose

// Publishers' threads not ended yet: the library is not cleaned up under one at exit.
std::atomic<int> threads_running{0};

void libraryCleanup() {
    if (threads_running.load() == 0) {
        mosquitto_lib_cleanup();
    }
}

// The library, set up once for the process, as its own clients do, and cleaned up at its exit.
void libraryInit() {
    static const bool done = [] {
        mosquitto_lib_init();
        std::atexit(libraryCleanup);
        return true;
    }();
    (void)done;
}

void release(Publisher_t *p) {
    if (p->owners.fetch_sub(1) == 1) {
        delete p;
    }
}

// Hands one message to the library (the lock held) and counts it as waiting; the library's code.
int handOver(Publisher_t *p, const std::string &topic, const std::string &payload, bool retain,
             int qos = 0, int *mid = nullptr) {
    int id = 0;
    const int rc = mosquitto_publish(p->mosq, &id, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc == MOSQ_ERR_SUCCESS) {
        p->waiting[id] = qos;
        if (mid) {
            *mid = id;
        }
    }
    return rc;
}

// A message of the station's, while a broker is connected: dropped rather than queued while the
// broker does not keep up, or when the library does not take it; true when it was handed over.
bool offer(Publisher_t *p, const std::string &topic, const std::string &payload, bool retain) {
    if (p->waiting.size() >= kInFlightCap) {
        ++p->dropped;
        p->behind = true;
        return false;
    }
    const int rc = handOver(p, topic, payload, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        ++p->dropped;
        if (p->not_taken.empty()) {
            p->not_taken = topic;
            p->not_taken_why = mosquitto_strerror(rc);
        }
        return false;
    }
    return true;
}

// Why a connect failed, as one number: errno when the system said, else the library's code
// negated.
int failure(int rc) {
    return rc == MOSQ_ERR_ERRNO && errno != 0 ? errno : -rc;
}

std::string failureText(int code) {
    if (code > 0) {
        return strerror(code);
    }
    return code == -MOSQ_ERR_EAI ? "host name not found" : mosquitto_strerror(-code);
}

// Removes a config from the broker (an empty retained payload), now when connected and again
// on each connect; the lock held. On the publisher's thread (a callback) it is handed over
// without the station thread's own account of drops, which only that thread keeps.
void withdraw(Publisher_t *p, const std::string &topic, bool on_station_thread) {
    Kept_t &kept = p->retained[topic];
    kept.payload.clear();
    kept.sent = p->connected.load() &&
                (on_station_thread ? offer(p, topic, "", true)
                                   : handOver(p, topic, "", true) == MOSQ_ERR_SUCCESS);
}

// The topic the configs of this node are found under, retained on the broker.
std::string configsTopic(const Publisher_t *p) {
    std::string node;
    for (char c : p->prefix) {
        node.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c
                                                                                           : '_');
    }
    return "homeassistant/+/" + node + "/+/config";
}

// A config of this node that the broker holds (a retained one, or ours coming back): one this
// run does not announce is withdrawn, once the roster is known.
void onMessage(mosquitto *, void *ctx, const mosquitto_message *message) {
    Publisher_t *p = static_cast<Publisher_t *>(ctx);
    if (message->payloadlen == 0 || message->topic == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(p->lock);
    const std::string topic = message->topic;
    if (!p->roster_known) {
        p->stray.push_back(topic);
    } else if (p->wanted.count(topic) == 0) {
        withdraw(p, topic, false);
    }
}

void onConnect(mosquitto *, void *ctx, int rc) {
    Publisher_t *p = static_cast<Publisher_t *>(ctx);
    if (rc != 0) {
        p->refused = rc;
        return;
    }
    {
        std::lock_guard<std::mutex> hold(p->lock);
        // The messages of QoS 0 not written went with the last connection; the library sends
        // those of QoS 1 again by itself, and they wait for their confirmation as before.
        std::erase_if(p->waiting, [](const auto &message) { return message.second == 0; });
        if (p->closing) {
            return;  // connected as the run ends: nothing to say but what the end says
        }
        p->connected = true;
        p->ever_connected = true;
        handOver(p, p->prefix + "/status", "online", true, kStatusQos);
        // Only to find the configs of this node the broker keeps from earlier runs.
        mosquitto_subscribe(p->mosq, nullptr, configsTopic(p).c_str(), 0);
    }
    // The kept messages one at a time, each the latest of its topic when it is handed over, so
    // the station's thread never waits for more than one of them.
    std::string topic;
    for (bool first = true;; first = false) {
        std::lock_guard<std::mutex> hold(p->lock);
        const auto next = first ? p->retained.begin() : p->retained.upper_bound(topic);
        if (next == p->retained.end()) {
            break;
        }
        next->second.sent =
            handOver(p, next->first, next->second.payload, true) == MOSQ_ERR_SUCCESS;
        topic = next->first;
    }
}

void onDisconnect(mosquitto *, void *ctx, int rc) {
    Publisher_t *p = static_cast<Publisher_t *>(ctx);
    if (p->connected.exchange(false)) {
        ++p->losses;
    } else if (!p->ever_connected.load() && p->start_errno.load() == 0) {
        p->start_errno = failure(rc);  // a first connect that began but did not come through
    }
}

void onPublish(mosquitto *, void *ctx, int mid) {
    Publisher_t *p = static_cast<Publisher_t *>(ctx);
    std::lock_guard<std::mutex> hold(p->lock);
    p->waiting.erase(mid);
    if (mid == p->offline_mid) {
        p->offline_confirmed = true;
    }
}

// Runs the library's loop on a connection that is up or on its way, until it ends, or until the
// close has what it waits for (or waits no longer): then says goodbye to the broker.
void serve(Publisher_t *p) {
    for (;;) {
        bool closing;
        {
            std::lock_guard<std::mutex> hold(p->lock);
            closing = p->closing;
        }
        if (mosquitto_loop(p->mosq, closing ? kClosingLoopMs : kLoopMs, 1) != MOSQ_ERR_SUCCESS) {
            return;  // lost or refused, as the disconnect callback has noted
        }
        std::lock_guard<std::mutex> hold(p->lock);
        if (p->ending || (p->closing && (p->offline_mid < 0 || p->offline_confirmed))) {
            break;
        }
    }
    mosquitto_disconnect(p->mosq);
    mosquitto_loop(p->mosq, kClosingLoopMs, 1);  // writes the goodbye
}

// The publisher's thread: connects (the first connect may resolve a host name, and so block),
// serves the connection, and after a loss waits 1 s, then up to 5 s between tries. It ends when
// the close asks, and frees the publisher when it is the last to hold it.
void run(Publisher_t *p) {
    bool begun = false;  // a connect has begun once: the library knows the broker from then on
    int delay = kReconnectMinSec;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(p->lock);
            if (p->closing) {
                break;
            }
        }
        const int rc =
            begun ? mosquitto_reconnect_async(p->mosq)
                  : mosquitto_connect_async(p->mosq, p->host.c_str(), p->port, kKeepaliveSec);
        if (rc == MOSQ_ERR_SUCCESS) {
            begun = true;
            const int losses = p->losses.load();
            serve(p);
            if (p->losses.load() != losses) {
                delay = kReconnectMinSec;  // it was up: the next try comes soon
            }
        } else if (!p->ever_connected.load() && p->start_errno.load() == 0) {
            p->start_errno = failure(rc);
        }
        std::unique_lock<std::mutex> hold(p->lock);
        if (p->changed.wait_for(hold, std::chrono::seconds(delay), [p] { return p->closing; })) {
            break;
        }
        delay = std::min(delay * 2, kReconnectMaxSec);
    }
    mosquitto_destroy(p->mosq);
    {
        std::lock_guard<std::mutex> hold(p->lock);
        p->finished = true;
        p->changed.notify_all();
    }
    --threads_running;
    release(p);
}

// A line for the operator on the connection's state, on the station's thread, after any progress
// line is erased. On standard error, as the ports' own losses and returns are: a headless run
// keeps it in its journal, and the console shows it on the terminal.
__attribute__((format(printf, 1, 2))) void tell(const char *fmt, ...) {
    progressErase();
    std::fflush(stdout);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
}

// What changed on the connection since the last call, told once, on the station's thread. A loss
// counted since the last look was a connection that was up; a connection up now after one was
// told lost is back, however many times it came and went meanwhile.
void noteBroker(Publisher_t *p) {
    const int start_errno = p->start_errno.load();
    if (start_errno != 0 && !p->start_failure_shown) {
        p->start_failure_shown = true;
        if (!p->connected.load()) {
            p->shown_down = true;
            // The library's keepalive ended a connection made whose MQTT connect had no answer.
            if (start_errno == -MOSQ_ERR_KEEPALIVE) {
                tell(
                    "MQTT broker %s did not answer the MQTT connect -- publishing begins when "
                    "it answers\n",
                    p->broker.c_str());
            } else {
                tell("MQTT broker %s not reachable (%s) -- publishing begins when it is up\n",
                     p->broker.c_str(), failureText(start_errno).c_str());
            }
        }
    }
    const int refused = p->refused.load();
    if (refused != p->refused_seen) {
        p->refused_seen = refused;
        REPORT("err: MQTT broker %s refused the connection: %s\n", p->broker.c_str(),
               mosquitto_connack_string(refused));
    }
    const int losses = p->losses.load();
    if (losses != p->losses_seen) {
        p->losses_seen = losses;
        if (!p->shown_down) {
            tell("MQTT broker %s lost -- publishing resumes when it is back\n", p->broker.c_str());
            p->shown_down = true;
            p->drops_shown = false;
        }
    }
    if (p->shown_down && p->connected.load()) {
        p->shown_down = false;
        tell("MQTT broker %s %s\n", p->broker.c_str(),
             losses > 0 ? "is back" : "is up -- publishing");
    }
    if (p->behind && !p->drops_shown) {
        p->drops_shown = true;
        tell("MQTT broker %s does not keep up: %ld messages dropped so far\n", p->broker.c_str(),
             p->dropped);
    }
    p->behind = false;
    if (!p->not_taken.empty() && !p->not_taken_shown) {
        p->not_taken_shown = true;
        tell("MQTT message on %s not taken by the library (%s) -- counted as dropped\n",
             p->not_taken.c_str(), p->not_taken_why.c_str());
    }
}

// Retained messages of the station: kept as the latest of their topics, and handed over now
// when a broker is connected and the payload is not the one it was last given.
void publishRetained(Publisher_t *p, const std::vector<MqttMessage_t> &messages) {
    {
        std::lock_guard<std::mutex> hold(p->lock);
        for (const MqttMessage_t &message : messages) {
            if (!message.payload.empty() && message.topic.rfind("homeassistant/", 0) == 0) {
                p->wanted.insert(message.topic);  // announced now: not withdrawn when it echoes
            }
            Kept_t &kept = p->retained[message.topic];
            if (kept.sent && kept.payload == message.payload) {
                continue;
            }
            kept.payload = message.payload;
            kept.sent = p->connected.load() && offer(p, message.topic, message.payload, true);
        }
    }
    noteBroker(p);
}

std::vector<MqttMessage_t> packDiscovery(const Publisher_t *p, int address) {
    MqttDiscovery_t what = p->what;
    what.pack_version = p->versions[address];
    return mqttDiscovery(p->prefix, address, what);
}

std::string defaultPrefix() {
    return "charger/" + hostName();
}

}  // namespace

bool mqttOpen(const PublisherOptions_t &options) {
    mqttClose();
    auto p = std::make_unique<Publisher_t>();
    p->host = options.host;
    p->port = options.port;
    p->prefix = options.prefix.empty() ? defaultPrefix() : options.prefix;
    const bool ipv6 = p->host.find(':') != std::string::npos;
    p->broker = (ipv6 ? "[" + p->host + "]" : p->host) + ":" + std::to_string(p->port);
    if (p->host.empty() || p->port < 1 || p->port > 65535) {
        REPORT("err: no MQTT broker at '%s'\n", p->broker.c_str());
        return false;
    }
    if (mosquitto_pub_topic_check((p->prefix + "/status").c_str()) != MOSQ_ERR_SUCCESS) {
        REPORT("err: MQTT prefix '%s' cannot begin a topic (no '+' or '#', valid UTF-8)\n",
               p->prefix.c_str());
        return false;
    }
    std::string user, password;
    if (!options.auth_file.empty() && !mqttReadCredentials(options.auth_file, &user, &password)) {
        return false;
    }

    libraryInit();
    p->mosq = mosquitto_new(nullptr, true, p.get());
    if (p->mosq == nullptr) {
        REPORT("err: cannot start the MQTT client: %s\n", strerror(errno));
        return false;
    }
    const auto fail = [&](const char *what, int rc) {
        REPORT("err: MQTT %s: %s\n", what, mosquitto_strerror(rc));
        mosquitto_destroy(p->mosq);
        return false;
    };
    const std::string status = p->prefix + "/status";
    int rc = mosquitto_will_set(p->mosq, status.c_str(), 7, "offline", kStatusQos, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        return fail("last will", rc);
    }
    if (!user.empty()) {
        rc = mosquitto_username_pw_set(p->mosq, user.c_str(), password.c_str());
        std::fill(password.begin(), password.end(), '\0');
        if (rc != MOSQ_ERR_SUCCESS) {
            return fail("credentials", rc);
        }
    }
    if (!options.ca_file.empty()) {
        if (access(options.ca_file.c_str(), R_OK) != 0) {
            REPORT("err: cannot read MQTT CA file '%s': %s\n", options.ca_file.c_str(),
                   strerror(errno));
            mosquitto_destroy(p->mosq);
            return false;
        }
        rc =
            mosquitto_tls_set(p->mosq, options.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            return fail("TLS with the CA file", rc);
        }
    }
    // The library's calls come from two threads (the hand-overs from the station's), on a loop
    // the publisher runs itself.
    mosquitto_threaded_set(p->mosq, true);
    mosquitto_connect_callback_set(p->mosq, onConnect);
    mosquitto_disconnect_callback_set(p->mosq, onDisconnect);
    mosquitto_publish_callback_set(p->mosq, onPublish);
    mosquitto_message_callback_set(p->mosq, onMessage);

    p->what.history = options.history;
    p->what.program_version = CHARGER_VERSION;
    // The station's own sensors are known from the start; a pack's come with its first reading.
    for (const MqttMessage_t &config : mqttDiscovery(p->prefix, -1, p->what)) {
        p->retained[config.topic].payload = config.payload;
    }
    std::printf("MQTT publishing to %s under %s\n", p->broker.c_str(), p->prefix.c_str());
    publisher = p.release();
    // The publisher's thread takes no signals: SIGINT, SIGTERM and SIGHUP must reach the
    // station's thread, whose idle wait lets them in only inside ppoll.
    sigset_t all, caller;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &caller);
    ++threads_running;
    publisher->thread = std::thread(run, publisher);
    pthread_sigmask(SIG_SETMASK, &caller, nullptr);
    return true;
}

// One order: no more connects; "offline" handed over when a broker is connected; the thread
// ends once the broker confirmed it (or the connection is gone), saying goodbye, and is joined.
// Past the bound the thread is told to end after its step; one still resolving the broker's name
// by then is left to end by itself, and frees the publisher when it does.
void mqttClose() {
    Publisher_t *p = publisher;
    if (p == nullptr) {
        return;
    }
    publisher = nullptr;
    // The broker answers in real time, also while a test runs the station's clock virtually, so
    // the end's waits are on the real monotonic clock.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
    const auto finished = [p] { return p->finished; };
    bool joinable;
    {
        std::unique_lock<std::mutex> hold(p->lock);
        p->closing = true;
        int mid = -1;
        if (p->connected.load() && handOver(p, p->prefix + "/status", "offline", true, kStatusQos,
                                            &mid) == MOSQ_ERR_SUCCESS) {
            p->offline_mid = mid;
        }
        p->changed.notify_all();
        if (!p->changed.wait_until(hold, deadline, finished)) {
            p->ending = true;
            p->changed.wait_for(hold, std::chrono::milliseconds(kEndWaitMs), finished);
        }
        joinable = p->finished;
    }
    if (joinable) {
        p->thread.join();
    } else {
        p->thread.detach();
    }
    release(p);
}

void mqttBattery(const SmartBattery_t &slot, BattReadings_t readings) {
    Publisher_t *p = publisher;
    if (p == nullptr) {
        return;
    }
    const int address = slot.address & 0xff;
    std::vector<MqttMessage_t> messages;
    if (!p->discovered[address]) {
        p->discovered[address] = true;
        messages = packDiscovery(p, address);
    }
    messages.push_back(
        {mqttPackTopic(p->prefix, address), mqttPackPayload(slot, readings, clockNow())});
    publishRetained(p, messages);
}

void mqttSupply(const SCPIState_t &scpi, const SupplyReadings_t &readings) {
    if (publisher != nullptr) {
        publishRetained(publisher, {{publisher->prefix + "/supply",
                                     mqttSupplyPayload(scpi, readings, clockNow())}});
    }
}

void mqttProcedure(const ProcedureReading_t &procedure) {
    if (publisher != nullptr) {
        publishRetained(publisher, {{publisher->prefix + "/procedure",
                                     mqttProcedurePayload(procedure, clockNow())}});
    }
}

void mqttEvent(const char *text) {
    Publisher_t *p = publisher;
    if (p == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(p->lock);
        if (p->connected.load()) {
            offer(p, p->prefix + "/event", mqttEventPayload(text, clockNow()), false);
        }
    }
    noteBroker(p);
}

void mqttPackOutcome(const PackOutcome_t &outcome) {
    if (Publisher_t *p = publisher) {
        publishRetained(p, {{mqttPackOutcomeTopic(p->prefix, outcome.pack & 0xff),
                             mqttPackOutcomePayload(outcome, clockNow())}});
    }
}

void mqttRoster(const std::vector<int> &live) {
    Publisher_t *p = publisher;
    if (p == nullptr) {
        return;
    }
    std::set<std::string> wanted;
    std::bitset<BATT_SLOTS> on_line;
    for (const MqttMessage_t &config : mqttDiscovery(p->prefix, -1, p->what)) {
        wanted.insert(config.topic);
    }
    for (int address : live) {
        on_line[address & 0xff] = true;
        for (const MqttMessage_t &config : packDiscovery(p, address & 0xff)) {
            wanted.insert(config.topic);
        }
    }
    {
        std::lock_guard<std::mutex> hold(p->lock);
        // What this run announced of packs no longer on the roster, and what earlier runs left.
        std::vector<std::string> gone;
        for (const auto &[topic, kept] : p->retained) {
            if (topic.rfind("homeassistant/", 0) == 0 && !kept.payload.empty() &&
                wanted.count(topic) == 0) {
                gone.push_back(topic);
            }
        }
        for (const std::string &topic : p->stray) {
            if (wanted.count(topic) == 0) {
                gone.push_back(topic);
            }
        }
        p->stray.clear();
        p->wanted = std::move(wanted);
        p->roster_known = true;
        for (const std::string &topic : gone) {
            withdraw(p, topic, true);
        }
        p->discovered &= on_line;
    }
    // What changed on the connection is told with the next reading, as always.
}

void mqttHistoryKept(bool kept) {
    if (publisher != nullptr) {
        publisher->what.history = kept;
    }
}

void mqttPackVersion(int address, const std::string &version) {
    Publisher_t *p = publisher;
    if (p == nullptr || p->versions[address & 0xff] == version) {
        return;
    }
    p->versions[address & 0xff] = version;
    if (p->discovered[address & 0xff]) {
        publishRetained(p, packDiscovery(p, address & 0xff));
    }
}

void mqttPackHistory(int address, const PackHistory_t &history) {
    if (Publisher_t *p = publisher) {
        publishRetained(p, {{mqttPackHistoryTopic(p->prefix, address & 0xff),
                             mqttPackHistoryPayload(history, clockNow())}});
    }
}

long mqttDropped() {
    return publisher != nullptr ? publisher->dropped : 0;
}

int mqttWaiting() {
    Publisher_t *p = publisher;
    if (p == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(p->lock);
    return static_cast<int>(p->waiting.size());
}

#else  // built without libmosquitto

bool mqttOpen(const PublisherOptions_t &) {
    REPORT("err: this build has no MQTT publishing (libmosquitto)\n");
    return false;
}
void mqttClose() {}
void mqttBattery(const SmartBattery_t &, BattReadings_t) {}
void mqttSupply(const SCPIState_t &, const SupplyReadings_t &) {}
void mqttProcedure(const ProcedureReading_t &) {}
void mqttEvent(const char *) {}
void mqttPackOutcome(const PackOutcome_t &) {}
void mqttRoster(const std::vector<int> &) {}
void mqttPackVersion(int, const std::string &) {}
void mqttHistoryKept(bool) {}
void mqttPackHistory(int, const PackHistory_t &) {}
long mqttDropped() {
    return 0;
}
int mqttWaiting() {
    return 0;
}

#endif

const ReadingsSink_t MQTT_SINK = {
    .battery = mqttBattery,
    .supply = mqttSupply,
    .procedure = [](const ProcedureReading_t &procedure,
                    PackHistoryChanges_t *) { mqttProcedure(procedure); },
    .event = mqttEvent,
    .roster = mqttRoster,
    .pack_version = mqttPackVersion,
    .pack_outcome = [](const PackOutcome_t &outcome,
                       PackHistoryChanges_t *) { mqttPackOutcome(outcome); },
    .pack_history = mqttPackHistory,
    .close = mqttClose,
};
