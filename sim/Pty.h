// A pseudo-terminal for the simulated line. We keep a descriptor of the
// slave open ourselves, so the master sees no hang-up when the host closes
// the port between sessions.
#pragma once

#include <string>

namespace rotosim {

class Pty {
public:
    Pty() = default;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty() { close(); }

    // Opens a fresh pty: non-blocking master, slave raw at 9600 baud.
    // Throws std::system_error.
    void open();
    // Closes both sides: the host's descriptor sees a hang-up.
    void close();

    bool isOpen() const { return master_ >= 0; }
    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string& path() const { return path_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

}  // namespace rotosim
