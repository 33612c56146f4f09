// Precompiled for the C++ tests: the engine's list plus GoogleTest.
#pragma once

#include "quarvel_pch_engine.hpp"

#include <gtest/gtest.h>
