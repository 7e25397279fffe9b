// The driver side of the host interface: the host's services as the driver calls them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "icahost.h"

// Stores the host's services; false when they are missing or incomplete.
bool ZVICASetHost(const ICA_HOST_SERVICES* host);

// The host's driver call; ICA_ERROR_INVALID_PARAMETER without a host.
int VdCallWd(PVD vd, uint16_t function, void* query, uint16_t* size);

// The host's memory functions; NULL (or nothing) without a host.
void* host_malloc(size_t size);
void host_free(void* p);
