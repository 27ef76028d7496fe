// The MQTT publisher on libmosquitto. The station's thread only hands messages to the library,
// never waiting on the network: the library's own thread connects, reconnects and sends. What
// the station's thread must know of the connection (up, lost, back, refused) comes through
// atomics the callbacks set, and is reported by the next mqtt* call, on the station's thread.
// While no broker is connected nothing is handed over; the latest payload of every retained
// topic is kept (one per topic, so bounded) and sent again on every connect.
#include "mqtt.h"

#include "error.h"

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
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"

namespace {

constexpr int kKeepaliveSec = 30;
constexpr int kReconnectMinSec = 1;
constexpr int kReconnectMaxSec = 5;
// Messages handed to the library and not yet written to the socket; beyond this a broker that
// does not keep up loses messages instead of the library queueing them without bound.
constexpr int kInFlightCap = 300;
// How long the end of the run waits for "offline" to reach the broker.
constexpr int kCloseWaitMs = 2000;
constexpr int kStatusQos = 1;  // the availability topic, confirmed so the end can wait for it

struct Publisher_t {
    mosquitto *mosq = nullptr;
    std::string host;
    int port = 0;
    std::string prefix;
    std::string broker;  // "HOST:PORT", as reported

    // Held around every hand-over to the library, by both threads, so that the cache and the
    // order of messages on a topic agree.
    std::mutex lock;
    std::map<std::string, std::string> retained;  // the latest payload of each retained topic
    std::condition_variable wake;                 // ends the first connect's wait between tries
    bool closing = false;

    // The first connect: on a thread of its own, as resolving a host name may block.
    std::thread starter;
    std::atomic<bool> starter_done{false};
    std::atomic<bool> loop_running{false};
    std::atomic<int> start_errno{0};  // why the first try failed (failure()), for one report

    // Set by the library's callbacks.
    std::atomic<bool> connected{false};
    std::atomic<bool> ever_connected{false};
    std::atomic<int> losses{0};
    std::atomic<int> refused{0};  // the last refusal's CONNACK code
    std::atomic<int> in_flight{0};
    std::atomic<int> last_mid{-1};  // of the last message sent (and confirmed, for QoS 1)
    std::atomic<int> offline_mid{-1};
    std::atomic<bool> offline_sent{false};

