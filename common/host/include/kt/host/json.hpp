#pragma once
// Member order is part of every document we write, so only the ordered form is used.
#include <nlohmann/json.hpp>

namespace kt {
using Json = nlohmann::ordered_json;
}
