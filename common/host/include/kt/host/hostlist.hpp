#pragma once
// Host lists: "node[01-04,7],login" stands for node01 .. node04, node07 and login.
#include <string>
#include <string_view>
#include <vector>

namespace kt {

// The names of a host list, in the order written, each name once. Entries are separated by
// commas outside brackets; an entry may hold several bracket groups of numbers and ranges
// (a[1-2]b[3,5] gives a1b3 a1b5 a2b3 a2b5); a range keeps the zero padding of its start.
// Throws std::invalid_argument on a malformed list (unbalanced or nested brackets, a
// reversed range, a non-numeric bound, an empty group) or one that expands too far.
std::vector<std::string> expand_hostlist(std::string_view list);

// The shortest host-list form of the names, sorted and without duplicates: names that share
// a prefix and a number width before their trailing number are folded into one bracket
// group (node01..node04 -> node[01-04]); names without a trailing number stay as they are.
std::string compress_hostlist(const std::vector<std::string>& names);

}  // namespace kt
