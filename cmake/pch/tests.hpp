// Precompiled for the C++ tests: the engine's list plus GoogleTest.
#pragma once

#include "engine.hpp"

#include <gtest/gtest.h>
