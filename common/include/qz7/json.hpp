// The JSON value type in full: include this where a Json is built, read,
// copied or kept as a member (qz7/text.hpp only declares it).
#pragma once
#include <nlohmann/json.hpp>

#include "qz7/text.hpp"
