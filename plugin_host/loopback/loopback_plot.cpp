/*
 * Draws one loopback result as a PNG: a title line over three stacked panels (waveforms, their
 * difference, the correlation by lag) and a fourth of wake-up lateness when cycles were counted
 * for it. DrawLoopbackPlot loads cairo, paints the background and title, then takes the panels
 * from Layout and hands them to the drawing functions in turn. Layout fixes the pixel rectangles
 * and the horizontal ranges; the drawing functions fit the vertical range where it depends on the
 * data, and must do so before axes or lines are drawn. PlotFrameColumn and PlotLagColumn repeat
 * Layout without drawing, to say where a frame or lag falls in the picture.
 */
#include "loopback_plot.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "io_engine.h"
#include "lazy_library.h"
#include "text.h"

namespace plugin_host {
namespace {

// cairo is opened on first use: only a run with --plot draws. These pointers, named as its
// functions, stand in for them in this file.
decltype(&::cairo_clip) cairo_clip;
decltype(&::cairo_create) cairo_create;
decltype(&::cairo_destroy) cairo_destroy;
decltype(&::cairo_fill) cairo_fill;
decltype(&::cairo_image_surface_create) cairo_image_surface_create;
decltype(&::cairo_line_to) cairo_line_to;
decltype(&::cairo_move_to) cairo_move_to;
decltype(&::cairo_paint) cairo_paint;
decltype(&::cairo_rectangle) cairo_rectangle;
decltype(&::cairo_restore) cairo_restore;
decltype(&::cairo_rotate) cairo_rotate;
decltype(&::cairo_save) cairo_save;
decltype(&::cairo_select_font_face) cairo_select_font_face;
decltype(&::cairo_set_font_size) cairo_set_font_size;
decltype(&::cairo_set_line_width) cairo_set_line_width;
decltype(&::cairo_set_source_rgb) cairo_set_source_rgb;
decltype(&::cairo_show_text) cairo_show_text;
decltype(&::cairo_status_to_string) cairo_status_to_string;
decltype(&::cairo_stroke) cairo_stroke;
decltype(&::cairo_surface_destroy) cairo_surface_destroy;
decltype(&::cairo_surface_flush) cairo_surface_flush;
decltype(&::cairo_surface_write_to_png) cairo_surface_write_to_png;
decltype(&::cairo_text_extents) cairo_text_extents;
decltype(&::cairo_translate) cairo_translate;

// Empty, or why cairo cannot be loaded.
const std::string& OpenCairo() {
  // The static runs the lambda once, on the first call, and keeps its outcome, a failure included,
  // so later calls do not try again. Until then the pointers above are null, so nothing may draw
  // before a call has returned an empty string.
  static const std::string why = [] {
#ifdef __APPLE__
    static constexpr const char* kFiles[] = {ZENTAVO_CAIRO_LIBDIR "/libcairo.2.dylib",
                                             "libcairo.2.dylib"};
#else
    static constexpr const char* kFiles[] = {"libcairo.so.2"};
#endif
    // A cairo function newly used here needs an entry in this table as well as a pointer above.
    // With a pointer alone the call would go through null; with neither, the name would mean
    // cairo's own function and need linking.
    const LibraryFunction functions[] = {
        Bind(cairo_clip, "cairo_clip"),
        Bind(cairo_create, "cairo_create"),
        Bind(cairo_destroy, "cairo_destroy"),
        Bind(cairo_fill, "cairo_fill"),
        Bind(cairo_image_surface_create, "cairo_image_surface_create"),
        Bind(cairo_line_to, "cairo_line_to"),
        Bind(cairo_move_to, "cairo_move_to"),
        Bind(cairo_paint, "cairo_paint"),
        Bind(cairo_rectangle, "cairo_rectangle"),
        Bind(cairo_restore, "cairo_restore"),
        Bind(cairo_rotate, "cairo_rotate"),
        Bind(cairo_save, "cairo_save"),
        Bind(cairo_select_font_face, "cairo_select_font_face"),
        Bind(cairo_set_font_size, "cairo_set_font_size"),
        Bind(cairo_set_line_width, "cairo_set_line_width"),
        Bind(cairo_set_source_rgb, "cairo_set_source_rgb"),
        Bind(cairo_show_text, "cairo_show_text"),
        Bind(cairo_status_to_string, "cairo_status_to_string"),
        Bind(cairo_stroke, "cairo_stroke"),
        Bind(cairo_surface_destroy, "cairo_surface_destroy"),
        Bind(cairo_surface_flush, "cairo_surface_flush"),
        Bind(cairo_surface_write_to_png, "cairo_surface_write_to_png"),
        Bind(cairo_text_extents, "cairo_text_extents"),
        Bind(cairo_translate, "cairo_translate"),
    };
    return OpenLibrary("the plot needs cairo", kFiles, functions);
  }();
  return why;
}

// Components run from 0 to 1, as cairo_set_source_rgb takes them.
struct Colour {
  double r, g, b;
};
constexpr Colour kInk{0.15, 0.15, 0.15}, kGrid{0.88, 0.88, 0.88};
constexpr Colour kExpected{0.12, 0.38, 0.75}, kRecorded{0.95, 0.55, 0.10};
constexpr Colour kDifference{0.45, 0.20, 0.60}, kMarker{0.85, 0.10, 0.10};
constexpr Colour kLatency{0.10, 0.55, 0.25};

// Margins in pixels, sized for what Axes writes outside a panel: the y label 70 to the left of it,
// the x label from 24 below, and the title ending 8 above. kGap has to hold one panel's x labels
// and the next one's title.
constexpr double kLeft = 90, kRight = 30, kTop = 60, kGap = 70, kBottom = 60;

// A panel: its rectangle in pixels and the data range it shows.
struct Panel {
  double x, y, w, h;
  // The range must not be empty, since Px and Py divide by its length. Layout and FitY see to that
  // for the ranges they set.
  double x0 = 0, x1 = 1, y0 = -1, y1 = 1;
  double Px(double v) const { return x + (v - x0) / (x1 - x0) * w; }
  // Flipped, because cairo's y grows downwards: y1 lands on the top edge and y0 on the bottom.
  // With y 60, h 200 and the range -1 to 1, the value 0.5 gives 60 + 200 - 0.75 * 200 = 110.
  double Py(double v) const { return y + h - (v - y0) / (y1 - y0) * h; }
};

// Bins that are all zero count as no data, like an empty vector. DrawLateness relies on this: it
// is reached only with at least one count above zero.
bool RealTimePanel(const LoopbackResult& r) {
  return std::any_of(r.lateness.begin(), r.lateness.end(), [](UInt64 n) { return n > 0; });
}

std::vector<Panel> Layout(const LoopbackResult& r, int width, int height) {
  const int count = RealTimePanel(r) ? 4 : 3;
  // What the margins and gaps leave is shared equally. A height of 860 with three panels gives
  // (860 - 60 - 60 - 140) / 3 = 200 each, with tops at 60, 330 and 600.
  const double h = (height - kTop - kBottom - kGap * (count - 1)) / count;
  std::vector<Panel> panels;
  for (int i = 0; i < count; ++i)
    panels.push_back({kLeft, kTop + i * (h + kGap), width - kLeft - kRight, h});
  const auto& c = r.context;
  const std::size_t frames = c.recorded.size() / kChannels;
  // The two waveform panels share one range of recorded frames, so a frame stands at the same x in
  // both.
  panels[0].x0 = panels[1].x0 = static_cast<double>(c.firstFrame);
  // The last frame is inclusive: 480 frames from 1000 on span 1000 to 1479. Counting at least two
  // keeps the range one frame long when the context holds one frame or none.
  panels[0].x1 = panels[1].x1 =
      static_cast<double>(c.firstFrame + std::max<std::size_t>(frames, 2) - 1);
  Panel& correlation = panels[2];
  correlation.x0 = static_cast<double>(c.firstLag);
  correlation.x1 =
      static_cast<double>(c.firstLag + std::max<std::size_t>(c.correlation.size(), 2) - 1);
  // A normalised correlation stays within -1 and 1; the extra 0.05 keeps a peak at either end off
  // the frame.
  correlation.y0 = -1.05;
  correlation.y1 = 1.05;
  return panels;
}

void SetColour(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// A step of 1, 2 or 5 times a power of ten giving about `target` ticks.
double NiceStep(double range, int target) {
  // The range must be above zero for the logarithm. The step is rounded up, so there may be fewer
  // ticks than asked for: a range of 480 with target 8 gives raw 60 and power 10, and the first
  // multiple that reaches 60 is 100.
  const double raw = range / target;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= raw) return m * power;
  // Reached only if rounding in the logarithm or power leaves 10 * power just below raw.
  return 10 * power;
}

std::string Number(double v, double step) {
  char text[32];
  // As many decimals as the step needs to tell ticks apart: a step of 0.05 gives ceil(1.30) = 2,
  // one of 0.5 gives 1, and whole steps give none.
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
  // Ticks are reached by repeated addition, so the one at zero may come out as a tiny remainder or
  // as negative zero. Anything under a millionth of a step prints as plain 0, without a minus
  // sign.
  std::snprintf(text, sizeof text, "%.*f", decimals, std::fabs(v) < step / 1e6 ? 0.0 : v);
  return text;
}

// Places the drawn extent of the text, not its baseline: alignment 0 puts its left or top edge at
// the point, 0.5 its centre, 1 its right or bottom edge. The bearings are subtracted because cairo
// starts text from an origin on the baseline.
void Text(cairo_t* cr, double x, double y, const std::string& text, double alignX = 0,
          double alignY = 0) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  cairo_move_to(cr, x - extents.width * alignX - extents.x_bearing,
                y - extents.height * alignY - extents.y_bearing);
  cairo_show_text(cr, text.c_str());
}

void Axes(cairo_t* cr, const Panel& p, const std::string& title, const std::string& xLabel,
          const std::string& yLabel) {
  cairo_set_line_width(cr, 1);
  const double xStep = NiceStep(p.x1 - p.x0, 8), yStep = NiceStep(p.y1 - p.y0, 4);
  cairo_set_font_size(cr, 12);
  // Starts at the first multiple of the step inside the range. The small allowance at the end
  // keeps a last tick that the additions have pushed just past x1.
  for (double v = std::ceil(p.x0 / xStep) * xStep; v <= p.x1 + xStep * 1e-9; v += xStep) {
    SetColour(cr, kGrid);
    // A line one pixel wide is sharp when centred on a pixel, hence the half; on a whole
    // coordinate it would be smeared over two columns.
    cairo_move_to(cr, std::round(p.Px(v)) + 0.5, p.y);
    cairo_line_to(cr, std::round(p.Px(v)) + 0.5, p.y + p.h);
    cairo_stroke(cr);
    SetColour(cr, kInk);
    Text(cr, p.Px(v), p.y + p.h + 6, Number(v, xStep), 0.5, 0);
  }
  for (double v = std::ceil(p.y0 / yStep) * yStep; v <= p.y1 + yStep * 1e-9; v += yStep) {
    SetColour(cr, kGrid);
    cairo_move_to(cr, p.x, std::round(p.Py(v)) + 0.5);
    cairo_line_to(cr, p.x + p.w, std::round(p.Py(v)) + 0.5);
    cairo_stroke(cr);
    SetColour(cr, kInk);
    Text(cr, p.x - 8, p.Py(v), Number(v, yStep), 1, 0.5);
  }
  // The frame comes after the grid so that grid lines at the edges do not cover it.
  SetColour(cr, kInk);
  cairo_rectangle(cr, p.x + 0.5, p.y + 0.5, p.w, p.h);
  cairo_stroke(cr);
  cairo_set_font_size(cr, 13);
  Text(cr, p.x + p.w / 2, p.y + p.h + 24, xLabel, 0.5, 0);
  cairo_save(cr);
  // The origin moves to the label's place before the quarter turn, so the text turns about that
  // point and reads upwards. The save and restore around it keep the turn from whatever is drawn
  // next.
  cairo_translate(cr, p.x - 70, p.y + p.h / 2);
  cairo_rotate(cr, -M_PI / 2);
  Text(cr, 0, 0, yLabel, 0.5, 0);
  cairo_restore(cr);
  cairo_set_font_size(cr, 14);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  Text(cr, p.x, p.y - 8, title, 0, 1);
  // The font face stays set on the context, so bold has to be undone here or the labels drawn
  // later would be bold too.
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
}

// Joins count points, where value(i) gives the pair x, y in the panel's data units. No points draw
// nothing.
template <typename Value>
void Line(cairo_t* cr, const Panel& p, std::size_t count, Colour colour, double width,
          Value value) {
  cairo_save(cr);
  cairo_rectangle(cr, p.x, p.y, p.w, p.h);
  // Clipping also uses up the rectangle, so it is not stroked with the line. A clip can only be
  // narrowed, so without the restore below the other panels would be cut away.
  cairo_clip(cr);
  SetColour(cr, colour);
  cairo_set_line_width(cr, width);
  for (std::size_t i = 0; i < count; ++i) {
    const auto [x, y] = value(i);
    if (i == 0)
      cairo_move_to(cr, p.Px(x), p.Py(y));
    else
      cairo_line_to(cr, p.Px(x), p.Py(y));
  }
  cairo_stroke(cr);
  cairo_restore(cr);
}

// A vertical line at x, down to the value `down to` (the panel's bottom by default).
void Marker(cairo_t* cr, const Panel& p, double x, Colour colour, const std::string& label,
            std::optional<double> downTo = std::nullopt) {
  SetColour(cr, colour);
  cairo_set_line_width(cr, 2);
  cairo_move_to(cr, p.Px(x), p.y);
  cairo_line_to(cr, p.Px(x), downTo ? p.Py(*downTo) : p.y + p.h);
  cairo_stroke(cr);
  if (label.empty()) return;
  cairo_set_font_size(cr, 12);
  // Past 70% of the width the label goes to the left of the line, so that it does not run off the
  // picture. In a panel from 90 to 1170 the change comes at 846.
  const bool right = p.Px(x) < p.x + p.w * 0.7;
  Text(cr, p.Px(x) + (right ? 6 : -6), p.y + 6, label, right ? 0 : 1, 0);
}

// A range around the values with a margin, never empty.
void FitY(Panel& p, double low, double high) {
  // A flat signal, such as silence with both at 0, becomes -1 to 1 and, with the margin of 0.16,
  // -1.16 to 1.16.
  if (!(high > low)) {
    low -= 1;
    high += 1;
  }
  const double margin = (high - low) * 0.08;
  p.y0 = low - margin;
  p.y1 = high + margin;
}

// The arguments are all doubles, so formats may use only floating conversions, and counts are
// printed with %.0f. Unused arguments are ignored, and text beyond 159 characters is cut off.
std::string Format(const char* format, double a, double b = 0, double c = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

std::string Title(const LoopbackResult& r) {
  const auto& a = r.analysis;
  std::string title =
      "loopback at " + Format("%.0f Hz, buffer %.0f frames: ", r.rate, r.bufferFrames);
  // For example, 480 frames at 48000 Hz read as 10.000 ms.
  if (a.latency)
    title += Format("latency %.0f frames (%.3f ms), ", static_cast<double>(*a.latency),
                    static_cast<double>(*a.latency) * 1000.0 / r.rate);
  else
    title += "no latency found, ";
  title += a.exact ? "exact"
                   : Format("NOT exact: %.0f frames differ",
                            static_cast<double>(a.differingFrames + a.missingFrames));
  return title;
}

// What the waveform panels draw: one channel (the first difference's) of the context.
struct Waveforms {
  // A reference, so the result being drawn must outlive this view of it.
  const AnalysisContext& context;
  std::size_t channel, frames;
  // Samples are interleaved by frame. The frame count is taken from recorded, so expected must
  // hold at least as many samples.
  double Expected(std::size_t i) const { return context.expected[i * kChannels + channel]; }
  double Recorded(std::size_t i) const { return context.recorded[i * kChannels + channel]; }
  double Frame(std::size_t i) const { return static_cast<double>(context.firstFrame + i); }
  std::string Side() const { return channel == 0 ? "left" : "right"; }
};

void DrawWaveforms(cairo_t* cr, Panel& panel, const Waveforms& w, bool aroundDifference) {
  // Starting from 0 keeps the zero line in view and gives FitY usable values when there are no
  // frames.
  double low = 0, high = 0;
  for (std::size_t i = 0; i < w.frames; ++i) {
    low = std::min({low, w.Expected(i), w.Recorded(i)});
    high = std::max({high, w.Expected(i), w.Recorded(i)});
  }
  FitY(panel, low, high);
  Axes(cr, panel,
       "expected (played x gains, blue) and recorded (orange), " + w.Side() + " channel, " +
           (aroundDifference ? "around the first difference" : "where the sound begins"),
       "recorded frame", "amplitude (full scale 1)");
  // The expected line is the wider and goes first, so where the two agree it shows as a blue edge
  // on both sides of the orange instead of vanishing beneath it.
  Line(cr, panel, w.frames, kExpected, 2.5, [&](std::size_t i) {
    return std::pair{w.Frame(i), w.Expected(i)};
  });
  Line(cr, panel, w.frames, kRecorded, 1.2, [&](std::size_t i) {
    return std::pair{w.Frame(i), w.Recorded(i)};
  });
}

void DrawDifference(cairo_t* cr, Panel& panel, const Waveforms& w) {
  double low = 0, high = 0;
  for (std::size_t i = 0; i < w.frames; ++i) {
    const double d = w.Recorded(i) - w.Expected(i);
    low = std::min(low, d);
    high = std::max(high, d);
  }
  // The difference has its own scale, so one far smaller than the signal still shows. When there
  // is none, the line lies flat at 0.
  FitY(panel, low, high);
  Axes(cr, panel, "difference: recorded - expected, " + w.Side() + " channel", "recorded frame",
       "difference (full scale 1)");
  Line(cr, panel, w.frames, kDifference, 1.5, [&](std::size_t i) {
    return std::pair{w.Frame(i), w.Recorded(i) - w.Expected(i)};
  });
}

// The red line through both waveform panels, labelled in the first.
void MarkFirstDifference(cairo_t* cr, const Panel& waveforms, const Panel& difference,
                         const FrameDifference& d, const std::string& side) {
  // Format takes only numbers, so the side's name is joined in between two calls.
  const std::string label = Format("first difference: frame %.0f, ", static_cast<double>(d.frame)) +
                            side + Format(" channel, expected %.7g, got %.7g", d.expected, d.got);
  Marker(cr, waveforms, static_cast<double>(d.frame), kMarker, label);
  Marker(cr, difference, static_cast<double>(d.frame), kMarker, "");
}

void DrawCorrelation(cairo_t* cr, const Panel& panel, const LoopbackResult& r) {
  const auto& c = r.context;
  Axes(cr, panel, "normalised cross-correlation of played and recorded, both channels",
       "lag (frames)", "correlation");
  // Entry i belongs to lag firstLag + i, matching the range Layout gave this panel; the vertical
  // range comes from there too, so nothing is fitted here.
  Line(cr, panel, c.correlation.size(), kExpected, 1.2, [&](std::size_t i) {
    return std::pair{static_cast<double>(c.firstLag + i), c.correlation[i]};
  });
  // Over the positive half only: a line down to -1 would read as a negative correlation.
  if (r.analysis.latency)
    Marker(cr, panel, static_cast<double>(*r.analysis.latency), kLatency,
           Format("latency %.0f frames", static_cast<double>(*r.analysis.latency)), 0.0);
}

// Real time: how late each cycle woke.
void DrawLateness(cairo_t* cr, Panel& late, const LoopbackResult& r) {
  const double binMs = r.latenessBinSeconds * 1000;
  late.x0 = 0;
  late.x1 = binMs * static_cast<double>(r.lateness.size());
  // Safe to dereference because the vector is not empty here, and at least 1, so the vertical
  // range is not empty either. The tenth added below leaves room above the tallest bar.
  const UInt64 most = *std::max_element(r.lateness.begin(), r.lateness.end());
  late.y0 = 0;
  late.y1 = static_cast<double>(most) * 1.1;
  Axes(cr, late, "how late each IO cycle woke (the last bar: later still)", "wake-up lateness (ms)",
       "cycles");
  SetColour(cr, kExpected);
  for (std::size_t i = 0; i < r.lateness.size(); ++i) {
    const double x0 = late.Px(binMs * static_cast<double>(i)),
                 x1 = late.Px(binMs * static_cast<double>(i + 1));
    const double top = late.Py(static_cast<double>(r.lateness[i]));
    // Each bar is inset by a pixel on both sides to leave gaps, but stays at least one pixel wide
    // when there are many bins: a slot of 10 pixels gives a bar of 8. The bars form one path,
    // filled once after the loop.
    cairo_rectangle(cr, x0 + 1, top, std::max(1.0, x1 - x0 - 2), late.y + late.h - top);
  }
  cairo_fill(cr);
  Marker(cr, late, binMs * kLatenessBinsPerBuffer, kMarker, "one buffer late: a missed cycle");
}

void DrawTitle(cairo_t* cr, const LoopbackResult& r) {
  // Painting covers the whole picture in white, so the title has to be drawn before the panels.
  // The font face chosen here is the one the later text starts from.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  SetColour(cr, kInk);
  cairo_set_font_size(cr, 17);
  Text(cr, kLeft, 20, Title(r));
}

}  // namespace

// Width and height must be those the picture was drawn with, or the column will not match it.
// Drawing changes only the vertical range of this panel, so a fresh Layout gives the same x. Cairo
// is not needed.
PlotColumn PlotFrameColumn(const LoopbackResult& result, std::size_t frame, int width, int height) {
  const Panel p = Layout(result, width, height)[0];
  return {p.Px(static_cast<double>(frame)), p.y, p.y + p.h};
}

PlotColumn PlotLagColumn(const LoopbackResult& result, std::size_t lag, int width, int height) {
  // The correlation is at index 2 with or without the lateness panel, which comes last.
  const Panel p = Layout(result, width, height)[2];
  return {p.Px(static_cast<double>(lag)), p.y, p.y + p.h};
}

// Only the last extension is replaced, and the folder stays: takes/one.2.wav becomes
// takes/one.2.png.
std::filesystem::path PlotBeside(const std::filesystem::path& recording) {
  auto picture = recording;
  return picture.replace_extension(".png");
}

// Looks at the path without creating anything, so a bad name can be refused before a run. An empty
// name is accepted when there is a recording to put the picture beside.
Status CheckPlotFile(const std::filesystem::path& file, bool recording) {
  if (file.empty()) {
    if (!recording) return Fail("--plot needs a file name when nothing is recorded");
    return {};
  }
  if (Lower(file.extension().string()) != ".png")
    return Fail("--plot " + file.string() + ": the plot is a PNG; give a name that ends in .png");
  // A bare file name has an empty parent path, which stands for the current folder.
  const std::filesystem::path folder =
      file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  // With an error code these queries do not throw; one that fails counts as false.
  std::error_code status;
  if (!std::filesystem::is_directory(folder, status)) {
    return Fail("cannot write " + file.string() + ": " +
                (std::filesystem::exists(folder, status) ? folder.string() + " is not a folder"
                                                         : "no folder " + folder.string()));
  }
  if (std::filesystem::is_directory(file, status))
    return Fail("cannot write " + file.string() + ": it is a folder");
  return {};
}

// Returns the path actually written, which the caller cannot tell from its own argument when that
// was empty.
Result<std::filesystem::path> DrawRequestedPlot(const LoopbackResult& result,
                                                const std::filesystem::path& file) {
  const auto path = file.empty() ? PlotBeside(result.recording) : file;
  if (path.empty()) return Fail("--plot needs a file name when nothing is recorded");
  if (Status drawn = DrawLoopbackPlot(result, path); !drawn) return Fail(drawn.error());
  return path;
}

Status DrawLoopbackPlot(const LoopbackResult& r, const std::filesystem::path& file, int width,
                        int height) {
  if (const std::string& why = OpenCairo(); !why.empty()) return Fail(why);
  // The deleters are copied from the loaded pointers, so these must be made after OpenCairo has
  // succeeded. The context is declared second and therefore released before its surface.
  std::unique_ptr<cairo_surface_t, decltype(cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy);
  std::unique_ptr<cairo_t, decltype(cairo_destroy)> context(cairo_create(surface.get()),
                                                            cairo_destroy);
  cairo_t* cr = context.get();
  DrawTitle(cr, r);

  // Not const: the drawing functions fit the vertical ranges in place, and the markers then use
  // the fitted panels.
  std::vector<Panel> panels = Layout(r, width, height);
  const auto& difference = r.analysis.firstDifference;
  // Without a difference the left channel is shown.
  const Waveforms waveforms{r.context, difference ? difference->channel : 0,
                            r.context.recorded.size() / kChannels};
  DrawWaveforms(cr, panels[0], waveforms, difference.has_value());
  DrawDifference(cr, panels[1], waveforms);
  // After both panels are drawn, so that the red line lies over the curves.
  if (difference) MarkFirstDifference(cr, panels[0], panels[1], *difference, waveforms.Side());
  DrawCorrelation(cr, panels[2], r);
  if (panels.size() > 3) DrawLateness(cr, panels[3], r);

  cairo_surface_flush(surface.get());
  // A surface that could not be created is an object in an error state, not null, so that failure
  // also comes back in this status.
  const cairo_status_t status = cairo_surface_write_to_png(surface.get(), file.c_str());
  if (status != CAIRO_STATUS_SUCCESS)
    return Fail("cannot write " + file.string() + ": " + cairo_status_to_string(status));
  return {};
}

}  // namespace plugin_host
