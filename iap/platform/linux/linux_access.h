// The hidraw side of hid_access.h: nodes that belong to root unless a udev
// rule hands them to the logged-in user.
#pragma once

#include "../hid_access.h"
