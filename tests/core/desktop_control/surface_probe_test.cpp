// The window in front as a private X server shows it to the probe: the facts read (and the
// window the focus names when no window manager names one), what makes them unavailable or
// invalid, and the policy's decision on the cleaned facts; a missing X session and a broken
// connection become errors and never end the process.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "core/desktop_control/active_surface.h"
#include "core/desktop_control/desktop_fixture.h"
#include "core/desktop_control/surface_policy.h"
#include "platform/x11_desktop.h"

namespace zorvik::desktop_control {
namespace {

// The probe, the cleaning and the policy, as every input call meets them.
Result<ActiveSurface> decide() {
  auto probed = probe_active_surface();
  if (!probed) return probed;
  auto validated = check_active_process_identity(std::move(*probed));
  if (!validated) return validated;
  if (auto allowed = classify_protected_surface(*validated); !allowed) return fail(allowed.error());
  return validated;
}

std::string outcome(const Result<ActiveSurface>& result) {
  return result ? "ok: " + result->window_title : result.error().code + ": " + result.error().message;
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// U+1F600, two UTF-16 units.
constexpr std::string_view kAstral = "\xF0\x9F\x98\x80";

class SurfaceProbe : public ::testing::Test, protected DesktopWindows {
 protected:
  std::uint32_t app = start_sleeper();
};

TEST_F(SurfaceProbe, ReadsTheActiveWindowsFacts) {
  const unsigned long window = show(app, "Holiday plans.txt");
  auto probed = probe_active_surface();
  ASSERT_TRUE(probed) << probed.error().message;
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", window);
  EXPECT_EQ(*probed, (ActiveSurface{"sleep", "/usr/bin/sleep", "Holiday plans.txt", std::string(id), app}));

  // Without a window manager's word the focus names the window; a Latin-1 name reads as UTF-8.
  const unsigned long latin = client.open_window(
      {.title = "Caf\xE9", .utf8_title = false, .pid = app, .client_machine = platform::host_name()});
  client.focus_only(latin);
  EXPECT_EQ(outcome(decide()), "ok: Caf\xC3\xA9");

  client.clear_active();
  EXPECT_EQ(outcome(decide()),
            "surface_probe_unavailable: GetForegroundWindow returned no active window; the "
            "desktop may be locked or secure");
}

struct TitleCase {
  const char* name;
  std::string title;
  std::string outcome;
};

void PrintTo(const TitleCase& c, std::ostream* out) { *out << c.name; }

class ProbedTitle : public SurfaceProbe, public ::testing::WithParamInterface<TitleCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbedTitle,
    ::testing::Values(
        TitleCase{"Empty", "",
                  "surface_probe_unavailable: GetWindowTextLengthW found no readable foreground window title"},
        // Characters beyond U+FFFF count two units.
        TitleCase{"Units4096", repeated(kAstral, 2047) + "ab", "ok: " + repeated(kAstral, 2047) + "ab"},
        TitleCase{"Units4097", repeated(kAstral, 2048) + "a",
                  "surface_metadata_invalid: foreground window title exceeds 4096 UTF-16 code units"},
        TitleCase{"SpacesOnly", "    ", "surface_probe_unavailable: the active window title is unavailable"},
        TitleCase{"TabAndLineFeed", "a\tb\n\nc", "ok: a b c"},
        TitleCase{"Bell", "ring\x07", "surface_metadata_invalid: window title contains control characters"},
        TitleCase{"NotUtf8", "caf\xE9",
                  "surface_probe_unavailable: GetWindowTextW returned a non-Unicode window title"},
        TitleCase{"Invoice", "Invoice 2024.docx",
                  "surface_blocked: real-host desktop control is blocked while the active surface is a financial, "
                  "payment, or banking window"}));

TEST_P(ProbedTitle, DecidesOnTheTitle) {
  show(app, GetParam().title);
  EXPECT_EQ(outcome(decide()), GetParam().outcome);
}

TEST_F(SurfaceProbe, BelievesOnlyAProcessOfThisHostThatStillRunsItsProgram) {
  // A shell is a terminal, whatever its window says.
  show(start_process({"/usr/bin/bash", "-c", "sleep 600 & wait"}), "Notes");
  EXPECT_EQ(outcome(decide()),
            "surface_blocked: real-host desktop control is blocked while the active surface is a "
            "terminal, shell, or scripting host");

  show(start_deleted_copy(), "Notes");
  EXPECT_EQ(outcome(decide()), "surface_probe_unavailable: the active process executable has been replaced or deleted");

  const std::string unknown =
      "surface_probe_unavailable: GetWindowThreadProcessId could not identify the foreground process";
  client.activate(client.open_window({.title = "Notes", .pid = app, .client_machine = "elsewhere.example"}));
  EXPECT_EQ(outcome(decide()), unknown);
  client.activate(client.open_window({.title = "Notes", .client_machine = platform::host_name()}));
  EXPECT_EQ(outcome(decide()), unknown);
  client.activate(client.open_window({.title = "Notes", .pid = app}));
  EXPECT_EQ(outcome(decide()), unknown);

  // A process that ended: its id names nothing to inspect.
  std::uint32_t gone = 0;
  {
    test::BackgroundProcess brief({"/usr/bin/true"}, {}, scratch() / "brief.log");
    gone = static_cast<std::uint32_t>(brief.pid());
  }
  show(gone, "Notes");
  EXPECT_EQ(outcome(decide()), "surface_probe_unavailable: OpenProcess could not inspect foreground process " +
                                   std::to_string(gone) + ": No such file or directory (os error 2)");
}

TEST_F(SurfaceProbe, OutsideAnX11SessionNothingIsProbed) {
  show(app, "Notes");
  const std::string prefix = "surface_probe_unavailable: desktop control needs an X11 session, and ";
  {
    const test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(outcome(decide()), prefix + "this is a Wayland session");
  }
  {
    const test::ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
    EXPECT_EQ(outcome(decide()), prefix + "this is a Wayland session");
  }
  {
    const test::ScopedEnv display("DISPLAY", std::nullopt);
    EXPECT_EQ(outcome(decide()), prefix + "DISPLAY is not set");
  }
  {
    const test::ScopedEnv display("DISPLAY", ":64999");
    EXPECT_EQ(outcome(decide()), prefix + "the X display \":64999\" cannot be opened");
  }
  EXPECT_EQ(outcome(decide()), "ok: Notes");
}

// Without the test client: it would lose its own connection below.
TEST(X11Connection, ServerErrorsAndALostServerAreErrorsOfTheCall) {
  test::XvfbDisplay x(640, 480);
  auto connection = platform::X11Connection::open();
  ASSERT_TRUE(connection) << connection.error().text;
  auto missing = connection->window_pid(0x3fffff0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, platform::X11Failure::Kind::request_failed);
  EXPECT_TRUE(missing.error().text.starts_with("BadWindow")) << missing.error().text;
  // The connection serves on after an error.
  auto size = connection->screen_size();
  ASSERT_TRUE(size) << size.error().text;
  EXPECT_EQ(size->width, 640u);

  x.stop();
  auto after = connection->active_window();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, platform::X11Failure::Kind::connection_lost);
  EXPECT_EQ(after.error().text, "the connection to the X display \"" + x.name() + "\" was lost");
  EXPECT_FALSE(connection->pointer_position());
}

}  // namespace
}  // namespace zorvik::desktop_control
