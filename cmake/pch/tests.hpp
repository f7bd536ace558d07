// The tests' own sources: the common headers and GoogleTest.
#include "common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
