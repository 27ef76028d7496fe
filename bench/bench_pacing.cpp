// Character pacing as the far end sees it. The port library's own send path (openPort, sendStr)
// writes frames to a far end played here, which stamps every byte with CLOCK_MONOTONIC as it
// arrives, on three links:
//   pty       a pseudo-terminal: the port opens the slave as a serial device
//   tcp       loopback TCP
//   tcp-lazy  loopback TCP whose reader turns quick acknowledgements off after every read,
//             so that the sender's segments meet delayed acknowledgements
//
//   build/bench_pacing [frames per link] [--mqtt HOST:PORT]     (default 30)
//
// With --mqtt, a second thread publishes meanwhile through the MQTT publisher, far faster than
// the station ever does (a pack's reading and an event every millisecond), to a broker that
// bench/mqtt_pacing.sh stops and starts during the run; a last line gives the time each of those
// calls took: "mqtt calls=N call_med_ms call_p99_ms call_max_ms".
//
// One line per link, "key=value" pairs:
//   frame_med, frame_max   sendStr's time over its nominal (len+1) x 10 ms: median, worst frame
//   span_med, span_max     far end: last byte minus first byte over (len-1) x 10 ms
//   gap_med, gap_p99, gap_max   far end: time between consecutive characters of a frame, ms
//   seg       bytes per read, each read made 2 ms after the previous one returned: bytes that
//             came in separate segments 10 ms apart are read apart, while bytes that shared a
//             segment (or arrived within 2 ms of each other) are read together, so the figure
//             can only overstate the bytes per segment.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mqtt.h"
#include "serial.h"

namespace {

double monoMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The frames sent: a battery query and the longest supply command of the start-up.
const char *const FRAMES[] = {"#01q0\n", ":VOLT:PROT:LEV 45.00;\r"};

struct Arrival {
    double ms;
    char byte;
};

// Far end: reads until stop, stamping each byte; one entry in reads per read call.
struct FarEnd {
    int fd = -1;
    bool lazy_acks = false;
    std::vector<Arrival> bytes;
    std::vector<int> reads;
    std::atomic<bool> stop{false};

    void run() {
        // Stamps taken on waking, without the kernel's default 50 us of timer slack, and on one
        // processor: a reader woken on alternate processors stamps a pseudo-terminal's bytes
        // alternately early and late by some 70 us, which the sender has no part in.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        cpu_set_t here;
        CPU_ZERO(&here);
        CPU_SET(sched_getcpu(), &here);
        pthread_setaffinity_np(pthread_self(), sizeof here, &here);
        char buf[256];
        while (!stop.load()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = read(fd, buf, sizeof buf);
            const double now = monoMs();
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                break;
            }
            if (lazy_acks) {
                int off = 0;
                setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
            }
            for (ssize_t i = 0; i < n; i++) {
                bytes.push_back({now, buf[i]});
            }
            reads.push_back(static_cast<int>(n));
            usleep(2000);
        }
    }
};

