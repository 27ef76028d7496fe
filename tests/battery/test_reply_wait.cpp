// How a transaction waits for its reply, in both modes: the fixed wait then one read, or reading
// until the reply's line end within the same wait. A pack that answers in pieces, late, without a
// line end, with another pack's line first, or not at all, behind a terminal server in virtual
// time.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "far_end.h"
#include "fixtures.h"
#include "reply.h"
#include "reply_texts.h"
#include "serial.h"
#include "smart_battery.h"

namespace {

// The pieces of one reply: each sent this many virtual milliseconds after its frame arrived.
using Pieces = std::vector<std::pair<long long, std::string>>;

// A pack that answers every frame with the same pieces, each at its time.
class PiecewisePack {
   public:
    // Over loopback TCP, where a byte written is there to read at once: a pseudo-terminal moves
    // it later, which in virtual time would count for the wait.
    explicit PiecewisePack(Pieces pieces) : end_(FarEnd::TCP), pieces_(std::move(pieces)) {
        end_.open(&port_);
        clockUseVirtual(1700000000L, &PiecewisePack::onAdvance, this);
    }
    ~PiecewisePack() {
        clockUseReal();
        battSetReplyMode(BATT_REPLY_FIXED);
        closePort(port_);
    }
    int port() const { return port_; }
    int frames = 0;

   private:
    static void onAdvance(void *ctx) {
        auto *self = static_cast<PiecewisePack *>(ctx);
        const long long now = clockMonoMs();
        if (!self->end_.frames('\n').empty()) {
            self->frames++;
            for (const auto &[after, bytes] : self->pieces_) {
                self->due_.emplace_back(now + after, bytes);
            }
        }
        while (!self->due_.empty() && self->due_.front().first <= now) {
            self->end_.send(self->due_.front().second);
            self->due_.erase(self->due_.begin());
        }
    }
    FarEnd end_;
    int port_ = -1;
    Pieces pieces_;
    Pieces due_;  // by virtual time
};

// Whether the query read the default summary, and how long it took in virtual time.
struct Read {
    int result;
    bool whole;  // the summary read is the one the pack sent
    long long ms;
    int frames;
};

Read querySummary(const Pieces &pieces, BattReplyMode_t mode) {
    PiecewisePack pack(pieces);
    battSetReplyMode(mode);
    BattSummary_t sum{};
    CaptureStd quiet;
    const long long from = clockMonoMs();
    const int result = battQuerySummary(pack.port(), 0x0C, &sum);
    BattSummary_t expected{};
    const bool parsed = battParseSummary(SummaryLine{}.text(), &expected);
    return {result, parsed && sameSummary(sum, expected), clockMonoMs() - from, pack.frames};
}

// The same reply is read in both modes; the line mode ends at its line end, or at the fixed wait
// when none comes, and never reads a line from another pack as this one's.
TEST(ReplyWait, ReadsTheReplyWholeInBothModesAndEndsAtItsLineEnd) {
    const std::string line = SummaryLine{}.text() + "\r\n";
    const std::string other = "#0Dq0 c-\r\n";
    struct Case {
        const char *what;
        Pieces pieces;
        int result;
        bool whole;
        int frames;
        long long fixed_ms;  // how long each mode's query takes, the frame's pacing included
        long long line_ms;
    };
    const Case cases[] = {
        {"at once", {{50, line}}, 0, true, 1, 2060, 110},
        {"in three pieces",
         {{50, line.substr(0, 20)}, {400, line.substr(20, 30)}, {900, line.substr(50)}},
         0,
         true,
         1,
         2060,
         960},
        {"another pack's line first", {{40, other}, {300, line}}, 0, true, 1, 2060, 360},
        {"no line end", {{50, line.substr(0, 40)}}, -1, false, 1, 2060, 2060},
        // Nothing by the wait: a first byte is waited for as long in both modes.
        {"after the wait", {{2500, line}}, 0, true, 1, 2560, 2560},
        // Past that: the next attempt waits the fixed time in both modes, and reads it then.
        {"after the receive's bound", {{3500, line}}, 0, true, 2, 5130, 5130},
        {"nothing", {}, -1, false, 3, 3 * 3070, 3 * 3070},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (BattReplyMode_t mode : {BATT_REPLY_FIXED, BATT_REPLY_LINE}) {
            SCOPED_TRACE(mode == BATT_REPLY_LINE ? "line" : "fixed");
            const Read r = querySummary(c.pieces, mode);
            EXPECT_EQ(c.result, r.result);
            EXPECT_EQ(c.whole, r.whole);
            EXPECT_EQ(c.frames, r.frames);
            EXPECT_NEAR(mode == BATT_REPLY_LINE ? c.line_ms : c.fixed_ms, r.ms, 20);
        }
    }
}

// Discovery waits for the list's line end in the line mode, within its 2048 ms.
TEST(ReplyWait, DiscoveryEndsAtTheListsLineEnd) {
    struct Case {
        const char *what;
        Pieces pieces;
        int found;
        long long fixed_ms;
        long long line_ms;
    };
    const Case cases[] = {
        {"at once", {{50, "01 0A 1F\r\n"}}, 3, 2088, 90},
        {"in two pieces", {{50, "01 0A"}, {700, " 1F\r\n"}}, 3, 2088, 740},
        {"no line end", {{50, "01 0A"}}, 2, 2088, 2088},
        {"nothing", {}, 0, 3088, 3088},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (BattReplyMode_t mode : {BATT_REPLY_FIXED, BATT_REPLY_LINE}) {
            SCOPED_TRACE(mode == BATT_REPLY_LINE ? "line" : "fixed");
            PiecewisePack pack(c.pieces);
            battSetReplyMode(mode);
            std::vector<SmartBattery_t> roster(BATT_SLOTS);
            const long long from = clockMonoMs();
            EXPECT_EQ(c.found, battSync(pack.port(), roster.data()));
            EXPECT_NEAR(mode == BATT_REPLY_LINE ? c.line_ms : c.fixed_ms, clockMonoMs() - from, 20);
        }
    }
}

}  // namespace
