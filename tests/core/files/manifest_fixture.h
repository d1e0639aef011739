// Undo records for the tests of the files area: a record of a file that did not exist and one
// of a file that existed, each consistent in every member the store checks look at, so that a
// test changes one member and sees the one rule that catches it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/files/manifest.h"
#include "support/test_support.h"

namespace zorvik::files::test {

// The shared test support (test::TempDir, ...) answers under this name too, also where a file
// that names it is compiled in one batch with this header.
using namespace zorvik::test;

inline constexpr const char* kReference = "rollback-v2-0f8fad5b-d9cb-469f-a165-70867728950e";
RollbackScopeEnvelope test_scope();

// A well-formed access descriptor: owner 1000, group 1000, bits `bits`, no extended entries.
std::vector<std::uint8_t> test_descriptor(std::uint32_t bits);
// A 64-digit digest made of one repeated hexadecimal digit.
std::string digest_of(char digit);

// Issued for `target`, which did not exist: operation "write", phase "snapshotted".
RollbackManifest new_file_manifest(const std::string& target);
// Issued for `target`, which existed, and armed ("prepared"); with `transaction` its forward
// overwrite has reached "installed", every identity and state recorded.
RollbackManifest existing_file_manifest(const std::string& target, bool transaction);

}  // namespace zorvik::files::test
