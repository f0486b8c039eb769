// Loopback through the whole stack, both directions at once on every adapter: paced at the
// line's rate (line use and CPU against their goals) and unpaced (what the stack carries).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "cpu.h"
#include "host/host.h"
#include "parts.h"
#include "plot.h"
#include "rig.h"
#include "sim/peer.h"

namespace bench {

namespace {

// The factor 7 steps through all 256 byte values, and the shifted term adds one every 2048 bytes,
// so the sequence repeats only after 524288 bytes. Pattern(1) is 7, Pattern(2048) is 1. Without
// the second term, a loss of exactly 256 bytes would go unnoticed; with it, the blocks stop lining
// up at the next 2048 boundary.
BYTE Pattern(ULONGLONG i) {
  return static_cast<BYTE>(i * 7 + (i >> 11));
}

// One adapter's writer and reader: the writer sends the pattern until told to stop, the reader
// checks it and stamps every ReadFile that returned bytes (platform seconds, bytes so far).
struct Stream {
  HANDLE port = INVALID_HANDLE_VALUE;
  std::u16string name;  // the port's, which its threads join the CPU of
  DWORD chunk = 512;
  // Looked at between writes only, so the writer finishes the WriteFile it is in before it ends.
  std::atomic<bool> stop{false};
  std::atomic<bool> writer_done{false};  // the last WriteFile has returned: `written` is final
  std::atomic<ULONGLONG> written{0};
  // This count, `wrong` and `stamps` are plain fields that the reader thread alone changes; other
  // threads may look at them only after Join().
  ULONGLONG read = 0;
  ULONGLONG wrong = 0;
  std::vector<std::pair<double, ULONGLONG>> stamps;
  std::thread writer, reader;

