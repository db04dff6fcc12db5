// rotokam-sim: the simulated turntable controller. See --help.
#include "Options.h"
#include "Simulator.h"

#include <iostream>
#include <string>
#include <vector>

// Turns the command line into options, then runs the simulator, whose result becomes the exit
// status; options that fail to parse end with 2 before a simulator exists.
int main(int argc, char** argv) {
    // Leaves out argv[0], the program's name.
    const std::vector<std::string> args(argv + 1, argv + argc);
    const rotosim::OptionsResult parsed = rotosim::parseOptions(args);
    if (!parsed.options) {
        std::cerr << "rotokam-sim: " << parsed.error << "\n"
                  << "Usage: rotokam-sim [OPTION]...  (rotokam-sim --help lists them)\n";
        return 2;
    }
    if (parsed.options->help) {
        std::cout << rotosim::usageText();
        return 0;
    }
    rotosim::Simulator simulator(*parsed.options);
    return simulator.run();
}
