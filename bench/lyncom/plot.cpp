/*
 * Draws the collected measurements as SVG files, with no drawing library. The parts of the
 * benchmark append their records to the one Collection behind Collected(), and WritePlots, called
 * after them, hands those records to a chart function for each kind. Each chart first scans its
 * records for the axis range, then sets up functions from values to pixels, and then appends
 * shapes to an Svg, which holds the text until Save writes it. Shapes appended later cover earlier
 * ones, so the order of the drawing calls is part of the result.
 */
#include "plot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>

#include "rig.h"

namespace bench {

// The collection is made on the first call and lives until the process ends. Nothing here locks
// it, so records should be added and read from one thread at a time.
Collection& Collected() {
  static Collection c;
  return c;
}

namespace {

constexpr const char* kGood = "#1a7f37";
constexpr const char* kBad = "#cf222e";
constexpr const char* kGoal = "#cf222e";
constexpr const char* kInk = "#24292f";
constexpr const char* kGrid = "#d0d7de";
constexpr const char* kSeries[] = {"#0969da", "#8250df", "#bf8700", "#1b7c83", "#953800", "#57606a"};

// The format must take exactly one double; a result over 63 characters is cut.
std::string Fmt(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// Covers what matters in the content of an element. Quotes are left alone, so the result is not
// fit for an attribute, which this class writes in single quotes.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

class Svg {
 public:
  Svg(double width, double height) : w_(width), h_(height) {}
  // A negative width or height is an error in SVG, so both are held at 0. `extra` goes into the
  // tag as it stands.
  void Rect(double x, double y, double w, double h, const char* fill, const char* extra = "") {
    Add("<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='%s' %s/>", x, y, std::max(0.0, w),
        std::max(0.0, h), fill, extra);
  }
  void Line(double x1, double y1, double x2, double y2, const char* stroke, double width = 1,
            const char* dash = nullptr) {
    // The temporary string with the dash pattern lives until the end of this statement, by which
    // time Add has copied it.
    Add("<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s' stroke-width='%.1f'%s/>", x1, y1, x2, y2,
        stroke, width, dash ? (std::string(" stroke-dasharray='") + dash + "'").c_str() : "");
  }
  void Circle(double x, double y, double r, const char* fill) {
    Add("<circle cx='%.1f' cy='%.1f' r='%.1f' fill='%s'/>", x, y, r, fill);
  }
  void Polyline(const std::vector<std::pair<double, double>>& points, const char* stroke, double width,
                const char* dash = nullptr) {
    // Built as a string and not through Add, because a list of points has no fixed length and
    // Add's buffer does.
    std::string p;
    for (const auto& [x, y] : points) p += Fmt("%.1f,", x) + Fmt("%.1f ", y);
    body_ += "<polyline fill='none' stroke='" + std::string(stroke) + "' stroke-width='" +
             Fmt("%.1f", width) + "'" + (dash ? std::string(" stroke-dasharray='") + dash + "'" : "") +
             " points='" + p + "'/>\n";
  }
  // anchor: start, middle or end
  void Text(double x, double y, const std::string& text, double size = 13, const char* anchor = "start",
            const char* fill = kInk, bool bold = false) {
    // Only the tag, with its bounded numbers and short constants, goes through the fixed buffer;
    // the text itself is appended outside it and may have any length.
    char head[200];
    std::snprintf(head, sizeof head, "<text x='%.1f' y='%.1f' font-size='%.0f' text-anchor='%s' fill='%s'%s>",
                  x, y, size, anchor, fill, bold ? " font-weight='bold'" : "");
    body_ += head + Escape(text) + "</text>\n";
  }
  bool Save(const std::string& path) const {
    std::ofstream out(path);
    out << "<?xml version='1.0' encoding='UTF-8'?>\n"
        << "<svg xmlns='http://www.w3.org/2000/svg' width='" << w_ << "' height='" << h_ << "' viewBox='0 0 "
        << w_ << " " << h_ << "' font-family='DejaVu Sans, Helvetica, Arial, sans-serif'>\n"
        << "<rect width='100%' height='100%' fill='white'/>\n"
        << body_ << "</svg>\n";
    // False when the file could not be opened, as the writes to it then fail too.
    return static_cast<bool>(out);
  }

 private:
  // The formatted element has to fit in 511 characters, or its end is cut and the XML broken.
  template <class... A>
  void Add(const char* format, A... args) {
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    body_ += text;
    body_ += '\n';
  }
  double w_, h_;
  std::string body_;
};

// A tick step of 1, 2 or 5 times a power of ten giving about `count` ticks over `span`.
double Step(double span, int count) {
  // The span must be above zero for the logarithm; the charts ensure it by including their goal in
  // the range. For a span of 1.875 and 8 ticks, raw is 0.234 and base 0.1: 0.1 and 0.2 are too
  // small, so the step is 0.5. The step is never below raw, so there are at most about `count`
  // intervals.
  const double raw = span / count, base = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (raw <= m * base) return m * base;
  return 10 * base;
}

// Takes a copy because it sorts. The rank is cut to a whole index without interpolation: the
// median of 10 values is the one at index 5, the sixth smallest. The bound keeps q = 1 inside the
// vector.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

// One row per case: the samples' histogram, the median and p99 marked, the goal line across all.
bool LatencyChart(const std::vector<LatencyRecord>& cases, const std::string& path) {
  constexpr double kGoalMs = 1.5, left = 300, right = 760, top = 90, row = 64, width = 1040;
  // Starting from the goal keeps the goal line on the axis even when every case is far below it.
  double highest_p99 = kGoalMs;
  for (const auto& c : cases) highest_p99 = std::max(highest_p99, Percentile(c.ms, 0.99));
  // A quarter is added beyond the highest p99 and the end rounded up to a whole step: 1.5 ms gives
  // 1.875, a step of 0.5 and an axis to 2.0 ms. The axis follows p99 and not the maximum, so one
  // extreme sample cannot squeeze everything else to the left.
  const double step = Step(highest_p99 * 1.25, 8), xmax = std::ceil(highest_p99 * 1.25 / step) * step;
  const double height = top + row * static_cast<double>(cases.size()) + 70;
  Svg svg(width, height);
  // Values beyond the axis are drawn at its right edge.
  const auto X = [&](double ms) { return left + (right - left) * std::min(ms, xmax) / xmax; };
  svg.Text(20, 30, "Latency: a byte's stop bit at the adapter to ReadFile returning it", 18, "start", kInk,
           true);
  svg.Text(20, 52,
           "One row per case: how many samples took how long. Bar heights are on a log scale, so that the",
           13);
  svg.Text(20, 69, "few slow samples show; red bars are beyond the goal, p99 \u2264 1.5 ms.", 13);
  const double bottom = top + row * static_cast<double>(cases.size());
  // The small allowance keeps the last tick when the repeated additions end slightly above xmax.
  for (double t = 0; t <= xmax + 1e-9; t += step) {
    svg.Line(X(t), top, X(t), bottom, kGrid);
    svg.Text(X(t), bottom + 18, Fmt(step < 0.1 ? "%.2f" : "%.1f", t), 12, "middle");
  }
  svg.Text((left + right) / 2, bottom + 40, "latency, ms (the last bin holds everything beyond the axis)", 13,
           "middle");
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const double y0 = top + row * static_cast<double>(i), base = y0 + row - 10;
    constexpr int kBins = 60;
    std::vector<int> bins(kBins, 0);
    // A latency can be slightly negative, since the character time is subtracted from it; it goes
    // into the first bin. On an axis to 2.0 ms a bin is 0.033 ms wide, and a sample of 5 ms is
    // clamped into bin 59.
    for (double ms : c.ms)
      ++bins[std::clamp(static_cast<int>(std::max(ms, 0.0) / xmax * kBins), 0, kBins - 1)];
    // At least 1, so that a case without samples does not divide by log1p(0), which is 0.
    const int most = std::max(1, *std::max_element(bins.begin(), bins.end()));
    const double median = Percentile(c.ms, 0.5), p99 = Percentile(c.ms, 0.99);
    const bool met = p99 <= kGoalMs;
    for (int b = 0; b < kBins; ++b) {
      // With 100 samples in the fullest bin, a bin holding one is 46 * 0.693 / 4.615, about 7
      // pixels high, where a linear scale would give it less than half a pixel. An empty bin stays
      // at 0.
      const double h = (row - 18) * std::log1p(bins[b]) / std::log1p(most);
      // Judged by the middle of the bin: on an axis to 2.0 ms, bin 44 is centred on 1.48 ms and
      // keeps its colour, bin 45 on 1.52 ms and counts as late.
      const bool late = xmax * (b + 0.5) / kBins > kGoalMs;
      svg.Rect(left + (right - left) * b / kBins + 0.5, base - h, (right - left) / kBins - 1, h,
               late && c.goal ? kBad : kSeries[0]);
    }
    svg.Line(left, base, right, base, kInk);
    svg.Line(X(median), base - row + 14, X(median), base + 3, kInk, 2);
    const char* p99_color = !c.goal ? kInk : met ? kGood : kBad;
    svg.Line(X(p99), base - row + 14, X(p99), base + 3, p99_color, 2, "4,2");
    // The case's name in up to two lines, split at its comma.
    const size_t comma = c.label.find(", ");
    // Only the first comma splits the label; any later ones stay in the second line.
    svg.Text(left - 10, y0 + row / 2, comma == std::string::npos ? c.label : c.label.substr(0, comma), 13,
             "end", kInk, true);
    if (comma != std::string::npos)
      svg.Text(left - 10, y0 + row / 2 + 17, c.label.substr(comma + 2), 12, "end");
    svg.Text(right + 14, y0 + row / 2, "median " + Fmt("%.2f", median) + " ms", 13);
    svg.Text(right + 14, y0 + row / 2 + 17,
             "p99 " + Fmt("%.2f ms", p99) +
                 (!c.goal ? "  (no goal)"
                  : met   ? "  goal met"
                          : "  goal MISSED"),
             13, "start", p99_color, true);
  }
  // Drawn after the rows so that it lies over their bars.
  svg.Line(X(kGoalMs), top - 4, X(kGoalMs), bottom, kGoal, 2, "7,4");
  svg.Text(X(kGoalMs) + 4, top - 6, "goal 1.5 ms", 12, "start", kGoal, true);
  svg.Text(right, height - 8, "solid black: median   dashed: p99", 12, "end");
  return svg.Save(path);
}

// The CPU per adapter against the number of adapters, one line per rate and placement (solid: on,
// dashed: off), with the floor and the goal.
bool CpuChart(const Collection& c, const std::string& path) {
  constexpr double left = 90, right = 700, top = 80, bottom = 470, width = 1060, height = 540, kGoalPct = 1.5;
  // The map below holds pointers into c.paced, so the collection must not grow while the chart is
  // drawn.
  std::vector<size_t> counts;
  std::map<std::pair<bool, DWORD>, std::vector<const PacedRecord*>> by_case;  // (placed, baud)
  std::vector<DWORD> bauds;
  double ymax = kGoalPct;
  for (const auto& r : c.paced) {
    if (std::find(counts.begin(), counts.end(), r.adapters) == counts.end()) counts.push_back(r.adapters);
    if (std::find(bauds.begin(), bauds.end(), r.baud) == bauds.end()) bauds.push_back(r.baud);
    by_case[{r.placed, r.baud}].push_back(&r);
    // The simulated hardware's share counts too, because it is drawn on the same axis.
    ymax = std::max({ymax, r.device_pct, r.sim_pct});
  }
  // Highest rate first: it gets the first colour and the first place in the legend.
  std::sort(bauds.rbegin(), bauds.rend());
  for (auto& [key, records] : by_case)
    std::sort(records.begin(), records.end(),
              [](const PacedRecord* a, const PacedRecord* b) { return a->adapters < b->adapters; });
  std::sort(counts.begin(), counts.end());
  // The floor does not depend on the number of adapters: one line at the median of its measurements
  // beside every case, so that the load's drift from case to case does not read as a trend.
  std::vector<double> one, across;
  for (const auto& r : c.paced) {
    one.push_back(r.floor_pct);
    // Zero stands for a floor that was not measured across CPUs; counting it would pull the median
    // down.
    if (r.across_floor_pct > 0) across.push_back(r.across_floor_pct);
  }
  // Percentile gives 0 for an empty list, so a missing floor leaves the range as it is.
  ymax = std::max({ymax, Percentile(one, 0.5), Percentile(across, 0.5)});
  const double step = Step(ymax * 1.15, 6), ytop = std::ceil(ymax * 1.15 / step) * step;
  Svg svg(width, height);
  const auto X = [&](size_t n) {
    // The counts are spaced by their rank, not by their value: 1, 2 and 4 adapters land at 130,
    // 395 and 660. A single count is centred, which also avoids dividing by zero.
    const size_t at = static_cast<size_t>(std::find(counts.begin(), counts.end(), n) - counts.begin());
    return counts.size() == 1
               ? (left + right) / 2
               : left + 40 +
                     (right - left - 80) * static_cast<double>(at) / static_cast<double>(counts.size() - 1);
  };
  // SVG's y grows downwards, hence the subtraction. With an axis to 2 %, 1.5 % lies at 470 - 390 *
  // 0.75 = 177.5.
  const auto Y = [&](double pct) { return bottom - (bottom - top) * pct / ytop; };
  svg.Text(20, 30, "CPU per adapter of the device part (drivers, application, bus), paced loopback", 18,
           "start", kInk, true);
  svg.Text(20, 52,
           "% of one core per adapter against the number of adapters; the simulated hardware is apart.", 13);
  for (double t = 0; t <= ytop + 1e-9; t += step) {
    svg.Line(left, Y(t), right, Y(t), kGrid);
    svg.Text(left - 8, Y(t) + 4, Fmt(step < 1 ? "%.1f %%" : "%.0f %%", t), 12, "end");
  }
  for (size_t n : counts) svg.Text(X(n), bottom + 20, std::to_string(n), 13, "middle");
  svg.Text((left + right) / 2, bottom + 44, "adapters at once", 13, "middle");
  svg.Line(left, bottom, right, bottom, kInk);
  svg.Line(left, top, left, bottom, kInk);
  double legend_y = top + 10;
  // Each entry moves legend_y on by one line, so the legend reads in the order of the calls, and
  // the drawing below is ordered with that in mind.
  const auto Legend = [&](const char* color, const std::string& text, const char* dash, double w = 2.5) {
    svg.Line(right + 20, legend_y - 4, right + 50, legend_y - 4, color, w, dash);
    svg.Text(right + 58, legend_y, text, 13);
    legend_y += 22;
  };
  svg.Line(left, Y(kGoalPct), right, Y(kGoalPct), kGoal, 2, "7,4");
  Legend(kGoal, "goal \u2264 1.5 % at 921600", "7,4", 2);
  // Draws one level line at the median of the values, and adds neither line nor legend entry when
  // there are none.
  const auto Flat = [&](const std::vector<double>& values, const char* color, const char* label) {
    if (values.empty()) return;
    const double at = Y(Percentile(values, 0.5));
    svg.Line(left, at, right, at, color, 2, "2,3");
    svg.Text(left + 6, at - 6, Fmt("%.2f %%", Percentile(values, 0.5)), 12, "start", color, true);
    Legend(color, label, "2,3", 2);
  };
  Flat(one, kInk, "floor on one CPU (the goal's base)");
  // Two more lines of text under the entry just added; legend_y has already moved on, so the first
  // one sits slightly above it, and the step after them makes room for both.
  svg.Text(right + 58, legend_y - 6, "3.25 hand-offs per frame through the", 12);
  svg.Text(right + 58, legend_y + 8, "platform's events, median over the cases", 12);
  legend_y += 28;
  Flat(across, "#6e7781", "floor across two CPUs");
  for (bool placed : {true, false}) {
    for (size_t series = 0; series < bauds.size(); ++series) {
      const auto it = by_case.find({placed, bauds[series]});
      if (it == by_case.end()) continue;
      const DWORD baud = bauds[series];
      // The colour depends on the rate alone, so the placed and unplaced lines of one rate share
      // it and differ in their dashes. The colours repeat after six rates.
      const char* color = kSeries[series % 6];
      const char* dash = placed ? nullptr : "6,4";
      std::vector<std::pair<double, double>> points;
      for (const PacedRecord* r : it->second) points.emplace_back(X(r->adapters), Y(r->device_pct));
      svg.Polyline(points, color, baud == 921600 ? 3 : 1.8, dash);
      for (const PacedRecord* r : it->second) {
        svg.Circle(X(r->adapters), Y(r->device_pct), baud == 921600 ? 5 : 3.5, color);
        // Placed above the point, unplaced below: the two often lie close.
        if (baud == 921600)
          svg.Text(X(r->adapters) + 9, Y(r->device_pct) + (placed ? -8 : 18), Fmt("%.2f %%", r->device_pct),
                   13, "start", color, true);
      }
      Legend(color, "device part, " + std::to_string(baud) + " baud, " + PlacementName(placed), dash,
             baud == 921600 ? 3 : 1.8);
    }
  }
  for (bool placed : {true, false}) {
    const auto it = by_case.find({placed, 921600});
    if (it == by_case.end()) continue;
    std::vector<std::pair<double, double>> points;
    for (const PacedRecord* r : it->second) points.emplace_back(X(r->adapters), Y(r->sim_pct));
    svg.Polyline(points, "#8c959f", 2, placed ? "8,4" : "2,4");
    for (const PacedRecord* r : it->second) svg.Circle(X(r->adapters), Y(r->sim_pct), 3.5, "#8c959f");
    Legend("#8c959f", std::string("simulated hardware, 921600, ") + PlacementName(placed),
           placed ? "8,4" : "2,4", 2);
  }
  return svg.Save(path);
}

// Line use of every port in both directions, case by case, against the 99.5 % goal.
bool LineUseChart(const std::vector<PacedRecord>& cases, const std::string& path) {
  constexpr double left = 80, top = 80, bottom = 420, width = 1040, height = 520, kGoalPct = 99.5;
  constexpr double right = width - 110;  // room for the goal's label
  // Adds up the width of all cases in bars before anything is drawn. A case with one port takes
  // 2.3 - 0.3 + 2 = 4 units, one with four ports 10.9, and a change in the number of adapters 2
  // more. The loop that draws the bars must advance x by the same amounts, or the bars no longer
  // match the width of the grid.
  double lowest = kGoalPct, highest = 100,
         units = 0;  // one unit per bar; a port's pair is followed by 0.3, a case by 2
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& r = cases[i];
    units +=
        static_cast<double>(r.adapters) * 2.3 - 0.3 + 2 + (i && cases[i - 1].adapters != r.adapters ? 2 : 0);
    for (const auto* use : {&r.out_use, &r.in_use})
      for (double v : *use) {
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
      }
  }
  // Bars shrink to fit the space but are at most 24 pixels wide, so a few cases leave part of the
  // plot's width empty.
  const double bar = std::min(24.0, (right - left) / units), plot_w = bar * units;
  // The axis ends on a whole percent below and a half percent above, with some room at both ends:
  // a lowest use of 99.5 and a highest of 100 give 99 to 100.5. The goal and 100 % are in the
  // range from the start, so it is never empty.
  const double ymin = std::max(0.0, std::floor(lowest - 0.5)), ymaxv = std::ceil(highest * 2 + 0.4) / 2;
  const auto Y = [&](double pct) {
    return bottom - (bottom - top) * (std::max(pct, ymin) - ymin) / (ymaxv - ymin);
  };
  Svg svg(width, height);
  svg.Text(20, 30, "Line use per port and direction, paced loopback", 18, "start", kInk, true);
  svg.Text(20, 52,
           "Bytes per second over the line's capacity; the axis starts at " + Fmt("%.0f %%", ymin) +
               ". Goal \u2265 99.5 % everywhere.",
           13);
  const double step = Step(ymaxv - ymin, 6);
  for (double t = std::ceil(ymin / step) * step; t <= ymaxv + 1e-9; t += step) {
    svg.Line(left, Y(t), left + plot_w, Y(t), kGrid);
    svg.Text(left - 8, Y(t) + 4, Fmt(step < 1 ? "%.1f %%" : "%.0f %%", t), 12, "end");
  }
  double x = left + bar, block = x;  // the cases of one adapter count form a block
  // Labels the block begun at `block`. It captures that variable by reference, so it has to be
  // called before `block` is moved to the next one.
  const auto EndBlock = [&](size_t adapters, double end) {
    svg.Text((block + end) / 2, bottom + 47, std::to_string(adapters) + (adapters == 1 ? " port" : " ports"),
             13, "middle");
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& r = cases[i];
    // Blocks are formed from neighbours only, so the cases of one adapter count have to follow
    // each other. The gap of two bars after the previous case is taken off to centre its label.
    if (i && cases[i - 1].adapters != r.adapters) {  // a wider gap between one adapter and several
      EndBlock(cases[i - 1].adapters, x - 2 * bar);
      svg.Line(x, top, x, bottom + 50, kGrid);
      x += 2 * bar;
      block = x;
    }
    const double start = x;
    for (size_t p = 0; p < r.adapters; ++p) {
      // Both lists must hold one value for each of the case's ports.
      const double out = r.out_use[p], in = r.in_use[p];
      svg.Rect(x, Y(out), bar, bottom - Y(out), out >= kGoalPct ? kSeries[0] : kBad);
      svg.Rect(x + bar, Y(in), bar, bottom - Y(in), in >= kGoalPct ? kSeries[2] : kBad);
      x += 2.3 * bar;
    }
    // Takes back the gap after the last port, so that the rate is centred under the bars.
    x -= 0.3 * bar;
    // x is not yet past the gap here, so two bars are added for it. One port with bars of 10
    // pixels has 40 pixels for its label, below 56, so every second case uses the lower row; with
    // bars of 24 it has 96 and all stay in one row.
    const double mid = (start + x) / 2;
    // The rates of narrow cases alternate between two rows, so that they do not run into each other.
    const bool low = x - start + 2 * bar < 56 && i % 2 == 1;
    svg.Text(mid, bottom + (low ? 30 : 17), std::to_string(r.baud), 11, "middle", kInk, true);
    x += 2 * bar;
  }
  // The loop closes a block only when the next one begins, so the last is closed here.
  if (!cases.empty()) EndBlock(cases.back().adapters, x - 2 * bar);
  svg.Line(left, bottom, left + plot_w, bottom, kInk);
  svg.Line(left, Y(kGoalPct), left + plot_w, Y(kGoalPct), kGoal, 2, "7,4");
  svg.Text(left + plot_w + 6, Y(kGoalPct) + 4, "goal 99.5 %", 12, "start", kGoal, true);
  svg.Text(left, bottom + 74, "baud rate and ports at once; two bars per port:", 13);
  double lx = left + 330;
  for (const auto& [color, text] : {std::pair<const char*, const char*>{kSeries[0], "out (on the line)"},
                                    {kSeries[2], "in (read back)"},
                                    {kBad, "below the goal"}}) {
    svg.Rect(lx, bottom + 63, 12, 12, color);
    svg.Text(lx + 17, bottom + 74, text, 13);
    lx += 150;
  }
  return svg.Save(path);
}

}  // namespace

