// Events of a procedure: printed on the console exactly as formatted and handed, without their
// line ends, to the sinks (here the echo stream a headless run keeps on its own output).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fixtures.h"
#include "readings.h"

namespace {

// What the event sinks were handed while it lived.
class EchoedEvents {
   public:
    EchoedEvents() : stream_(std::tmpfile()) { readingsEchoEvents(stream_); }
    ~EchoedEvents() {
        readingsEchoEvents(nullptr);
        std::fclose(stream_);
    }
    EchoedEvents(const EchoedEvents &) = delete;
    EchoedEvents &operator=(const EchoedEvents &) = delete;
    std::string text() {
        std::fflush(stream_);
        std::rewind(stream_);
        std::string all;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stream_)) > 0) {
            all.append(buf, n);
        }
        return all;
    }

   private:
    FILE *stream_;
};

TEST(AnnounceEvent, PrintedAsFormattedAndHandedOnWithoutLineEnds) {
    // An operator's or a pack's text can make an event of any length: none is cut.
    const std::string long_text(5000, 'x');
    struct Case {
        std::string text;
        std::string event;  // as the sinks get it, without its line end; "" for none
    } const cases[] = {
        {"\nPack 01 is charged\n", "Pack 01 is charged"},
        {"  \n \n", ""},
        {"\n" + std::string(511, 'a') + "\n", std::string(511, 'a')},
        {"\n" + std::string(512, 'b') + "\n", std::string(512, 'b')},
        {"\nPack 02: " + long_text + " ends\n", "Pack 02: " + long_text + " ends"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        EchoedEvents sinks;
        CaptureStd cap;
        announceEvent("%s", c.text.c_str());
        EXPECT_EQ(cap.out(), c.text);
        EXPECT_EQ(sinks.text(), c.event.empty() ? "" : c.event + "\n");
    }
}

}  // namespace
