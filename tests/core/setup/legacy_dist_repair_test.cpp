// Finding the legacy runtime's package without running anything of it, and the module wrappers
// that make its build folder's mismatched chunk imports resolve.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/setup/legacy_dist_repair.h"
#include "support/test_support.h"

namespace zorvik::setup {
namespace {

namespace fs = std::filesystem;

using zorvik::test::stderr_of;

using zorvik::test::write_private_file;

// Builds small package trees in temporary folders and checks what the finder and the repair make
// of them. The discovery tests keep one search value and add or remove files between calls, so
// each new answer shows which candidate outranks the next. The table test pins the two text rules
// that the repair depends on: what counts as an import of a file in the same folder, and what
// counts as a hashed name. The repair tests compare the log text, the report and the folder, and
// the last test runs discovery and repair as one pass.
constexpr std::string_view kManifest = R"({"name": "openclaw", "version": "1.0.0"})";

TEST(LegacyDiscovery, RuntimeFoldersComeFirstThenShimsThenPathThenFixedPlaces) {
  test::TempDir root;
  const fs::path data = root.path() / "data";
  // The n folder is listed before it exists on disk, whereas a versioned folder joins the list,
  // after n, only once it is there.
  EXPECT_EQ(legacy_node_runtime_dir_in(data), std::vector<fs::path>{data / "runtime" / "n"});
  const fs::path versioned = data / "runtime" / "node-v22.20.0-linux-x64";
  fs::create_directories(versioned);
  EXPECT_EQ(legacy_node_runtime_dir_in(data), (std::vector<fs::path>{data / "runtime" / "n", versioned}));

  const fs::path n = data / "runtime" / "n";
  const fs::path package = n / "lib" / "node_modules" / "openclaw";
  // With no PATH text and no fixed places, only the two runtime folders can give a match, so
  // nothing installed on the test machine can change the result.
  LegacyRuntimeSearch search{legacy_node_runtime_dir_in(data), std::nullopt, {}};
  EXPECT_FALSE(find_legacy_runtime_entry(search));

  // A package without node beside it is no direct entry.
  write_private_file(package / "package.json", R"({"name":"openclaw","bin":{"openclaw":"run.mjs"},"main":"main.js"})");
  write_private_file(package / "dist" / "cli.js", "");
  write_private_file(package / "main.js", "");
  EXPECT_FALSE(find_legacy_runtime_entry(search));

  write_private_file(n / "bin" / "node", "");
  auto entry = find_legacy_runtime_entry(search);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kind, "direct_node");  // the bin script is missing: the fixed list decides
  EXPECT_EQ(entry->program, n / "bin" / "node");
  EXPECT_EQ(entry->args, std::vector<fs::path>{package / "dist" / "cli.js"});

  // The script named by the bin field now exists and wins, although dist/cli.js from the fixed
  // list is still there.
  write_private_file(package / "run.mjs", "");
  entry = find_legacy_runtime_entry(search);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kind, "direct_node_from_bin_field");
  EXPECT_EQ(entry->args, std::vector<fs::path>{package / "run.mjs"});

  // Both have to go: main.js has been present since the start, and it is chosen only when neither
  // the bin script nor dist/cli.js exists.
  fs::remove(package / "run.mjs");
  fs::remove(package / "dist" / "cli.js");
  entry = find_legacy_runtime_entry(search);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kind, "direct_node_from_main_field");
  EXPECT_EQ(entry->args, std::vector<fs::path>{package / "main.js"});

  // No script at all: the runtime folder's own shim is next.
  fs::remove(package / "main.js");
  EXPECT_FALSE(find_legacy_runtime_entry(search));
  // The shim is put in the second runtime folder, so a first folder that holds node and a manifest
  // but no script must not end the search.
  write_private_file(versioned / "bin" / "openclaw", "");
  entry = find_legacy_runtime_entry(search);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kind, "shim");
  EXPECT_EQ(entry->program, versioned / "bin" / "openclaw");
  EXPECT_TRUE(entry->args.empty());
}

TEST(LegacyDiscovery, AGlobalShimOnPathLeadsToItsPackage) {
  test::TempDir root;
  const fs::path empty = root.path() / "empty", global = root.path() / "global";
  fs::create_directories(empty);
  fs::create_directories(root.path() / "fixed");
  // The PATH text starts with two empty entries, then names a folder with nothing in it and one
  // that does not exist yet. None of them may give a match.
  LegacyRuntimeSearch search{{}, "::" + empty.string() + ":" + global.string(), {root.path() / "fixed" / "openclaw"}};
  EXPECT_FALSE(find_legacy_runtime_entry(search));

  write_private_file(root.path() / "fixed" / "openclaw", "");
  auto entry = find_legacy_runtime_entry(search);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->program, root.path() / "fixed" / "openclaw");

  // The fixed file is still in place, so this answer shows that a PATH match comes before the
  // fixed places.
  write_private_file(global / "openclaw", "");
  entry = find_legacy_runtime_entry(search);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kind, "shim");
  EXPECT_EQ(entry->program, global / "openclaw");

  // With no manifest around the shim yet, the result is empty and not a guess based on the shim's
  // folder.
  EXPECT_FALSE(locate_legacy_package_root(entry->program));
  // A package.json of another package is passed over; the first naming this one is the root.
  write_private_file(global / "package.json", R"({"name": "other"})");
  write_private_file(global / "node_modules" / "openclaw" / "package.json", kManifest);
  EXPECT_EQ(locate_legacy_package_root(entry->program), global / "node_modules" / "openclaw");
  // Two matching manifests exist now. The parent of the shim's folder is chosen, so it is tried
  // before the node_modules folder beside the shim.
  write_private_file(root.path() / "package.json", R"({"name":"openclaw"})");
  EXPECT_EQ(locate_legacy_package_root(entry->program), root.path());
}

