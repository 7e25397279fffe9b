#include "qlibLOG.h"
