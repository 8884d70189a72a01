// A driver function of a loaded image, typed from the function's own
// declaration in the driver's header: a test calls it with the signature the
// driver really has, and a change of that signature breaks the test's build
// instead of its stack.
#pragma once

#include "sim/image/DriverImage.h"

#define DRIVER_FUNCTION(image, name) ((image).Function<decltype(&name)>(#name))
