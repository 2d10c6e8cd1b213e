#pragma once

#include <string>
#include <unordered_set>

// The set of downloadable file names of one catalog scan; names compare byte
// for byte. Published whole and never modified afterwards.
using DriverSet = std::unordered_set<std::string>;