struct Figures {
    std::vector<double> frame_ratios, span_ratios;
    std::vector<double> gaps;
    double bytes_per_read = 0;
    int frames = 0;
    bool complete = true;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

// Sends `count` rounds of FRAMES on the open port, then stops the far end's reader and works
// the figures out of its stamps.
Figures measure(int port, FarEnd *far, std::thread *reader, int count) {
    Figures f;
    std::vector<std::pair<size_t, size_t>> spans;  // [first, last) byte of each frame
    size_t expected = 0;
    for (int round = 0; round < count; round++) {
        for (const char *frame : FRAMES) {
            const size_t len = std::strlen(frame);
            const double t0 = monoMs();
            if (sendStr(port, frame) != 0) {
                f.complete = false;
                far->stop = true;
                reader->join();
                return f;
            }
            const double took = monoMs() - t0;
            f.frame_ratios.push_back(took / (static_cast<double>(len + 1) * 10));
            spans.push_back({expected, expected + len});
            expected += len;
            f.frames++;
            usleep(30000);  // a pause between frames, as between transactions
        }
    }
    usleep(100000);
    far->stop = true;
    reader->join();
    if (far->bytes.size() != expected) {
        f.complete = false;
    }
    for (auto [first, last] : spans) {
        if (last > far->bytes.size()) {
            f.complete = false;
            break;
        }
        const double span = far->bytes[last - 1].ms - far->bytes[first].ms;
        f.span_ratios.push_back(span / (static_cast<double>(last - first - 1) * 10));
        for (size_t i = first + 1; i < last; i++) {
            f.gaps.push_back(far->bytes[i].ms - far->bytes[i - 1].ms);
        }
    }
    long total = 0;
    for (int n : far->reads) {
        total += n;
    }
    f.bytes_per_read = far->reads.empty() ? 0 : static_cast<double>(total) / far->reads.size();
    return f;
}

void report(const char *link, const Figures &f) {
    std::printf(
        "link=%s frames=%d complete=%s frame_med=%.4f frame_max=%.4f span_med=%.4f "
        "span_max=%.4f gap_med=%.3f gap_p99=%.3f gap_max=%.3f seg=%.2f\n",
        link, f.frames, f.complete ? "yes" : "no", percentile(f.frame_ratios, 0.5),
        percentile(f.frame_ratios, 1.0), percentile(f.span_ratios, 0.5),
        percentile(f.span_ratios, 1.0), percentile(f.gaps, 0.5), percentile(f.gaps, 0.99),
        percentile(f.gaps, 1.0), f.bytes_per_read);
    std::fflush(stdout);
}

bool viaPty(int count) {
    int master = -1, slave = -1;
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) < 0) {
        std::perror("openpty");
        return false;
    }
    termios raw{};
    tcgetattr(master, &raw);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    int port = 0;
    if (openPort(name, &port, B9600, 8, 1, "NONE") < 0) {
        return false;
    }
    close(slave);  // the port holds its own descriptor of the slave
    FarEnd far;
    far.fd = master;
    std::thread reader(&FarEnd::run, &far);
    Figures f = measure(port, &far, &reader, count);
    closePort(port);
    close(master);
    report("pty", f);
    return f.complete;
}

bool viaTcp(int count, bool lazy) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(listener, 1) < 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &alen) < 0) {
        std::perror("listen");
        return false;
    }
    const std::string name = "tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    int port = 0;
    if (openPort(name.c_str(), &port, B9600, 8, 1, "NONE") < 0) {
        return false;
    }
    FarEnd far;
    far.fd = accept(listener, nullptr, nullptr);
    far.lazy_acks = lazy;
    close(listener);
    if (lazy) {
        int off = 0;
        setsockopt(far.fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
    }
    std::thread reader(&FarEnd::run, &far);
    Figures f = measure(port, &far, &reader, count);
    closePort(port);
    close(far.fd);
    report(lazy ? "tcp-lazy" : "tcp", f);
    return f.complete;
}

// The publishing thread: the station's calls to the publisher, timed one by one.
struct Publishing {
    std::atomic<bool> stop{false};
    std::vector<double> call_ms;

    void run() {
        SmartBattery_t slot{};
        slot.summary = {
            BATT_STATE_CHARGE, BATT_ERROR_CLEAR, 29.41, -5.0, 25.5, 3.612, 3.701, 0, 812.25, 3725,
            BATT_MODE_MASTER};
        for (long i = 0; !stop.load(); ++i) {
            slot.address = static_cast<int>(i % 16);
            slot.summary.pack_V = 29.0 + static_cast<double>(i % 100) / 100;
            const double t0 = monoMs();
            mqttBattery(slot, {true, true, true});
            const double t1 = monoMs();
            mqttEvent("battery 01 telemetry not fresh -- taking off charge");
            const double t2 = monoMs();
            call_ms.push_back(t1 - t0);
            call_ms.push_back(t2 - t1);
            usleep(1000);
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    Publishing publishing;
    std::thread publisher;
    if (argc > 3 && std::strcmp(argv[2], "--mqtt") == 0) {
        const std::string broker = argv[3];
        const size_t colon = broker.rfind(':');
        PublisherOptions_t options;
        options.host = broker.substr(0, colon);
        options.port = colon == std::string::npos ? 1883 : std::atoi(broker.c_str() + colon + 1);
        options.prefix = "bench/pacing";
        if (!mqttOpen(options)) {
            return 1;
        }
        publisher = std::thread(&Publishing::run, &publishing);
    }
    bool ok = viaPty(count);
    ok = viaTcp(count, false) && ok;
    ok = viaTcp(count, true) && ok;
    if (publisher.joinable()) {
        publishing.stop = true;
        publisher.join();
        mqttClose();
        std::printf("mqtt calls=%zu call_med_ms=%.4f call_p99_ms=%.4f call_max_ms=%.3f\n",
                    publishing.call_ms.size(), percentile(publishing.call_ms, 0.5),
                    percentile(publishing.call_ms, 0.99), percentile(publishing.call_ms, 1.0));
    }
    releasePorts();
    return ok ? 0 : 1;
}
