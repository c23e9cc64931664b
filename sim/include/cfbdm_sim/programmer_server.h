// Serving a simulated programmer to the real world: a UDP socket that speaks the programmer's
// datagrams (DATA, ACK/NAK, take-control) and a pseudo-terminal that speaks its serial frames
// (length, channel, payload, CRC-8; replies as a length and the bytes). Each server runs a thread
// of its own and looks the programmer up by name in the world for every command, under the
// world's lock, so that tests can look at it or break it while it serves.
#pragma once
#include "cfbdm_sim/api.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cfbdm::sim {

class CFBDM_SIM_API ProgrammerServer {
public:
    struct Options {
        bool udp = true;
        std::string udp_address = "127.0.0.1";
        uint16_t udp_port = 0;  // 0: any free port
        bool pty = true;
        // Answer the network discovery broadcast (to 255.255.255.255 on this port) that arrives on
        // the network interface of udp_address (loopback for 127.x.y.z); the answer comes from the
        // device's own address and port.
        bool discovery = true;
        uint16_t discovery_port = 8738;
    };

    // Throws std::runtime_error when a socket or the pseudo-terminal cannot be made.
    ProgrammerServer(std::string programmer_name, Options options);
    ~ProgrammerServer();
    ProgrammerServer(const ProgrammerServer &) = delete;
    ProgrammerServer &operator=(const ProgrammerServer &) = delete;

    const std::string &programmer_name() const { return name_; }
    uint16_t udp_port() const { return udp_port_; }
    // False when another program holds the discovery port without sharing it.
    bool discovery_listening() const { return discovery_fd_ >= 0; }
    const std::string &pty_path() const { return pty_path_; }

    // What arrived, oldest first (the latest 256 of each): whole datagrams, whole serial frames.
    std::vector<std::vector<uint8_t>> datagrams() const;
    std::vector<std::vector<uint8_t>> serial_frames() const;

private:
    void run();
    void on_datagram(int fd);
    void on_serial();
    void serve_frame(const std::vector<uint8_t> &frame, std::chrono::steady_clock::time_point started);

    std::string name_;
    int udp_fd_ = -1;
    int foreign_fd_ = -1;  // another sender, for the foreign-reply fault
    int discovery_fd_ = -1;
    unsigned discovery_interface_ = 0;  // 0: broadcasts from any interface
    int master_fd_ = -1;
    int slave_fd_ = -1;  // kept open so that the line does not hang up between host sessions
    int wake_fd_[2] = {-1, -1};
    uint16_t udp_port_ = 0;
    std::string pty_path_;
    std::vector<uint8_t> serial_in_;
    std::chrono::steady_clock::time_point frame_started_{};  // the first byte of the frame arriving

    // The last command served over UDP, for a retransmission of it.
    std::vector<uint8_t> last_datagram_;
    std::vector<uint8_t> last_reply_;
    bool last_had_reply_ = false;

    mutable std::mutex record_mutex_;
    std::deque<std::vector<uint8_t>> datagrams_, frames_;
    std::thread thread_;
};

}  // namespace cfbdm::sim
