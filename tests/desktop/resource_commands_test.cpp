// The shell's path, image, menu, tray and resource commands as a page calls them, answered
// without a window: the texts of paths, the user's folders, icons decoded within their bounds,
// the menu tree and the rejections of bad arguments.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/resource_commands.h"
#include "desktop/window_resources.h"
#include "platform/png_image.h"
#include "platform/process_image.h"
#include "support/test_support.h"

namespace zorvik::test {
namespace {

using desktop::answer_resource_command;

// The command's answer as the page gets it: {"ok": value} or {"error": rejection}.
Json page_call(const std::string& name, const Json& args, std::string_view window = "overlay") {
  // The window named here decides whose resources a call sees, since rids are looked up per
  // window. With `overlay` as the default, the calls of one test share one set, and a test that
  // needs an outsider passes another label.
  foundation::CommandRequest call{name, args, window, {}, nullptr};
  auto outcome = answer_resource_command(call);
  // An empty outer answer means that no resource command has this name. The separate `unknown` key
  // equals neither `ok` nor `error`, so a misspelt command fails a comparison instead of passing
  // for a rejection.
  if (!outcome) return Json{{"unknown", name}};
  // The answer has two layers: the outer one says whether the command is known, the inner one
  // holds the value or the rejection. Both are turned to text and parsed again, so the tests
  // compare what survives the trip as JSON and not the C++ value.
  if (*outcome) return Json{{"ok", Json::parse(json_text(**outcome))}};
  return Json{{"error", Json::parse(json_text(outcome->error()))}};
}

// These two build the same one-key objects as `page_call`, so that a whole answer is compared at
// once and a rejection can never match an expected value.
Json ok(const Json& value) { return Json{{"ok", value}}; }
Json error(const std::string& text) { return Json{{"error", text}}; }

// One path command with its expected value. `command` leaves out the `plugin:path|` prefix, which
// the loop adds, and `expected` is the bare value, because every row here must succeed.
struct PathRow {
  std::string command;
  Json args;
  Json expected;
};

TEST(ShellPaths, TextOperationsFollowThePathRulesAndNeverLookAtTheDisk) {
  // The rows fix the rules that are easy to break. Only some commands normalize: `dirname` of
  // `a/b/../c` stays `a/b/..`, while `join` folds `b/../c` into `c`. An absolute part makes `join`
  // drop what came before it, a leading dot starts a name and not an extension, and `..` at the
  // root stays at the root.
  const std::vector<PathRow> rows = {
      {"normalize", {{"path", "a/b/../c"}}, "a/c"},
      {"normalize", {{"path", "../x"}}, "../x"},
      {"normalize", {{"path", ""}}, "."},
      {"basename", {{"path", "a/b/../c"}}, "c"},
      {"basename", {{"path", ".bashrc"}}, ".bashrc"},
      {"basename", {{"path", "/srv/report.txt"}, {"ext", ".txt"}}, "report"},
      {"basename", {{"path", "a/b/"}}, "b"},
      {"dirname", {{"path", "a/b/../c"}}, "a/b/.."},
      {"dirname", {{"path", ".bashrc"}}, "."},
      {"dirname", {{"path", "/"}}, "/"},
      {"extname", {{"path", ".bashrc"}}, ""},
      {"extname", {{"path", "a/b/../c.tar.gz"}}, ".gz"},
      {"is_absolute", {{"path", "../x"}}, false},
      {"is_absolute", {{"path", "/x"}}, true},
      {"join", {{"paths", {"a", "b/../c", "d"}}}, "a/c/d"},
      {"join", {{"paths", {"a", "/etc", "x"}}}, "/etc/x"},
      {"resolve", {{"paths", {"/srv", "../x"}}}, "/x"},
      {"resolve", {{"paths", {"/", "..", ".."}}}, "/"},
  };
  // The command and its arguments are printed on a mismatch, because several rows share a command
  // and the expected text alone would not tell which one failed.
  for (const auto& row : rows)
    EXPECT_EQ(page_call("plugin:path|" + row.command, row.args), ok(row.expected))
        << row.command << " " << row.args.dump();
  // A relative path resolves against the working folder, which need not hold it.
  const auto resolved = page_call("plugin:path|resolve", {{"paths", {"no-such-folder", "../y"}}});
  // `no-such-folder` followed by `../y` cancels out, which leaves `y` directly under the working
  // folder. This works on the text alone, so the absent folder is no error.
  EXPECT_EQ(resolved, ok((std::filesystem::current_path() / "y").string()));
}

TEST(ShellPaths, EveryFolderKindResolvesFromTheUsersSettingsAndNoneIsCreated) {
  TempDir root;
  // The expected paths below are compared as text, so symbolic links in the temporary folder's own
  // path are resolved once here, before anything is built on it.
  const auto home = std::filesystem::canonical(root.path());
  ::chmod(home.c_str(), 0700);
  // The settings file is looked for under XDG_CONFIG_HOME, so this folder has to exist before the
  // file is written. It is also the one entry that the last check expects to find in the home
  // folder.
  const auto config = home / "config";
  std::filesystem::create_directories(config);
  // The well-known folders as the user's settings name them; the videos folder is not set.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                                              "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
                                              "XDG_DOWNLOAD_DIR=\"$HOME/Down\"\n"
                                              "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n"
                                              "XDG_PICTURES_DIR=\"$HOME/Pics\"\n"
                                              "XDG_PUBLICSHARE_DIR=\"$HOME/Shared\"\n"
                                              "XDG_TEMPLATES_DIR=\"$HOME/Forms\"\n";
  // Every base folder is pointed below the temporary home, so the rows do not depend on the
  // account that runs the test. Apart from `config`, none of these folders exists, which lets the
  // last check notice one being created.
  ScopedEnv env_home("HOME", home.string());
  ScopedEnv env_config("XDG_CONFIG_HOME", config.string());
  ScopedEnv env_data("XDG_DATA_HOME", (home / "data").string());
  ScopedEnv env_cache("XDG_CACHE_HOME", (home / "cache").string());
  ScopedEnv env_state("XDG_STATE_HOME", (home / "state").string());
  ScopedEnv env_runtime("XDG_RUNTIME_DIR", (home / "run").string());
  ScopedEnv env_tmp("TMPDIR", (home / "tmp").string());
  // The `resource` row expects the folder of the running program, which differs from build to
  // build, so it is asked for here. The assertion must come before the rows, which dereference it.
  const auto program = platform::executable_folder();
  ASSERT_TRUE(program);

  // Each row holds a whole answer, since one kind is expected to fail: the settings name no videos
  // folder, and that is reported instead of replaced by a guess. `appData` is a dot folder in the
  // home folder and does not follow XDG_DATA_HOME.
  const std::vector<std::pair<std::string, Json>> rows = {
      {"home", ok(home.string())},
      {"config", ok((home / "config").string())},
      {"data", ok((home / "data").string())},
      {"cache", ok((home / "cache").string())},
      {"state", ok((home / "state").string())},
      {"runtime", ok((home / "run").string())},
      {"temp", ok((home / "tmp").string())},
      {"desktop", ok((home / "Bureau").string())},
      {"documents", ok((home / "Docs").string())},
      {"downloads", ok((home / "Down").string())},
      {"music", ok((home / "Tunes").string())},
      {"pictures", ok((home / "Pics").string())},
      {"public", ok((home / "Shared").string())},
      {"templates", ok((home / "Forms").string())},
      {"videos", error("plugin:path|resolve_directory: the user's videos folder is not set")},
      {"appData", ok((home / ".zorvik-studio").string())},
      {"resource", ok(program->string())},
  };
  for (const auto& [kind, expected] : rows)
    EXPECT_EQ(page_call("plugin:path|resolve_directory", {{"directory", kind}}), expected) << kind;
  // The optional `path` is appended to the resolved folder. The result is returned although
  // neither `Docs` nor the note in it exists.
  EXPECT_EQ(page_call("plugin:path|resolve_directory", {{"directory", "documents"}, {"path", "notes/today.md"}}),
            ok((home / "Docs/notes/today.md").string()));
  // Three ways out of the folder: `..` at the start, `..` further inside, and an absolute path,
  // which would replace the base when joined. All of them get the same text.
  for (const std::string below : {"../x", "notes/../../x", "/etc/passwd"})
    EXPECT_EQ(page_call("plugin:path|resolve_directory", {{"directory", "home"}, {"path", below}}),
              error("invalid args `path` for command `plugin:path|resolve_directory`: the path must be relative and "
                    "must not contain `..`"))
        << below;
  // Only the configuration folder this test made is there: resolving created nothing.
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::directory_iterator(home)) made.push_back(entry.path().filename());
  // The rows above named `data`, `cache`, `Bureau` and others in this folder, so a command that
  // created what it resolved would add a second entry here. With a single name expected, the
  // unspecified order of the directory listing does not matter.
  EXPECT_EQ(made, std::vector<std::string>{"config"});
}

// A PNG of `width` x `height` with every pixel's bytes given by its position.
std::string test_png(unsigned width, unsigned height) {
  // Byte `c` of pixel `i` is `i * 4 + c`, so a swapped channel, row or column shows up in a
  // comparison. A 3x2 image holds 0 to 23, and an 8x8 one uses each value from 0 to 255 once;
  // larger images would wrap around.
  platform::RgbaImage image{width, height, {}};
  for (unsigned i = 0; i < width * height; ++i)
    for (unsigned c = 0; c < 4; ++c) image.rgba.push_back(static_cast<std::uint8_t>(i * 4 + c));
  return *platform::encode_png(image);
}

// A page sends bytes as a list of numbers. Reading them as `unsigned char` matters where plain
// `char` is signed: the first byte of a PNG, 0x89, would otherwise be listed as -119.
Json byte_array(std::string_view bytes) {
  Json list = Json::array();
  for (unsigned char b : bytes) list.push_back(b);
  return list;
}

// The CRC-32 that PNG chunks carry, computed bit by bit with the reflected polynomial. It is
// worked out here so that a made-up header passes the checksum and is judged by its size.
std::uint32_t crc_of(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  // The bytes have to be unsigned: a negative `char` would be sign-extended and flip the upper 24
  // bits of the remainder as well.
  for (unsigned char b : bytes) {
    crc ^= b;
    // `0u - (crc & 1u)` is all ones when the lowest bit is set and zero otherwise, so the
    // polynomial is mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its integers with the highest byte first, whatever the machine's own order. The
// length 13, for example, is written as the bytes 0, 0, 0, 13.
void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// A well-formed PNG header (signature and IHDR with its checksum) claiming this size, and nothing else.
std::string png_header_claiming(std::uint32_t width, std::uint32_t height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // The type and the data are gathered apart from the output because the chunk's checksum covers
  // exactly these two and not the length in front of them.
  std::string chunk = "IHDR";
  put_be32(chunk, width);
  put_be32(chunk, height);
  // Bit depth 8 and colour type 6, which is RGBA, then zeros for compression, filter and
  // interlace. The length is given because a string built from the bare literal would stop at the
  // first zero byte.
  chunk += std::string("\x08\x06\x00\x00\x00", 5);
  // The length counts the data alone: 4 bytes of width, 4 of height and the 5 bytes above make 13.
  // The four letters of the type are not included.
  put_be32(png, 13);
  png += chunk;
  put_be32(png, crc_of(chunk));
  return png;
}

TEST(ShellImages, IconsRoundTripAndEveryPngFormDecodesToRgba) {
  // Three by two pixels of four bytes give the 24 values compared below, and the unequal sides
  // would reveal a swapped width and height.
  const std::string png = test_png(3, 2);
  const Json made = page_call("plugin:image|from_bytes", {{"bytes", byte_array(png)}});
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  EXPECT_EQ(made["ok"]["width"], 3);
  EXPECT_EQ(made["ok"]["height"], 2);
  const Json rid = made["ok"]["rid"];
  EXPECT_EQ(page_call("plugin:image|size", {{"rid", rid}}), ok({{"height", 2}, {"width", 3}}));
  // `test_png` numbers its bytes by position, so the decoded pixels must read 0 to 23 in order,
  // alpha bytes included. An alpha below 255 must therefore come back without changing the
  // colours.
  Json expected = Json::array();
  for (unsigned i = 0; i < 24; ++i) expected.push_back(i);
  EXPECT_EQ(page_call("plugin:image|rgba", {{"rid", rid}}), ok(expected));

  // RGB without alpha comes back opaque.
  platform::RgbImage rgb{1, 1, {10, 20, 30}};
  // This case goes straight to the decoder, because `test_png` only makes images that already have
  // an alpha channel.
  auto decoded = platform::decode_png_rgba(*platform::encode_png(rgb));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->rgba, (std::vector<std::uint8_t>{10, 20, 30, 255}));

  // Pixels given directly.
  const Json direct = page_call("plugin:image|new", {{"width", 1}, {"height", 1}, {"rgba", {1, 2, 3, 4}}});
  ASSERT_TRUE(direct.contains("ok")) << direct.dump();
  EXPECT_EQ(page_call("plugin:image|rgba", {{"rid", direct["ok"]["rid"]}}), ok({1, 2, 3, 4}));

  // From a file.
  TempDir dir;
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the command reads it.
  std::ofstream(dir.path() / "icon.png", std::ios::binary) << png;
  const Json from_file = page_call("plugin:image|from_path", {{"path", (dir.path() / "icon.png").string()}});
  ASSERT_TRUE(from_file.contains("ok")) << from_file.dump();
  EXPECT_EQ(from_file["ok"]["width"], 3);
}

TEST(ShellImages, WhatIsNotASmallWholePngIsRefused) {
  // The tests of a suite may share one process: what counts is that no refusal adds a resource.
  const std::size_t resources_before = desktop::window_resource_count("overlay");
  TempDir dir;
  // The valid image that the cut cases are made from: half of it still begins with a correct
  // signature and header, so it fails for its missing data and not for its kind.
  const std::string png = test_png(8, 8);
  std::ofstream(dir.path() / "cut.png", std::ios::binary) << png.substr(0, png.size() / 2);
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A command
  // that opened the path in the usual way before looking at what it is would hang this test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.png").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder.png");
  // The file is created empty and then extended to 8388609 bytes, one more than the limit. Its
  // content is zeros and no PNG, so the expected text also shows that the size is judged before
  // the content.
  std::ofstream(dir.path() / "big.png").close();
  std::filesystem::resize_file(dir.path() / "big.png", (8u << 20) + 1);
  // The length is spelled out because the JPEG header contains zero bytes, at which a string made
  // from the bare literal would end.
  const std::string jpeg("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9", 22);

  const std::string bytes_error = "invalid args `bytes` for command `plugin:image|from_bytes`: ";
  const std::string path_error = "invalid args `path` for command `plugin:image|from_path`: ";
  EXPECT_EQ(page_call("plugin:image|from_bytes", {{"bytes", byte_array(jpeg)}}),
            error(bytes_error + "the data is not a PNG image"));
  EXPECT_EQ(page_call("plugin:image|from_bytes", {{"bytes", byte_array(png.substr(0, png.size() / 2))}}),
            error(bytes_error + "the PNG image does not decode: the PNG data ends early"));
  // One pixel over the limit on one side only. Nothing follows the header, so getting the size
  // text and not "ends early" shows that the size is checked before the pixel data is read.
  EXPECT_EQ(page_call("plugin:image|from_bytes", {{"bytes", byte_array(png_header_claiming(1025, 16))}}),
            error(bytes_error + "the image is 1025x16 pixels; at most 1024 pixels a side are accepted"));
  EXPECT_EQ(page_call("plugin:image|from_path", {{"path", (dir.path() / "cut.png").string()}}),
            error(path_error + "the PNG image does not decode: the PNG data ends early"));
  EXPECT_EQ(page_call("plugin:image|from_path", {{"path", (dir.path() / "fifo.png").string()}}),
            error(path_error + "not a regular file"));
  EXPECT_EQ(page_call("plugin:image|from_path", {{"path", (dir.path() / "folder.png").string()}}),
            error(path_error + "not a regular file"));
  EXPECT_EQ(page_call("plugin:image|from_path", {{"path", (dir.path() / "big.png").string()}}),
            error(path_error + "the file is larger than 8388608 bytes"));
  // No such file exists in the working folder as far as this test is concerned, and it does not
  // matter: the path is refused for its form before a file is looked for.
  EXPECT_EQ(page_call("plugin:image|from_path", {{"path", "icon.png"}}),
            error(path_error + "the path must be absolute"));
  // Pixels take four bytes each, so 2x2 needs 16 and three are too few. Too many bytes get a
  // different text, as the next case shows with five for a single pixel.
  EXPECT_EQ(page_call("plugin:image|new", {{"width", 2}, {"height", 2}, {"rgba", Json::array({1, 2, 3})}}),
            error("invalid args `rgba` for command `plugin:image|new`: 3 bytes for 2x2 pixels; expected 16"));
  EXPECT_EQ(page_call("plugin:image|new", {{"width", 1}, {"height", 1}, {"rgba", Json::array({1, 2, 3, 4, 5})}}),
            error("invalid args `rgba` for command `plugin:image|new`: 5 bytes; at most 4 are accepted"));
  // The empty pixel list is wrong as well, but the rejection names `width`: the sides are checked
  // first, and the byte count that depends on them comes after.
  EXPECT_EQ(page_call("plugin:image|new", {{"width", 2048}, {"height", 1}, {"rgba", Json::array()}}),
            error("invalid args `width` for command `plugin:image|new`: 2048 pixels; an icon has 1 to 1024 pixels "
                  "a side"));
  EXPECT_EQ(desktop::window_resource_count("overlay"), resources_before);
}

TEST(ShellImages, AHeaderClaimingAHugeImageIsRefusedBeforeAnyPixelMemory) {
  // At four bytes a pixel this size would need 40 GB. The checksum is valid, so the claimed size
  // is the reason for the refusal.
  const std::string header = png_header_claiming(100000, 100000);
  // Past the header, a data chunk that would inflate to the claimed size.
  std::string png = header;
  png.append(4096, '\0');
  // `uordblks` is the number of bytes the allocator has handed out and not got back. It is read
  // directly before and after the decoder, so that the test's own allocations stay out of the
  // difference.
  const auto before = mallinfo2().uordblks;
  auto decoded = platform::decode_png_rgba(png);
  const auto after = mallinfo2().uordblks;
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "the image is 100000x100000 pixels; at most 1024 pixels a side are accepted");
  // Both counts are unsigned, so a drop in use would wrap to a huge number; it counts as zero
  // instead. The 64 KiB leave room for the error text and small bookkeeping.
  EXPECT_LT(after > before ? after - before : 0, std::size_t{64} << 10);
}

// One bad argument for each group: the page gets the text, nothing changes.
TEST(ShellCommandArgs, BadArgumentsGetTheDispatchTextsAndChangeNothing) {
  const Json image = page_call("plugin:image|new", {{"width", 1}, {"height", 1}, {"rgba", {0, 0, 0, 0}}});
  ASSERT_TRUE(image.contains("ok")) << image.dump();
  const Json image_rid = image["ok"]["rid"];
  // Counted after the image is made, so the image is part of the number that must be unchanged
  // once all the rows have been refused.
  const std::size_t held = desktop::window_resource_count("overlay");
  struct Row {
    std::string command;
    Json args;
    std::string expected;
  };
  // Rows with `image_rid` name a resource that exists but is of the wrong kind, and so get past
  // the lookup that stops 999999. The rid is not known in advance, hence `dump()` puts its number
  // into the expected text.
  const std::vector<Row> rows = {
      {"plugin:path|basename", Json::object(), "command plugin:path|basename missing required key path"},
      {"plugin:path|join",
       {{"paths", "a/b"}},
       "invalid args `paths` for command `plugin:path|join`: invalid type: a string, expected a sequence of strings"},
      {"plugin:image|size",
       {{"rid", 999999}},
       "invalid args `rid` for command `plugin:image|size`: no resource 999999 in this window"},
      {"plugin:menu|new",
       {{"kind", "Window"}},
       "invalid args `kind` for command `plugin:menu|new`: unknown variant `Window`, expected one of `Menu`, "
       "`Submenu`, `MenuItem`, `Check`, `Icon`, `Predefined`"},
      {"plugin:menu|append",
       {{"rid", image_rid}, {"items", Json::array()}},
       "invalid args `rid` for command `plugin:menu|append`: resource " + image_rid.dump() +
           " is an image, not a menu"},
      {"plugin:menu|new",
       {{"kind", "MenuItem"}, {"accelerator", "Ctrl+Nothing"}},
       "invalid args `accelerator` for command `plugin:menu|new`: not a shortcut: Ctrl+Nothing"},
      {"plugin:menu|set_as_help_menu_for_nsapp",
       {{"rid", 1}},
       "plugin:menu|set_as_help_menu_for_nsapp: unsupported on this platform"},
      {"plugin:menu|set_as_window_menu", Json::object(),
       "command plugin:menu|set_as_window_menu missing required key rid"},
      {"plugin:tray|set_visible",
       {{"rid", "1"}},
       "invalid args `rid` for command `plugin:tray|set_visible`: invalid type: a string, expected a resource id"},
      {"plugin:tray|remove_by_id",
       {{"id", "no-such-tray"}},
       "invalid args `id` for command `plugin:tray|remove_by_id`: no tray icon with id no-such-tray"},
      {"plugin:tray|set_menu",
       {{"rid", image_rid}},
       "invalid args `rid` for command `plugin:tray|set_menu`: resource " + image_rid.dump() +
           " is an image, not a tray icon"},
      {"plugin:resources|close",
       {{"rid", 999999}},
       "invalid args `rid` for command `plugin:resources|close`: no resource 999999 in this window"},
  };
  for (const auto& row : rows) EXPECT_EQ(page_call(row.command, row.args), error(row.expected)) << row.command;
  // This also covers commands that make things: `plugin:menu|new` with a bad accelerator must not
  // leave a half-made item behind.
  EXPECT_EQ(desktop::window_resource_count("overlay"), held);
  // A rid is this window's: the other window does not know it.
  EXPECT_EQ(
      page_call("plugin:image|size", {{"rid", image_rid}}, "wizard"),
      error("invalid args `rid` for command `plugin:image|size`: no resource " + image_rid.dump() + " in this window"));
  // The refused lookup from the other window did not harm the image, and its own window can still
  // close it. Afterwards the rid gets the same text as one that was never given out.
  EXPECT_EQ(page_call("plugin:resources|close", {{"rid", image_rid}}), ok(nullptr));
  EXPECT_EQ(
      page_call("plugin:image|size", {{"rid", image_rid}}),
      error("invalid args `rid` for command `plugin:image|size`: no resource " + image_rid.dump() + " in this window"));
}

TEST(ShellMenus, ItemsGoInAndOutByPositionAndIdAndAMenuNeverHoldsItself) {
  // The check is an `EXPECT` because the lambda returns a value, and gtest's `ASSERT` macros only
  // work in functions that return void.
  auto make = [](const Json& args) {
    const Json made = page_call("plugin:menu|new", args);
    EXPECT_TRUE(made.contains("ok")) << made.dump();
    return made["ok"]["rid"];
  };
  const Json menu = make({{"kind", "Menu"}});
  const Json open = make({{"kind", "MenuItem"}, {"id", "open"}, {"text", "Open"}});
  const Json wrap = make({{"kind", "Check"}, {"id", "wrap"}, {"text", "Wrap"}, {"checked", true}});
  const Json more = make({{"kind", "Submenu"}, {"id", "more"}, {"text", "More"}});
  // No id is given for this item, so the test later reads the one it was assigned from the
  // submenu's listing.
  const Json copy = make({{"kind", "Predefined"}, {"item", "Copy"}});
  EXPECT_EQ(page_call("plugin:menu|append", {{"rid", menu}, {"items", {open, more}}}), ok(nullptr));
  // `items` may be a single rid as well as a list. Positions count from zero, so 1 puts `wrap`
  // between the two items already there: open, wrap, more.
  EXPECT_EQ(page_call("plugin:menu|insert", {{"rid", menu}, {"items", wrap}, {"position", 1}}), ok(nullptr));
  EXPECT_EQ(page_call("plugin:menu|append", {{"rid", more}, {"items", copy}}), ok(nullptr));
  EXPECT_EQ(page_call("plugin:menu|items", {{"rid", menu}}),
            ok({{{"rid", open}, {"id", "open"}, {"kind", "MenuItem"}},
                {{"rid", wrap}, {"id", "wrap"}, {"kind", "Check"}},
                {{"rid", more}, {"id", "more"}, {"kind", "Submenu"}}}));
  // The item was made without a text; the predefined kind supplies its own.
  EXPECT_EQ(page_call("plugin:menu|text", {{"rid", copy}}), ok("Copy"));
  EXPECT_EQ(page_call("plugin:menu|is_checked", {{"rid", wrap}}), ok(true));
  EXPECT_EQ(page_call("plugin:menu|set_checked", {{"rid", wrap}, {"checked", false}}), ok(nullptr));
  EXPECT_EQ(page_call("plugin:menu|is_checked", {{"rid", wrap}}), ok(false));
  EXPECT_EQ(page_call("plugin:menu|is_checked", {{"rid", open}}),
            error("invalid args `rid` for command `plugin:menu|is_checked`: the item is a MenuItem, not a check item"));
  EXPECT_EQ(page_call("plugin:menu|set_enabled", {{"rid", open}, {"enabled", false}}), ok(nullptr));
  EXPECT_EQ(page_call("plugin:menu|is_enabled", {{"rid", open}}), ok(false));
  EXPECT_EQ(page_call("plugin:menu|set_text", {{"rid", open}, {"text", "Open…"}}), ok(nullptr));
  EXPECT_EQ(page_call("plugin:menu|text", {{"rid", open}}), ok("Open…"));
  EXPECT_EQ(page_call("plugin:menu|set_accelerator", {{"rid", open}, {"accelerator", "CmdOrCtrl+O"}}), ok(nullptr));
  // An id is found in submenus too.
  const std::string copy_id = page_call("plugin:menu|items", {{"rid", more}})["ok"][0]["id"];
  EXPECT_EQ(page_call("plugin:menu|get", {{"rid", menu}, {"id", copy_id}})["ok"]["rid"], copy);
  // An id that is not found is an ordinary answer, null, and not a rejection.
  EXPECT_EQ(page_call("plugin:menu|get", {{"rid", menu}, {"id", "absent"}}), ok(nullptr));
  // A menu into its own submenu, or a submenu into itself, is refused.
  EXPECT_EQ(page_call("plugin:menu|append", {{"rid", more}, {"items", more}}),
            error("invalid args `items` for command `plugin:menu|append`: a menu cannot hold itself"));
  EXPECT_EQ(page_call("plugin:menu|append", {{"rid", more}, {"items", menu}}),
            error("invalid args `items` for command `plugin:menu|append`: a menu goes into a window or a tray, not "
                  "into a menu"));
  // The menu has 3 items at this point. The refused insert must leave it alone, which the removal
  // below relies on when it finds `wrap` still at position 1.
  EXPECT_EQ(page_call("plugin:menu|insert", {{"rid", menu}, {"items", copy}, {"position", 9}}),
            error("invalid args `position` for command `plugin:menu|insert`: 9 is past the end of the menu's 3 "
                  "items"));
  // Removing by position answers with the entry taken out, so the page learns which item it was.
  EXPECT_EQ(page_call("plugin:menu|remove_at", {{"rid", menu}, {"position", 1}}),
            ok({{"rid", wrap}, {"id", "wrap"}, {"kind", "Check"}}));
  // Two items are left. Unlike an insert, a removal past the end is no error and answers null.
  EXPECT_EQ(page_call("plugin:menu|remove_at", {{"rid", menu}, {"position", 5}}), ok(nullptr));
  // `wrap` has left the menu but is still a resource of the window, so the complaint is about its
  // place in this menu and not about an unknown rid.
  EXPECT_EQ(page_call("plugin:menu|remove", {{"rid", menu}, {"item", wrap}}),
            error("invalid args `item` for command `plugin:menu|remove`: the item is not in this menu"));
  // Taking an item out does not destroy it: the same rid goes back in at the front with the next
  // call.
  EXPECT_EQ(page_call("plugin:menu|remove", {{"rid", menu}, {"item", open}}), ok(nullptr));
  EXPECT_EQ(page_call("plugin:menu|prepend", {{"rid", menu}, {"items", open}}), ok(nullptr));
  EXPECT_EQ(page_call("plugin:menu|items", {{"rid", menu}})["ok"][0]["id"], "open");

  // The default menu's Edit items get rids when listed.
  const Json standard = page_call("plugin:menu|create_default", Json::object());
  ASSERT_TRUE(standard.contains("ok")) << standard.dump();
  // The page made none of these items itself, so the listing is its only way to get a rid for
  // them. The rid must then work like any other, which the next two calls try out.
  const Json edit = page_call("plugin:menu|items", {{"rid", standard["ok"]["rid"]}})["ok"][0];
  EXPECT_EQ(page_call("plugin:menu|text", {{"rid", edit["rid"]}}), ok("Edit"));
  EXPECT_EQ(page_call("plugin:menu|items", {{"rid", edit["rid"]}})["ok"].size(), 7u);

  // The page loading again lets go of everything it made.
  desktop::drop_window_resources("overlay");
  // Zero, and not merely fewer: the drop also takes what earlier tests in the same process left in
  // this window. The menu's rid is then as unknown as one never given out.
  EXPECT_EQ(desktop::window_resource_count("overlay"), 0u);
  EXPECT_TRUE(page_call("plugin:menu|items", {{"rid", menu}}).contains("error"));
}

}  // namespace
}  // namespace zorvik::test
