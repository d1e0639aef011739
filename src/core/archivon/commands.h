// The document index as the command line reports it: where its database lives, how many files
// and bytes it holds and which folders were indexed, newest first.
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace zorvik::archivon {

// {db_path, total_files, total_bytes, indexed_roots} in that order. A database that does not
// exist yet gives zeros and an empty list and is not created (the data folder is). An existing
// one is opened as every index operation opens it (schema and purge included). Root rows whose
// path is not UTF-8 text are left out. Errors: those of the opening, "db_failed" with "status
// query: ", "status roots: " or "status roots query: " and SQLite's text.
Result<OrderedJson> cli_archivon_status_body();

}  // namespace zorvik::archivon