    // The station thread's own account of what it has told the operator.
    int losses_seen = 0;
    int refused_seen = 0;
    bool shown_down = false;  // "lost" or "not reachable" shown, not yet followed by its return
    bool start_failure_shown = false;
    long dropped = 0;
    bool drops_shown = false;
    std::bitset<BATT_SLOTS> discovered;
};

Publisher_t *publisher = nullptr;  // open from mqttOpen to mqttClose

// Hands one message to the library (the lock held); false when it was not taken.
bool handOver(Publisher_t *p, const std::string &topic, const std::string &payload, bool retain,
              int qos = 0, int *mid = nullptr) {
    int id = 0;
    const int rc = mosquitto_publish(p->mosq, &id, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        return false;
    }
    ++p->in_flight;
    if (mid) {
        *mid = id;
    }
    return true;
}

// A message of the station's, dropped rather than queued while the broker does not keep up.
void offer(Publisher_t *p, const MqttMessage_t &message, bool retain) {
    if (p->in_flight.load() >= kInFlightCap) {
        ++p->dropped;
        return;
    }
    handOver(p, message.topic, message.payload, retain);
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

void onConnect(mosquitto *, void *ctx, int rc) {
    Publisher_t *p = static_cast<Publisher_t *>(ctx);
    if (rc != 0) {
        p->refused = rc;
        return;
    }
    {
        std::lock_guard<std::mutex> hold(p->lock);
        p->in_flight = 0;  // whatever was queued went with the last connection
        p->connected = true;
        p->ever_connected = true;
        handOver(p, p->prefix + "/status", "online", true, kStatusQos);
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
        handOver(p, next->first, next->second, true);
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
    --p->in_flight;
    p->last_mid = mid;
    if (mid == p->offline_mid.load()) {
        p->offline_sent = true;
    }
}

// The first connect, retried until it has begun; from then on the library's network thread
// reconnects by itself.
void startConnecting(Publisher_t *p) {
    int delay = kReconnectMinSec;
    for (;;) {
        const int rc = mosquitto_connect_async(p->mosq, p->host.c_str(), p->port, kKeepaliveSec);
        if (rc == MOSQ_ERR_SUCCESS) {
            std::lock_guard<std::mutex> hold(p->lock);
            p->loop_running = !p->closing && mosquitto_loop_start(p->mosq) == MOSQ_ERR_SUCCESS;
            break;
        }
        if (p->start_errno.load() == 0) {
            p->start_errno = failure(rc);
        }
        std::unique_lock<std::mutex> hold(p->lock);
        if (p->wake.wait_for(hold, std::chrono::seconds(delay), [p] { return p->closing; })) {
            break;
        }
        delay = std::min(delay * 2, kReconnectMaxSec);
    }
    p->starter_done = true;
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
            tell("MQTT broker %s not reachable (%s) -- publishing begins when it is up\n",
                 p->broker.c_str(), failureText(start_errno).c_str());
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
    if (p->dropped > 0 && !p->drops_shown) {
        p->drops_shown = true;
        tell("MQTT broker %s does not keep up: %ld messages dropped so far\n", p->broker.c_str(),
             p->dropped);
    }
}

// Retained messages of the station: kept as the latest of their topics, and handed over now
// when a broker is connected.
void publishRetained(Publisher_t *p, const std::vector<MqttMessage_t> &messages) {
    {
        std::lock_guard<std::mutex> hold(p->lock);
        for (const MqttMessage_t &message : messages) {
            p->retained[message.topic] = message.payload;
            if (p->connected.load()) {
                offer(p, message, true);
            }
        }
    }
    noteBroker(p);
}

std::string defaultPrefix() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        std::strcpy(name, "localhost");
    }
    return std::string("charger/") + name;
}

// Ends the library's part: the network thread stopped (cancelled when it may be inside a
// connect that has no bound), the handle freed.
void release(Publisher_t *p, bool graceful) {
    if (p->loop_running.load()) {
        mosquitto_loop_stop(p->mosq, !graceful);
    }
    mosquitto_destroy(p->mosq);
    mosquitto_lib_cleanup();
    delete p;
}

// The broker answers in real time, also while a test runs the station's clock virtually, so the
// end's waits are on the real monotonic clock.
using Deadline_t = std::chrono::steady_clock::time_point;

bool waitUntil(const std::atomic<bool> &flag, Deadline_t deadline) {
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return flag.load();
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

    mosquitto_lib_init();
    p->mosq = mosquitto_new(nullptr, true, p.get());
    if (p->mosq == nullptr) {
        REPORT("err: cannot start the MQTT client: %s\n", strerror(errno));
        mosquitto_lib_cleanup();
        return false;
    }
    const auto fail = [&](const char *what, int rc) {
        REPORT("err: MQTT %s: %s\n", what, mosquitto_strerror(rc));
        mosquitto_destroy(p->mosq);
        mosquitto_lib_cleanup();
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
            mosquitto_lib_cleanup();
            return false;
        }
        rc =
            mosquitto_tls_set(p->mosq, options.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            return fail("TLS with the CA file", rc);
        }
    }
    mosquitto_reconnect_delay_set(p->mosq, kReconnectMinSec, kReconnectMaxSec, true);
    mosquitto_connect_callback_set(p->mosq, onConnect);
    mosquitto_disconnect_callback_set(p->mosq, onDisconnect);
    mosquitto_publish_callback_set(p->mosq, onPublish);

    // The station's own sensors are known from the start; a pack's come with its first reading.
    for (const MqttMessage_t &config : mqttDiscovery(p->prefix, -1)) {
        p->retained[config.topic] = config.payload;
    }
    std::printf("MQTT publishing to %s under %s\n", p->broker.c_str(), p->prefix.c_str());
    publisher = p.release();
    // The publisher's threads (the first connect's, and the library's network thread, which
    // inherits its mask) take no signals: SIGINT, SIGTERM and SIGHUP must reach the station's
    // thread, whose idle wait lets them in only inside ppoll.
    sigset_t all, caller;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &caller);
    publisher->starter = std::thread(startConnecting, publisher);
    pthread_sigmask(SIG_SETMASK, &caller, nullptr);
    return true;
}

void mqttClose() {
    Publisher_t *p = publisher;
    if (p == nullptr) {
        return;
    }
    publisher = nullptr;
    const Deadline_t deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
    {
        std::lock_guard<std::mutex> hold(p->lock);
        p->closing = true;
    }
    p->wake.notify_all();
    if (!waitUntil(p->starter_done, deadline)) {
        // Still resolving the broker's name: the program ends without waiting for it.
        p->starter.detach();
        return;
    }
    p->starter.join();
    bool graceful = false;
    {
        std::lock_guard<std::mutex> hold(p->lock);
        int mid = -1;
        if (p->connected.load() &&
            handOver(p, p->prefix + "/status", "offline", true, kStatusQos, &mid)) {
            p->offline_mid = mid;
            if (p->last_mid.load() == mid) {
                p->offline_sent = true;  // confirmed before its number was stored
            }
        }
    }
    if (p->offline_mid.load() >= 0) {
        graceful = waitUntil(p->offline_sent, deadline);
    }
    mosquitto_disconnect(p->mosq);
    release(p, graceful);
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
        messages = mqttDiscovery(p->prefix, address);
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
            offer(p, {p->prefix + "/event", mqttEventPayload(text, clockNow())}, false);
        }
    }
    noteBroker(p);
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
void mqttPackHistory(int, const PackHistory_t &) {}
long mqttDropped() {
    return 0;
}

#endif
