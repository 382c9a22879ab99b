// A TCP relay on 127.0.0.1 in front of a test server, whose network a test takes away and gives
// back on the same port: what a player meets when Wi-Fi reconnects or a router restarts.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Relay {
 public:
  // Listens on a free port of 127.0.0.1 and forwards every connection to `target_port` there.
  explicit Relay(int target_port);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::string url(const std::string& path = "") const;

  // How the network is gone.
  enum class Gone {
    kRefused,  // nothing listens: every connection is refused
    kDropped,  // every connection is taken and reset at once, before anything is said
  };
  // Every connection under way is reset, and new ones fare as `how` says.
  void down(Gone how);
  // Listens again on the same port (SO_REUSEADDR), and forwards as before.
  void up();

 private:
  void listen_on_port();
  void accepting(int listener);
  void forward(int client);  // with `mutex_` held
  void reset_connections();

  int target_port_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a byte here ends the accepting thread
  bool dropping_ = false;   // under `mutex_`
  std::thread accepter_;
  std::mutex mutex_;
  std::vector<int> sockets_;  // of the connections under way, both ends
  std::vector<std::thread> pumps_;
};
