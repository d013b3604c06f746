// The loopback picture: a PNG of the stated size that marks where a damaged recording differs.
#include "loopback_plot.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "loopback_report.h"
#include "test_support.h"

namespace plugin_host {
namespace {

bool Red(const unsigned char* pixel) {
  // CAIRO_FORMAT_RGB24: blue, green, red, unused, in memory on a little-endian machine.
  return pixel[2] > 180 && pixel[1] < 80 && pixel[0] < 80;
}

// Columns near x whose pixels between top and bottom are mostly the marker's red.
int RedColumnsNear(cairo_surface_t* image, const PlotColumn& column) {
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  int columns = 0;
  for (int x = static_cast<int>(column.x) - 2; x <= static_cast<int>(column.x) + 2; ++x) {
    int red = 0, total = 0;
    for (int y = static_cast<int>(column.top) + 30; y < static_cast<int>(column.bottom); ++y) {
      ++total;
      red += Red(data + y * stride + x * 4) ? 1 : 0;
    }
    if (red * 10 > total * 8) ++columns;
  }
  return columns;
}

bool Green(const unsigned char* pixel) {
  return pixel[1] > 110 && pixel[1] < 170 && pixel[2] < 60 && pixel[0] < 100;
}

// Rows between top and bottom of the column near x with the latency marker's green in them.
int GreenRowsNear(cairo_surface_t* image, double x, double top, double bottom) {
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  int rows = 0;
  for (int y = static_cast<int>(top); y < static_cast<int>(bottom); ++y) {
    bool green = false;
    for (int column = static_cast<int>(x) - 2; column <= static_cast<int>(x) + 2; ++column)
      green = green || Green(data + y * stride + column * 4);
    rows += green ? 1 : 0;
  }
  return rows;
}

LoopbackResult Analysed(const std::vector<float>& played, const std::vector<float>& recorded) {
  LoopbackResult result;
  result.ok = true;
  result.rate = 48000;
  result.bufferFrames = 512;
  LoopbackAnalyser analyser({1, 1, 17408, true});
  analyser.AddPlayed(played);
  analyser.AddRecorded(recorded);
  result.analysis = analyser.Finish();
  result.context = analyser.context();
  return result;
}

TEST(LoopbackPlot, IsAPngOfTheStatedSizeThatMarksTheFirstDifference) {
  const std::size_t latency = 7680, frames = 30000;
  std::vector<float> played(frames * kChannels);
  for (std::size_t i = 0; i < frames; ++i)
    played[i * 2] = played[i * 2 + 1] = static_cast<float>(0.6 * std::sin(i * 0.0576));
  std::vector<float> recorded(latency * kChannels, 0.0f);
  recorded.insert(recorded.end(), played.begin(), played.end());
  recorded.resize(recorded.size() + 20000 * kChannels, 0.0f);
  auto damaged = recorded;
  const std::size_t at = latency + 12345;
  damaged[at * 2 + 1] = 0.0f;

  host_test::TempDir dir;
  for (const bool damage : {false, true}) {
    SCOPED_TRACE(damage ? "damaged" : "exact");
    const LoopbackResult result = Analysed(played, damage ? damaged : recorded);
    ASSERT_EQ(result.analysis.exact, !damage);
    const auto file = dir.path() / "plot.png";
    const Status drawn = DrawLoopbackPlot(result, file, 900, 700);
    ASSERT_TRUE(drawn) << drawn.error();
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> image(
        cairo_image_surface_create_from_png(file.c_str()), cairo_surface_destroy);
    ASSERT_EQ(cairo_surface_status(image.get()), CAIRO_STATUS_SUCCESS) << "not a PNG";
    EXPECT_EQ(cairo_image_surface_get_width(image.get()), 900);
    EXPECT_EQ(cairo_image_surface_get_height(image.get()), 700);
    // The marker is at the first difference and nowhere else along the waveform.
    const PlotColumn column = PlotFrameColumn(result, at, 900, 700);
    EXPECT_EQ(RedColumnsNear(image.get(), column) > 0, damage);
    const PlotColumn elsewhere = PlotFrameColumn(result, at - 200, 900, 700);
    if (damage) {
      EXPECT_EQ(RedColumnsNear(image.get(), elsewhere), 0);
    }
  }
}

// The text and the JSON report name the first difference and how many frames differ.
TEST(LoopbackReport, NamesTheFirstDifferenceAndHowManyDiffer) {
  std::vector<float> played(20000 * kChannels);
  for (std::size_t i = 0; i < played.size(); ++i)
    played[i] = static_cast<float>(0.5 * std::sin(static_cast<double>(i) * 0.01));
  std::vector<float> recorded(7680 * kChannels, 0.0f);
  recorded.insert(recorded.end(), played.begin(), played.end());
  recorded.resize(recorded.size() + 20000 * kChannels, 0.0f);
  recorded[(7680 + 500) * 2 + 1] = 0.125f;
  recorded[(7680 + 900) * 2] = 0.0f;
  const LoopbackResult result = Analysed(played, recorded);
  const float expected = played[500 * 2 + 1];
  const std::string text = LoopbackReport(result, false);
  char line[200];
  std::snprintf(line, sizeof line,
                "differing         2 frames, the first at frame 8180 (right channel): expected "
                "%.9g, got 0.125",
                expected);
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_NE(text.find("latency           7680 frames (160.000 ms), by the first sound"),
            std::string::npos)
      << text;
  const auto json = nlohmann::json::parse(LoopbackReport(result, true));
  EXPECT_EQ(json["differingFrames"], 2);
  EXPECT_EQ(json["firstDifference"]["frame"], 8180);
  EXPECT_EQ(json["firstDifference"]["channel"], "right");
  EXPECT_EQ(json["firstDifference"]["expected"].get<float>(), expected);
  EXPECT_EQ(json["firstDifference"]["got"].get<float>(), 0.125f);
  EXPECT_EQ(json["exact"], false);
}

// The latency marker runs over the positive correlations only: down to 0, not to -1, where it
// would read as a negative correlation at that lag.
TEST(LoopbackPlot, TheLatencyMarkerStaysAboveZeroCorrelation) {
  const std::size_t latency = 7680, frames = 30000;
  // Noise correlates at one lag only; a first difference early sends the search to the
  // correlation, which the panel then shows.
  std::vector<float> played = MakeTestSignal(frames);
  std::vector<float> recorded(latency * kChannels, 0.0f);
  recorded.insert(recorded.end(), played.begin(), played.end());
  recorded.resize(recorded.size() + 20000 * kChannels, 0.0f);
  const LoopbackResult result = Analysed(played, recorded);
  ASSERT_EQ(result.analysis.latency, std::optional<std::size_t>(latency));
  ASSERT_FALSE(result.context.correlation.empty());

  host_test::TempDir dir;
  const auto file = dir.path() / "plot.png";
  const Status drawn = DrawLoopbackPlot(result, file, 900, 700);
  ASSERT_TRUE(drawn) << drawn.error();
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> image(
      cairo_image_surface_create_from_png(file.c_str()), cairo_surface_destroy);
  ASSERT_EQ(cairo_surface_status(image.get()), CAIRO_STATUS_SUCCESS);
  const PlotColumn column = PlotLagColumn(result, latency, 900, 700);
  // The panel shows -1.05 to 1.05: zero is its middle. A few rows of margin for the line's ends.
  const double zero = (column.top + column.bottom) / 2;
  const double top = column.top + 20, bottom = zero - 2;
  EXPECT_GT(GreenRowsNear(image.get(), column.x, top, bottom), (bottom - top) * 0.8);
  EXPECT_EQ(GreenRowsNear(image.get(), column.x, zero + 3, column.bottom), 0);
}

TEST(LoopbackPlot, AFolderThatIsMissingIsAnError) {
  LoopbackResult result;
  result.rate = 48000;
  const Status drawn = DrawLoopbackPlot(result, "/nonexistent/folder/plot.png");
  ASSERT_FALSE(drawn);
  const std::string& why = drawn.error();
  EXPECT_NE(why.find("cannot write /nonexistent/folder/plot.png"), std::string::npos) << why;
}

}  // namespace
}  // namespace plugin_host
