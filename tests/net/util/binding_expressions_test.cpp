#include <gtest/gtest.h>

#include "net/util/InterfaceBindings.h"