  // Set port, name and chunk before this call, because the threads read them without a lock. Both
  // threads capture `this`, so the Stream must stay at its address until Join(); Run keeps each
  // one on the heap for that reason.
  void Start(DWORD read_size) {
    // Room for about a million stamps up front, so the reader does not reallocate during the
    // measurement. Once the capacity is used up, further reads are still counted and checked but
    // no longer stamped.
    stamps.reserve(1 << 20);
    writer = std::thread([this] {
      StartAppThread(name, "app-writer");
      std::vector<BYTE> out(chunk);
      ULONGLONG sent = 0;
      while (!stop) {
        // Filled again from `sent` each time, so after a short write the stream goes on at the
        // first byte not accepted. If 1000 of 1843 bytes went out, the next buffer begins with
        // Pattern(1000).
        for (DWORD i = 0; i < chunk; ++i) out[i] = Pattern(sent + i);
        DWORD n = 0;
        if (!WriteFile(port, out.data(), chunk, &n, nullptr)) break;
        sent += n;
        written.store(sent);
      }
      // Set after a failed write too, otherwise the reader would never meet its end condition. It
      // follows the last store to `written`, so a reader that sees true also sees the final count.
      writer_done = true;
    });
    reader = std::thread([this, read_size] {
      StartAppThread(name, "app-reader");
      std::vector<BYTE> in(read_size);
      // The quiet time is counted from here until the first bytes arrive.
      double last = Now();
      for (;;) {
        DWORD n = 0;
        if (!ReadFile(port, in.data(), read_size, &n, nullptr)) break;
        // Compares by position in the stream, so one lost byte makes the bytes after it count as
        // wrong as well. After a loss this is not the number of damaged bytes.
        for (DWORD i = 0; i < n; ++i) wrong += in[i] != Pattern(read + i);
        read += n;
        const double now = Now();
        if (n) {
          last = now;
          if (stamps.size() < stamps.capacity()) stamps.emplace_back(now, read);
        }
        // Ends when everything written has come back, or when nothing has arrived for more than a
        // second, which is how lost bytes are given up on. It is checked only after ReadFile
        // returns, so the port needs a read time-out for the loop to end after a loss.
        if (writer_done && (read >= written.load() || now - last > 1.0)) break;
      }
    });
  }
  void Join() {
    writer.join();
    reader.join();
  }
  // Bytes per second delivered by ReadFile between the first read that returned at or after
  // `from` and the last one at or before `to`.
  double InRate(double from, double to) const {
    // The first stamp only marks the start: its bytes arrived before the span being timed. With
    // stamps (10.00 s, 1000), (10.02 s, 2843) and (10.04 s, 4686) all inside the window, the rate
    // is 3686 bytes / 0.04 s = 92150 bytes per second.
    auto first = std::find_if(stamps.begin(), stamps.end(), [&](const auto& s) { return s.first >= from; });
    auto last = std::find_if(stamps.rbegin(), stamps.rend(), [&](const auto& s) { return s.first <= to; });
    // Fewer than two stamps at different times in the window give no span to divide by, so the
    // rate is 0.
    if (first == stamps.end() || last == stamps.rend() || last->first <= first->first) return 0;
    return static_cast<double>(last->second - first->second) / (last->first - first->first);
  }
};

// The vectors have one entry per adapter, in the rig's order. They stay empty when the platform or
// the rig did not come up, and callers detect that by comparing a vector's size with the adapter
// count.
struct RunResult {
  std::vector<std::string> names;  // the ports'
  std::vector<double> out_rate, in_rate, capacity;
  std::vector<ULONGLONG> wrong, lost, overruns;
  double cpu_per_second = 0;
  double switches_per_second = 0;  // voluntary context switches (wake-ups) of the whole process
  Split split;                     // the same window, thread by thread
  double seconds = 0;
  ULONGLONG bytes_in = 0;
};

// Boots, brings up a loopback rig, starts a Stream per port, lets it settle, then reads the
// counters on both sides of the window. The streams are stopped and drained only after that, so
// the wind-down is not in the rates or the CPU figures.
RunResult Run(size_t adapters, bool placed, bool paced, DWORD baud, double settle, double window, DWORD chunk,
              DWORD read_size, const COMMTIMEOUTS& timeouts) {
  RunResult res;
  if (!Boot(placed)) return res;
  Rig rig;
  std::vector<std::shared_ptr<sim::Peer>> peers;
  for (size_t i = 0; i < adapters; ++i) peers.push_back(std::make_shared<sim::Loopback>());
  PortSetup setup;
  setup.baud = baud;
  setup.timeouts = timeouts;
  if (!rig.Up(adapters, paced, peers, setup)) return res;
  // Declared after `rig`, so the streams are destroyed before the rig closes the ports they use.
  std::vector<std::unique_ptr<Stream>> streams;
  for (size_t i = 0; i < adapters; ++i) {
    streams.push_back(std::make_unique<Stream>());
    streams.back()->port = rig.ports[i];
    streams.back()->name = rig.names[i];
    streams.back()->chunk = chunk;
    streams.back()->Start(read_size);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  const Snapshot snap0 = TakeSnapshot();
  const double t0 = Now(), cpu0 = CpuSeconds();
  const long sw0 = ProcessVoluntarySwitches();
  std::vector<ULONGLONG> out0;
  // Baseline of the transmit counters, so that bytes sent while settling are left out of the
  // output rate.
  for (auto& a : rig.adapters) out0.push_back(a->Fifos().tx_bytes);
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  const double t1 = Now(), cpu1 = CpuSeconds();
  const long sw1 = ProcessVoluntarySwitches();
  res.split = Between(snap0, TakeSnapshot());
  for (size_t i = 0; i < adapters; ++i) {
    res.names.push_back(host::Narrow(rig.names[i]));
    // Divides by the measured time instead of `window`, because a sleep can last longer than
    // asked.
    res.out_rate.push_back(static_cast<double>(rig.adapters[i]->Fifos().tx_bytes - out0[i]) / (t1 - t0));
    res.capacity.push_back(LineBytesPerSecond(*rig.adapters[i]));
  }
  // All streams are told to stop before any is joined, so they drain at the same time instead of
  // one after another.
  for (auto& s : streams) s->stop = true;
  for (size_t i = 0; i < adapters; ++i) {
    Stream& s = *streams[i];
    s.Join();
    res.in_rate.push_back(s.InRate(t0, t1));
    res.wrong.push_back(s.wrong);
    // The count is unsigned, so the comparison keeps it from wrapping when more was read than
    // written. 5000 written and 4990 read gives 10 lost. Reading goes on after the stop, so bytes
    // still under way at the end of the window are not taken for losses.
    res.lost.push_back(s.written.load() > s.read ? s.written.load() - s.read : 0);
    // Counted from the adapter's start, as wrong, lost and bytes_in are from the stream's, so an
    // error while settling or draining shows up too.
    res.overruns.push_back(rig.adapters[i]->Fifos().overruns);
    res.bytes_in += s.read;
  }
  res.cpu_per_second = (cpu1 - cpu0) / (t1 - t0);
  res.switches_per_second = static_cast<double>(sw1 - sw0) / (t1 - t0);
  res.seconds = t1 - t0;
  return res;
}

void UnpacedCase(size_t adapters, bool placed, double window) {
  // With these time-outs a read returns when its 16384 bytes are in, when the line pauses for 100
  // ms after a byte, or after 200 ms in all. Writes have no time-out.
  const RunResult r = Run(adapters, placed, false, 921600, 0.3, window, 65536, 16384, {100, 0, 200, 0, 0});
  if (r.in_rate.size() != adapters) {
    std::printf("  %zu adapters, %s: the rig did not come up\n", adapters, PlacementName(placed));
    return;
  }
  double total = 0;
  ULONGLONG wrong = 0;
  for (size_t i = 0; i < adapters; ++i) {
    total += r.in_rate[i];
    wrong += r.wrong[i];
  }
  std::printf(
      "  %zu adapter%s, %s: %.2f MB/s in (%.2f MB/s per adapter), CPU %.2f s per second, %.1f ms CPU per "
      "MB, %llu wrong\n",
      adapters, adapters > 1 ? "s" : " ", PlacementName(placed), total / 1e6,
      total / 1e6 / static_cast<double>(adapters), r.cpu_per_second, 1000 * r.cpu_per_second / (total / 1e6),
      static_cast<unsigned long long>(wrong));
}

}  // namespace

void PacedLoopback(const Options& o) {
  const double settle = 0.5, window = o.Pick(2.0, 10.0);
  std::printf(
      "paced loopback through the whole stack, 8N1 with RTS/CTS, writer and reader on every port at once;\n"
      "measured over %.0f s after %.1f s; line use = bytes per second / line capacity; the device part is\n"
      "the drivers', the application's and the bus's threads, the simulated hardware the adapter model's;\n"
      "the floor, measured just before each case on the process's CPUs: a 1 ms timer handing off through a\n"
      "chain of threads that block in the platform's events (and the same with bare futexes), on one CPU "
      "and\n"
      "across two; %.2f hand-offs per frame per adapter; the goal is against the floor on one CPU:\n",
      window, settle, kHandoffsPerFrame);
  const std::vector<bool> placements = o.PlacementsOr({false, true});
  for (size_t adapters : o.adapters.empty() ? std::vector<size_t>{1, 4} : o.adapters) {
    for (DWORD baud : {921600u, 460800u, 115200u, 9600u}) {
      // This filters the fixed list, so a --baud value that is not one of these four rates runs no
      // case.
      if (o.only_baud && baud != o.only_baud) continue;
      // Writes and reads of about 20 ms of line time each.
      const DWORD chunk = std::clamp<DWORD>(baud / 10 / 50, 16, 16384);
      // The machine's load drifts: the floor is taken next to the case it is compared with.
      const Floor floor = MeasureFloor(o.Pick(0.3, 1.0));
      // ms per second at 1000 frames per second
      const double floor_ms = kHandoffsPerFrame * floor.one_cpu.events_us;
      // Microseconds per frame equal milliseconds per second at 1000 frames per second: 4
      // hand-offs of 5 us would be 20 us per frame, or 20 ms per second. The value is used only
      // where floor.two_cpus is set.
      const double across_ms = kHandoffsPerFrame * floor.across.events_us;
      for (bool placed : placements) {
        // A read here waits for the whole chunk or 200 ms, whichever comes first, so the reader
        // wakes about once per chunk while data flows. The 200 ms limit also lets it notice that
        // the writer is done.
        const RunResult r =
            Run(adapters, placed, true, baud, settle, window, chunk, chunk, {0, 0, 200, 0, 0});
        if (r.out_rate.size() != adapters) {
          std::printf("  %zu x %u, %s: the rig did not come up\n", adapters, baud, PlacementName(placed));
          continue;
        }
        PacedRecord rec;
        rec.adapters = adapters;
        rec.baud = baud;
        rec.placed = placed;
        std::printf("  %zu adapter%s %6u baud, %s:\n", adapters, adapters > 1 ? "s" : "", baud,
                    PlacementName(placed));
        // Larger than any real share of the line, so the first port replaces it.
        double worst = 1e9;
        bool intact = true;
        for (size_t i = 0; i < adapters; ++i) {
          // Output is taken from the adapter's transmit counter and input from what ReadFile
          // delivered, both against the same capacity. At 92160 bytes per second the 99.5 % goal
          // needs about 91699 each way.
          const double out = r.out_rate[i] / r.capacity[i], in = r.in_rate[i] / r.capacity[i];
          rec.out_use.push_back(100 * out);
          rec.in_use.push_back(100 * in);
          worst = std::min({worst, out, in});
          intact = intact && r.wrong[i] == 0 && r.lost[i] == 0 && r.overruns[i] == 0;
          std::printf(
              "    port %zu (%s): out %.2f%%, in %.2f%% of %.0f B/s; %llu wrong, %llu lost, %llu overruns\n",
              i + 1, r.names[i].c_str(), 100 * out, 100 * in, r.capacity[i],
              static_cast<unsigned long long>(r.wrong[i]), static_cast<unsigned long long>(r.lost[i]),
              static_cast<unsigned long long>(r.overruns[i]));
        }
        std::printf("    line use (worst port and direction) %.2f%%: %s; every byte intact: %s\n",
                    100 * worst, Goal(worst >= 0.995, "\u2265 99.5 %").c_str(), intact ? "yes" : "NO");
        const Split& sp = r.split;
        const double n = static_cast<double>(adapters),
                     per_s = 1000 / r.seconds / n;  // ms per second per adapter
        // 0.12 s of CPU over a 2 s window with 4 adapters is 0.12 * 125 = 15 ms per second per
        // adapter. A full core is 1000 ms per second, so dividing by 10 gives percent, here 1.5.
        const double device_ms = sp.Device() * per_s,
                     sim_ms = sp.cpu_s[static_cast<int>(Role::kSimulated)] * per_s;
        // The window holds seconds * 1000 frames of 1 ms: 16000 wake-ups in 2 s with 4 adapters
        // make 2 per frame per adapter.
        const double wakes = static_cast<double>(sp.DeviceWakeups()) / (r.seconds * 1000) / n;
        const auto part = [&](Role role) { return sp.cpu_s[static_cast<int>(role)] * per_s; };
        // The goal's text is a temporary string that lives until this printf returns, so its
        // c_str() must not be kept in a pointer beyond the call.
        std::printf(
            "    device part %.2f ms per second = %.2f%% of one core per adapter, %.2f wake-ups per 1 ms "
            "frame "
            "per adapter%s\n"
            "      (drivers %.2f, application %.2f, bus and platform %.2f ms per second per adapter)\n",
            device_ms, device_ms / 10, wakes,
            baud == 921600
                ? (": " + Goal(device_ms / 10 <= 1.5, "\u2264 1.5 % per adapter at 921600")).c_str()
                : "",
            part(Role::kDriver), part(Role::kApplication), part(Role::kBus));
        const auto hand_off = [](const char* where, const HandOff& h) {
          std::printf(
              "    floor %s: a hand-off %.2f us through events, %.2f us through futexes (%.2f and %.2f "
              "wake-ups "
              "each) = %.2f and %.2f ms per second per adapter\n",
              where, h.events_us, h.futexes_us, h.events_wakeups, h.futexes_wakeups,
              kHandoffsPerFrame * h.events_us, kHandoffsPerFrame * h.futexes_us);
        };
        hand_off("on one CPU", floor.one_cpu);
        if (floor.two_cpus) hand_off("across two CPUs", floor.across);
        // With a floor of 8 ms the goal allows up to 12 ms; a device part of 11 ms prints 1.38 and
        // meets it.
        std::printf("    device part / floor on one CPU %.2f: %s", device_ms / floor_ms,
                    Goal(device_ms <= 1.5 * floor_ms, "\u2264 1.5").c_str());
        if (floor.two_cpus) std::printf(" (/ floor across two CPUs %.2f)", device_ms / across_ms);
        std::printf("\n");
        // CPU is assigned to parts thread by thread, so a simulated-hardware count other than two
        // per adapter means that the split above cannot be relied on.
        std::printf("    simulated hardware %.2f ms per second per adapter (%d threads)%s\n", sim_ms,
                    sp.threads[static_cast<int>(Role::kSimulated)],
                    sp.threads[static_cast<int>(Role::kSimulated)] == static_cast<int>(2 * adapters)
                        ? ""
                        : ": not two per adapter, some threads are counted in the wrong part");
        // The total comes from getrusage, not from the thread snapshots, so it is a cross-check on
        // the parts. The milliseconds are for all adapters together and only the percentage is per
        // adapter: 0.06 s per second with 4 adapters prints 60 ms and 1.50%.
        std::printf(
            "    whole process %.2f ms per second = %.2f%% of one core per adapter (%.0f wake-ups per "
            "second; "
            "threads that ended in the window %.2f ms)\n",
            1000 * r.cpu_per_second, 100 * r.cpu_per_second / n, r.switches_per_second, 1000 * sp.ended_s);
        rec.device_pct = device_ms / 10;
        rec.sim_pct = sim_ms / 10;
        rec.whole_pct = 100 * r.cpu_per_second / n;
        rec.wakeups_per_frame = wakes;
        rec.floor_pct = floor_ms / 10;
        rec.across_floor_pct = floor.two_cpus ? across_ms / 10 : 0;
        // Reached only by cases whose rig came up, so a failed case leaves no record for the
        // charts.
        Collected().paced.push_back(rec);
      }
    }
  }
}

// Runs the cases one after another, each with its own boot and rig. Results are only printed;
// nothing is added to Collected().
void UnpacedLoopback(const Options& o) {
  const double window = o.Pick(2.0, 10.0);
  std::printf(
      "unpaced loopback (an infinitely fast line), writes of 65536, reads of 16384 bytes, over %.0f s:\n",
      window);
  for (size_t adapters : o.adapters.empty() ? std::vector<size_t>{1, 4} : o.adapters)
    for (bool placed : o.PlacementsOr({false, true})) UnpacedCase(adapters, placed, window);
}

}  // namespace bench
