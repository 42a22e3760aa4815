#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kestrin::streaming {

// The stream probe of the command line ("--probe", and the recording check of
// "--recordings"): plays an RTSP address for a few seconds, decodes every frame, prints what
// happened line by line and says through its exit status whether video could be decoded.
class Probe {
public:
    using LinePrinter = std::function<void(const std::string& line)>;

    // `arguments`: [0] the RTSP address with any credentials inside it, [1] optional seconds
    // to run (5 when absent or not a number), [2] optional path of a PNG snapshot of the last
    // decoded picture. Blocks the calling thread for about that long; returns 0 when pictures
    // were decoded and the session did not fail, else 1. Lines go to standard output.
    static int run(const std::vector<std::string>& arguments);
    // The same with the lines handed to `printLine` (called from the session thread too, one
    // line at a time).
    static int run(const std::vector<std::string>& arguments, LinePrinter printLine);
};

} // namespace kestrin::streaming
