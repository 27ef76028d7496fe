// Reply queues and the faults of a reply path, shared by the supply, the packs and the entry
// points: bytes wait here for their due time.
#include <algorithm>

#include "model.h"

namespace {

constexpr size_t OVERLONG_BYTES = 120;
constexpr char XOFF = 0x13;
constexpr char CTRL_C = 0x03;
constexpr size_t INSERT_AT = 6;  // an inserted byte goes after the sixth character

// Inserts a byte after the sixth character, or before the line end of a shorter reply.
void insertByte(std::string *bytes, char c) {
    size_t end = bytes->size();
    while (end > 0 && ((*bytes)[end - 1] == '\r' || (*bytes)[end - 1] == '\n')) {
        end--;
    }
    bytes->insert(std::min(end, INSERT_AT), 1, c);
}

}  // namespace

bool simConsumeFault(int *count) {
    if (*count == 0) {
        return false;
    }
    if (*count > 0) {
        (*count)--;
    }
    return true;
}

void simQueue(std::deque<SimPending_t> *queue, double due_s, std::string bytes, double byte_gap_s) {
    auto at = std::upper_bound(queue->begin(), queue->end(), due_s,
                               [](double due, const SimPending_t &p) { return due < p.due_s; });
    // A reply part-way out keeps the line until its last byte: nothing goes in front of it.
    if (at == queue->begin() && !queue->empty() && !queue->front().sent.empty()) {
        ++at;
    }
    queue->insert(at, SimPending_t{due_s, std::move(bytes), byte_gap_s});
}

bool simSendReply(Sim *sim, std::deque<SimPending_t> *queue, SimReplyFaults_t *f, double due_s,
                  double late_s, std::string bytes) {
    if (simConsumeFault(&f->silent)) {
        return false;
    }
    if (simConsumeFault(&f->late)) {
        due_s = late_s;
    }
    if (simConsumeFault(&f->overlong)) {
        std::string tail = bytes.size() >= 2 ? bytes.substr(bytes.size() - 2) : "";
        bytes.resize(bytes.size() - tail.size());
        if (bytes.size() + tail.size() < OVERLONG_BYTES) {
            bytes.append(OVERLONG_BYTES - bytes.size() - tail.size(), '*');
        }
        bytes += tail;
    }
    if (simConsumeFault(&f->shortened)) {
        bytes.resize(std::min<size_t>(bytes.size(), 3));
    }
    if (simConsumeFault(&f->garbage)) {
        for (char &c : bytes) {
            c = static_cast<char>(1 + static_cast<int>(simRandom(&sim->rng) * 255));
        }
    }
    if (simConsumeFault(&f->nul)) {
        for (size_t i = 0; i < std::min<size_t>(bytes.size(), 6); i++) {
            bytes[i] = '\0';
        }
    }
    if (simConsumeFault(&f->xoff)) {
        insertByte(&bytes, XOFF);
    }
    if (simConsumeFault(&f->ctrl_c)) {
        insertByte(&bytes, CTRL_C);
    }
    double gap = simConsumeFault(&f->slow) ? SIM_BYTE_S : 0;
    simQueue(queue, due_s, std::move(bytes), gap);
    return true;
}

std::string simTakeDue(std::deque<SimPending_t> *queue, double now_s,
                       std::vector<std::string> *done) {
    std::string out;
    while (!queue->empty() && queue->front().due_s <= now_s) {
        SimPending_t &p = queue->front();
        if (p.byte_gap_s > 0 && p.bytes.size() > 1) {
            out += p.bytes[0];
            p.sent += p.bytes[0];
            p.bytes.erase(0, 1);
            p.due_s += p.byte_gap_s;
            continue;
        }
        out += p.bytes;
        done->push_back(p.sent + p.bytes);
        queue->pop_front();
    }
    return out;
}
