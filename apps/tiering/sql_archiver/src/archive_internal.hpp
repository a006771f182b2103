// Pieces of the archive run shared by its sources.
#pragma once
#include <string>

namespace qz7::sqlarch::detail {

// dir joined with name (name alone for an empty dir).
std::string join_path(const std::string& dir, const std::string& name);

// The SHA-256 an existing container's integrity trailer holds ("" if none).
std::string trailer_digest(const std::string& path);

// Whether the container at path decodes, integrity trailer included, to
// bytes whose SHA-256 is sha; a container that cannot be read or decoded
// does not.
bool restores(const std::string& path, const std::string& sha);

// Puts tmp in place under target without ever replacing a file there, then
// syncs the directory, so the name survives a crash once this returns.
void publish_no_replace(const std::string& tmp, const std::string& target);

// What a run killed part way left in out_dir, settled before a new run
// starts (the caller holds the ledger's lock): an archive recorded in the
// ledger whose container never got its name is put in place from its
// verified temporary file; export, check and temporary files of dead runs
// are removed. Notes go to standard error.
void settle_interrupted_runs(const std::string& out_dir);

}  // namespace qz7::sqlarch::detail
