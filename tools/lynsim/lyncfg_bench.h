// The utility scenario's hardware side: the adapters in the order plugged, each with its port as
// the device manager named it, and the ports the script's application holds open.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/devmgr.h"
#include "host/host.h"
#include "lyncfg_parts.h"
#include "models.h"
#include "sim/adapter.h"

namespace lynsim::lyncfg {

class Bench {
 public:
  ~Bench() { Unplug(); }

  // Plugs an adapter and waits until its port is active; false (with a message) when it is not.
  bool Plug(WORD product, bool quiet) {
    adapters_.push_back(std::make_unique<sim::Adapter>(product));
    ports_.emplace_back();
    adapters_.back()->Connect(std::make_shared<sim::Loopback>());
    return Arrive(adapters_.size() - 1, quiet);
  }

  // The adapter plugged n-th (from 1), null when there is none.
  sim::Adapter* Adapter(size_t n) const {
    return n >= 1 && n <= adapters_.size() ? adapters_[n - 1].get() : nullptr;
  }

  bool Replug(size_t n, bool quiet, std::string* why) {
    sim::Adapter* a = Adapter(n);
    if (!a) {
      *why = "there is no adapter " + std::to_string(n);
      return false;
    }
    for (auto it = holds_.begin(); it != holds_.end();) {
      if (it->second.device == ports_[n - 1].handle) {
        CloseHandle(it->second.port);
        it = holds_.erase(it);
      } else {
        ++it;
      }
    }
    a->Unplug();
    if (!a->WaitGone(kStepMs)) {
      *why = "its removal did not finish";
      return false;
    }
    if (!Arrive(n - 1, quiet)) {
      *why = "its port did not come back";
      return false;
    }
    return true;
  }

  bool Hold(const std::string& port, std::string* why) {
    const std::u16string name = host::Widen(port);
    host::devmgr::Device d;
    if (holds_.count(port) || !host::devmgr::FindDevice(name, &d)) {
      *why = holds_.count(port) ? "it is held already" : "the device manager has no port " + port;
      return false;
    }
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *why = "it does not open (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    holds_[port] = {h, d.handle};
    return true;
  }

  bool Release(const std::string& port, std::string* why) {
    auto it = holds_.find(port);
    if (it == holds_.end()) {
      *why = "it is not held";
      return false;
    }
    CloseHandle(it->second.port);
    holds_.erase(it);
    return true;
  }

  // Every port not held yet is held (the scenario's devices are all the serial driver's): the
  // utility can then save nothing.
  void HoldAll() {
    for (const host::devmgr::Device& d : host::devmgr::Devices()) {
      if (d.removing) continue;
      const std::string name = host::Narrow(d.device_name);
      bool held = false;
      for (const auto& h : holds_) held = held || h.second.device == d.handle;
      std::string ignored;
      if (!held) Hold(name, &ignored);
    }
  }

  // What each adapter runs, on stderr.
  void Report() const {
    for (size_t n = 1; n <= adapters_.size(); ++n)
      std::fprintf(stderr, "lynsim: adapter %zu runs %s\n", n,
                   ModeText(adapters_[n - 1]->Line().interface_mode));
  }

  void ReleaseAll() {
    for (auto& h : holds_) CloseHandle(h.second.port);
    holds_.clear();
  }

  void Unplug() {
    ReleaseAll();
    for (auto& a : adapters_) a->Unplug();
    for (auto& a : adapters_) a->WaitGone(kStepMs);
    adapters_.clear();
    ports_.clear();
  }

 private:
  struct Held {
    HANDLE port = INVALID_HANDLE_VALUE;
    HANDLE device = nullptr;  // the device manager's handle of the device behind it
  };

  // Plugs adapter i (from 0) and waits for a port that was not there: the device manager's name
  // for it depends on which names are taken.
  bool Arrive(size_t i, bool quiet) {
    std::vector<HANDLE> before;
    for (const host::devmgr::Device& d : host::devmgr::Devices()) before.push_back(d.handle);
    sim::Adapter* a = adapters_[i].get();
    a->Plug(sim::Mode::kOperating);
    host::devmgr::Device found;
    const bool arrived = host::devmgr::WaitDevices(
        [&](const std::vector<host::devmgr::Device>& devices) {
          for (const host::devmgr::Device& d : devices) {
            if (d.removing || std::find(before.begin(), before.end(), d.handle) != before.end()) continue;
            found = d;
            return true;
          }
          return false;
        },
        kStepMs);
    if (!arrived) {
      std::fprintf(stderr, "lynsim: the %s plugged %zu-th did not appear as a port\n",
                   ModelName(a->ProductId()), i + 1);
      return false;
    }
    ports_[i] = found;
    if (!quiet) {
      if (found.legacy_name.empty())
        std::printf("lynsim: %s on %s (no COM name)\n", ModelName(a->ProductId()),
                    host::Narrow(found.device_name).c_str());
      else
        std::printf("lynsim: %s on %s\n", ModelName(a->ProductId()), host::Narrow(found.legacy_name).c_str());
    }
    return true;
  }

  std::vector<std::unique_ptr<sim::Adapter>> adapters_;
  std::vector<host::devmgr::Device> ports_;  // by adapter: its port when it last arrived
  std::map<std::string, Held> holds_;
};

}  // namespace lynsim::lyncfg
