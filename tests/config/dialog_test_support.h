#pragma once
// The dialog and table model tests share the window tests' support.

#include "tests/support/window_test_support.h"
