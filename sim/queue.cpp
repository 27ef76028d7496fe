// Reply queues: bytes waiting for their due time, shared by the supply, the packs and the host.
#include <algorithm>

#include "model.h"

void simQueue(std::deque<SimPending_t> *queue, double due_s, std::string bytes) {
    auto at = std::upper_bound(queue->begin(), queue->end(), due_s,
                               [](double due, const SimPending_t &p) { return due < p.due_s; });
    queue->insert(at, SimPending_t{due_s, std::move(bytes)});
}

std::string simTakeDue(std::deque<SimPending_t> *queue, double now_s) {
    std::string out;
    while (!queue->empty() && queue->front().due_s <= now_s) {
        out += queue->front().bytes;
        queue->pop_front();
    }
    return out;
}