// On failure the list comes back empty and *error names the file, even if an earlier chart was
// already written; `error` must not be null. An empty list with *error untouched means that there
// was nothing to draw.
std::vector<std::string> WritePlots(const std::string& dir, std::string* error) {
  // The result is not looked at, because the directory may well exist already; if it cannot be
  // made, writing the first chart fails and reports it. Parent directories are not created.
  mkdir(dir.c_str(), 0777);
  const Collection& c = Collected();
  std::vector<std::string> written;
  const auto Done = [&](bool ok, const std::string& path) {
    if (ok)
      written.push_back(path);
    else
      *error = "cannot write " + path;
    return ok;
  };
  if (!c.latency.empty() && !Done(LatencyChart(c.latency, dir + "/latency.svg"), dir + "/latency.svg"))
    return {};
  if (!c.paced.empty()) {
    if (!Done(CpuChart(c, dir + "/cpu.svg"), dir + "/cpu.svg")) return {};
    // The product's own setting where it was measured: with placement on.
    std::vector<PacedRecord> shown;
    for (const PacedRecord& r : c.paced)
      if (r.placed) shown.push_back(r);
    // A run with placement off only has no such records, and its chart then shows everything that
    // was measured.
    if (shown.empty()) shown = c.paced;
    if (!Done(LineUseChart(shown, dir + "/line_use.svg"), dir + "/line_use.svg")) return {};
  }
  return written;
}

}  // namespace bench
