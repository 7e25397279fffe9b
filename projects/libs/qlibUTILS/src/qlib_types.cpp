#include "qlib_types.h"