TEST(LegacyDiscovery, ImportTargetsAndHashedNamesFollowTheirRules) {
  struct ImportCase {
    std::string_view text;
    char quote;
    std::optional<std::string> target;
  };
  // The refused texts hold a subfolder, a backslash, another extension, no name at all, a missing
  // closing quote and a closing quote of the other kind. A bare ".js" passes, since nothing has to
  // stand before the extension.
  const ImportCase imports[] = {
      {R"(import "./chunk-ABCDEFGH.js";)", '"', "chunk-ABCDEFGH.js"},
      {R"(import './a.js')", '\'', "a.js"},
      {R"(import "./sub/x.js")", '"', std::nullopt},
      {R"(import "./a\\b.js")", '"', std::nullopt},
      {R"(import "./x.mjs")", '"', std::nullopt},
      {R"(import "./.js")", '"', ".js"},
      {R"(import "./")", '"', std::nullopt},
      {R"(import "./a.js)", '"', std::nullopt},
      {R"(import "./a.js')", '"', std::nullopt},
  };
  for (const ImportCase& c : imports) {
    // The offset passed in is that of the opening quote, not of the path: in the first case it is
    // 7, just after "import ".
    const auto at = c.text.find(std::string(1, c.quote) + "./");
    EXPECT_EQ(extract_sibling_import(c.text, at, c.quote), c.target) << c.text;
  }

  struct NameCase {
    std::string_view name;
    std::optional<std::string> prefix;
  };
  // The tail after the last dash must have at least eight characters: ABCDEFGH has eight and
  // Ab_3def9x nine, while ABCDEFG has seven and is refused. A dot inside the tail, a missing dash
  // or an .mjs ending is refused too. The prefix may be empty, and may itself contain dashes.
  const NameCase names[] = {
      {"chunk-ABCDEFGH.js", "chunk"},       {"pi-tools-Ab_3def9x.js", "pi-tools"}, {"-ABCDEFGH.js", ""},
      {"chunk-ABCDEFG.js", std::nullopt},   {"chunk-ABCD.EFGH.js", std::nullopt},  {"chunkABCDEFGH.js", std::nullopt},
      {"chunk-ABCDEFGH.mjs", std::nullopt},
  };
  for (const NameCase& c : names) {
    const auto split = split_hashed_chunk_name(c.name);
    // Turning the split into an optional prefix keeps an empty prefix, which is a valid split,
    // apart from no split at all.
    EXPECT_EQ(split ? std::optional(split->prefix) : std::nullopt, c.prefix) << c.name;
  }
}

TEST(LegacyDistRepair, AMissingChunkWithOneShippedSiblingGetsAWrapperOnce) {
  test::TempDir root;
  const fs::path dist = root.path() / "dist";
  write_private_file(dist / "a.js",
                     "import { run } from \"./chunk-ABCDEFGH.js\";\nimport \"./sub/deep.js\";\nrun();\n");
  // A second importer of the same missing chunk, this time in single quotes. It raises the
  // importer count to 2 but the broken count stays 1, because broken counts missing names and not
  // import statements.
  write_private_file(dist / "b.js", "export * from './chunk-ABCDEFGH.js';\n");
  write_private_file(dist / "chunk-12345678.js", "export function run() { globalThis.ran = 1; }\n");
  // Only .js files are scanned. If this text file were read, the total would be 4 and a second
  // name would be broken.
  write_private_file(dist / "notes.txt", "import \"./chunk-XXXXXXXX.js\"");

  DistRepairReport report;
  const std::string err = stderr_of([&] { report = repair_legacy_dist(root.path()); });
  EXPECT_EQ(err,
            "[dist-repair] wrote ESM wrapper chunk-ABCDEFGH.js -> chunk-12345678.js (unblocks 2 importer(s))\n"
            "[dist-repair] scan complete: 3 total, 1 broken imports, 1 wrappers written, 0 unrepairable\n"
            "[dist-repair] dist=" +
                dist.string() + " total=3 broken=1 wrapped=1 unrepairable=0\n");
  EXPECT_EQ(report.total, 3u);
  EXPECT_EQ(report.broken, 1u);
  EXPECT_EQ(report.wrapped, 1u);
  EXPECT_TRUE(report.unrepairable.empty());
  // Only the export line does anything in Node. It passes on named exports, which is what the
  // import of run in a.js needs.
  EXPECT_EQ(test::read_text_file(dist / "chunk-ABCDEFGH.js"),
            "// Auto-generated by Quillmere Studio v0.1.106 dist-hash-mismatch repair.\n"
            "// Original openclaw tarball ships chunk-12345678.js, but pi-tools imports chunk-ABCDEFGH.js.\n"
            "// This wrapper re-exports the actually-shipped sibling so the agent's exec\n"
            "// tool (and any other consumer) can resolve their imports cleanly.\n"
            "export * from \"./chunk-12345678.js\";\n");

  // Node resolves the importer through the wrapper (the deeper import is no sibling: drop it).
  write_private_file(dist / "a.js", "import { run } from \"./chunk-ABCDEFGH.js\";\nrun();\n");
  ASSERT_TRUE(fs::exists("/usr/bin/node")) << "Node is missing: install the package nodejs (scripts/install-deps.sh)";
  // The printed 1 is set inside run(), so it proves that the shipped chunk's function was reached
  // through the wrapper, not merely that the import resolved.
  const auto node = test::run_process(
      {"/usr/bin/node", "--input-type=module", "-e",
       "await import(" + std::string("'") + (dist / "a.js").string() + "'); console.log(globalThis.ran);"});
  EXPECT_EQ(node.exit_code, 0) << node.err;
  EXPECT_EQ(node.out, "1\n");

  // The next start finds nothing broken and says nothing.
  EXPECT_EQ(stderr_of([&] { report = repair_legacy_dist(root.path()); }), "");
  EXPECT_EQ(report.broken, 0u);
  // The wrapper is itself a .js file in the folder and is counted from now on; its own import
  // names the shipped chunk, which exists.
  EXPECT_EQ(report.total, 4u);
}

TEST(LegacyDistRepair, AmbiguousOrUnhashedNamesStayUnrepairedAndTheFolderIsUnchanged) {
  test::TempDir root;
  const fs::path dist = root.path() / "dist";
  // Each import fails for its own reason: dup has two shipped siblings to choose from, the tail of
  // short has only seven characters, and plain has no hash.
  write_private_file(dist / "a.js",
                     "import \"./dup-ABCDEFGH.js\"; import \"./short-ABCDEFG.js\"; import \"./plain.js\";");
  write_private_file(dist / "dup-11111111.js", "");
  write_private_file(dist / "dup-22222222.js", "");
  write_private_file(dist / "short-1234567.js", "");
  DistRepairReport report;
  const std::string err = stderr_of([&] { report = repair_legacy_dist(root.path()); });
  EXPECT_EQ(err,
            "[dist-repair] scan complete: 4 total, 3 broken imports, 0 wrappers written, 3 unrepairable\n"
            "[dist-repair] dist=" +
                dist.string() + " total=4 broken=3 wrapped=0 unrepairable=3\n");
  EXPECT_EQ(report.unrepairable.size(), 3u);
  std::size_t entries = 0;
  // The four entries are the files written above, so neither a wrapper nor a leftover temporary
  // file was added.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dist)) ++entries;
  EXPECT_EQ(entries, 4u);

  // No dist folder: nothing to report.
  test::TempDir bare;
  EXPECT_EQ(stderr_of([&] { report = repair_legacy_dist(bare.path()); }), "");
  // The report held a total of 4 before this call, so zero shows that a missing folder gives a
  // fresh, empty report.
  EXPECT_EQ(report.total, 0u);
}

TEST(LegacyDistRepair, OnePassFindsThePrivateRuntimeAndRepairsItsPackage) {
  test::TempDir root;
  const fs::path n = root.path() / "runtime" / "n";
  const fs::path package = n / "lib" / "node_modules" / "openclaw";
  write_private_file(n / "bin" / "node", "#!/bin/sh\ntouch " + (root.path() / "ran").string() + "\n");
  // Without the execute bit the script could not start at all, and the final check would pass
  // without proving anything.
  fs::permissions(n / "bin" / "node", fs::perms::owner_exec, fs::perm_options::add);
  write_private_file(package / "package.json", kManifest);
  // This file plays two parts: the manifest has no bin or main field, so it is the entry found
  // through the fixed list, and it also imports the missing chunk.
  write_private_file(package / "dist" / "cli.js", "import './pi-tools-ABCDEFGH.js';");
  write_private_file(package / "dist" / "pi-tools-zyxwvuts.js", "");
  const std::string err = stderr_of([&] { discover_legacy_runtime_now({{n}, std::nullopt, {}}); });
  EXPECT_TRUE(err.starts_with("[dist-repair] wrote ESM wrapper pi-tools-ABCDEFGH.js -> pi-tools-zyxwvuts.js")) << err;
  EXPECT_TRUE(fs::is_regular_file(package / "dist" / "pi-tools-ABCDEFGH.js"));
  EXPECT_FALSE(fs::exists(root.path() / "ran"));  // found, never started
}

}  // namespace
}  // namespace zorvik::setup
