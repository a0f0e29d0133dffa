#pragma once
// Precompiled for the unit tests: what nearly every batch of test files
// includes. Only headers that do not change with the project belong here.

#include "pch/asio_pch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
